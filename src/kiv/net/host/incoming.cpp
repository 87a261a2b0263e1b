// Incoming connections: the accept loop, and what each connection meets before it is registered
// (the pairing ALPN, admission under the caps, the seed proof).

#include "kiv/net/host/admission.hpp"
#include "kiv/net/seedproof/exchange.hpp"

namespace kiv::net {

std::optional<SeedProofHooks> copy_hooks(std::mutex& mu, const std::optional<SeedProofHooks>& hooks) {
  std::lock_guard lock(mu);
  return hooks;
}

// A seed source may read files, which may hang: asked off the runtime.
asio::awaitable<std::vector<SubnetSeed>> read_seeds(NetShared& sh, std::shared_ptr<SeedSource> seeds) {
  auto read = [seeds = std::move(seeds)] { return seeds->current_seeds(); };
  const RunOff<decltype(read)> off{*sh.files, sh.ex, std::move(read)};
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::vector<SubnetSeed>)>(
      off, asio::use_awaitable);
}

asio::awaitable<void> handle_incoming(std::shared_ptr<NetShared> sh, std::shared_ptr<Connection> conn,
                                      std::shared_ptr<SeedSource> seeds, std::optional<SeedProofHooks> hooks,
                                      store::NodePublicKey own_key, json::Value own_addr,
                                      std::chrono::milliseconds proof_bound, PairingServe pairing) {
  const std::string alpn = conn->alpn();
  if (alpn == kPairAlpn) {
    // Unproved and never in the connection table: the ceremony is its own admission.
    if (!pairing.ctx) {
      conn->close(kClosePairingOff, "pairing is not served");
      co_return;
    }
    co_await pairing::pairhost::serve_pairing(std::move(conn), own_key, std::move(pairing.gate),
                                              std::move(*pairing.ctx));
    co_return;
  }
  if (alpn != kMeshAlpn) {
    conn->close(kCloseUnknownAlpn, "unknown protocol");
    co_return;
  }
  const std::string remote = conn->remote_id_hex();
  auto admission = std::static_pointer_cast<Admission>(conn->take_place());
  // Completed before the host's state was there to place it: placed now.
  if (!admission) {
    const auto addrs = conn->remote_addrs();
    admission = Admission::take(sh, remote, sh->roster.contains(remote), seeds != nullptr, nullptr,
                                addrs.empty() ? std::string() : addrs.front().host_key(), conn->handshake_rtt());
  }
  bool placed = admission && admission->bind(conn);
  // Queued: nothing is read from it until it has a place.
  if (placed) placed = co_await admission->wait_for_place();
  if (!placed) {
    conn->close(kCloseConnLimit, "connection limit reached");
    if (!admission || !admission->genuine()) schedule_trim(sh);
    co_return;
  }
  const bool rostered = admission->genuine();
  std::optional<SubnetSet> proven;
  if (seeds) {
    auto deadline = ProofDeadline::arm(sh->ex, conn, proof_bound);
    admission->progress()->working();
    auto seed_list = co_await read_seeds(*sh, seeds);
    auto outcome = co_await seedproofx::run(conn, own_key, seedproof::SeedProofRole::Acceptor, std::move(seed_list),
                                            std::move(hooks), std::move(own_addr), admission->progress());
    // Closed at the bound, or dropped silently: what the stranger made us hold goes back.
    if (!deadline->disarm() || !outcome.member) {
      if (!rostered) schedule_trim(sh);
      co_return;
    }
    proven = std::move(outcome.current);
    admission->promote();
  }
  if (sh->closing.load()) co_return;
  const bool stranger = !rostered && !proven;
  // Without a seed source nothing more will be learnt of the peer: it has the streams and
  // windows a known one has, and the host's bounds on strangers still hold it.
  if (!stranger) {
    conn->widen();
  } else {
    conn->widen_stranger();
  }
  register_connection(sh, std::move(conn), std::move(proven), stranger, std::move(admission));
}

asio::awaitable<void> accept_loop(std::shared_ptr<Endpoint> ep, AcceptContext ctx) {
  std::weak_ptr<Endpoint> weak = ep;
  ep.reset();  // a parked accept holds the endpoint itself; the loop keeps no extra handle
  for (;;) {
    auto e = weak.lock();
    if (!e) co_return;
    auto conn = co_await e->async_accept(asio::use_awaitable);
    if (!conn) co_return;
    const json::Value own_addr = e->addr().to_json();
    // Every connection waiting now, in one wake-up: a crowd must not fill the endpoint's queue
    // while we come back for one at a time.
    do {
      // hooks_mu and hooks live in the NetHost, which joins this task's workers before it goes.
      asio::co_spawn(ctx.sh->ex,
                     handle_incoming(ctx.sh, std::move(conn), ctx.seeds, copy_hooks(*ctx.hooks_mu, *ctx.hooks),
                                     ctx.own_key, own_addr, ctx.proof_bound, ctx.pairing),
                     kIgnoreResult);
    } while ((conn = e->try_accept()));
    e.reset();
  }
}

}  // namespace kiv::net
