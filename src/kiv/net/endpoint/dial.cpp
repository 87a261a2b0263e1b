// Dialing: a peer's addresses looked up when it has none, then raced in dial order.

#include "kiv/net/endpoint/endpoint_internal.hpp"

#include "kiv/net/endpoint/address_book.hpp"
#include "kiv/net/endpoint/discovery.hpp"

namespace kiv::net {

// Pairs each distinct address with the first local socket that can reach it, then alternates the
// families, starting with that of the first reachable address. Given c (v6), a and b (v4) in that
// order, the result is c, a, b. Unreachable addresses are left out, so the result may be empty.
std::vector<std::pair<std::size_t, SocketAddr>> Endpoint::Internal::dial_order(const Endpoint& ep,
                                                                               const std::vector<SocketAddr>& addrs) {
  std::vector<std::pair<std::size_t, SocketAddr>> v4, v6;
  int first_family = 0;
  for (const auto& a : addrs) {
    auto& list = a.family() == AF_INET ? v4 : v6;
    if (std::any_of(list.begin(), list.end(), [&](const auto& t) { return t.second == a; })) continue;
    for (std::size_t i = 0; i < ep.sockets_.size(); ++i) {
      const auto& s = *ep.sockets_[i];
      // A socket bound to one particular address is used only for loopback targets; any other
      // target needs a wildcard socket of its family.
      if (s.local.family() == a.family() && (s.wildcard || a.is_loopback())) {
        list.emplace_back(i, a);
        if (first_family == 0) first_family = a.family();
        break;
      }
    }
  }
  auto& first = first_family == AF_INET6 ? v6 : v4;
  auto& second = first_family == AF_INET6 ? v4 : v6;
  std::vector<std::pair<std::size_t, SocketAddr>> out;
  for (std::size_t k = 0; k < std::max(first.size(), second.size()); ++k) {
    if (k < first.size()) out.push_back(first[k]);
    if (k < second.size()) out.push_back(second[k]);
  }
  return out;
}

// Addresses given by the caller win, then the address book, and only then a lookup. `done` is
// called on each early failure as well, so the caller always gets its answer through it.
void Endpoint::Internal::connect(Endpoint& ep, EndpointAddr to, std::string alpn, detail::Completion<ConnectResult> done) {
  auto fail = [&](std::string text) { done(std::unexpected(EndpointError::connect(std::move(text)))); };
  if (ep.closed_) return fail("endpoint is closed");
  if (to.id == ep.node_id()) return fail("Connecting to ourself is not supported");
  if (to.addrs.empty()) to.addrs = address_book::find(to.id);
  if (to.addrs.empty()) return look_up(ep, std::move(to), std::move(alpn), std::move(done));
  dial(ep, std::move(to), std::move(alpn), std::move(done));
}

void Endpoint::Internal::look_up(Endpoint& ep, EndpointAddr to, std::string alpn, detail::Completion<ConnectResult> done) {
  std::string unknown = fmt::format("no address known for endpoint {}", to_hex(to.id));
  if (!ep.discovery_) return done(std::unexpected(EndpointError::connect(std::move(unknown))));
  if (ep.lookups_.size() >= kMaxLookups) {
    return done(std::unexpected(EndpointError::connect("too many lookups in progress")));
  }
  const std::uint64_t n = ep.next_lookup_++;
  // Copied out because `to` is moved into the handler before the query starts.
  const NodeId id = to.id;
  auto found = [w = ep.weak_from_this(), n, to = std::move(to), alpn = std::move(alpn), done = std::move(done),
                unknown = std::move(unknown)](std::expected<std::vector<SocketAddr>, std::string> r) mutable {
    // The handler holds only a weak reference, so a lookup does not keep the endpoint alive;
    // `done` is still told if the endpoint has gone.
    auto self = w.lock();
    if (!self) return done(std::unexpected(EndpointError::connect("endpoint is closed")));
    asio::dispatch(self->strand_,
                   locked(*self, [self, n, to = std::move(to), alpn = std::move(alpn), done = std::move(done),
                                  unknown = std::move(unknown), r = std::move(r)]() mutable {
                     // Erased on the strand, and before dialing, so that a finished lookup no
                     // longer counts towards kMaxLookups.
                     self->lookups_.erase(n);
                     if (!r) return done(std::unexpected(EndpointError::connect(std::move(r.error()))));
                     if (r->empty()) return done(std::unexpected(EndpointError::connect(std::move(unknown))));
                     to.addrs = std::move(*r);
                     dial(*self, std::move(to), std::move(alpn), std::move(done));
                   }));
  };
  ep.lookups_.emplace(n, discovery::Query::start(ep.io_, id, ep.loopback_only_, discovery::kLookupLimit,
                                                 std::move(found)));
}

void Endpoint::Internal::dial(Endpoint& ep, EndpointAddr to, std::string alpn, detail::Completion<ConnectResult> done) {
  // Checked again, since the endpoint may have closed during a lookup.
  if (ep.closed_) return done(std::unexpected(EndpointError::connect("endpoint is closed")));
  auto targets = dial_order(ep, to.addrs);
  if (targets.empty()) {
    return done(std::unexpected(
        EndpointError::connect(fmt::format("no local socket can reach {}", to.addrs.front().to_string()))));
  }
  // Shared by the stagger timer and by every attempt's connect_done. The race is undecided as long
  // as `done` is set, which is what the functions below test first.
  auto race = std::make_shared<Race>(ep.io_);
  race->peer = to.id;
  race->alpn = std::move(alpn);
  race->targets = std::move(targets);
  race->done = std::move(done);
  start_next(ep, race);
}

// Starts one attempt, passing over addresses that fail at once, then arms the timer for the next.
// A slow address thus delays the others by kStagger at most, not by its whole timeout.
void Endpoint::Internal::start_next(Endpoint& ep, const RacePtr& race) {
  if (!race->done) return;
  while (!ep.closed_ && race->next < race->targets.size()) {
    const auto [sock, remote] = race->targets[race->next++];
    auto q = quic::Conn::connect(ep.identity_, ep.settings_, ep.sockets_[sock]->local, remote, race->peer,
                                 race->alpn, quic::now_ns());
    if (!q) {
      race->failures.emplace_back(remote, q.error());
      continue;
    }
    auto core = std::make_shared<ConnCore>(ep.io_);
    core->q = std::move(*q);
    core->sock = sock;
    // Called by this endpoint's own code on the strand, so `ep` is alive then.
    core->connect_done = [&ep, race, remote](ConnectResult r) { on_attempt(ep, race, remote, std::move(r)); };
    // Counted and listed before after_io, which may already report the attempt's end: on_attempt
    // decrements `running` and walks `attempts`.
    ++race->running;
    race->attempts.push_back(core);
    add_conn(ep, core);
    after_io(ep, core);
    break;
  }
  if (!race->done) return;  // decided while the attempt started
  // Fails only when nothing is running and nothing is left to try; otherwise a running attempt or
  // the timer carries the race on.
  if (race->running == 0 && (ep.closed_ || race->next >= race->targets.size())) return fail_race(race);
  if (race->next >= race->targets.size() || ep.closed_) return;
  race->timer.expires_after(kStagger);
  race->timer.async_wait(
      asio::bind_executor(ep.strand_, locked(ep, [w = ep.weak_from_this(), race](std::error_code ec) {
                            if (ec == asio::error::operation_aborted) return;
                            resume(w, race);
                          })));
}

// The first success decides the race and closes the attempts still in their handshake. A failure
// is noted, and matters at once only if it was the last one running.
void Endpoint::Internal::on_attempt(Endpoint& ep, const RacePtr& race, const SocketAddr& remote, ConnectResult r) {
  if (!race->done) return;  // a second winner: its handle, dropped here, closes it
  if (r) {
    race->timer.cancel();
    // `done` is emptied before the losers are closed, so whatever they report finds the race
    // already decided.
    std::exchange(race->done, nullptr)(std::move(r));
    for (auto& w : race->attempts) {
      auto core = w.lock();
      if (!core || core->dead || core->established) continue;
      core->connect_done = nullptr;  // a closed loser reports nothing
      close_conn(ep, core, 0, {});
    }
    race->attempts.clear();
    return;
  }
  --race->running;
  race->failures.emplace_back(remote, r.error().cause());
  if (race->running > 0) return;
  if (ep.closed_) return fail_race(race);
  // Every started handshake failed: the next address need not wait for its stagger. Posted,
  // as this runs inside the failed conn's own close.
  asio::post(ep.strand_, locked(ep, [w = ep.weak_from_this(), race] { resume(w, race); }));
}

// With the endpoint gone no attempt can start, but the race must still end so that `done` is
// called.
void Endpoint::Internal::resume(const std::weak_ptr<Endpoint>& w, const RacePtr& race) {
  if (auto self = w.lock()) return start_next(*self, race);
  fail_race(race);
}

void Endpoint::Internal::fail_race(const RacePtr& race) {
  if (!race->done) return;
  race->timer.cancel();
  race->attempts.clear();
  std::string text;
  // No attempt has failed, yet the race is over: the endpoint closed first.
  if (race->failures.empty()) {
    text = "endpoint is closed";
  } else if (race->targets.size() == 1) {
    text = race->failures.front().second;  // one address keeps the transport's own text
  } else {
    // Several addresses give one text in order of failure, in the form "address: cause; address:
    // cause".
    for (const auto& [addr, why] : race->failures) {
      if (!text.empty()) text += "; ";
      text += fmt::format("{}: {}", addr.to_string(), why);
    }
  }
  std::exchange(race->done, nullptr)(std::unexpected(EndpointError::connect(std::move(text))));
}

}  // namespace kiv::net
