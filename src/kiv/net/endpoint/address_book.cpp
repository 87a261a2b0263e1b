// The process's address book of bound endpoints, and the addresses a bound socket is reached
// under (address_book.hpp).

#include "kiv/net/endpoint/address_book.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace kiv::net::address_book {

namespace {

// Keeps a mutex-guarded, process-wide table of endpoint addresses, and works out address lists for
// bound sockets. enter and leave change the table and find reads it, while local_reach and
// advertised touch no shared state. An owner should leave before entering under another id,
// because only its latest id is remembered for leave.
struct Entry {
  const void* owner;
  std::vector<SocketAddr> addrs;
};

// by_owner is the way back from an owner to its id, so leave needs no id; both maps change under
// one hold of mu.
struct Book {
  std::mutex mu;
  std::map<NodeId, std::vector<Entry>> by_id;  // each id's entries in bind order
  std::map<const void*, NodeId> by_owner;
};

// Every host joins its runtime threads before main returns, so none meets it destroyed.
Book& book() {
  static Book b;
  return b;
}

}  // namespace

void enter(const void* owner, const NodeId& id, std::vector<SocketAddr> addrs) {
  auto& b = book();
  std::lock_guard lock(b.mu);
  b.by_id[id].push_back(Entry{owner, std::move(addrs)});
  b.by_owner[owner] = id;
}

void leave(const void* owner) {
  auto& b = book();
  std::lock_guard lock(b.mu);
  auto it = b.by_owner.find(owner);
  // An owner that never entered, or has already left, is a no-op.
  if (it == b.by_owner.end()) return;
  auto entries = b.by_id.find(it->second);
  if (entries != b.by_id.end()) {
    // Matching on the owner keeps the entries of other endpoints under the same id.
    std::erase_if(entries->second, [&](const Entry& e) { return e.owner == owner; });
    if (entries->second.empty()) b.by_id.erase(entries);
  }
  b.by_owner.erase(it);
}

std::vector<SocketAddr> find(const NodeId& id) {
  auto& b = book();
  std::lock_guard lock(b.mu);
  std::vector<SocketAddr> out;
  auto it = b.by_id.find(id);
  if (it == b.by_id.end()) return out;
  // Entries run backwards but each one's addresses forwards: entering {a1, a2} and then {b1} gives
  // b1, a1, a2.
  for (auto e = it->second.rbegin(); e != it->second.rend(); ++e) out.insert(out.end(), e->addrs.begin(), e->addrs.end());
  return out;
}

std::vector<SocketAddr> local_reach(const std::vector<SocketAddr>& locals) {
  std::vector<SocketAddr> out;
  for (const auto& a : locals) {
    SocketAddr reach = a;
    if (a.is_unspecified()) {
      reach = a.family() == AF_INET ? SocketAddr::v4_loopback(a.port()) : SocketAddr::v6_loopback(a.port());
    }
    // A wildcard and an explicit loopback socket on the same port become equal here, so the
    // address is listed once.
    if (std::find(out.begin(), out.end(), reach) == out.end()) out.push_back(reach);
  }
  return out;
}

std::vector<SocketAddr> advertised(const std::vector<SocketAddr>& locals) {
  std::vector<SocketAddr> out, loopbacks;
  for (const auto& local : locals) {
    if (!local.is_unspecified()) {
      (local.is_loopback() ? loopbacks : out).push_back(local);
      continue;
    }
    ifaddrs* list = nullptr;
    // A failed interface listing drops only this wildcard; the other sockets still contribute.
    if (::getifaddrs(&list) != 0) continue;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
      // An interface may have no address at all. The family match also leaves out link-layer
      // entries, whose layout the size chosen below would not fit.
      if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != local.family()) continue;
      if ((it->ifa_flags & IFF_UP) == 0) continue;
      SocketAddr a(it->ifa_addr, it->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
      if (a.family() == AF_INET6 && IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<const sockaddr_in6*>(a.data())->sin6_addr)) {
        continue;  // needs a scope that means nothing on another host
      }
      // Interface addresses carry no port of their own, so the socket's is put in before the
      // duplicate check compares whole addresses.
      a.set_port(local.port());
      auto& dest = a.is_loopback() ? loopbacks : out;
      if (std::find(dest.begin(), dest.end(), a) == dest.end()) dest.push_back(a);
    }
    ::freeifaddrs(list);
  }
  out.insert(out.end(), loopbacks.begin(), loopbacks.end());
  return out;
}

}  // namespace kiv::net::address_book
