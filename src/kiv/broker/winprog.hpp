#pragma once
// Program resolution: turns a spawn request's program name into the command
// that is started, by the PATH x PATHEXT search and the script classes
// ("cmd"/"bat" run under cmd.exe, "ps1" under powershell.exe).
//
// The search is our own logic and runs against explicit rules and an injected
// file check, so it is tested with Windows-style lists; `resolve_program`
// applies it to this process's PATH and PATHEXT with the POSIX list rule, where
// the final plain-name pass is what finds an ordinary executable.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::broker {

struct ResolvedProgram {
  std::string program;            // a path or a bare name
  std::vector<std::string> args;  // go before the request's own arguments

  bool operator==(const ResolvedProgram&) const = default;
};

struct PathRules {
  char list_separator;  // between PATH entries
  bool quoted_entries;  // '"' protects separators and is dropped
  char dir_separator;   // used to join a directory and a file name
};
inline constexpr PathRules kWindowsPathRules{';', true, '\\'};
inline constexpr PathRules kPosixPathRules{':', false, '/'};

// PATH split into directories; an empty entry stays as an empty directory.
std::vector<std::string> path_dirs(std::string_view path, const PathRules& rules);

// PATHEXT as a list of extensions, each beginning with "."; nullopt (unset or
// not UTF-8) gives ".COM;.EXE;.BAT;.CMD".
std::vector<std::string> pathext_list(std::optional<std::string_view> pathext);

// The command for `path` whose extension (without the dot) is `ext`; compared
// case-sensitively.
ResolvedProgram classify_extension(std::string_view ext, std::string path);

using FileCheck = std::function<bool(const std::string& candidate)>;

// The whole search. `path`/`pathext` are the variables' values (nullopt when
// unset); `is_file` says whether a candidate names an existing non-directory.
ResolvedProgram search_program(std::string_view name, std::optional<std::string_view> path,
                               std::optional<std::string_view> pathext, const PathRules& rules,
                               const FileCheck& is_file);

// `search_program` over this process's PATH, PATHEXT and working directory.
// Never fails: a name found nowhere comes back unchanged.
ResolvedProgram resolve_program(std::string_view name);

}  // namespace kiv::broker
