#pragma once
// Where pairing reads "now": whole Unix seconds. Hosts run on the system one (the corrected
// ceremony clock); tests move a manual one.
#include <atomic>
#include <cstdint>
#include <memory>

namespace kiv::net::pairing {

class CeremonyClock {
 public:
  virtual ~CeremonyClock() = default;
  // May block (the system clock measures its offset now and then): async code calls it off its
  // workers.
  virtual std::uint64_t now() = 0;
};

// ntp::ceremony_now.
class SystemCeremonyClock final : public CeremonyClock {
 public:
  std::uint64_t now() override;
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

}  // namespace kiv::net::pairing
