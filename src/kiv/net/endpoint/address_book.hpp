#pragma once
// Finding an endpoint that is known by its id alone.
//
// The address book holds the endpoints bound in this process: each enters at bind and leaves at
// close or drop, under the socket addresses that reach it from this host (a wildcard socket as
// the loopback address of its family).

#include <vector>

#include "kiv/net/endpoint/address.hpp"

namespace kiv::net::address_book {

// `owner` tells apart endpoints that share an id (two nodes serving the same rendezvous).
void enter(const void* owner, const NodeId& id, std::vector<SocketAddr> addrs);
void leave(const void* owner);
// The addresses of every endpoint in the book under `id`, the latest bound first.
std::vector<SocketAddr> find(const NodeId& id);

// The addresses under which a socket bound to each of `locals` is reached from this host.
std::vector<SocketAddr> local_reach(const std::vector<SocketAddr>& locals);
// The addresses under which they are reached from anywhere: a wildcard socket under every up
// interface's address of its family (IPv6 link-local left out), loopback addresses last.
std::vector<SocketAddr> advertised(const std::vector<SocketAddr>& locals);

}  // namespace kiv::net::address_book

