// The endpoint's UDP sockets: opening them, reading datagrams in batches and sending them in
// GSO batches, and the backlog a full socket keeps.

#include "kiv/net/endpoint/endpoint_internal.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <cerrno>
#include <cstring>

namespace kiv::net {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

Endpoint::Internal::Sent Endpoint::Internal::send_datagrams(UdpSocket& s, const SocketAddr& to, const std::uint8_t* data, std::size_t len,
                                                            std::size_t segment, std::size_t& done) {
  int fd = s.sock.native_handle();
  while (done < len) {
    std::size_t chunk = len - done;
    bool gso = s.gso && chunk > segment;
    if (!gso) chunk = std::min(chunk, segment);
    iovec iov{const_cast<std::uint8_t*>(data + done), chunk};
    msghdr mh{};
    mh.msg_name = const_cast<sockaddr*>(to.data());
    mh.msg_namelen = to.size();
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    if (gso) {
      mh.msg_control = cbuf;
      mh.msg_controllen = sizeof cbuf;
      cmsghdr* cm = CMSG_FIRSTHDR(&mh);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      auto seg = static_cast<std::uint16_t>(segment);
      std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    }
    ssize_t n;
    do {
      n = ::sendmsg(fd, &mh, 0);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) {
      done += chunk;
      continue;
    }
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) return Sent::WouldBlock;
    if (gso && (err == EIO || err == EINVAL || err == EOPNOTSUPP || err == ENOPROTOOPT)) {
      s.gso = false;  // the path cannot segment: send one datagram per call from now on
      continue;
    }
    return Sent::Dropped;  // unreachable and the like: the transport sees it as loss
  }
  return Sent::All;
}

void Endpoint::Internal::keep_in_backlog(UdpSocket& s, const SocketAddr& to, const std::uint8_t* data, std::size_t len,
                                         std::size_t segment) {
  if (s.backlog.size() >= kMaxBacklog) return;
  s.backlog.push_back(UdpSocket::Pending{quic::Bytes(data, data + len), to, segment});
}

void Endpoint::Internal::wait_writable(Endpoint& ep, UdpSocket& s) {
  if (s.write_waiting) return;
  s.write_waiting = true;
  s.sock.async_wait(
      asio::socket_base::wait_write,
      asio::bind_executor(ep.strand_, locked(ep, [w = ep.weak_from_this(), sp = &s](std::error_code ec) {
                            auto self = w.lock();
                            if (!self || ec == asio::error::operation_aborted || !sp->sock.is_open()) return;
                            sp->write_waiting = false;
                            on_writable(*self, *sp);
                          })));
}

void Endpoint::Internal::on_writable(Endpoint& ep, UdpSocket& s) {
  while (!s.backlog.empty()) {
    auto& p = s.backlog.front();
    std::size_t done = 0;
    if (send_datagrams(s, p.remote, p.data.data(), p.data.size(), p.segment, done) == Sent::WouldBlock) {
      p.data.erase(p.data.begin(), p.data.begin() + static_cast<std::ptrdiff_t>(done));
      wait_writable(ep, s);
      return;
    }
    s.backlog.pop_front();
  }
  auto blocked = std::move(s.blocked);
  s.blocked.clear();
  for (auto& w : blocked) {
    if (auto core = w.lock()) after_io(ep, core);
  }
}

void Endpoint::Internal::start_read(Endpoint& ep, std::size_t i) {
  ep.sockets_[i]->sock.async_wait(
      asio::socket_base::wait_read,
      asio::bind_executor(ep.strand_, locked(ep, [w = ep.weak_from_this(), i](std::error_code ec) {
                            auto self = w.lock();
                            // A socket closed with the endpoint reports a bad descriptor, not
                            // an abort: reading again would spin.
                            if (!self || ec == asio::error::operation_aborted || !self->sockets_[i]->sock.is_open()) return;
                            on_readable(*self, i);
                            start_read(*self, i);
                          })));
}

void Endpoint::Internal::on_readable(Endpoint& ep, std::size_t i) {
  UdpSocket& s = *ep.sockets_[i];
  // Weak: a handshake abandoned later in the same batch (a flood can start and abandon
  // hundreds in one) must go at once, not hold its whole state until the batch ends.
  std::vector<std::weak_ptr<ConnCore>> touched;
  static std::atomic<std::uint64_t> gen_counter{0};
  const std::uint64_t gen = gen_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  Turn turn{handshakes_per_turn(ep)};
  const std::size_t slot = s.gro ? kRecvSlot : quic::kMaxRxDatagram;
  std::size_t datagrams = 0;
  for (int round = 0; round < kRecvRounds; ++round) {
    for (std::size_t k = 0; k < kRecvBatch; ++k) {
      s.iov[k] = iovec{s.rxbuf.get() + k * slot, slot};
      auto& h = s.msgs[k].msg_hdr;
      h = msghdr{};
      h.msg_name = &s.src[k];
      h.msg_namelen = sizeof(sockaddr_storage);
      h.msg_iov = &s.iov[k];
      h.msg_iovlen = 1;
      if (s.gro) {
        h.msg_control = s.ctrl[k].buf;
        h.msg_controllen = sizeof s.ctrl[k].buf;
      }
      s.msgs[k].msg_len = 0;
    }
    int n = ::recvmmsg(s.sock.native_handle(), s.msgs.data(), kRecvBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    const quic::Timestamp now = quic::now_ns();
    // A read's datagrams: one, or the run the kernel joined, each `segment` long but the last.
    const auto segment_of = [&](std::size_t k) -> std::size_t {
      auto& h = s.msgs[k].msg_hdr;
      const std::size_t len = s.msgs[k].msg_len;
      if (!s.gro) return len;
      for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm != nullptr; cm = CMSG_NXTHDR(&h, cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO && cm->cmsg_len >= CMSG_LEN(sizeof(int))) {
          int seg = 0;
          std::memcpy(&seg, CMSG_DATA(cm), sizeof seg);
          if (seg > 0) return std::min(len, static_cast<std::size_t>(seg));
        }
      }
      return len;
    };
    const auto take = [&](std::size_t k, std::size_t off, std::size_t len) {
      auto& h = s.msgs[k].msg_hdr;
      SocketAddr from(reinterpret_cast<const sockaddr*>(h.msg_name), h.msg_namelen);
      if (from.empty()) return;
      std::span<const std::uint8_t> pkt(s.rxbuf.get() + k * slot + off, len);
      auto core = route(ep, i, from, pkt, now, &turn);
      if (core && core->touched_gen != gen) {
        core->touched_gen = gen;
        touched.push_back(core);
      }
    };
    // The connections we have first; the Initials that would start new ones after them.
    s.initials.clear();
    turn.defer_initials = true;
    for (std::size_t k = 0; k < static_cast<std::size_t>(n); ++k) {
      if ((s.msgs[k].msg_hdr.msg_flags & MSG_TRUNC) != 0) continue;
      const std::size_t len = s.msgs[k].msg_len;
      const std::size_t seg = std::max<std::size_t>(segment_of(k), 1);
      if (seg > quic::kMaxRxDatagram) continue;  // longer than any peer was told it may send
      datagrams += (len + seg - 1) / seg;
      std::size_t off = 0;
      do {
        turn.initial = false;
        const std::size_t one = std::min(seg, len - off);
        take(k, off, one);
        if (turn.initial) {
          s.initials.push_back({static_cast<std::uint16_t>(k), static_cast<std::uint32_t>(off),
                                static_cast<std::uint32_t>(one)});
        }
        off += seg;
      } while (off < len);
    }
    turn.defer_initials = false;
    for (const auto& d : s.initials) take(d.slot, d.offset, d.len);
    // A joined read counts as the datagrams it holds: the wake-up ends with the round that reaches
    // the bound (a round's reads may each join up to the kernel's 64 segments).
    if (static_cast<std::size_t>(n) < kRecvBatch || datagrams >= kRecvBatch * kRecvRounds) break;
  }
  // Completions of reads go out first; the flush that follows then carries the ACKs together
  // with whatever those completions wrote.
  for (auto& w : touched) {
    auto core = w.lock();
    if (!core || core->dead) continue;
    handle_events(ep, core);
    schedule_flush(ep, core);
  }
}

std::expected<std::unique_ptr<UdpSocket>, std::string> Endpoint::Internal::open_socket(asio::io_context& io, const SocketAddr& at,
                                                                                       bool optional_v6, bool& skipped) {
  skipped = false;
  auto s = std::make_unique<UdpSocket>(io);
  int fd = ::socket(at.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int err = errno;
    if (optional_v6 && err == EAFNOSUPPORT) {
      skipped = true;
      return nullptr;
    }
    return std::unexpected(fmt::format("socket for {}: {}", at.to_string(), errno_text(err)));
  }
  if (at.family() == AF_INET6) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  int size = kSocketBuffer;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  if (::bind(fd, at.data(), at.size()) != 0) {
    int err = errno;
    ::close(fd);
    if (optional_v6 && (err == EADDRNOTAVAIL || err == EAFNOSUPPORT)) {
      skipped = true;
      return nullptr;
    }
    return std::unexpected(fmt::format("bind {}: {}", at.to_string(), errno_text(err)));
  }
  SocketAddr bound;
  socklen_t len = SocketAddr::capacity();
  ::getsockname(fd, bound.data(), &len);
  bound.set_size(len);
  s->local = bound;
  s->wildcard = bound.is_unspecified();
  std::error_code ec;
  s->sock.assign(at.family() == AF_INET ? asio::ip::udp::v4() : asio::ip::udp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(fmt::format("socket for {}: {}", at.to_string(), ec.message()));
  }
  int one = 1;
  s->gro = ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
  // Left uninitialised: a slot's pages are touched only by the reads that fill them.
  s->rxbuf.reset(new std::uint8_t[kRecvBatch * (s->gro ? kRecvSlot : quic::kMaxRxDatagram)]);
  s->initials.reserve(kRecvBatch);
  return s;
}

}  // namespace kiv::net
