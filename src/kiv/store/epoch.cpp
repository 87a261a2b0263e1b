/*
 * Reads the epoch counter from its file and the machine's label from the environment, turning
 * missing or unusable input into 0 or no value instead of an error.
 */
#include "kiv/store/epoch.hpp"

#include <cstdlib>

#include "kiv/store/text.hpp"

namespace kiv::store {

EpochFile EpochFile::load() {
  auto path = epoch_path();
  if (!path) return {};
  return load_from(*path);
}

EpochFile EpochFile::load_from(const fs::path& path) {
  EpochFile f{path, 0};
  // An unreadable file keeps the initial 0 and unparsable text gives 0 too, so a caller cannot
  // tell either from a stored 0.
  if (auto text = read_to_string(path)) f.epoch = parse_decimal(trim_white_space(*text), PlusSign::Allowed).value_or(0);
  return f;
}

std::optional<std::string> computer_name() {
  const char* v = std::getenv("COMPUTERNAME");
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> machine_label() {
  auto name = computer_name();
  if (!name) return std::nullopt;
  auto trimmed = trim_white_space(*name);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace kiv::store
