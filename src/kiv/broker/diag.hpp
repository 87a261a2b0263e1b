#pragma once
// Diagnostics of the broker: one "TAG: text" line each, to standard error unless a test has
// installed a capture.
#include <functional>
#include <string>
#include <string_view>

namespace kiv::broker::diag {

// Writes "TAG: text" and a line feed as one write.
void emit(std::string_view tag, std::string_view text);
// Writes a line whose format is its own (no tag), with a line feed, as one write.
void emit_line(std::string_view line);

// Routes every diagnostic line (without its line feed) to `sink` while alive; for tests.
class ScopedCapture {
 public:
  explicit ScopedCapture(std::function<void(std::string_view)> sink);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

 private:
  std::function<void(std::string_view)> previous_;
};

}  // namespace kiv::broker::diag
