/*
 * Turns a subnet name and a window number into a node identity by two labelled hashes, and runs
 * both sides of the exchange held under it. The holder binds an endpoint with that identity and
 * answers a probe with its address as length-prefixed JSON; the joiner dials the identities of
 * neighbouring windows and connects to the first address that comes back. Time limits and
 * cancellation work by closing the connection, which makes the pending stream operation fail. The
 * probes of one find share a run object that is touched only on that find's strand, so it has no
 * lock.
 */
#include "kiv/net/pairing/meet.hpp"

// g++ 12 reports asio's coroutine frames (allocated and freed by asio's own operators) as
// mismatched new/delete at every coroutine's end; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sodium.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>

#include "kiv/net/pairing/transcript.hpp"

namespace kiv::net::pairing {

// The build stops if two of these labels become equal, since a digest made under one label could
// then also pass for one made under another.
static_assert(kRendezvousLabel != kMeetKeyLabel);
static_assert(kRendezvousLabel != kIdentityLabel && kRendezvousLabel != kConfirmLabel);
static_assert(kMeetKeyLabel != kIdentityLabel && kMeetKeyLabel != kConfirmLabel);

namespace {

using asio::use_awaitable;
using asio::experimental::as_tuple;

// A view, not a copy: the string must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Successive feeds hash as one run of bytes with no separator, so callers must mark the boundaries
// of variable-length parts themselves. An object gives one digest: finish ends the state, and
// nothing here starts it again.
struct Sha256 {
  Sha256() { crypto_hash_sha256_init(&st); }
  void feed(std::span<const std::uint8_t> b) { crypto_hash_sha256_update(&st, b.data(), b.size()); }
  std::array<std::uint8_t, 32> finish() {
    std::array<std::uint8_t, 32> out{};
    crypto_hash_sha256_final(&st, out.data());
    return out;
  }
  crypto_hash_sha256_state st;
};

// How a prober closes once it has the address.
constexpr std::string_view kMetReason = "met";

MeetError protocol(std::string_view what, std::string_view cause) {
  return MeetError::protocol(fmt::format("{}: {}", what, cause));
}

// Rethrowing is how the stored exception's type is recovered. The pointer must not be null.
std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The prober's side of one probe. `adopt` sees the connection as soon as it exists, so that a
// cancelled probe can be closed whatever it waits on.
// The target holds only the candidate's identity (passed whole: g++ 12 cannot copy a bare array
// into a coroutine frame).
using Adopt = std::function<bool(const std::shared_ptr<Connection>&)>;
// The order on the wire is one probe byte, the end of the send side, then the reply as a 4-byte
// length and JSON text. Each failure names its step, as in "read len: ...".
asio::awaitable<meet::AddrResult> probe_with(std::shared_ptr<Endpoint> node, EndpointAddr target, Adopt adopt) {
  auto c = co_await node->async_connect(std::move(target), std::string(kPairMeetAlpn), use_awaitable);
  if (!c) co_return std::unexpected(MeetError::endpoint(c.error()));
  std::shared_ptr<Connection> conn = *c;
  // The slot may have ended while the connect was still pending; adopt then refuses the connection
  // and the probe goes no further.
  if (!adopt(conn)) co_return std::unexpected(MeetError::protocol("probe cancelled"));
  auto s = co_await conn->async_open_bi(use_awaitable);
  if (!s) co_return std::unexpected(protocol("open_bi", s.error().text));
  std::shared_ptr<Stream> stream = *s;
  // A QUIC peer learns of a new stream only when something arrives on it, so this byte is what
  // completes the holder's accept.
  if (auto w = co_await stream->async_write(quic::Bytes(1, 0x01), use_awaitable); !w)
    co_return std::unexpected(protocol("write probe", w.error().text));
  // Ending the send side is what lets the holder leave its read loop and reply; without it both
  // sides would wait for each other until a limit.
  if (auto f = co_await stream->async_finish(use_awaitable); !f)
    co_return std::unexpected(protocol("finish probe", f.error().text));
  auto len = co_await stream->async_read_exact(4, use_awaitable);
  if (!len) co_return std::unexpected(protocol("read len", len.error().text));
  // Big-endian: 00 00 01 2C means 300. The bytes are widened first because shifting a promoted int
  // by 24 could reach its sign bit.
  const std::uint32_t n = std::uint32_t{(*len)[0]} << 24 | std::uint32_t{(*len)[1]} << 16 |
                          std::uint32_t{(*len)[2]} << 8 | std::uint32_t{(*len)[3]};
  // Checked before the body is read, so the peer's number cannot set an arbitrary read size: 4096
  // passes, 4097 fails.
  if (n > kMaxMeetReplyBytes) co_return std::unexpected(MeetError::protocol(fmt::format("meet reply too large: {}", n)));
  quic::Bytes body;
  // A zero length skips the read; the empty body then fails below as not being JSON text.
  if (n > 0) {
    auto b = co_await stream->async_read_exact(n, use_awaitable);
    if (!b) co_return std::unexpected(protocol("read addr", b.error().text));
    body = std::move(*b);
  }
  // The last argument turns exceptions off, so bad input comes back as a discarded value.
  auto value = nlohmann::ordered_json::parse(body.begin(), body.end(), nullptr, false);
  if (value.is_discarded()) co_return std::unexpected(protocol("decode addr", "not JSON text"));
  auto addr = EndpointAddr::from_json(value);
  if (!addr) co_return std::unexpected(protocol("decode addr", addr.error()));
  // Comes only after the whole reply is read and decoded. Code 0 with this reason is what
  // closed_as_met looks for on the holder's side.
  conn->close(0, kMetReason);
  co_return std::move(*addr);
}

// All four conditions matter: the time-out close in close_after also uses code 0, but it is made
// on this side and gives another reason.
bool closed_as_met(const Connection& conn) {
  const auto why = conn.close_info();
  return why && why->kind == CloseInfo::Kind::Application && why->by_peer && why->code == 0 &&
         why->reason == kMetReason;
}

// The holder's side once the connection is there: everything but the wait for the next prober.
asio::awaitable<std::expected<void, MeetError>> serve_one(std::shared_ptr<Connection> conn, EndpointAddr addr) {
  auto s = co_await conn->async_accept_bi(use_awaitable);
  if (!s) co_return std::unexpected(protocol("accept_bi", s.error().text));
  std::shared_ptr<Stream> stream = *s;
  // The probe's bytes mean nothing; only its end matters.
  std::size_t got = 0;
  for (;;) {
    // Asks for one byte more than the probe may still have, so 4096 bytes pass and the 4097th is
    // noticed. The request also stays at 1 or more, which is why an empty result can be taken as
    // the end of the stream.
    auto r = co_await stream->async_read(kMaxProbeBytes + 1 - got, use_awaitable);
    if (!r) co_return std::unexpected(protocol("read probe", r.error().text));
    if (r->empty()) break;
    got += r->size();
    if (got > kMaxProbeBytes)
      co_return std::unexpected(protocol("read probe", fmt::format("probe longer than {} bytes", kMaxProbeBytes)));
  }
  std::string text;
  // An exception while the address is turned into text becomes an ordinary error that names the
  // step.
  try {
    text = addr.to_json().dump();
  } catch (const std::exception& e) {
    co_return std::unexpected(protocol("encode addr", e.what()));
  }
  const auto n = static_cast<std::uint32_t>(text.size());
  // Length and text go out in one write; 300 bytes of text make a 304-byte reply that starts 00 00
  // 01 2C.
  quic::Bytes reply(4 + text.size());
  for (std::size_t i = 0; i < 4; ++i) reply[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  std::memcpy(reply.data() + 4, text.data(), text.size());
  if (auto w = co_await stream->async_write(std::move(reply), use_awaitable); !w)
    co_return std::unexpected(protocol("write addr", w.error().text));
  if (auto f = co_await stream->async_finish(use_awaitable); !f) {
    // The prober closes as soon as it has read the whole reply, and that close may beat the
    // finish here: then the probe was answered.
    if (!closed_as_met(*conn)) co_return std::unexpected(protocol("finish", f.error().text));
    co_return std::expected<void, MeetError>{};
  }
  // The prober closes once it has read; the limit covers one that never does.
  (void)co_await conn->async_closed(use_awaitable);
  co_return std::expected<void, MeetError>{};
}

// Marks the expiry before the close, so the exchange that the close fails reads as timed out,
// whichever completion arrives first.
asio::awaitable<void> close_after(std::shared_ptr<Connection> conn, std::chrono::milliseconds limit,
                                  std::shared_ptr<std::atomic<bool>> expired) {
  // The timer lives in the coroutine's frame, so it lasts as long as the wait on it.
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  auto [ec] = co_await t.async_wait(as_tuple(use_awaitable));
  // The exchange ended first and the group cancelled this wait, so the connection is left alone
  // and the flag stays false.
  if (ec) co_return;
  expired->store(true);
  conn->close(0, "probe timed out");
}

// One find's three probes. Everything here runs on the find's strand.
struct FindRun {
  // One probe's state. The connection is null until the probe adopts it and again after stop; the
  // over flag is never set back.
  struct Slot {
    std::shared_ptr<Connection> conn;
    std::unique_ptr<asio::steady_timer> timer;
    bool over = false;  // reported, timed out or cancelled
  };
  // An expiry that does not come makes the timer a plain signal: a wait on it ends when report
  // cancels it.
  explicit FindRun(const asio::any_io_executor& ex) : wake(ex, asio::steady_timer::time_point::max()) {}

  // The first report of a slot counts; a probe that outlives its time-out reports nothing.
  void report(std::size_t i, meet::AddrResult r) {
    if (slots[i].over) return;
    results.emplace_back(std::move(r));
    // Also cancels the slot's timer and closes its connection. This is how a time-out ends a probe
    // that is still waiting on its stream.
    stop(i);
    // With no wait pending this does nothing, and no report is lost: the find loop looks at the
    // queue before it waits.
    wake.cancel();
  }
  // May be called again on the same slot: the exchange leaves the connection null, so a second
  // call has nothing to close.
  void stop(std::size_t i) {
    Slot& s = slots[i];
    s.over = true;
    if (s.timer) s.timer->cancel();
    if (auto c = std::exchange(s.conn, nullptr)) c->close(0, "cancelled");
  }

  asio::steady_timer wake;
  // A queue, because more than one probe can report before the find loop runs again.
  std::deque<meet::AddrResult> results;
  // Indexed in the order of window_values: previous, current, next.
  std::array<Slot, 3> slots;
};

asio::awaitable<meet::ConnResult> find_on_strand(std::shared_ptr<Endpoint> node, std::string subnet,
                                                 std::uint64_t window, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  // Shared with the timer and probe handlers, which can still run after this coroutine has
  // returned.
  auto run = std::make_shared<FindRun>(ex);
  std::size_t started = 0;
  // Window 100 probes 99, 100 and 101. At window 0 the first two values are equal, so the same
  // identity is probed twice.
  for (const auto& value : rendezvous::window_values(subnet, window)) {
    const NodeId raw = meet::derived_id(value);
    auto id = store::NodePublicKey::from_bytes(raw);
    if (!id) {
      // The probes already started would otherwise go on running after the find has failed.
      for (std::size_t i = 0; i < started; ++i) run->stop(i);
      co_return std::unexpected(protocol("derived id invalid", id.error().text()));
    }
    const std::size_t i = started++;
    auto& slot = run->slots[i];
    // Armed before the dial starts, so connecting counts against the limit as well.
    slot.timer = std::make_unique<asio::steady_timer>(ex, limit);
    slot.timer->async_wait([run, i](const std::error_code& ec) {
      // A cancelled timer arrives with an error code and reports nothing.
      if (!ec) run->report(i, std::unexpected(MeetError::protocol("meet probe timed out")));
    });
    auto adopt = [run, i](const std::shared_ptr<Connection>& c) {
      if (run->slots[i].over) {
        // The connect finished after the slot ended, when stop had no connection to close, so it
        // is closed here.
        c->close(0, "cancelled");
        return false;
      }
      run->slots[i].conn = c;
      return true;
    };
    asio::co_spawn(ex, probe_with(node, EndpointAddr{raw, {}}, adopt), [run, i](std::exception_ptr e, meet::AddrResult r) {
      // After an exception the result argument holds nothing from the probe, so it is replaced
      // before it is reported.
      if (e) r = std::unexpected(protocol("probe task", exception_text(e)));
      run->report(i, std::move(r));
    });
  }

  // Overwritten by each failure, so the find ends with the last one reported; this first text
  // stands only if no probe was started.
  MeetError pending = MeetError::protocol("rendezvous window empty");
  // Counts the reports still due. Each started slot gives exactly one, from its probe or its
  // timer, so the loop ends. With two failures and then an address, the address is taken when left
  // is 1.
  for (std::size_t left = started; left > 0; --left) {
    while (run->results.empty()) (void)co_await run->wake.async_wait(as_tuple(use_awaitable));
    meet::AddrResult r = std::move(run->results.front());
    run->results.pop_front();
    if (!r) {
      pending = std::move(r.error());
      continue;
    }
    // The first address wins: the other probes are closed before the holder is dialled, and their
    // later reports are dropped.
    for (std::size_t i = 0; i < started; ++i) run->stop(i);
    auto c = co_await node->async_connect(std::move(*r), std::string(kPairAlpn), use_awaitable);
    // This failure is final, with no return to the other probes, and it is marked so that a caller
    // can tell it from a failed probe.
    if (!c) co_return std::unexpected(MeetError::holder_dial(c.error()));
    co_return *c;
  }
  co_return std::unexpected(std::move(pending));
}

}  // namespace

std::string MeetError::detail() const {
  if (const auto* e = std::get_if<EndpointError>(&v_)) return e->message();
  return std::get<std::string>(v_);
}

std::string MeetError::text() const {
  if (kind() == Kind::Endpoint) return "rendezvous meet: " + detail();
  return "rendezvous meet protocol error: " + detail();
}

namespace rendezvous {

RendezvousValue value(std::string_view subnet, std::uint64_t window) {
  Sha256 h;
  h.feed(as_bytes(kRendezvousLabel));
  // The name's length goes in front of it, so the hash input shows where the name ends and the
  // window begins. "home" gives 00 00 00 04.
  const auto n = static_cast<std::uint32_t>(subnet.size());
  const std::array<std::uint8_t, 4> len{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                        static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  h.feed(len);
  h.feed(as_bytes(subnet));
  std::array<std::uint8_t, 8> w{};
  // A fixed byte order, because both sides must hash identical bytes: window 258 becomes six zero
  // bytes, then 01 02.
  for (std::size_t i = 0; i < 8; ++i) w[i] = static_cast<std::uint8_t>(window >> (56 - 8 * i));
  h.feed(w);
  return h.finish();
}

std::array<RendezvousValue, 3> window_values(std::string_view subnet, std::uint64_t window) {
  // Without the test for 0, the unsigned subtraction would wrap to the largest 64-bit number.
  return {value(subnet, window == 0 ? 0 : window - 1), value(subnet, window), value(subnet, window + 1)};
}

}  // namespace rendezvous

namespace meet {

store::NodeKey derived_secret(const RendezvousValue& value) {
  Sha256 h;
  h.feed(as_bytes(kMeetKeyLabel));
  h.feed(value);
  auto secret = h.finish();
  auto key = store::NodeKey::from_secret_bytes(secret);
  // Clears the local copy once the key is built; unlike a plain memset, this call is not optimised
  // away.
  sodium_memzero(secret.data(), secret.size());
  return key;
}

// Goes through the same derivation as bind_host, so the identity dialled matches the one bound for
// the same subnet and window.
NodeId derived_id(const RendezvousValue& value) { return derived_secret(value).public_key().to_bytes(); }

std::expected<std::shared_ptr<Endpoint>, EndpointError> bind_host(asio::io_context& io, std::string_view subnet,
                                                                   std::uint64_t window, RelaySetting relay,
                                                                   bool discovery_off, BindMode bind_mode,
                                                                   std::uint16_t port) {
  const auto key = derived_secret(rendezvous::value(subnet, window));
  EndpointConfig cfg;
  cfg.secret_key = key.seed();
  // Only the probe protocol is offered here; the ceremony's protocol is dialled at the address in
  // the reply.
  cfg.alpns = {std::string(kPairMeetAlpn)};
  cfg.relay = relay;
  cfg.discovery_off = discovery_off;
  cfg.bind_mode = bind_mode;
  cfg.port = port;
  cfg.max_unaccepted = kMeetBacklog;
  return Endpoint::bind(io, cfg);
}

asio::awaitable<std::expected<void, MeetError>> answer_probe(std::shared_ptr<Endpoint> meet_endpoint,
                                                             EndpointAddr addr, std::chrono::milliseconds limit) {
  // This wait has no limit of its own: the limit starts once a prober is there, and closing the
  // endpoint ends the wait with an error.
  auto conn = co_await meet_endpoint->async_accept(use_awaitable);
  if (!conn) co_return std::unexpected(MeetError::protocol("meet endpoint closed"));
  auto ex = co_await asio::this_coro::executor;
  // Shared with close_after, which sets it and may outlast this frame's use of it.
  auto expired = std::make_shared<std::atomic<bool>>(false);
  // Bounded from accept to close: a prober that stays silent must not hold the endpoint, which
  // serves one prober at a time.
  auto [order, e1, r1, e2] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, serve_one(conn, std::move(addr)), asio::experimental::deferred),
          asio::co_spawn(ex, close_after(conn, limit, expired), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), use_awaitable);
  (void)e2;
  (void)order;
  // Looked at before the exchange's own result: the close at the limit can surface there as a
  // stream error, or even as success if the reply was sent and only the prober's close was
  // missing.
  if (expired->load()) co_return std::unexpected(MeetError::protocol("probe timed out"));
  // The result is meaningful only when the exchange did not throw.
  if (e1) co_return std::unexpected(MeetError::protocol(exception_text(e1)));
  co_return r1;
}

asio::awaitable<ConnResult> find(std::shared_ptr<Endpoint> node, std::string subnet, std::uint64_t window,
                                 std::chrono::milliseconds limit) {
  // A strand for this find alone, so its timers, probes and loop do not run at the same time even
  // when several threads run the context.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, find_on_strand(std::move(node), std::move(subnet), window, limit),
                                    use_awaitable);
}

// Accepts the connection unconditionally and sets no timer, so a caller that needs a limit must
// add one around it.
asio::awaitable<AddrResult> probe(std::shared_ptr<Endpoint> node, NodeId candidate) {
  return probe_with(std::move(node), EndpointAddr{candidate, {}}, [](const std::shared_ptr<Connection>&) { return true; });
}

}  // namespace meet

}  // namespace kiv::net::pairing
