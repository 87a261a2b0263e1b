#include "kiv/store/epoch.hpp"

#include <charconv>
#include <cstdlib>

#include "kiv/store/text.hpp"

namespace kiv::store {

namespace {

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

EpochFile EpochFile::load() {
  auto path = epoch_path();
  if (!path) return {};
  return load_from(*path);
}

EpochFile EpochFile::load_from(const fs::path& path) {
  EpochFile f{path, 0};
  if (auto text = read_to_string(path)) f.epoch = parse_u64(trim_white_space(*text)).value_or(0);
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
