/*
 * Turns four client requests into actions on a running session: typed input, console resize, kill,
 * and text addressed to an endpoint name. Each handler reads its request, finds the session in the
 * broker's table, and returns an error that names what failed. Input and endpoint text are base64
 * decoded first, then go to a live translation if it takes them, else to the session's input
 * queue. Input that carries an operation id passes through the journal, so a repeated request does
 * not type the same bytes twice. Resize takes the session lock twice, once to check control and
 * once to store the new size.
 */
#include "kiv/broker/cmd_input.hpp"

#include <fmt/format.h>

#include "kiv/broker/broker.hpp"
#include "kiv/platform/diag.hpp"
#include "kiv/broker/handler.hpp"
#include "kiv/broker/input_queue.hpp"
#include "kiv/broker/pty_surface.hpp"
#include "kiv/broker/session.hpp"
#include "kiv/broker/translation_seam.hpp"
#include "kiv/json/record.hpp"
#include "kiv/proto/b64.hpp"
#include "kiv/proto/builders.hpp"
#include "kiv/proto/frame.hpp"
#include "kiv/proto/msg.hpp"
#include "kiv/proto/writer.hpp"
#include "kiv/store/text.hpp"

namespace kiv::broker {

namespace {

// This prefix and the queue-full text are also a matching key: is_input_queue_full compares
// against both, so the code that builds the error and the code that recognises it must keep
// sharing them.
constexpr std::string_view kInputEnqueueFailed = "input enqueue failed: ";
constexpr std::string_view kInputQueueFull = "the session's input queue is full";
constexpr std::string_view kInputWriterGone = "the session's input writer has gone";
constexpr std::string_view kResizeControllerOnly =
    "resize is controller-exclusive: only the interactive controller may resize";

// The kind only names the command in the error text. Both callers decode before they look up a
// session, so a malformed payload fails without touching one.
std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view b64, std::string_view kind) {
  auto bytes = proto::decode_b64(b64);
  if (!bytes) return std::unexpected(fmt::format("bad {} base64: {}", kind, bytes.error().text()));
  return std::move(*bytes);
}

bool live(const std::shared_ptr<TranslationHandle>& t) { return t && translation_live(*t); }

}  // namespace

HandlerResult handle_input(Connection& conn, const proto::Envelope& request) {
  auto req = read_request<proto::InputReq>(request, proto::kind::input);
  if (!req) return std::unexpected(std::move(req.error()));
  return handle_input(conn, std::move(*req));
}

HandlerResult handle_input(Connection& conn, proto::InputReq&& req) {
  auto bytes = decode(req.data_b64, proto::kind::input);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto entry = conn.broker().sessions()->find(req.session_id);
  if (!entry) return std::unexpected(no_such_session(req.session_id));
  const std::shared_ptr<InputQueue> input = entry->input;
  const std::shared_ptr<TranslationHandle> translation = entry->translation;
  // The copied shared pointers keep the queue and the translation alive, so the table entry can be
  // let go before delivery starts.
  entry.reset();

  // Every input to a translating session is announced, also one whose operation already ran.
  if (live(translation)) send_input_notice(*translation);

  // A full queue drops the chunk; the loss shows only as the session's back-pressure mark. An
  // acknowledged operation is the exception: its requester takes "applied" as delivered (the
  // shell channel marks its spool row on it), so a refused chunk fails the effect instead, and
  // the key stays unrecorded for a retry. Input that a translation job would hold past its
  // bound is refused the same way.
  const bool acked = req.op_id && req.ack;
  // Runs at most once per request, since it moves the bytes out on the way to the queue. It
  // returns an error only when acked is set; otherwise a dropped chunk still counts as success.
  auto deliver = [&]() -> EffectResult {
    switch (route_to_translation(translation.get(), *bytes, *input)) {
      case Routed::Held: return {};
      case Routed::Dropped: return acked ? std::unexpected(std::string(kInputQueueFull)) : EffectResult{};
      case Routed::NotHeld: break;
    }
    const Enqueued r = offer_input(*input, std::move(*bytes));
    if (r == Enqueued::Accepted || !acked) return {};
    return std::unexpected(std::string(r == Enqueued::Full ? kInputQueueFull : kInputWriterGone));
  };
  // Without an operation id acked is false, so deliver cannot fail here and its result can be
  // ignored.
  if (!req.op_id) {
    (void)deliver();
    return {};
  }
  // The value tells whether the operation was recorded before. A first send runs deliver and
  // yields false, so the applied event carries true; a repeat with the same id yields true, and
  // the event carries false.
  auto already = conn.broker().journal().apply(req.session_id, *req.op_id, EffectKind::Pty, proto::kind::input,
                                               deliver);
  if (!already) return std::unexpected(fmt::format("{}{}", kInputEnqueueFailed, already.error().text()));
  if (req.ack) {
    // Written from the record: the reply races the key's echo, so it builds no tree.
    const proto::AppliedEvent applied{req.session_id, *req.op_id, !*already};
    if (auto frame = proto::codec::encode_record_frame(proto::kind::applied, applied)) {
      (void)conn.writer().write_encoded(*frame);
    }
  }
  return {};
}

// The rest after the prefix must match exactly, so a refusal because the writer has gone, which
// shares the prefix, gives false.
bool is_input_queue_full(std::string_view message) {
  return message.starts_with(kInputEnqueueFailed) && message.substr(kInputEnqueueFailed.size()) == kInputQueueFull;
}

HandlerResult handle_resize(Connection& conn, const proto::Envelope& request) {
  auto req = read_request<proto::ResizeReq>(request, proto::kind::resize);
  if (!req) return std::unexpected(std::move(req.error()));
  auto entry = conn.broker().sessions()->find(req->session_id);
  if (!entry) return std::unexpected(no_such_session(req->session_id));
  const std::shared_ptr<PtySurface> pty = entry->pty;
  const std::shared_ptr<LockedSession> session = entry->session;
  entry.reset();

  {
    std::lock_guard lk(session->mu);
    // Control is tied to the connection's writer object, compared by pointer.
    if (!session->state.is_controller(conn.writer_ptr().get())) {
      return std::unexpected(std::string(kResizeControllerOnly));
    }
  }
  // Control may change hands meanwhile; the resize that passed the check still completes.
  if (auto r = pty->resize(PtySize{req->rows, req->cols}); !r) {
    return std::unexpected(fmt::format("resize failed: {}", r.error().text()));
  }
  // The size is stored only after the console took it, so a failed resize leaves the session state
  // as it was.
  std::lock_guard lk(session->mu);
  session->state.resize(req->rows, req->cols);
  return {};
}

HandlerResult handle_kill(Connection& conn, const proto::Envelope& request) {
  auto req = read_request<proto::KillReq>(request, proto::kind::kill);
  if (!req) return std::unexpected(std::move(req.error()));
  const bool found = conn.broker().sessions()->with_lock([&](SessionTable::Map& map) {
    auto it = map.find(req->session_id);
    if (it == map.end()) return false;
    it->second->pty->kill();
    return true;
  });
  // The error is built from the flag once the table lock is released.
  if (!found) return std::unexpected(no_such_session(req->session_id));
  return {};
}

HandlerResult handle_endpoint_input(Connection& conn, const proto::Envelope& request) {
  auto req = read_request<proto::EndpointInputReq>(request, proto::kind::endpoint_input);
  if (!req) return std::unexpected(std::move(req.error()));
  auto bytes = decode(req->data_b64, proto::kind::endpoint_input);
  if (!bytes) return std::unexpected(std::move(bytes.error()));

  std::shared_ptr<InputQueue> input;
  std::shared_ptr<TranslationHandle> translation;
  // The table is keyed by session id, so an endpoint needs a scan, and the first match wins. The
  // pointers are copied under the lock for use after it.
  const bool found = conn.broker().sessions()->with_lock([&](SessionTable::Map& map) {
    for (const auto& [id, e] : map) {
      if (e->endpoint != req->endpoint) continue;
      input = e->input;
      translation = e->translation;
      return true;
    }
    return false;
  });
  auto reply = [&](bool delivered) {
    (void)conn.writer().write_event(proto::msg::endpoint_injected_event(req->endpoint, delivered));
  };
  if (!found) {
    reply(false);
    return {};
  }

  const std::size_t n = bytes->size();
  if (live(translation)) {
    // Only a view: the bytes stay intact for the direct path below if the job is not accepted.
    const std::string_view raw(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (submit_translation_job(*translation, store::utf8_lossy(raw))) {
      diag::emit_line(
          fmt::format("ENDPOINT_INJECT:{} ({} bytes \u2192 translation binary)", diag::escaped(req->endpoint), n));
      reply(true);
      return {};
    }
  }
  diag::emit_line(fmt::format("ENDPOINT_INJECT:{} ({} bytes, idle-direct \u2014 activity not yet gated)",
                              diag::escaped(req->endpoint), n));
  // Delivered only when queued: a full or closed queue drops the bytes.
  reply(enqueue_input(*input, std::move(*bytes)));
  return {};
}

}  // namespace kiv::broker
