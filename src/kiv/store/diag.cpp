/*
 * Builds one line from tag and text, then gives it to the installed sink or writes it to standard
 * error, under one mutex that also guards replacing the sink.
 */
#include "kiv/store/diag.hpp"

#include <cstdio>

namespace kiv::store {
namespace {

std::mutex& diag_mutex() {
  static std::mutex mu;
  return mu;
}

DiagSink& diag_sink() {
  static DiagSink sink;
  return sink;
}

}  // namespace

void diag(std::string_view tag, std::string_view text) {
  std::string line;
  line.reserve(tag.size() + 2 + text.size() + 1);
  line.append(tag).append(": ").append(text);
  std::lock_guard lock(diag_mutex());
  if (auto& sink = diag_sink()) {
    // The lock is held here and is not recursive, so a sink must not call diag or set_diag_sink.
    sink(line);
    return;
  }
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

DiagSink set_diag_sink(DiagSink sink) {
  std::lock_guard lock(diag_mutex());
  DiagSink prev = std::move(diag_sink());
  diag_sink() = std::move(sink);
  return prev;
}

}  // namespace kiv::store
