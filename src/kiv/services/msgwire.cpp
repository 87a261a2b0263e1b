/*
 * Carries a message to a target, first over TCP and otherwise into its spool. deliver_message
 * trims and vets the input, then deliver_live_or_spool tries deliver_live, which looks up the
 * address, parses it, connects and writes one frame through a TcpWriter. Every failure on the live
 * path comes back as plain false, and that is what sends the message to the spool. The connect and
 * the write have separate time limits, so a silent agent cannot hold the caller for long.
 */
#include "kiv/services/msgwire.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "kiv/platform/local_socket.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/registry.hpp"
#include "kiv/store/spool.hpp"
#include "kiv/store/text.hpp"

namespace kiv::services {

namespace fs = std::filesystem;
using platform::IoError;
using platform::IoErrorKind;
using platform::IoResult;

namespace {

// Most significant byte first: 7 goes out as 00 00 00 07. The shift is signed so that the loop can
// end at -8.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Each write goes out completely or fails with its error.
IoResult<void> write_all(proto::ByteWriter& out, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = out.write(bytes);
    if (!n) {
      if (n.error().kind == IoErrorKind::Interrupted) continue;
      return std::unexpected(std::move(n.error()));
    }
    // A writer that takes nothing without an error would otherwise keep this loop running for
    // good.
    if (*n == 0) return std::unexpected(IoError{IoErrorKind::WriteZero, {}});
    bytes = bytes.subspan(*n);
  }
  return {};
}

// A connected non-blocking TCP socket as a byte writer that gives up at `deadline`.
class TcpWriter final : public proto::ByteWriter {
 public:
  // The deadline is a point in time, not a span per call, so the length and the body written
  // through one writer share it.
  TcpWriter(int fd, std::chrono::steady_clock::time_point deadline) : fd_(fd), deadline_(deadline) {}
  IoResult<std::size_t> write(std::span<const std::uint8_t> buf) override {
    for (;;) {
      // Without MSG_NOSIGNAL, an agent that closed the connection would raise SIGPIPE, which by
      // default ends the process; this way it is an ordinary EPIPE error.
      const ssize_t n = ::send(fd_, buf.data(), buf.size(), MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(IoError::from_errno(errno));
      // Rounded up so that a remainder such as 0.4 ms still waits 1 ms instead of counting as
      // expired.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(IoError{IoErrorKind::TimedOut, "write timed out"});
      pollfd p{fd_, POLLOUT, 0};
      // A ready socket, a timeout and an interruption all go round again: send is tried once more,
      // and if the socket is still full the deadline decides.
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
        return std::unexpected(IoError::from_errno(errno));
      }
    }
  }

 private:
  int fd_;
  std::chrono::steady_clock::time_point deadline_;
};

// A TCP connection within `timeout`; the socket stays non-blocking.
IoResult<platform::Fd> connect_tcp(const sockaddr_storage& addr, std::chrono::milliseconds timeout) {
  platform::Fd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(IoError::from_errno(errno, "socket"));
  const socklen_t len = addr.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    // A non-blocking connect normally reports EINPROGRESS; other errors are final.
    if (errno != EINPROGRESS) return std::unexpected(IoError::from_errno(errno, "connect"));
    pollfd p{fd.get(), POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (r < 0 && errno == EINTR);
    if (r == 0) return std::unexpected(IoError{IoErrorKind::TimedOut, "connect timed out"});
    if (r < 0) return std::unexpected(IoError::from_errno(errno, "connect"));
    // A writable socket only means that the attempt has ended. SO_ERROR tells how, for example
    // with ECONNREFUSED, so success cannot be assumed from poll alone.
    int err = 0;
    socklen_t elen = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &elen);
    if (err != 0) return std::unexpected(IoError::from_errno(err, "connect"));
  }
  return fd;
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
  return store::parse_decimal<std::uint16_t>(s);
}

}  // namespace

std::optional<sockaddr_storage> parse_socket_address(std::string_view text) {
  sockaddr_storage out{};
  // For "[::1]:80" the "]:" is at index 4, so the host is the three characters from index 1,
  // "::1", and the port text is "80".
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    const auto port = parse_port(text.substr(close + 2));
    const std::string host(text.substr(1, close - 1));
    auto* a = reinterpret_cast<sockaddr_in6*>(&out);
    if (!port || ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return std::nullopt;
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(*port);
    return out;
  }
  // "::1:80" without brackets splits at the last colon into "::1" and "80", and is then refused
  // because "::1" is not an IPv4 address.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_port(text.substr(colon + 1));
  const std::string host(text.substr(0, colon));
  auto* a = reinterpret_cast<sockaddr_in*>(&out);
  if (!port || ::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return std::nullopt;
  a->sin_family = AF_INET;
  a->sin_port = htons(*port);
  return out;
}

IoResult<std::vector<std::uint8_t>> encode_message_body(std::string_view from, std::string_view body) {
  if (from.size() > UINT32_MAX || 4 + from.size() + body.size() > UINT32_MAX) {
    return std::unexpected(IoError{IoErrorKind::InvalidInput, "message too long for its 32-bit lengths"});
  }
  std::vector<std::uint8_t> out;
  out.reserve(4 + from.size() + body.size());
  put_u32(out, static_cast<std::uint32_t>(from.size()));
  out.insert(out.end(), from.begin(), from.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

IoResult<void> write_message_frame(proto::ByteWriter& out, std::string_view from, std::string_view body) {
  auto encoded = encode_message_body(from, body);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  std::vector<std::uint8_t> len;
  // The prefix does not count its own four bytes: sender "a" and body "hi" give a length of 7 and
  // 11 bytes on the wire.
  put_u32(len, static_cast<std::uint32_t>(encoded->size()));
  if (auto r = write_all(out, len); !r) return r;
  if (auto r = write_all(out, *encoded); !r) return r;
  return out.flush();
}

bool target_online(std::string_view target) {
  auto ready = store::ready_path(target);
  auto dir = store::perch_dir(target);
  std::error_code ec;
  // Both signs are needed: the ready file and a live perch. The error_code form makes a failed
  // lookup count as absent instead of throwing.
  return ready && dir && fs::exists(*ready, ec) && store::perch_is_live(*dir);
}

bool target_present(std::string_view target) {
  auto info = store::info_path(target);
  std::error_code ec;
  return info && fs::exists(*info, ec);
}

bool deliver_live(std::string_view target, std::string_view from, std::string_view body,
                  const fs::path& registry_dir) {
  const auto address = store::live_agent_address(target, registry_dir);
  if (!address) return false;
  const auto addr = parse_socket_address(*address);
  if (!addr) return false;  // the row stays: it may be read by an agent that knows better
  auto conn = connect_tcp(*addr, kLiveConnectTimeout);
  if (!conn) {
    // The row is dropped only when its pid is known and no longer alive. An agent that is merely
    // slow or refusing keeps its row for the next message.
    const auto pid = store::agent_pid(target, registry_dir);
    if (pid && !store::pid_alive(*pid)) (void)store::remove_agent(target, registry_dir);
    return false;
  }
  // The clock starts after the connect, so time spent connecting is not taken from the write. True
  // means the whole frame was handed to the socket, not that the agent has read it.
  TcpWriter w(conn->get(), std::chrono::steady_clock::now() + kLiveWriteTimeout);
  return write_message_frame(w, from, body).has_value();
}

DeliveryOutcome deliver_live_or_spool(std::string_view target, std::string_view from, std::string_view body,
                                      const fs::path& registry_dir) {
  if (deliver_live(target, from, body, registry_dir)) return DeliveryOutcome::Live;
  auto dir = store::perch_dir(target);
  if (!dir || !store::spool_enqueue(*dir, from, body)) return DeliveryOutcome::SpoolFailed;
  return DeliveryOutcome::Spooled;
}

DeliveryOutcome deliver_message(std::string_view target, std::string_view from, std::string_view body,
                                const fs::path& registry_dir) {
  const std::string_view t = store::trim_white_space(body);
  // Tested before the target, so a blank body for an unknown target is EmptyBody, not
  // NoSuchTarget.
  if (t.empty()) return DeliveryOutcome::EmptyBody;
  if (!target_online(target) && !target_present(target)) return DeliveryOutcome::NoSuchTarget;
  // Passes on the trimmed view, so the live frame and the spool row carry the same text.
  return deliver_live_or_spool(target, from, t, registry_dir);
}

}  // namespace kiv::services
