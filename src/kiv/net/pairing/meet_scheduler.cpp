#include "kiv/net/pairing/meet_scheduler.hpp"

// g++ 12 reports asio's coroutine frames (allocated and freed by asio's own operators) as
// mismatched new/delete at every coroutine's end; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "kiv/net/pairing/totp.hpp"
#include "kiv/platform/diag.hpp"
#include "kiv/store/attachment.hpp"
#include "kiv/store/subnet.hpp"

namespace kiv::net::pairing::pairhost {

namespace {

using asio::use_awaitable;
using asio::experimental::as_tuple;
using Strand = asio::strand<asio::io_context::executor_type>;

// The address in the PAIR_MEET_UP line: the id and every transport address.
std::string debug_addr(const EndpointAddr& a) {
  std::string addrs;
  for (const auto& s : a.addrs) {
    if (!addrs.empty()) addrs += ", ";
    addrs += s.to_string();
  }
  return fmt::format("EndpointAddr {{ id: {}, addrs: [{}] }}", to_hex(a.id), addrs);
}

// The subnets this node serves now, in store order.
std::vector<std::string> served_names(const PairingContext& ctx) {
  const auto attachment = store::AttachmentStore::load_from(ctx.identity_dir / "attachment.json");
  const auto subnets = store::SubnetStore::load_from(ctx.identity_dir / "subnet.json");
  std::vector<std::string> out;
  for (const auto& r : subnets.subnets)
    if (!attachment.is_detached(r.name)) out.push_back(r.name);
  return out;
}

}  // namespace

// One meet service: a subnet at one step. `aborted` and `pause` belong to its strand.
struct MeetService {
  MeetService(asio::io_context& io, std::string subnet_, std::uint64_t step_, EndpointAddr own_)
      : subnet(std::move(subnet_)), step(step_), own(std::move(own_)), strand(asio::make_strand(io)), pause(strand) {}
  const std::string subnet;
  const std::uint64_t step;
  const EndpointAddr own;  // read when the service started, never refreshed
  Strand strand;
  asio::steady_timer pause;
  bool aborted = false;
  std::weak_ptr<Endpoint> endpoint;  // under Shared::mu
};

struct MeetScheduler::Shared {
  Shared(asio::io_context& io_, std::shared_ptr<Endpoint> node_, MeetSettings settings_, PairingContext ctx_,
         MeetBinder bind_)
      : io(io_),
        node(std::move(node_)),
        settings(settings_),
        ctx(std::move(ctx_)),
        bind(std::move(bind_)),
        strand(asio::make_strand(io_)),
        sleep(strand) {}

  asio::io_context& io;
  std::shared_ptr<Endpoint> node;  // the scheduler task's alone
  const MeetSettings settings;
  const PairingContext ctx;
  const MeetBinder bind;
  // The scheduler task's strand, its sleep and its stop flag.
  Strand strand;
  asio::steady_timer sleep;
  bool stopping = false;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopped = false;
  std::size_t running = 0;  // tasks not yet ended, the scheduler's own included
  std::vector<std::shared_ptr<MeetService>> live;

  // Counts a task until the end of its body (declared first there, so it goes last, after
  // whatever endpoint the body held).
  class Running {
   public:
    Running(std::shared_ptr<Shared> sh, std::shared_ptr<MeetService> svc) : sh_(std::move(sh)), svc_(std::move(svc)) {}
    ~Running() {
      std::lock_guard lock(sh_->mu);
      if (svc_) std::erase(sh_->live, svc_);
      --sh_->running;
      sh_->cv.notify_all();
    }
    Running(const Running&) = delete;

   private:
    std::shared_ptr<Shared> sh_;
    std::shared_ptr<MeetService> svc_;
  };

  bool enroll(const std::shared_ptr<MeetService>& svc) {
    std::lock_guard lock(mu);
    if (stopped) return false;
    ++running;
    if (svc) live.push_back(svc);
    return true;
  }

  std::vector<ServiceInfo> snapshot() const {
    std::vector<ServiceInfo> out;
    for (const auto& s : live) out.push_back(ServiceInfo{s->subnet, s->step, s->endpoint.lock()});
    return out;
  }
};

namespace {

using Shared = MeetScheduler::Shared;

// Stops a service where it stands: its endpoint closes, so a pending accept or exchange fails,
// and the service ends without a line.
void abort_service(const std::shared_ptr<Shared>& sh, const std::shared_ptr<MeetService>& svc) {
  asio::post(svc->strand, [sh, svc] {
    svc->aborted = true;
    svc->pause.cancel();
    std::shared_ptr<Endpoint> ep;
    {
      std::lock_guard lock(sh->mu);
      ep = svc->endpoint.lock();
    }
    if (ep) ep->close();
  });
}

asio::awaitable<void> serve_meet(std::shared_ptr<Shared> sh, std::shared_ptr<MeetService> svc) {
  Shared::Running running(sh, svc);
  if (svc->aborted) co_return;
  const std::string name = escaped(svc->subnet);
  const auto& s = sh->settings;
  auto bound = sh->bind(sh->io, svc->subnet, svc->step, s.relay, s.discovery_off, s.bind_mode, s.port);
  if (!bound) {
    diag::emit_line(fmt::format("PAIR_MEET_BIND_FAIL:{}: {}", name, bound.error().message()));
    co_return;
  }
  std::shared_ptr<Endpoint> ep = std::move(*bound);
  {
    std::lock_guard lock(sh->mu);
    svc->endpoint = ep;
    sh->cv.notify_all();
  }
  diag::emit_line(
      fmt::format("PAIR_MEET_UP:{} step={} id={} addr={}", name, svc->step, ep->node_id_hex(), debug_addr(ep->addr())));
  while (!svc->aborted) {
    auto r = co_await meet::answer_probe(ep, svc->own, sh->ctx.limits.probe);
    if (svc->aborted) break;
    if (r) {
      diag::emit_line(fmt::format("PAIR_MEET_ANSWERED:{} step={}", name, svc->step));
      continue;
    }
    // A stream's error may carry the reason the peer closed with.
    diag::emit_line(fmt::format("PAIR_MEET_SERVE_ERR:{}: {}", name, escaped(r.error().text())));
    svc->pause.expires_after(sh->ctx.limits.serve_pause);
    (void)co_await svc->pause.async_wait(as_tuple(use_awaitable));
  }
  ep->close();
}

asio::awaitable<void> meet_scheduler(std::shared_ptr<Shared> sh) {
  Shared::Running running(sh, nullptr);
  std::vector<std::shared_ptr<MeetService>> previous;
  while (!sh->stopping) {
    // The system clock may measure its offset over the network: never on a worker.
    const std::uint64_t step = totp::step(co_await async_now(sh->ctx.clock, sh->ctx.limits.clock_read, sh->ctx.clock_reads));
    std::vector<std::shared_ptr<MeetService>> current;
    for (auto& name : served_names(sh->ctx)) {
      auto svc = std::make_shared<MeetService>(sh->io, std::move(name), step, sh->node->addr());
      if (!sh->enroll(svc)) co_return;
      asio::co_spawn(svc->strand, serve_meet(sh, svc), asio::detached);
      current.push_back(std::move(svc));
    }
    const std::uint64_t now = co_await async_now(sh->ctx.clock, sh->ctx.limits.clock_read, sh->ctx.clock_reads);
    if (sh->stopping) break;  // a stop during the read found no sleep to cancel
    sh->sleep.expires_after(meet_sleep(now));
    (void)co_await sh->sleep.async_wait(as_tuple(use_awaitable));
    if (sh->stopping) break;
    for (const auto& svc : previous) abort_service(sh, svc);
    previous = std::move(current);
  }
}

}  // namespace

MeetSettings meet_settings(RelaySetting relay, bool discovery_off, BindMode bind_mode, std::uint16_t port) {
  if (bind_mode == BindMode::FixedPort) bind_mode = BindMode::AnyPort;
  return MeetSettings{relay, discovery_off, bind_mode, port};
}

std::chrono::seconds meet_sleep(std::uint64_t now) {
  const std::uint64_t next = (totp::step(now) + 1) * kStepSeconds;
  return std::chrono::seconds(std::max<std::uint64_t>(next - now, 1));
}

std::unique_ptr<MeetScheduler> spawn_meet_scheduler(asio::io_context& io, std::shared_ptr<Endpoint> endpoint,
                                                    RelaySetting relay, bool discovery_off, BindMode bind_mode,
                                                    std::uint16_t port, PairingContext ctx, MeetBinder bind) {
  if (!bind) bind = meet::bind_host;
  auto sh = std::make_shared<Shared>(io, std::move(endpoint), meet_settings(relay, discovery_off, bind_mode, port),
                                     std::move(ctx), std::move(bind));
  sh->enroll(nullptr);
  asio::co_spawn(sh->strand, meet_scheduler(sh), asio::detached);
  return std::make_unique<MeetScheduler>(sh);
}

MeetScheduler::~MeetScheduler() { stop(); }

void MeetScheduler::stop() {
  std::vector<std::shared_ptr<MeetService>> live;
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopped = true;
    live = shared_->live;
  }
  asio::post(shared_->strand, [sh = shared_] {
    sh->stopping = true;
    sh->sleep.cancel();
  });
  for (const auto& svc : live) abort_service(shared_, svc);
  std::unique_lock lock(shared_->mu);
  shared_->cv.wait(lock, [&] { return shared_->running == 0; });
  shared_->node.reset();
}

std::vector<MeetScheduler::ServiceInfo> MeetScheduler::services() const {
  std::lock_guard lock(shared_->mu);
  return shared_->snapshot();
}

bool MeetScheduler::wait_services(const std::function<bool(const std::vector<ServiceInfo>&)>& done,
                                  std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mu);
  return shared_->cv.wait_for(lock, limit, [&] { return done(shared_->snapshot()); });
}

}  // namespace kiv::net::pairing::pairhost
