/*
 * Keeps shell records on disk, one directory per shell, and looks them up by name or alias.
 * Reading goes through read_shell_record, which tells an absent or damaged record from a read that
 * failed. The listing and the plain lookups turn that failure into "none", while remove_shell
 * passes it on so that it never deletes a different shell by mistake. Nothing is cached: each call
 * works from the file system.
 */
#include "kiv/store/shellinfo.hpp"

#include "kiv/json/json.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "kiv/store/atomic.hpp"
#include "kiv/store/text.hpp"

namespace kiv::store {

// The names are quoted with escapes, so a shell asked for as we"b gives NotFound("we\"b").
std::string ShellStoreError::text() const {
  struct Visitor {
    std::string operator()(const AliasTaken& e) const { return "AliasTaken(" + json::debug_quoted(e.name) + ")"; }
    std::string operator()(const NotFound& e) const { return "NotFound(" + json::debug_quoted(e.name) + ")"; }
    std::string operator()(const IoError& e) const { return "Io(" + e.text() + ")"; }
  };
  return std::visit(Visitor{}, error);
}

namespace {

// The record, none when it is missing, damaged or not a shell's, or the error of a read that
// failed: such a record may be whole and is nobody's to skip over.
IoResult<std::optional<ShellInfo>> read_shell_record(const fs::path& shell_dir) {
  auto text = read_to_string(info_file(shell_dir));
  if (!text) {
    // InvalidData means the bytes were read but are unusable, so it counts as damage, like text
    // that does not parse. Other kinds leave the content unknown and go back as errors.
    if (text.error().kind == IoErrorKind::NotFound || text.error().kind == IoErrorKind::InvalidData) {
      return std::nullopt;
    }
    return std::unexpected(std::move(text.error()));
  }
  auto info = json::from_text<ShellInfo>(*text);
  if (!info || info->type != kShellType) return std::nullopt;
  return std::move(*info);
}

// A directory name wins over an alias. The returned name is that of the directory even after an
// alias match, which lets remove_shell build its path from it.
IoResult<std::optional<ListedShell>> find_shell_checked(const fs::path& dir, std::string_view sub,
                                                        std::string_view name) {
  // A name that would step elsewhere is no shell's directory and only matches by alias.
  if (is_plain_name(name)) {
    auto info = read_shell_record(shell_dir(dir, sub, name));
    if (!info) return std::unexpected(std::move(info.error()));
    // A missing or damaged record leaves the optional empty, and the search goes on to the
    // aliases.
    if (*info) return ListedShell{std::string(name), std::move(**info)};
  }
  // The list comes sorted, so when two shells share an alias the one with the lower name is
  // chosen.
  for (auto& shell : list_shells(dir, sub)) {
    if (shell.second.alias && *shell.second.alias == name) return std::move(shell);
  }
  return std::nullopt;
}

}  // namespace

std::optional<ShellInfo> read_shell_info(const fs::path& shell_dir) {
  auto info = read_shell_record(shell_dir);
  if (!info) return std::nullopt;
  return std::move(*info);
}

IoResult<void> write_shell_info(const fs::path& shell_dir, const ShellInfo& info) {
  if (auto r = create_dir_all(shell_dir); !r) return r;
  return write_atomic(info_file(shell_dir), json::to_pretty(info));
}

std::vector<ListedShell> list_shells(const fs::path& dir, std::string_view sub) {
  std::vector<ListedShell> out;
  std::error_code ec;
  fs::directory_iterator it(shells_dir(dir, sub), ec);
  // An owner without a shells directory, or one that cannot be opened, has an empty list rather
  // than an error.
  if (ec) return out;
  // Advancing with an error code keeps a failing directory read from throwing; the shells gathered
  // so far are still returned.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // symlink_status: a link to a directory is not one of the owner's shells.
    auto st = it->symlink_status(type_ec);
    if (type_ec || !fs::is_directory(st)) continue;
    auto info = read_shell_info(it->path());
    if (!info) continue;
    out.emplace_back(utf8_lossy(it->path().filename().native()), std::move(*info));
  }
  // Directory iteration has no defined order, so the sort is what makes the listing and the alias
  // choice repeatable.
  std::sort(out.begin(), out.end(),
            [](const ListedShell& a, const ListedShell& b) { return a.first < b.first; });
  return out;
}

std::optional<ListedShell> find_shell(const fs::path& dir, std::string_view sub,
                                      std::string_view name) {
  auto found = find_shell_checked(dir, sub, name);
  if (!found) return std::nullopt;
  return std::move(*found);
}

std::expected<std::string, ShellStoreError> remove_shell(const fs::path& dir, std::string_view sub,
                                                         std::string_view name) {
  auto checked = find_shell_checked(dir, sub, name);
  if (!checked) return std::unexpected(ShellStoreError{std::move(checked.error())});
  auto& found = *checked;
  if (!found) return std::unexpected(ShellStoreError{ShellStoreError::NotFound{std::string(name)}});
  // The path uses the found directory name, not the caller's: removing by alias "primary" must
  // delete "db".
  if (auto r = remove_dir_all(shell_dir(dir, sub, found->first)); !r) {
    return std::unexpected(ShellStoreError{std::move(r.error())});
  }
  return std::move(found->first);
}

}  // namespace kiv::store
