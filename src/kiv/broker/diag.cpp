/*
 * Turns each diagnostic into one line and passes it, under a single global mutex, to the installed
 * capture or else to standard error.
 */
#include "kiv/broker/diag.hpp"

#include <unistd.h>

#include <mutex>
#include <utility>

namespace kiv::broker::diag {

namespace {
std::mutex g_mu;
std::function<void(std::string_view)> g_sink;
}  // namespace

void emit(std::string_view tag, std::string_view text) {
  std::string line;
  line.reserve(tag.size() + text.size() + 3);
  line.append(tag).append(": ").append(text);
  emit_line(line);
}

void emit_line(std::string_view text) {
  std::string line(text);
  std::lock_guard lock(g_mu);
  if (g_sink) {
    // Runs with g_mu held, so a sink must not emit diagnostics or create or destroy a capture
    // itself.
    g_sink(line);
    return;
  }
  line.push_back('\n');
  // Best effort: a diagnostic that cannot be written is dropped.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

ScopedCapture::ScopedCapture(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(g_mu);
  // Keeping the replaced sink lets captures nest, provided they are destroyed in reverse order of
  // creation.
  previous_ = std::exchange(g_sink, std::move(sink));
}

ScopedCapture::~ScopedCapture() {
  std::lock_guard lock(g_mu);
  g_sink = std::move(previous_);
}

}  // namespace kiv::broker::diag
