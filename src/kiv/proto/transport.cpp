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

void RecvHalf::shutdown() const { shut(*s_); }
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

IoResult<void> send_hello(ByteWriter& out, Role role) {
  return codec::write_frame(out, Envelope::make("hello", json::to_value(Hello::make(role))));
}

IoResult<Hello> accept_hello(ByteReader& in, Role expected) {
  auto env = codec::read_frame(in);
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
