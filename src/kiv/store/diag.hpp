#pragma once
// One way out for the store's diagnostic lines, "TAG: text" on standard error. Tests swap in a
// sink (ScopedDiagCapture) to see what was written.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::store {

// Writes "<tag>: <text>" and a line feed as one write, to the sink when one is set, else stderr.
void diag(std::string_view tag, std::string_view text);

// Replaces the sink (an empty function restores stderr); returns the previous one. The sink gets
// the line without its line feed and is called under the helper's lock.
using DiagSink = std::function<void(std::string_view line)>;
DiagSink set_diag_sink(DiagSink sink);

// Collects every diagnostic line while it lives.
class ScopedDiagCapture {
 public:
  ScopedDiagCapture()
      : prev_(set_diag_sink([this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        })) {}
  ~ScopedDiagCapture() { set_diag_sink(std::move(prev_)); }
  ScopedDiagCapture(const ScopedDiagCapture&) = delete;
  ScopedDiagCapture& operator=(const ScopedDiagCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  DiagSink prev_;
};

}  // namespace kiv::store
