// Local-network discovery (discovery.hpp): the broadcast query and answer, and the responder
// that answers for this process's endpoints.

#include "kiv/net/endpoint/discovery.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sodium.h>

#include <asio/bind_executor.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <cstring>
#include <list>
#include <unordered_map>

#include <fmt/format.h>

#include "kiv/net/endpoint/address_book.hpp"

namespace kiv::net::discovery {

namespace {

using asio::ip::udp;

// Finds a node's addresses on the local network with one fixed-size datagram format, which
// encode() writes and parse() checks for both sides. Query::start() broadcasts a query under a
// random nonce and repeats it until a matching answer, the deadline, a cancel or a socket error
// leads to finish(). Responder::open() binds the shared port and answers matching queries,
// charging a token bucket of the source and one that all sources share. Each side keeps its socket
// and buffers in a reference-counted State that pending handlers hold alive. Once set up, a State
// is touched only on its own strand, so it needs no lock.
constexpr std::array<std::uint8_t, 4> kMagic{'K', 'V', 'W', 'H'};
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kNonceAt = 6;
constexpr std::size_t kIdAt = kNonceAt + 16;
constexpr std::size_t kCountAt = kIdAt + 32;
constexpr std::size_t kSlotsAt = kCountAt + 1;
constexpr std::size_t kSlotSize = 19;
// Ties these offsets to the header's size: the slots start at 6 + 16 + 32 + 1 = 55, and 55 + 8 *
// 19 = 207 bytes. A field changed in only one of the two places fails to compile.
static_assert(kSlotsAt + kMaxAddrs * kSlotSize == kDatagramSize);
// Answers a listener sends. Queries are cheap to send, so each source socket (address and
// port) has a bucket of its own (a burst, then this many a second), and a flood from one socket
// starves only that socket. Not the address alone: every asker on a host asks from 127.0.0.1,
// any process there can send from it, and a query needs no handshake, so a forged source does
// the same; a lookup asks from an ephemeral port of its own. All sources together have a far
// larger bucket: an answer is never larger than its query, so answering amplifies nothing, and
// it only bounds the work.
constexpr double kSourceBurst = 8;
// A lookup repeats its query every 500 ms, so two a second to one target stay below this refill.
constexpr double kSourcePerSecond = 4;
constexpr double kAnswerBurst = 8192;
constexpr double kAnswersPerSecond = 8192;
// Sources with a bucket; beyond, the one heard from least recently is forgotten (and starts
// again with a full burst, which the shared bucket still bounds).
constexpr std::size_t kMaxSources = 1024;

// Token bucket that is refilled lazily from the time passed, so it needs no timer. Tokens are
// fractional.
struct Bucket {
  double tokens;
  std::chrono::steady_clock::time_point refilled;

  // Refills, then takes a token when one is there.
  bool take(double burst, double per_second, std::chrono::steady_clock::time_point now) {
    // Capped at the burst, however long the source was quiet. At 4 a second, an empty bucket holds
    // 0.5 after 125 ms and refuses, then reaches 1 after another 125 ms and grants.
    tokens = std::min(burst, tokens + std::chrono::duration<double>(now - refilled).count() * per_second);
    // Moved on a refusal too: the partial refill is already in tokens, and an old time would count
    // it twice.
    refilled = now;
    if (tokens < 1) return false;
    tokens -= 1;
    return true;
  }
};

// The buckets of the sources last heard from, at most kMaxSources.
class SourceBuckets {
 public:
  // Finds or creates the bucket of a source and marks it as the one heard from last. The reference
  // holds until that entry is evicted, which only a later call for a new source can do.
  Bucket& of(const std::string& source, std::chrono::steady_clock::time_point now) {
    auto it = by_source_.find(source);
    if (it != by_source_.end()) {
      // Relinks the node without copying it, so the stored iterator stays valid.
      order_.splice(order_.end(), order_, it->second.pos);
      return it->second.bucket;
    }
    if (by_source_.size() >= kMaxSources) {
      // The map entry goes first, because its key is read from the list node that the next line
      // destroys.
      by_source_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(source);
    auto& e = by_source_[source];
    e.bucket = Bucket{kSourceBurst, now};
    e.pos = std::prev(order_.end());
    return e.bucket;
  }

 private:
  struct Entry {
    Bucket bucket{};
    std::list<std::string>::iterator pos;
  };
  std::list<std::string> order_;  // least recently heard first
  std::unordered_map<std::string, Entry> by_source_;
};

// The copied bytes include the family, so the same code serves IPv4 and IPv6.
udp::endpoint to_udp(const SocketAddr& a) {
  udp::endpoint ep;
  std::memcpy(ep.data(), a.data(), a.size());
  ep.resize(a.size());
  return ep;
}

SocketAddr from_udp(const udp::endpoint& ep) { return SocketAddr(ep.data(), static_cast<socklen_t>(ep.size())); }

bool all_zero(std::span<const std::uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

// Writes one slot, port high byte first: 4242 is 0x1092 and becomes 0x10, 0x92. For IPv4 the 12
// bytes after the address are left alone, so the slot must already be zero or read_slot() rejects
// it. Any family but AF_INET is taken as IPv6; encode() filters out the rest.
void write_slot(std::uint8_t* slot, const SocketAddr& a) {
  if (a.family() == AF_INET) {
    slot[0] = 4;
    std::memcpy(slot + 1, &reinterpret_cast<const sockaddr_in*>(a.data())->sin_addr, 4);
  } else {
    slot[0] = 6;
    std::memcpy(slot + 1, &reinterpret_cast<const sockaddr_in6*>(a.data())->sin6_addr, 16);
  }
  slot[17] = static_cast<std::uint8_t>(a.port() >> 8);
  slot[18] = static_cast<std::uint8_t>(a.port());
}

// Reverses write_slot(), refusing what nobody could dial: port 0, unspecified, multicast or IPv4
// broadcast addresses. One refused slot makes parse() drop the whole datagram.
std::optional<SocketAddr> read_slot(std::span<const std::uint8_t> slot) {
  const std::uint16_t port = static_cast<std::uint16_t>(slot[17] << 8 | slot[18]);
  if (port == 0) return std::nullopt;
  if (slot[0] == 4) {
    if (!all_zero(slot.subspan(5, 12))) return std::nullopt;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr, slot.data() + 1, 4);
    sa.sin_port = htons(port);
    // The IN_MULTICAST and INADDR_ constants work on host byte order, hence the conversion.
    const std::uint32_t host = ntohl(sa.sin_addr.s_addr);
    if (host == INADDR_ANY || IN_MULTICAST(host) || host == INADDR_BROADCAST) return std::nullopt;
    return SocketAddr(reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  }
  if (slot[0] == 6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    std::memcpy(&sa.sin6_addr, slot.data() + 1, 16);
    sa.sin6_port = htons(port);
    if (IN6_IS_ADDR_UNSPECIFIED(&sa.sin6_addr) || IN6_IS_ADDR_MULTICAST(&sa.sin6_addr)) return std::nullopt;
    return SocketAddr(reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  }
  return std::nullopt;
}

// The addresses an answer gives `asker`: on this host the loopback ones, elsewhere the others.
std::vector<SocketAddr> answer_addrs(const std::vector<SocketAddr>& locals, const SocketAddr& asker) {
  if (asker.is_loopback()) return address_book::local_reach(locals);
  auto all = address_book::advertised(locals);
  std::erase_if(all, [](const SocketAddr& a) { return a.is_loopback(); });
  return all;
}

// 127.255.255.255 and, unless loopback only, each up interface's IPv4 broadcast address.
std::vector<udp::endpoint> broadcast_targets(bool loopback_only) {
  std::vector<udp::endpoint> out{udp::endpoint(asio::ip::make_address_v4("127.255.255.255"), kPort)};
  if (loopback_only) return out;
  ifaddrs* list = nullptr;
  // Without the interface list a lookup can still reach this host.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // The flag must be tested before ifa_broadaddr is read, since on a point-to-point interface
    // the same field holds the peer's address.
    if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_BROADCAST) == 0) continue;
    if (it->ifa_broadaddr == nullptr || it->ifa_broadaddr->sa_family != AF_INET) continue;
    SocketAddr a(it->ifa_broadaddr, sizeof(sockaddr_in));
    a.set_port(kPort);
    auto ep = to_udp(a);
    // Interfaces may share a broadcast address; each target gets one query per round.
    if (std::find(out.begin(), out.end(), ep) == out.end()) out.push_back(ep);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

Datagram encode(const Message& m) {
  // Zeroed at the start, so unused slots and the IPv4 padding pass the zero checks in parse().
  Datagram d{};
  std::copy(kMagic.begin(), kMagic.end(), d.begin());
  d[4] = kVersion;
  d[5] = static_cast<std::uint8_t>(m.kind);
  std::copy(m.nonce.begin(), m.nonce.end(), d.begin() + kNonceAt);
  std::copy(m.id.begin(), m.id.end(), d.begin() + kIdAt);
  std::size_t n = 0;
  if (m.kind == Message::Kind::Answer) {
    for (const auto& a : m.addrs) {
      // Counts slots written, not addresses seen: a skipped family leaves no gap and uses up none
      // of the eight places.
      if (n == kMaxAddrs) break;
      if (a.family() != AF_INET && a.family() != AF_INET6) continue;
      write_slot(d.data() + kSlotsAt + n * kSlotSize, a);
      ++n;
    }
  }
  d[kCountAt] = static_cast<std::uint8_t>(n);
  return d;
}

std::optional<Message> parse(std::span<const std::uint8_t> d) {
  // The size is compared first, which keeps every fixed offset read below within the span.
  if (d.size() != kDatagramSize || !std::equal(kMagic.begin(), kMagic.end(), d.begin()) || d[4] != kVersion) {
    return std::nullopt;
  }
  Message m;
  if (d[5] == static_cast<std::uint8_t>(Message::Kind::Query)) {
    m.kind = Message::Kind::Query;
  } else if (d[5] == static_cast<std::uint8_t>(Message::Kind::Answer)) {
    m.kind = Message::Kind::Answer;
  } else {
    return std::nullopt;
  }
  std::copy_n(d.begin() + kNonceAt, m.nonce.size(), m.nonce.begin());
  std::copy_n(d.begin() + kIdAt, m.id.size(), m.id.begin());
  const std::size_t n = d[kCountAt];
  // A query must have count 0 and an answer 1 to 8. An answer with 0 gives false != true and is
  // refused, as is a query with 1, true != false.
  if (n > kMaxAddrs || (m.kind == Message::Kind::Query) != (n == 0)) return std::nullopt;
  for (std::size_t i = 0; i < n; ++i) {
    auto a = read_slot(d.subspan(kSlotsAt + i * kSlotSize, kSlotSize));
    if (!a) return std::nullopt;
    m.addrs.push_back(*a);
  }
  // With all eight slots used this span is empty, which counts as zero.
  if (!all_zero(d.subspan(kSlotsAt + n * kSlotSize))) return std::nullopt;
  return m;
}

// ----- listener --------------------------------------------------------------------------------

struct Responder::State : std::enable_shared_from_this<State> {
  explicit State(asio::io_context& io) : strand(asio::make_strand(io)), sock(strand) {}

  // Keeps one receive pending at a time, because rx and from are shared by all of them. The next
  // starts only after on_datagram() has finished with both.
  void read() {
    sock.async_receive_from(asio::buffer(rx), from,
                            asio::bind_executor(strand, [self = shared_from_this()](std::error_code ec, std::size_t n) {
                              if (self->stopped || ec == asio::error::operation_aborted) return;
                              if (!ec) self->on_datagram(n);
                              // A refused earlier answer shows up here; anything else ends listening.
                              if (!ec || ec == asio::error::connection_refused) self->read();
                            }));
  }

  void on_datagram(std::size_t n) {
    if (n != kDatagramSize) return;  // rx holds one byte more, so a longer datagram shows
    auto q = parse(std::span(rx).first(n));
    // Answers from other listeners and queries for other ids arrive on this port too and get no
    // reply.
    if (!q || q->kind != Message::Kind::Query || q->id != id) return;
    const SocketAddr asker = from_udp(from);
    // The socket is bound to every address even when loopback only, so the restriction is applied
    // here to the sender.
    if (asker.empty() || asker.port() == 0 || (loopback_only && !asker.is_loopback())) return;
    if (!take_token(asker)) return;
    Message answer{Message::Kind::Answer, q->nonce, id, answer_addrs(locals, asker)};
    if (answer.addrs.empty()) return;
    const Datagram out = encode(answer);
    std::error_code ec;
    sock.send_to(asio::buffer(out), from, 0, ec);  // a lost answer is a lost datagram
  }

  // The asker's own bucket first: a source that floods never spends the shared one.
  bool take_token(const SocketAddr& asker) {
    const auto now = std::chrono::steady_clock::now();
    std::string source = asker.host_key();
    const std::uint16_t port = asker.port();
    // Two raw bytes at the end give each port on a host a key of its own.
    source.push_back(static_cast<char>(port >> 8));
    source.push_back(static_cast<char>(port));
    Bucket& own = sources.of(source, now);
    // Charged on a copy, so a source loses nothing when the shared bucket refuses: its own tokens
    // and refill time stay as they were.
    Bucket probe = own;
    if (!probe.take(kSourceBurst, kSourcePerSecond, now)) {
      own = probe;
      return false;
    }
    if (!all.take(kAnswerBurst, kAnswersPerSecond, now)) return false;
    own = probe;
    return true;
  }

  asio::strand<asio::io_context::executor_type> strand;
  udp::socket sock;
  NodeId id{};
  bool loopback_only = false;
  std::vector<SocketAddr> locals;
  std::array<std::uint8_t, kDatagramSize + 1> rx{};
  udp::endpoint from;
  Bucket all{kAnswerBurst, std::chrono::steady_clock::now()};
  SourceBuckets sources;
  bool stopped = false;
};

std::shared_ptr<Responder> Responder::open(asio::io_context& io, const NodeId& id, bool loopback_only,
                                           std::vector<SocketAddr> locals) {
  auto s = std::make_shared<State>(io);
  s->id = id;
  s->loopback_only = loopback_only;
  s->locals = std::move(locals);
  std::error_code ec;
  s->sock.open(udp::v4(), ec);
  // Must be set before bind(), or a second listener on this host could not take the port.
  if (!ec) s->sock.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s->sock.bind(udp::endpoint(asio::ip::address_v4::any(), kPort), ec);
  // Makes send_to() return an error when the send buffer is full, where it would otherwise block
  // the strand.
  if (!ec) s->sock.non_blocking(true, ec);
  // Any failed step lands here, since each later one is skipped once ec is set; releasing the
  // State closes the socket.
  if (ec) return nullptr;
  asio::post(s->strand, [s] { s->read(); });
  return std::shared_ptr<Responder>(new Responder(s));
}

void Responder::stop() {
  asio::post(s_->strand, [s = s_] {
    // Closing aborts a pending receive, but one that has already completed may be queued with
    // success; the flag stops that handler from reading again.
    s->stopped = true;
    std::error_code ec;
    s->sock.close(ec);
  });
}

// ----- asker -----------------------------------------------------------------------------------

struct Query::State : std::enable_shared_from_this<State> {
  explicit State(asio::io_context& io) : strand(asio::make_strand(io)), sock(strand), resend(strand), deadline(strand) {}

  // Sends one round and schedules the next. Every round carries the same nonce, so a late answer
  // to an earlier one still counts.
  void send() {
    if (!done) return;
    for (const auto& to : targets) {
      std::error_code ec;
      sock.send_to(asio::buffer(query), to, 0, ec);  // an unreachable network is one target less
    }
    resend.expires_after(kResend);
    resend.async_wait([self = shared_from_this()](std::error_code ec) {
      if (!ec) self->send();
    });
  }

  // Receives until an answer fits. A datagram of the wrong size, kind, nonce or id is skipped
  // without ending the lookup, so a stray or forged one cannot fail it.
  void read() {
    sock.async_receive_from(asio::buffer(rx), from,
                            asio::bind_executor(strand, [self = shared_from_this()](std::error_code ec, std::size_t n) {
                              if (!self->done || ec == asio::error::operation_aborted) return;
                              if (!ec && n == kDatagramSize) {
                                auto m = parse(std::span(self->rx).first(n));
                                if (m && m->kind == Message::Kind::Answer && m->nonce == self->nonce &&
                                    m->id == self->id) {
                                  return self->finish(std::move(m->addrs));
                                }
                              }
                              if (!ec || ec == asio::error::connection_refused) return self->read();
                              self->finish(std::unexpected(fmt::format("discovery: {}", ec.message())));
                            }));
  }

  // The single way a lookup ends; calls after the first do nothing. Cancelling the timers and
  // closing the socket makes the pending handlers complete and give up their references to this
  // State.
  void finish(std::expected<std::vector<SocketAddr>, std::string> r) {
    if (!done) return;
    resend.cancel();
    deadline.cancel();
    std::error_code ec;
    sock.close(ec);
    // Emptied before the call, so a callback that leads back here finds the lookup already over.
    std::exchange(done, nullptr)(std::move(r));
  }

  asio::strand<asio::io_context::executor_type> strand;
  udp::socket sock;
  asio::steady_timer resend, deadline;
  NodeId id{};
  Nonce nonce{};
  Datagram query{};
  std::vector<udp::endpoint> targets;
  std::array<std::uint8_t, kDatagramSize + 1> rx{};
  udp::endpoint from;
  LookupDone done;
};

// Prepares the socket on the caller's thread, then posts the rest. Failures are posted as well, so
// done never runs inside this call. The caller may drop the returned Query: the handlers keep the
// lookup going.
std::shared_ptr<Query> Query::start(asio::io_context& io, const NodeId& id, bool loopback_only,
                                    std::chrono::milliseconds limit, LookupDone done) {
  auto s = std::make_shared<State>(io);
  s->id = id;
  s->done = std::move(done);
  // Must succeed before randombytes_buf() is used. It returns 1 when the library was already
  // initialised, so only a negative value is a failure.
  if (sodium_init() < 0) {
    asio::post(s->strand, [s] { s->finish(std::unexpected(std::string("discovery: no random source"))); });
    return std::shared_ptr<Query>(new Query(s));
  }
  randombytes_buf(s->nonce.data(), s->nonce.size());
  s->query = encode(Message{Message::Kind::Query, s->nonce, id, {}});
  s->targets = broadcast_targets(loopback_only);
  std::error_code ec;
  s->sock.open(udp::v4(), ec);
  // Without this option the system refuses to send to a broadcast address.
  if (!ec) s->sock.set_option(asio::socket_base::broadcast(true), ec);
  // A loopback-only asker hears only this host.
  if (!ec) {
    // Port 0 lets the system pick a free port, which gives each lookup its own bucket at the
    // responder.
    s->sock.bind(udp::endpoint(loopback_only ? asio::ip::address_v4::loopback() : asio::ip::address_v4::any(), 0),
                 ec);
  }
  if (!ec) s->sock.non_blocking(true, ec);
  asio::post(s->strand, [s, ec, limit] {
    if (ec) return s->finish(std::unexpected(fmt::format("discovery: {}", ec.message())));
    s->deadline.expires_after(limit);
    s->deadline.async_wait([s](std::error_code e) {
      // An empty list means that time ran out: parse() refuses an answer without addresses, so no
      // answer can produce one.
      if (!e) s->finish(std::vector<SocketAddr>{});
    });
    s->read();
    s->send();
  });
  return std::shared_ptr<Query>(new Query(s));
}

void Query::cancel(std::string why) {
  // Goes through the strand, so it cannot overlap a handler; if an answer got there first,
  // finish() ignores this.
  asio::post(s_->strand, [s = s_, why = std::move(why)]() mutable { s->finish(std::unexpected(std::move(why))); });
}

}  // namespace kiv::net::discovery
