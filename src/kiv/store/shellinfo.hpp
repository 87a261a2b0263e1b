#pragma once
// Shell records: <dir>/<owner>/shells/<shell>/info.json, one directory per hosted shell.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/json/record.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::store {

struct ShellInfo {
  std::string type;  // "Shell" for a shell's record
  std::string owner;
  std::string adapter_name;
  std::string status;  // "online" or "offline"
  std::optional<std::string> alias;
  bool operator==(const ShellInfo&) const = default;
};

inline constexpr std::string_view kShellType = "Shell";

using ListedShell = std::pair<std::string, ShellInfo>;

struct ShellStoreError {
  struct AliasTaken { std::string name; };
  struct NotFound { std::string name; };
  std::variant<AliasTaken, NotFound, IoError> error;

  // The debug form, e.g. `NotFound("web")`.
  std::string text() const;
};

// The record of one shell directory; none when missing, unreadable or not of type "Shell".
// Records are only ever written back from one that read, so none never replaces a record.
std::optional<ShellInfo> read_shell_info(const fs::path& shell_dir);
// Creates the directory (and parents), then replaces its info.json.
IoResult<void> write_shell_info(const fs::path& shell_dir, const ShellInfo& info);
// The owner's shells sorted by name bytes; only real directories (no symbolic links) count.
std::vector<ListedShell> list_shells(const fs::path& dir, std::string_view sub);
// By directory name (as the caller spelled it), else the first shell by name whose alias equals
// it. A record under the name that exists but could not be read (not one that read as damaged)
// stops the search: another shell's alias must not stand in for it.
std::optional<ListedShell> find_shell(const fs::path& dir, std::string_view sub, std::string_view name);
// Removes the found shell's whole directory; gives its name. Io with the read error when the
// named shell's record could not be read.
std::expected<std::string, ShellStoreError> remove_shell(const fs::path& dir, std::string_view sub,
                                                         std::string_view name);

}  // namespace kiv::store

template <>
struct kiv::json::Schema<kiv::store::ShellInfo> {
  using T = kiv::store::ShellInfo;
  static constexpr std::string_view name = "ShellInfo";
  static constexpr auto fields = std::make_tuple(
      json::field("type", &T::type), json::field("owner", &T::owner),
      json::field("adapter_name", &T::adapter_name), json::field("status", &T::status),
      json::optional("alias", &T::alias, true));
};
