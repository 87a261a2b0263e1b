#pragma once
// Where pairing reads "now": whole Unix seconds. Hosts run on the system one (the corrected
// ceremony clock); tests move a manual one.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace kiv::net::pairing {

class CeremonyClock {
 public:
  virtual ~CeremonyClock() = default;
  // May block (the system clock measures its offset now and then, over the network): async
  // code reads it through async_now.
  virtual std::uint64_t now() = 0;
  // Never blocks: what now() gives with whatever it knows already.
  virtual std::uint64_t now_without_waiting() { return now(); }
};

// ntp::ceremony_now: corrected while the process's clock-correction switch is on.
class SystemCeremonyClock final : public CeremonyClock {
 public:
  std::uint64_t now() override;
  std::uint64_t now_without_waiting() override;
};

class ManualCeremonyClock final : public CeremonyClock {
 public:
  explicit ManualCeremonyClock(std::uint64_t start) : now_(start) {}
  std::uint64_t now() override { return now_.load(); }
  void set(std::uint64_t t) { now_.store(t); }
  void advance(std::uint64_t secs) { now_.fetch_add(secs); }

 private:
  std::atomic<std::uint64_t> now_;
};

std::shared_ptr<CeremonyClock> system_ceremony_clock();

// Reads `clock` on `reads` (a host's own pool for blocking reads), so a measurement never holds
// a worker of the caller's runtime (an empty `reads`: on the caller's runtime, for a clock that
// never blocks); when it has not answered within `bound`, gives now_without_waiting() instead.
asio::awaitable<std::uint64_t> async_now(std::shared_ptr<CeremonyClock> clock, std::chrono::milliseconds bound,
                                         asio::any_io_executor reads);

}  // namespace kiv::net::pairing
