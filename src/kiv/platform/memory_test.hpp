#pragma once
// This process's memory as the kernel counts it, for tests that bound what input can make us hold.
#include <fstream>
#include <string>
#include <string_view>

namespace kiv::platform::testing {

// A size of this process from /proc/self/status ("VmRSS", or "VmHWM": the peak since
// reset_peak()), in MiB; 0 if the field is missing.
inline double status_mib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
  }
  return 0;
}

// Starts VmHWM again from the present size.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace kiv::platform::testing
