#pragma once
// Command templates: one line naming a program, its arguments and {key} placeholders, turned
// into an argument list or one filled text. Pure: no files, no processes, the caller's thread.
//
// The line is split first (blanks separate, a double quote toggles quoting, nothing escapes)
// and each token is filled after, so a value never adds or removes arguments.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/platform/io_error.hpp"

namespace kiv::runtime {

// Template key to value, in ascending byte order of the keys; keys match exactly.
using SubstitutionMap = std::map<std::string, std::string, std::less<>>;

// The error of command templates and of role launching. Its texts are part of the interface.
struct RuntimeError {
  struct MissingSubstitution {
    std::string key;
    std::string command;
  };
  struct EmptyCommand {};
  struct NoSessionRole {
    std::string role;
  };
  struct Spawn {
    platform::IoError error;
  };
  struct Timeout {
    std::chrono::nanoseconds after;
    std::string command;
  };
  std::variant<MissingSubstitution, EmptyCommand, NoSessionRole, Spawn, Timeout> error;

  std::string text() const;
};

template <class T>
using RuntimeResult = std::expected<T, RuntimeError>;

// A duration as the Timeout text writes it: "5s", "1.5s", "250ms", "1.5ms", "2µs", "7ns"
// (the unit of the largest whole part, up to nine fraction digits, trailing zeros dropped).
std::string duration_text(std::chrono::nanoseconds d);

// The tokens of a template, in order; empty tokens (from "") are kept. Never fails.
std::vector<std::string> tokenize_template(std::string_view tmpl);

// `text` with every {key} replaced by its value; values are not scanned again. A key the map
// lacks, or an opening brace without a closing one (key: the first 16 characters behind it),
// is MissingSubstitution with `text` as its command.
RuntimeResult<std::string> substitute_keys(std::string_view text, const SubstitutionMap& map);

// The tokens of `tmpl`, each filled; program first. A failure names the whole template.
RuntimeResult<std::vector<std::string>> expand_command_template(std::string_view tmpl, const SubstitutionMap& map);

}  // namespace kiv::runtime
