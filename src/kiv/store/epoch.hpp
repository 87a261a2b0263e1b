#pragma once
// The node's epoch counter (identity/epoch, read here and written by other programs) and the
// machine's display label.
#include <cstdint>
#include <optional>
#include <string>

#include "kiv/store/perch.hpp"

namespace kiv::store {

struct EpochFile {
  fs::path path;
  std::uint64_t epoch = 0;  // 0 when the file is missing or does not hold a number

  static EpochFile load();  // path empty and 0 when the home cannot be resolved
  // Decimal u64 with white space around it and an optional leading "+"; anything else is 0.
  static EpochFile load_from(const fs::path& path);
  std::uint64_t value() const { return epoch; }
};

// COMPUTERNAME when set and valid UTF-8.
std::optional<std::string> computer_name();
// computer_name trimmed; none when nothing remains.
std::optional<std::string> machine_label();

}  // namespace kiv::store
