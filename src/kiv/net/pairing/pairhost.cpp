#include "kiv/net/pairing/pairhost.hpp"

// g++ 12 reports asio's coroutine frames (allocated and freed by asio's own operators) as
// mismatched new/delete at every coroutine's end; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <unordered_map>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "kiv/net/pairing/totp.hpp"
#include "kiv/net/pairing/subnet_registry.hpp"
#include "kiv/platform/diag.hpp"
#include "kiv/store/attachment.hpp"
#include "kiv/store/epoch.hpp"
#include "kiv/store/machineid.hpp"
#include "kiv/store/peeraddrs.hpp"
#include "kiv/store/roster.hpp"
#include "kiv/store/subnet.hpp"
#include "kiv/store/text.hpp"

namespace kiv::net::pairing::pairhost {

namespace {

namespace fs = std::filesystem;
using proto::PairJoinFailure;
using JoinResult = std::expected<std::string, PairJoinFailure>;

fs::path subnet_file(const PairingContext& c) { return c.identity_dir / "subnet.json"; }
fs::path roster_file(const PairingContext& c) { return c.identity_dir / "roster.json"; }

// The subnet store as a seed holder serves it: detached subnets left out.
store::SubnetStore served_subnets(const PairingContext& c) {
  auto subnets = store::SubnetStore::load_from(subnet_file(c));
  const auto attachment = store::AttachmentStore::load_from(c.identity_dir / "attachment.json");
  subnets.retain_subnets([&](const store::SubnetRecord& r) { return !attachment.is_detached(r.name); });
  return subnets;
}

void ensure_own_members(store::RosterStore& roster, const store::SubnetStore& subnets, const std::string& own_hex,
                        const PairingContext& c, std::uint64_t now) {
  const std::string label = store::machine_label().value_or("");
  const std::string mid = store::stable_machine_id().value_or("");
  const std::uint64_t epoch = store::EpochFile::load_from(c.identity_dir / "epoch").value();
  const std::string seen = store::u64_to_string(now);
  for (const auto& r : subnets.subnets) roster.put_member(r.name, own_hex, label, mid, std::nullopt, seen, epoch);
}

std::optional<json::Value> peer_address_json(const Connection& conn) { return conn.remote_addr().to_json(); }

void seed_peer_addr(const Connection& conn, const std::string& peer_hex, const PairingContext& c) {
  auto addr = peer_address_json(conn);
  if (!addr) return;
  auto r = store::record_peer_addr(c.identity_dir / "peer-addrs.json", peer_hex, std::move(*addr));
  if (!r) diag::emit_line(fmt::format("PEER_ADDR_SEED_FAIL:{}: {}", peer_hex, r.error().text()));
}

// Runs `op` under `limit`; when the limit comes first the connection is closed, so whatever the
// ceremony waits on fails, and the ceremony is given up (none). The failure that the close causes
// may come in before the timer's own end: a failed `op` after the close is the limit too. `fired`
// is set before the close, for `op` to tell that failure from its own.
template <class T>
asio::awaitable<std::optional<T>> limited(asio::awaitable<T> op, std::chrono::milliseconds limit,
                                          std::shared_ptr<Connection> conn,
                                          std::string_view reason = "ceremony time limit",
                                          std::shared_ptr<std::atomic<bool>> fired =
                                              std::make_shared<std::atomic<bool>>(false)) {
  auto ex = co_await asio::this_coro::executor;
  auto closer = [](std::shared_ptr<Connection> c, std::chrono::milliseconds d, std::shared_ptr<std::atomic<bool>> f,
                   std::string why) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    auto [ec] = co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    f->store(true);
    c->close(0, why);
  };
  auto [order, e1, r1, e2] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(op), asio::experimental::deferred),
          asio::co_spawn(ex, closer(conn, limit, fired, std::string(reason)), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)e2;
  if (e1) co_return std::nullopt;
  if constexpr (requires { r1.has_value(); }) {
    if (fired->load() && !r1.has_value()) co_return std::nullopt;
  } else {
    if (fired->load()) co_return std::nullopt;
  }
  co_return std::optional<T>(std::move(r1));
}

}  // namespace

std::mutex& store_lock() {
  static std::mutex mu;
  return mu;
}

namespace {

// The seed holder's recording of a joiner that has its Seed, on a fresh load of the roster, so
// what another writer put in meanwhile survives. A roster that cannot be saved loses only this
// node's own changes: the joiner holds its seed and proves itself with it.
asio::awaitable<void> record_joiner(wire::PairedJoiner j, std::shared_ptr<Connection> conn, PairingContext ctx,
                                    std::shared_ptr<store::SubnetStore> subnets, std::string own_hex,
                                    std::uint64_t now) {
  const std::uint64_t seen = co_await async_now(ctx.clock, ctx.limits.clock_read, ctx.clock_reads);
  std::lock_guard lock(store_lock());
  seed_peer_addr(*conn, j.joiner_pubkey_hex, ctx);
  auto fresh = store::RosterStore::load_from(roster_file(ctx));
  // Before the eviction below writes the registry: a roster that did not read saves nothing.
  if (auto readable = fresh.guard.check_saveable(); !readable) {
    diag::emit("PAIRING_ROSTER_SAVE_FAIL", store::RosterStoreError{readable.error().text()}.text());
    co_return;
  }
  ensure_own_members(fresh, *subnets, own_hex, ctx, now);
  // Its result only reaches the disk through the roster save below.
  if (j.intro)
    (void)evict_rekeyed_instances(fresh, j.subnet, j.joiner_pubkey_hex, j.intro->label, j.intro->machine_id,
                                  ctx.identity_dir / "registry", own_hex);
  fresh.clear_tombstone(j.subnet, j.joiner_pubkey_hex);
  (void)fresh.merge_member(store::RosterEntry{j.joiner_pubkey_hex, j.subnet, j.intro ? j.intro->label : "",
                                              j.intro ? j.intro->machine_id : "", peer_address_json(*conn),
                                              store::u64_to_string(seen), 0});
  if (auto saved = fresh.save_to(roster_file(ctx)); saved)
    diag::emit("PAIRED", fmt::format("joiner {} recorded in subnet '{}'", j.joiner_pubkey_hex, diag::escaped(j.subnet)));
  else
    diag::emit("PAIRING_ROSTER_SAVE_FAIL", saved.error().text());
}

}  // namespace

void PairingGate::Aftermath::run() {
  for (auto& c : close) c->close(1, "pairing busy");
  for (auto& a : wake) a->wake();
  close.clear();
  wake.clear();
}

// The queue is bounded per source and in all. When full, the source holding the most (places and
// queue alike) gives up its oldest waiting one, when that is more than the newcomer's source
// holds and more than one: a source's only one is never pushed out, so a lone joiner that has
// come in stays in.
std::optional<std::uint64_t> PairingGate::enqueue_locked(Queued q, std::size_t queue_cap,
                                                         std::size_t queue_per_source, Aftermath& after) {
  std::unordered_map<std::string, std::size_t> queued, held;
  std::size_t pending = 0;
  queue_.for_each([&](const Queued& w) {
    if (!w.pending()) return;
    ++pending;
    ++queued[w.source];
  });
  const auto of = [](const std::unordered_map<std::string, std::size_t>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? std::size_t{0} : it->second;
  };
  if (of(queued, q.source) >= queue_per_source) return std::nullopt;
  if (pending >= queue_cap) {
    greetings_.for_each([&](const Waiting& w) { ++held[w.source]; });
    const std::size_t mine = of(queued, q.source) + of(held, q.source);
    const std::string* most = nullptr;
    std::size_t most_n = 0;
    for (const auto& [src, n] : queued) {
      const std::size_t total = n + of(held, src);
      if (total > most_n) most = &src, most_n = total;
    }
    if (most == nullptr || most_n <= mine || most_n < 2) return std::nullopt;
    const std::string giver = *most;
    bool done = false;
    queue_.for_each_entry([&](std::uint64_t, Queued& w) {
      if (done || !w.pending() || w.source != giver) return;
      w.refused = true;
      after.wake.push_back(w.alarm);
      done = true;
    });
  }
  return queue_.push(std::move(q));
}

// Gives places to waiting ones while any can be had: a free place, or one whose protection has
// lapsed (of the waiter's own source when that holds its share, else of the source holding the
// most). The waiter whose source holds the fewest places goes first, the oldest among equals.
void PairingGate::settle_locked(Clock::time_point now, Aftermath& after) {
  for (;;) {
    std::unordered_map<std::string, std::size_t> held;
    greetings_.for_each([&](const Waiting& w) { ++held[w.source]; });
    const auto held_by = [&](const std::string& s) {
      auto it = held.find(s);
      return it == held.end() ? std::size_t{0} : it->second;
    };
    // The lapsed place of the source holding the most, the oldest among equals.
    std::optional<std::uint64_t> crowd_giver;
    std::size_t crowd_n = 0;
    greetings_.for_each_entry([&](std::uint64_t id, Waiting& w) {
      if (w.until > now) return;
      const std::size_t n = held_by(w.source);
      if (n > crowd_n) crowd_giver = id, crowd_n = n;
    });
    Queued* chosen = nullptr;
    std::size_t chosen_held = SIZE_MAX;
    std::optional<std::uint64_t> giver;
    queue_.for_each_entry([&](std::uint64_t, Queued& q) {
      if (!q.pending()) return;
      auto c = q.conn.lock();
      if (!c || c->close_info()) {
        q.refused = true;
        after.wake.push_back(q.alarm);
        return;
      }
      const std::size_t mine = held_by(q.source);
      if (mine >= chosen_held) return;
      std::optional<std::uint64_t> from;
      if (mine >= limits_.per_source) {
        from = greetings_.oldest([&](const Waiting& w) { return w.source == q.source && w.until <= now; });
        if (!from) return;
      } else if (greetings_.size() >= limits_.cap) {
        if (!crowd_giver) return;
        from = crowd_giver;
      }
      chosen = &q;
      chosen_held = mine;
      giver = from;
    });
    if (chosen == nullptr) return;
    if (giver) {
      if (auto w = greetings_.take(*giver))
        if (auto c = w->conn.lock()) after.close.push_back(std::move(c));
    }
    chosen->place = greetings_.push(Waiting{chosen->source, chosen->conn, now + chosen->allowance});
    after.wake.push_back(chosen->alarm);
  }
}

std::optional<PairingGate::Clock::time_point> PairingGate::next_lapse_locked(Clock::time_point now) const {
  std::optional<Clock::time_point> next;
  greetings_.for_each([&](const Waiting& w) {
    if (w.until > now && (!next || w.until < *next)) next = w.until;
  });
  return next;
}

asio::awaitable<std::optional<PairingGate::Greeting>> PairingGate::greet(std::shared_ptr<Connection> conn,
                                                                         PairingLimits limits) {
  // The address without its port: a host picks its ports freely. The handshake has checked it.
  const auto addrs = conn->remote_addrs();
  std::string source = addrs.empty() ? std::string() : addrs.front().host_key();
  const auto allowance = std::chrono::duration_cast<Clock::duration>(
      step_allowance(limits.greeting_floor, conn->handshake_rtt(), limits.greeting_round_trips));
  auto alarm = Alarm::make(co_await asio::this_coro::executor);
  const auto gives_up = Clock::now() + limits.greeting_wait;
  Aftermath after;
  std::optional<std::uint64_t> ticket;
  {
    std::lock_guard lock(greetings_mu_);
    limits_ = Limits{limits.greetings, limits.greetings_per_source};
    ticket = enqueue_locked(Queued{std::move(source), conn, allowance, alarm}, limits.greeting_queue,
                            limits.greeting_queue_per_source, after);
  }
  after.run();
  if (!ticket) co_return std::nullopt;
  conn.reset();  // the queue holds it weakly: a closed one leaves
  // Out of the queue however this ends; a place granted and never collected goes back.
  struct Ticket {
    PairingGate* g;
    std::uint64_t id;
    bool collected = false;
    ~Ticket() {
      if (collected) return;
      Aftermath after;
      {
        std::lock_guard lock(g->greetings_mu_);
        auto q = g->queue_.take(id);
        if (q && q->place != 0) {
          g->greetings_.erase(q->place);
          g->settle_locked(Clock::now(), after);
        }
      }
      after.run();
    }
  } held{this, *ticket};
  for (;;) {
    const auto now = Clock::now();
    auto wake_at = gives_up;
    std::uint64_t place = 0;
    bool refused = false;
    {
      std::lock_guard lock(greetings_mu_);
      settle_locked(now, after);
      const Queued* q = queue_.get(held.id);
      if (q->place != 0) {
        place = q->place;
      } else if (q->refused || now >= gives_up) {
        refused = true;
      } else if (auto lapse = next_lapse_locked(now)) {
        wake_at = std::min(wake_at, *lapse);
      }
      if (place != 0 || refused) {
        queue_.erase(held.id);
        held.collected = true;
      }
    }
    after.run();
    if (place != 0) co_return Greeting(this, place);
    if (refused) co_return std::nullopt;
    co_await alarm->async_sleep(wake_at, asio::use_awaitable);
  }
}

std::size_t PairingGate::greetings() const {
  std::lock_guard lock(greetings_mu_);
  return greetings_.size();
}

std::size_t PairingGate::queued() const {
  std::lock_guard lock(greetings_mu_);
  return queue_.count([](const Queued& q) { return q.pending(); });
}

void PairingGate::leave_greeting(std::uint64_t id) {
  Aftermath after;
  {
    std::lock_guard lock(greetings_mu_);
    greetings_.erase(id);
    settle_locked(std::chrono::steady_clock::now(), after);
  }
  after.run();
}

bool PairingGate::evicted(std::uint64_t id) const {
  std::lock_guard lock(greetings_mu_);
  return !greetings_.contains(id);
}

PairJoinFailure to_failure(const wire::PairingError& e) {
  using K = wire::PairingError::Kind;
  switch (e.kind()) {
    case K::Io:
    case K::Protocol:
      return {PairJoinFailure::Other{e.detail()}};
    case K::Refused:
      if (e.refusal().kind == Refusal::Kind::Busy) return {PairJoinFailure::RateLimited{std::nullopt}};
      return {PairJoinFailure::RateLimited{e.refusal().retry_after_secs}};
    case K::TotpStepRejected:
      return {PairJoinFailure::ClockSkew{}};
    case K::UnknownSubnet:
      return {PairJoinFailure::UnknownSubnet{e.detail()}};
    case K::Confirm:
      return {PairJoinFailure::WrongCode{}};
  }
  return {PairJoinFailure::Other{e.text()}};
}

asio::awaitable<void> serve_pairing(std::shared_ptr<Connection> conn, store::NodePublicKey own_key,
                                    std::shared_ptr<PairingGate> gate, PairingContext ctx) {
  // A running ceremony: refused before anything is read.
  if (gate->busy()) {
    conn->close(1, "pairing busy");
    co_return;
  }
  // The joiner speaks first, within a few seconds, and only then takes the gate: a connection
  // that never opens its stream or never ends its Hello holds no ceremony, and keeps no other
  // joiner out.
  std::optional<PairingGate::Greeting> greeting = co_await gate->greet(conn, ctx.limits);
  if (!greeting) {
    conn->close(1, "pairing busy");
    co_return;
  }
  auto greeted = co_await limited(wire::await_hello(conn), ctx.limits.hello, conn, "no hello in time");
  const bool evicted = greeting->evicted();
  greeting.reset();
  if (evicted) co_return;  // closed as busy for a newer one, whatever came in meanwhile
  if (!greeted || !*greeted) {
    const std::string why = greeted ? greeted->error().text()
                                    : fmt::format("no Hello within {}s",
                                                  std::chrono::duration<double>(ctx.limits.hello).count());
    diag::emit("PAIRING_ATTEMPT_FAIL", diag::escaped(why));
    conn->close(0, "pairing over");
    co_return;
  }
  auto held = gate->try_take();
  if (!held) {
    conn->close(1, "pairing busy");
    co_return;
  }
  const std::string own_hex = own_key.to_hex();
  const std::uint64_t now = co_await async_now(ctx.clock, ctx.limits.clock_read, ctx.clock_reads);
  // Copies: the ceremony reads them, nothing here writes them back as they are.
  auto subnets = std::make_shared<store::SubnetStore>(served_subnets(ctx));
  auto roster = std::make_shared<store::RosterStore>(store::RosterStore::load_from(roster_file(ctx)));
  ensure_own_members(*roster, *subnets, own_hex, ctx, now);

  // A ceremony stopped at the limit is dropped: the limiter hears nothing of it.
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  auto ceremony = [](wire::Greeting gr, store::NodePublicKey key, std::shared_ptr<store::SubnetStore> s,
                     std::shared_ptr<store::RosterStore> r, std::shared_ptr<PairingGate> g, RateLimiter* lim,
                     std::uint64_t t,
                     wire::Dropped d) -> asio::awaitable<std::expected<wire::PairedJoiner, wire::PairingError>> {
    (void)g;  // keeps the limiter alive
    auto out = co_await wire::run_responder(std::move(gr), key, *s, *r, *lim, t, std::move(d));
    co_return out;
  };
  auto result = co_await limited(
      ceremony(std::move(**greeted), own_key, subnets, roster, gate, &held->limiter(), now, dropped),
      ctx.limits.ceremony, conn, "ceremony time limit", dropped);
  if (!result) {
    diag::emit("PAIRING_TIMEOUT", fmt::format("ceremony exceeded {}s", ctx.limits.ceremony.count() / 1000));
  } else if (!*result) {
    diag::emit("PAIRING_ATTEMPT_FAIL", diag::escaped(result->error().text()));
  } else {
    auto recording = record_joiner(**result, conn, ctx, subnets, own_hex, now);
    co_await std::move(recording);
  }
  // An admitted joiner always gets its wait; it needs it to read the Seed.
  const bool admitted = result && *result;
  std::optional<PairingGate::Place> place =
      admitted ? std::nullopt : gate->try_closing(ctx.limits.closing_waits);
  held->release();
  held.reset();
  if (!admitted && !place) {
    conn->close(0, "pairing over");
    co_return;
  }
  // Give the joiner the time to read the Seed; it closes when done.
  auto waiter = [](std::shared_ptr<Connection> c) -> asio::awaitable<int> {
    (void)co_await c->async_closed(asio::use_awaitable);
    co_return 0;
  };
  (void)co_await limited(waiter(conn), ctx.limits.closing, conn);
}

namespace {

struct JoinAttempt {
  std::shared_ptr<Connection> conn;
  store::SubnetStore subnets;  // only what the ceremony received
  store::RosterStore roster;
};

// A dial that the holder's application closed before the handshake was confirmed (busy, say)
// found the holder: its answer is the outcome, as when the same close comes a moment later and
// fails the ceremony's first stream operation. The endpoint gives a close only as its text.
std::optional<PairJoinFailure> refused_by_holder(const EndpointError& e) {
  if (e.cause().find("closed by peer with code ") == std::string::npos) return std::nullopt;
  return PairJoinFailure{PairJoinFailure::Other{e.message()}};
}

asio::awaitable<std::expected<std::shared_ptr<Connection>, PairJoinFailure>> find_responder(
    std::shared_ptr<Endpoint> ep, std::string subnet, std::optional<EndpointAddr> addr, PairingContext ctx) {
  if (addr) {
    auto c = co_await ep->async_connect(*addr, std::string(kPairAlpn), asio::use_awaitable);
    if (!c) {
      if (auto refused = refused_by_holder(c.error())) co_return std::unexpected(std::move(*refused));
      co_return std::unexpected(PairJoinFailure{PairJoinFailure::NoSeedHolder{c.error().message()}});
    }
    co_return *c;
  }
  const auto start = std::chrono::steady_clock::now();
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    const std::uint64_t step = totp::step(co_await async_now(ctx.clock, ctx.limits.clock_read, ctx.clock_reads));
    // A named awaitable: g++ 12 mishandles the lifetime of temporaries inside a co_await.
    auto attempt = ctx.find ? ctx.find(ep, subnet, step, ctx.limits.probe)
                            : meet::find(ep, subnet, step, ctx.limits.probe);
    auto found = co_await std::move(attempt);
    if (found) co_return *found;
    if (const EndpointError* dial = found.error().holder_dial_error())
      if (auto refused = refused_by_holder(*dial)) co_return std::unexpected(std::move(*refused));
    // Tested only after a failed attempt: the search may outlast the limit by one attempt.
    if (std::chrono::steady_clock::now() - start >= ctx.limits.search)
      co_return std::unexpected(PairJoinFailure{PairJoinFailure::NoSeedHolder{found.error().text()}});
    pause.expires_after(ctx.limits.search_pause);
    (void)co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

// One search and ceremony; the received record and roster land in `a`.
asio::awaitable<std::expected<void, std::optional<wire::PairingError>>> attempt(
    std::shared_ptr<Endpoint> ep, store::NodePublicKey own, std::string subnet, std::string code,
    std::optional<EndpointAddr> addr, std::uint64_t step_back, std::optional<wire::JoinerIntro> intro,
    PairingContext ctx, std::shared_ptr<JoinAttempt> a, PairJoinFailure* search_failure) {
  auto found = co_await find_responder(ep, subnet, addr, ctx);
  if (!found) {
    *search_failure = found.error();
    co_return std::unexpected(std::nullopt);
  }
  a->conn = *found;
  const std::uint64_t now = co_await async_now(ctx.clock, ctx.limits.clock_read, ctx.clock_reads);
  auto ceremony = [](std::shared_ptr<JoinAttempt> x, store::NodePublicKey key, std::string s, std::string code,
                     std::uint64_t t, std::uint64_t back,
                     std::optional<wire::JoinerIntro> in) -> asio::awaitable<std::expected<void, wire::PairingError>> {
    auto out = co_await wire::run_initiator(x->conn, key, s, code, x->subnets, x->roster, t, back, in);
    co_return out;
  };
  auto r = co_await limited(ceremony(a, own, subnet, code, now, step_back, intro), ctx.limits.ceremony, a->conn);
  if (!r) co_return std::unexpected(wire::PairingError::protocol(
      fmt::format("ceremony exceeded {}s", ctx.limits.ceremony.count() / 1000)));
  if (!*r) co_return std::unexpected(r->error());
  co_return std::expected<void, std::optional<wire::PairingError>>{};
}

// Applies what the ceremony received to the files, under the store lock.
JoinResult record_join(const JoinAttempt& a, const std::string& subnet, const store::NodePublicKey& own,
                       const PairingContext& ctx, std::uint64_t now) {
  const std::string holder_hex = a.conn->remote_id_hex();
  const std::string own_hex = own.to_hex();
  const store::SubnetRecord* got = a.subnets.find(subnet);
  if (!got) return std::unexpected(PairJoinFailure{PairJoinFailure::Other{"seed store: no record received"}});
  std::lock_guard lock(store_lock());
  auto subnets = store::SubnetStore::load_from(subnet_file(ctx));
  // Both stores are read before anything is written: one that did not read fails the join
  // with every file as it was.
  if (auto readable = subnets.guard.check_saveable(); !readable)
    return std::unexpected(PairJoinFailure{PairJoinFailure::Other{
        "seed save: " + store::SubnetStoreError{store::SubnetStoreError::Kind::Io, readable.error().text()}.text()}});
  auto roster = store::RosterStore::load_from(roster_file(ctx));
  if (auto readable = roster.guard.check_saveable(); !readable)
    return std::unexpected(PairJoinFailure{
        PairJoinFailure::Other{"roster save: " + store::RosterStoreError{readable.error().text()}.text()}});
  const store::SubnetRecord* held = subnets.find(subnet);
  // The node cannot prove membership under a seed it does not hold: refuse, write nothing.
  if (held && held->seed() != got->seed())
    return std::unexpected(
        PairJoinFailure{PairJoinFailure::Other{fmt::format("subnet '{}' is already held with another seed", subnet)}});
  seed_peer_addr(*a.conn, holder_hex, ctx);
  if (!held) {
    subnets.subnets.push_back(*got);
    if (auto saved = subnets.save_to(subnet_file(ctx)); !saved)
      return std::unexpected(PairJoinFailure{PairJoinFailure::Other{"seed save: " + saved.error().text()}});
  }
  for (const auto& m : a.roster.members) (void)roster.merge_member(m);
  // A holder that once tombstoned this node's key sends it along; a node never tombstones itself.
  for (const auto& t : a.roster.tombstones)
    if (t.pubkey_hex != own_hex) roster.add_tombstone(t.subnet, t.pubkey_hex, t.stamp);
  if (auto addr = peer_address_json(*a.conn)) {
    auto it = std::find_if(roster.members.begin(), roster.members.end(), [&](const store::RosterEntry& m) {
      return m.subnet == subnet && m.pubkey_hex == holder_hex;
    });
    if (it != roster.members.end())
      it->address = *addr;
    else
      (void)roster.merge_member(
          store::RosterEntry{holder_hex, subnet, "", "", std::move(*addr), store::u64_to_string(now), 0});
  }
  ensure_own_members(roster, subnets, own_hex, ctx, now);
  if (auto saved = roster.save_to(roster_file(ctx)); !saved)
    return std::unexpected(PairJoinFailure{PairJoinFailure::Other{"roster save: " + saved.error().text()}});
  return fmt::format("joined subnet '{}'", subnet);
}

}  // namespace

asio::awaitable<JoinResult> pair_join(std::shared_ptr<Endpoint> endpoint, store::NodePublicKey own_key,
                                      std::string subnet, std::string code, std::optional<EndpointAddr> responder,
                                      PairingContext ctx) {
  std::optional<wire::JoinerIntro> intro;
  auto label = store::machine_label();
  auto mid = store::stable_machine_id();
  if (label && mid) intro = wire::JoinerIntro{*label, *mid};

  PairJoinFailure search{};
  auto first = std::make_shared<JoinAttempt>();
  auto r1 = co_await attempt(endpoint, own_key, subnet, code, responder, 0, intro, ctx, first, &search);
  if (r1) {
    const std::uint64_t now = co_await async_now(ctx.clock, ctx.limits.clock_read, ctx.clock_reads);
    co_return record_join(*first, subnet, own_key, ctx, now);
  }
  if (!r1.error()) co_return std::unexpected(search);
  if (r1.error()->kind() != wire::PairingError::Kind::Confirm) co_return std::unexpected(to_failure(*r1.error()));
  first.reset();  // drops the connection

  asio::steady_timer pause(co_await asio::this_coro::executor, ctx.limits.retry_pause);
  (void)co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  auto second = std::make_shared<JoinAttempt>();
  auto r2 = co_await attempt(endpoint, own_key, subnet, code, responder, 1, intro, ctx, second, &search);
  if (!r2) co_return std::unexpected(PairJoinFailure{PairJoinFailure::WrongCode{}});
  diag::emit_line("(code had just rotated — accepted against the previous step)");
  const std::uint64_t now = co_await async_now(ctx.clock, ctx.limits.clock_read, ctx.clock_reads);
  co_return record_join(*second, subnet, own_key, ctx, now);
}

}  // namespace kiv::net::pairing::pairhost
