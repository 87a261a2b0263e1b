/*
 * Finds the file a program name stands for and picks the interpreter its extension calls for.
 * search_program returns early when the name already has an extension; otherwise it probes each
 * directory from path_dirs with each suffix from pathext_list, then the names without a suffix.
 * Early returns and suffix hits go through classify_extension. resolve_program supplies the real
 * environment and file system.
 */
#include "kiv/broker/winprog.hpp"

#include <cstdlib>

#include <sys/stat.h>

#include "kiv/store/text.hpp"

namespace kiv::broker {
namespace {

constexpr std::string_view kDefaultPathext = ".COM;.EXE;.BAT;.CMD";

// The lead byte gives the sequence length, and the decoded value is then checked against the least
// one that length may carry. For example 0xC0 0x80 decodes to 0, below kMin[2] = 0x80, so this
// overlong form is refused.
bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string join(std::string_view dir, std::string_view file, const PathRules& rules) {
  std::string out(dir);
  // An empty directory gets no separator, so the candidate stays relative to the working directory
  // instead of moving to the root.
  if (!out.empty() && out.back() != '/' && out.back() != '\\') out += rules.dir_separator;
  out += file;
  return out;
}

std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

}  // namespace

std::vector<std::string> path_dirs(std::string_view path, const PathRules& rules) {
  std::vector<std::string> dirs;
  std::string current;
  bool quoted = false;
  for (char c : path) {
    if (rules.quoted_entries && c == '"') {
      quoted = !quoted;
    } else if (c == rules.list_separator && !quoted) {
      dirs.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  // The last entry has no separator after it: "a::b" split at ':' gives "a", "" and "b".
  dirs.push_back(std::move(current));
  return dirs;
}

std::vector<std::string> pathext_list(std::optional<std::string_view> pathext) {
  std::string_view text = pathext && is_utf8(*pathext) ? *pathext : kDefaultPathext;
  std::vector<std::string> exts;
  while (true) {
    auto semi = text.find(';');
    std::string_view piece = store::trim_white_space(text.substr(0, semi));
    if (!piece.empty()) exts.push_back(piece.front() == '.' ? std::string(piece) : "." + std::string(piece));
    if (semi == std::string_view::npos) break;
    text.remove_prefix(semi + 1);
  }
  return exts;
}

ResolvedProgram classify_extension(std::string_view ext, std::string path) {
  if (ext == "cmd" || ext == "bat") return {"cmd.exe", {"/d", "/c", std::move(path)}};
  if (ext == "ps1") return {"powershell.exe", {"-NoProfile", "-File", std::move(path)}};
  return {std::move(path), {}};
}

ResolvedProgram search_program(std::string_view name, std::optional<std::string_view> path,
                               std::optional<std::string_view> pathext, const PathRules& rules,
                               const FileCheck& is_file) {
  auto sep = name.find_last_of("\\/");
  std::string_view file = sep == std::string_view::npos ? name : name.substr(sep + 1);
  std::optional<std::string_view> dir_part;
  // A name right under the root ("/tool") keeps the root as its directory.
  if (sep != std::string_view::npos) dir_part = name.substr(0, sep == 0 ? 1 : sep);

  auto dot = file.rfind('.');
  // A dot at index 0 starts no extension, so ".profile" is still searched. With a later dot the
  // name goes back whole, directory part included, before is_file is asked.
  if (dot != std::string_view::npos && dot != 0) {
    return classify_extension(file.substr(dot + 1), std::string(name));
  }

  std::vector<std::string> dirs;
  if (dir_part) {
    dirs.emplace_back(*dir_part);
  } else if (path) {
    dirs = path_dirs(*path, rules);
  }
  const std::vector<std::string> exts = pathext_list(pathext);
  for (const auto& d : dirs) {
    for (const auto& ext : exts) {
      std::string candidate = join(d, file, rules);
      candidate += ext;
      // Each suffix begins with a dot, so substr(1) is in range. A hit on ".BAT" passes "BAT",
      // which matches no script class, and the file itself becomes the program.
      if (is_file(candidate)) return classify_extension(std::string_view(ext).substr(1), std::move(candidate));
    }
  }

  if (dir_part) {
    if (is_file(std::string(name))) return {std::string(name), {}};
  } else {
    // Runs only after every suffix has missed in every directory, so "b/tool.EXE" wins over an
    // earlier "a/tool".
    for (const auto& d : dirs) {
      std::string candidate = join(d, file, rules);
      if (is_file(candidate)) return {std::move(candidate), {}};
    }
  }
  return {std::string(name), {}};
}

ResolvedProgram resolve_program(std::string_view name) {
  FileCheck is_file = [](const std::string& candidate) {
    struct stat st {};
    return ::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  };
  return search_program(name, env("PATH"), env("PATHEXT"), kPosixPathRules, is_file);
}

}  // namespace kiv::broker
