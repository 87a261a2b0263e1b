/*
 * Hands out diagnostic lines one at a time under a single lock, to the installed sink if there is
 * one and otherwise to standard error.
 */
#include "kiv/platform/diag.hpp"

#include <unistd.h>

#include <utility>

namespace kiv::diag {

namespace {
std::mutex g_mu;
Sink g_sink;
}  // namespace

void emit(std::string_view tag, std::string_view text) {
  std::string line;
  line.reserve(tag.size() + text.size() + 2);
  line.append(tag).append(": ").append(text);
  emit_line(line);
}

void emit_line(std::string_view text) {
  std::lock_guard lock(g_mu);
  // The sink runs with g_mu held, so it must not emit a diagnostic itself: that would lock the
  // same mutex again.
  if (g_sink) {
    g_sink(text);
    return;
  }
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  // Best effort: a diagnostic that cannot be written is dropped.
  std::string_view rest = line;
  while (!rest.empty()) {
    // A short write goes on with the remaining bytes, still under the lock.
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

std::string escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (unsigned char ch : text) {
    // Bytes from 0x80 up pass unchanged, which keeps UTF-8 intact. An escape byte, 0x1b, becomes
    // the four characters \x1b.
    if (ch < 0x20 || ch == 0x7f) {
      out.append("\\x").push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 0xf]);
    } else {
      out.push_back(static_cast<char>(ch));
    }
  }
  return out;
}

ScopedCapture::ScopedCapture(Sink sink) {
  std::lock_guard lock(g_mu);
  previous_ = std::exchange(g_sink, std::move(sink));
}

// Nested captures must end in reverse order, since each puts back the sink it found.
ScopedCapture::~ScopedCapture() {
  std::lock_guard lock(g_mu);
  g_sink = std::move(previous_);
}

}  // namespace kiv::diag
