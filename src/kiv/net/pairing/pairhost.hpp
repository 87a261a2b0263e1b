#pragma once
// The daemon's side of pairing: serving one ceremony at a time as seed holder, and joining a
// subnet at a given address or, without one, found by rendezvous.
//
// Ceremonies work on copies of the stores. To record, a side takes the one process-wide store
// lock (never across a network wait), reloads the files, applies only its own changes and
// saves, so what another writer put in meanwhile survives.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "kiv/net/endpoint/alarm.hpp"
#include "kiv/net/endpoint/endpoint.hpp"
#include "kiv/net/pairing/ceremony.hpp"
#include "kiv/net/pairing/clock.hpp"
#include "kiv/net/pairing/meet.hpp"
#include "kiv/net/pairing/ratelimit.hpp"
#include "kiv/platform/diag.hpp"
#include "kiv/platform/oldest_first.hpp"
#include "kiv/proto/msg.hpp"
#include "kiv/store/identity.hpp"

namespace kiv::net::pairing::pairhost {

// How long a pairing connection has to open its stream and deliver a whole Hello. The gate is
// taken only after it: a peer that connects and stays silent must not hold the node's one
// ceremony, and the limiter never hears of a peer that never names a subnet.
inline constexpr std::chrono::milliseconds kHelloLimit{5'000};
// Pairing connections waiting for their Hello at once, and of those, the ones from one source
// address. A place is protected while its Hello may still be on its way: for kGreetingFloor and
// kGreetingRoundTrips of the connection's own round trip, spoken or not (a joiner sends its
// whole Hello right after its handshake; a byte now and then is no Hello). A newcomer finding
// every place protected waits, up to kGreetingWait, among at most kMaxGreetings others
// (kMaxGreetingsPerSource of its source) for the first place to lose its protection; of those
// waiting, the one whose source holds the fewest places goes first, and the place given up is
// one of the source holding the most. Only a full queue refuses, and a crowd's newcomers push
// out the crowd's own: a joiner gets in whatever the crowd does.
inline constexpr std::size_t kMaxGreetings = 32;
inline constexpr std::size_t kMaxGreetingsPerSource = 4;
inline constexpr std::chrono::milliseconds kGreetingFloor = kSilentFloor;
inline constexpr int kGreetingRoundTrips = 4;  // the Hello's flight, and a loss recovered
inline constexpr std::chrono::milliseconds kGreetingWait{5'000};

struct PairingLimits {
  std::chrono::milliseconds ceremony{60'000};  // one ceremony, either side
  std::chrono::milliseconds closing{10'000};   // the holder's wait for the joiner to close
  std::chrono::milliseconds retry_pause{1'200};  // longer than the holder's first back-off
  std::chrono::milliseconds probe = kProbeLimit;  // one rendezvous probe, either side
  std::chrono::milliseconds search{75'000};      // a joiner's rendezvous search without an address
  std::chrono::milliseconds search_pause{500};   // between two rendezvous attempts
  std::chrono::milliseconds serve_pause{200};    // a meet service after a failed probe exchange
  // A clock read that measures longer than this goes on with the offset known so far.
  std::chrono::milliseconds clock_read{2'000};
  // Connections of failed ceremonies held in their closing wait at once; past it one is closed.
  std::size_t closing_waits = 16;
  std::chrono::milliseconds hello = kHelloLimit;
  std::size_t greetings = kMaxGreetings;
  std::size_t greetings_per_source = kMaxGreetingsPerSource;
  std::chrono::milliseconds greeting_floor = kGreetingFloor;
  int greeting_round_trips = kGreetingRoundTrips;
  std::chrono::milliseconds greeting_wait = kGreetingWait;
  std::size_t greeting_queue = kMaxGreetings;
  std::size_t greeting_queue_per_source = kMaxGreetingsPerSource;
};

// The node's one pairing lock and the limiter it guards. A try-flag, not a mutex: a ceremony's
// coroutine may resume on the other worker, and a second joiner is refused, never queued.
class PairingGate {
 public:
  class Held {
   public:
    explicit Held(PairingGate* g) : g_(g) {}
    Held(Held&& o) noexcept : g_(std::exchange(o.g_, nullptr)) {}
    Held(const Held&) = delete;
    ~Held() { release(); }
    void release() {
      if (g_) std::exchange(g_, nullptr)->busy_.store(false, std::memory_order_release);
    }
    RateLimiter& limiter() { return g_->limiter_; }

   private:
    PairingGate* g_;
  };
  std::optional<Held> try_take() {
    if (busy_.exchange(true, std::memory_order_acquire)) return std::nullopt;
    return Held(this);
  }

  // A ceremony runs: a new connection is refused before anything is read from it.
  bool busy() const { return busy_.load(std::memory_order_acquire); }

  // One of at most `cap` places, given back when dropped.
  class Place {
   public:
    explicit Place(std::atomic<std::size_t>* n) : n_(n) {}
    Place(Place&& o) noexcept : n_(std::exchange(o.n_, nullptr)) {}
    Place(const Place&) = delete;
    ~Place() {
      if (n_) n_->fetch_sub(1, std::memory_order_relaxed);
    }

   private:
    std::atomic<std::size_t>* n_;
  };
  // A place in the closing wait after a failed ceremony. Ceremonies are quick to fail one after
  // another, and each wait holds a connection and what the peer buffered on it: a peer repeating
  // them must not pile up connections without bound.
  std::optional<Place> try_closing(std::size_t cap) { return try_place(closing_, cap); }

  // A connection's place among those waiting for their Hello, given back when dropped.
  class Greeting {
   public:
    Greeting(PairingGate* g, std::uint64_t id) : g_(g), id_(id) {}
    Greeting(Greeting&& o) noexcept : g_(std::exchange(o.g_, nullptr)), id_(o.id_) {}
    Greeting(const Greeting&) = delete;
    ~Greeting() {
      if (g_) g_->leave_greeting(id_);
    }
    // Closed to make room for a newer one.
    bool evicted() const { return g_->evicted(id_); }

   private:
    PairingGate* g_;
    std::uint64_t id_;
  };
  // A place among those waiting for their Hello, under the limits' greetings, greetings_per_source
  // and greeting_floor; when none can be had at once, a wait in the queue (greeting_wait,
  // greeting_queue, greeting_queue_per_source). A place given up is closed with code 1
  // "pairing busy"; none when the newcomer is refused.
  asio::awaitable<std::optional<Greeting>> greet(std::shared_ptr<Connection> conn, PairingLimits limits);
  std::size_t greetings() const;  // waiting for their Hello now
  std::size_t queued() const;     // waiting for a place now

 private:
  static std::optional<Place> try_place(std::atomic<std::size_t>& count, std::size_t cap) {
    std::size_t n = count.load(std::memory_order_relaxed);
    do {
      if (n >= cap) return std::nullopt;
    } while (!count.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
    return Place(&count);
  }

  using Clock = std::chrono::steady_clock;
  struct Waiting {
    std::string source;
    std::weak_ptr<Connection> conn;
    Clock::time_point until;  // protected until then
  };
  struct Queued {
    std::string source;
    std::weak_ptr<Connection> conn;
    std::chrono::nanoseconds allowance;
    std::shared_ptr<Alarm> alarm;
    std::uint64_t place = 0;  // once granted
    bool refused = false;
    bool pending() const { return place == 0 && !refused; }
  };
  // What a change under the lock leaves to do outside it.
  struct Aftermath {
    std::vector<std::shared_ptr<Connection>> close;
    std::vector<std::shared_ptr<Alarm>> wake;
    void run();
  };
  struct Limits {
    std::size_t cap, per_source;
  };
  void leave_greeting(std::uint64_t id);
  bool evicted(std::uint64_t id) const;
  std::optional<std::uint64_t> enqueue_locked(Queued q, std::size_t queue_cap, std::size_t queue_per_source,
                                              Aftermath& after);
  void settle_locked(Clock::time_point now, Aftermath& after);
  std::optional<Clock::time_point> next_lapse_locked(Clock::time_point now) const;

  std::atomic<bool> busy_{false};
  std::atomic<std::size_t> closing_{0};
  mutable std::mutex greetings_mu_;
  platform::OldestFirst<Waiting> greetings_;
  platform::OldestFirst<Queued> queue_;
  Limits limits_{kMaxGreetings, kMaxGreetingsPerSource};  // the last greet's
  RateLimiter limiter_;
};

// One rendezvous attempt of a joiner without an address: meet::find, or a stand-in a test gives.
using MeetFinder = std::function<asio::awaitable<meet::ConnResult>(
    std::shared_ptr<Endpoint> node, std::string subnet, std::uint64_t step, std::chrono::milliseconds probe)>;

struct PairingContext {
  // subnet.json, roster.json, attachment.json, peer-addrs.json, epoch and registry/.
  std::filesystem::path identity_dir;
  std::shared_ptr<CeremonyClock> clock;
  PairingLimits limits;
  // Where the clock's blocking reads run: the host's pool for blocking reads (empty for a clock
  // that never blocks).
  asio::any_io_executor clock_reads = {};
  MeetFinder find = {};  // empty: meet::find
};

// The one lock of the pairing stores' read-modify-write, process-wide.
std::mutex& store_lock();

// Serves one "kiv-core/pair/0" connection as seed holder; reports by diagnostic lines only.
asio::awaitable<void> serve_pairing(std::shared_ptr<Connection> conn, store::NodePublicKey own_key,
                                    std::shared_ptr<PairingGate> gate, PairingContext ctx);

// Joins `subnet` with `code` at `responder` (one dial) or, without one, at the seed holder a
// rendezvous search finds: an attempt at a fresh step every search_pause until `search` has
// passed after a failed one. Success: "joined subnet '{}'".
asio::awaitable<std::expected<std::string, proto::PairJoinFailure>> pair_join(std::shared_ptr<Endpoint> endpoint,
                                                                              store::NodePublicKey own_key,
                                                                              std::string subnet, std::string code,
                                                                              std::optional<EndpointAddr> responder,
                                                                              PairingContext ctx);

// A ceremony's error as the joiner reports it (Confirm gives WrongCode).
proto::PairJoinFailure to_failure(const wire::PairingError& e);

// Peer text for a diagnostic line: control characters as \xNN.
inline std::string escaped(std::string_view s) { return diag::escaped(s); }

}  // namespace kiv::net::pairing::pairhost
