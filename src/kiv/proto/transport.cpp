#include "kiv/proto/transport.hpp"

#include <fmt/format.h>

#include "kiv/json/record.hpp"

namespace kiv::proto::transport {
namespace {

void shut(const platform::LocalStream& s) { (void)s.shutdown(platform::Shutdown::Both); }

}  // namespace

void ShutdownHandle::shutdown() const {
  if (auto s = s_.lock()) shut(*s);
}

bool ShutdownHandle::unread() const {
  auto s = s_.lock();
  return s && s->unread();
}

void RecvHalf::shutdown() const { shut(*s_); }

IoResult<std::size_t> DeadlineReader::read(std::span<std::uint8_t> buf) {
  if (!deadline_) {
    if (bound_.count() > 0) {
      if (auto b = in_.set_read_bound(std::chrono::microseconds(0)); !b) return std::unexpected(std::move(b.error()));
      bound_ = std::chrono::microseconds(0);
    }
    return in_.read(buf);
  }
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::microseconds>(*deadline_ - Clock::now());
    if (left.count() <= 0) return std::unexpected(IoError{IoErrorKind::TimedOut, "the read deadline has passed"});
    // Lowered a step at a time, not at every read: a frame read in many parts costs one change
    // of the socket's bound, and a read overshoots the deadline by less than a step. A bound
    // set for an earlier, nearer deadline runs out early: the read is tried again.
    if (bound_.count() == 0 || left < bound_ - kBoundStep) {
      if (auto b = in_.set_read_bound(left); !b) return std::unexpected(std::move(b.error()));
      bound_ = left;
    }
    auto n = in_.read(buf);
    if (n || (n.error().kind != IoErrorKind::WouldBlock && n.error().kind != IoErrorKind::TimedOut)) return n;
    bound_ = std::chrono::microseconds(0);
  }
}

void SendHalf::shutdown() const { shut(*s_); }
void Connection::shutdown() const { shut(*s_); }

std::pair<RecvHalf, SendHalf> Connection::split() && {
  auto s = std::move(s_);
  return {RecvHalf(s), SendHalf(s)};
}

IoResult<Connection> Listener::accept() const {
  auto s = l_.accept();
  if (!s) return std::unexpected(std::move(s.error()));
  return Connection(std::move(*s));
}

IoResult<Listener> listen(std::string_view name) {
  auto l = platform::LocalListener::bind(name);
  if (!l) return std::unexpected(std::move(l.error()));
  return Listener(std::move(*l));
}

IoResult<Connection> connect(std::string_view name) {
  auto s = platform::LocalStream::connect(name);
  if (!s) return std::unexpected(std::move(s.error()));
  return Connection(std::move(*s));
}

Envelope hello_envelope(Role role) { return Envelope::make("hello", json::to_value(Hello::make(role))); }

IoResult<void> send_hello(ByteWriter& out, Role role) {
  return codec::write_frame(out, hello_envelope(role));
}

IoResult<Hello> accept_hello(ByteReader& in, Role expected) {
  // From a client: a large one waits for its room as any large frame from it does.
  auto env = codec::read_frame_held(in);
  if (!env) return std::unexpected(std::move(env.error()));
  if (env->kind != "hello") {
    return std::unexpected(
        IoError{IoErrorKind::InvalidData, fmt::format("expected hello frame, got kind {}", env->kind)});
  }
  auto hello = json::from_value<Hello>(env->payload);
  if (!hello) return std::unexpected(IoError{IoErrorKind::InvalidData, hello.error().text()});
  if (auto ok = check_hello(*hello, expected); !ok) {
    return std::unexpected(IoError{IoErrorKind::InvalidData, ok.error().text()});
  }
  return std::move(*hello);
}

}  // namespace kiv::proto::transport
