#pragma once
// The one way out for diagnostic lines, on standard error, for every area. Tests route the lines
// to a sink of their own (ScopedCapture) or collect them (Capture).
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::diag {

// Writes "TAG: text" and a line feed as one write.
void emit(std::string_view tag, std::string_view text);
// Writes a line whose format is its own (some tags have no space after the colon), with a line
// feed, as one write.
void emit_line(std::string_view line);

// Text from a peer or a file for a line: control characters as \xNN, so it can neither end the
// line nor steer the terminal that shows it.
std::string escaped(std::string_view text);

using Sink = std::function<void(std::string_view line)>;

// Routes every diagnostic line (without its line feed) to `sink` while alive. The sink is called
// under the writer's lock.
class ScopedCapture {
 public:
  explicit ScopedCapture(Sink sink);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

 private:
  Sink previous_;
};

// Collects every diagnostic line while it lives.
class Capture {
 public:
  Capture()
      : scope_([this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        }) {}

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  ScopedCapture scope_;  // last: unhooked before the lines go
};

}  // namespace kiv::diag
