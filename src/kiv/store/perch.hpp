#pragma once
// The state home, every path under it, and the thin file operations the stores are built on.
//
// Path builders are pure: they read the environment afresh on each call, join components and
// never touch the file system. Callers create the directories they write into.
//
// Home resolution, first link that applies:
//   KIV_HOME (verbatim)  ->  $LOCALAPPDATA/kiv-core  ->  $USERPROFILE/AppData/Local/kiv-core
//   ->  $XDG_DATA_HOME/kiv-core  ->  $HOME/.local/share/kiv-core
// A variable counts only when set, valid UTF-8 and not empty. The four fallback links also need
// an absolute base, so the default home is never a relative path.
#include <fcntl.h>  // the O_ flags of open_with_options
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/platform/io_error.hpp"

namespace kiv::store {

namespace fs = std::filesystem;

// ---- errors ---------------------------------------------------------------------------------

using IoError = platform::IoError;
using IoErrorKind = platform::IoErrorKind;
template <class T>
using IoResult = platform::IoResult<T>;

// No home could be resolved, or a name from outside cannot name a directory under it.
struct HomeError {
  static constexpr std::string_view kText = "LOCALAPPDATA or USERPROFILE must be set on Windows";
  std::string message = std::string(kText);
  IoErrorKind kind = IoErrorKind::NotFound;

  // A session name that would step out of its perch ("..", a separator, empty).
  static HomeError not_plain(std::string_view name);
  std::string text() const { return message; }
  IoError to_io() const { return IoError{kind, text()}; }
};

template <class T>
using HomeResult = std::expected<T, HomeError>;

// ---- home and fixed paths -------------------------------------------------------------------

HomeResult<fs::path> home_dir();
HomeResult<fs::path> default_home_dir();  // the home when KIV_HOME does not apply

HomeResult<fs::path> identity_dir();        // home/identity
HomeResult<fs::path> trust_dir();           // home/identity/trust
HomeResult<fs::path> owlery_dir();          // home/owlery
HomeResult<fs::path> adapters_dir();        // home/adapters
HomeResult<fs::path> node_key_path();       // home/identity/node.key
HomeResult<fs::path> epoch_path();          // home/identity/epoch
HomeResult<fs::path> subnet_path();         // home/identity/subnet.json
HomeResult<fs::path> roster_path();         // home/identity/roster.json
HomeResult<fs::path> visibility_path();     // home/identity/visibility.json
HomeResult<fs::path> notifs_db_path();      // home/identity/notifs.db
HomeResult<fs::path> access_path();         // home/identity/trust/access.json
HomeResult<fs::path> peer_addrs_path();     // home/identity/peer-addrs.json
HomeResult<fs::path> attachment_path();     // home/identity/attachment.json
HomeResult<fs::path> registry_dir();        // home/identity/registry
HomeResult<fs::path> repair_evict_meta_path();  // home/identity/registry/repair-evict.meta
HomeResult<fs::path> sync_pull_now_path();  // home/identity/sync-pull-now
HomeResult<fs::path> advertise_now_path();  // home/identity/advertise-now

// ---- perches and shells ---------------------------------------------------------------------

enum class NestedKind { TopLevel, Psyche, Worker };

// A name that may be used as one directory under a root: not empty, not "." or "..", and free of
// "/", "\\" and NUL. Every name from outside (a session, a shell, a subnet's registry document)
// passes this before it becomes part of a path.
bool is_plain_name(std::string_view name);

// "<parent>-w<digits>" with a non-empty parent; the last "-w" counts.
bool is_worker_name(std::string_view name);
NestedKind nested_kind(std::string_view name);
std::optional<std::string_view> nested_parent_name(std::string_view name, NestedKind kind);

// root/name for a top-level name, root/parent/nested/name for a nested one. The parent is the
// given one, else the one the name implies; it is used as a plain component under the root.
// Pure: callers with outside names check them first (perch_dir does).
fs::path perch_dir_in(const fs::path& root, std::string_view name,
                      std::optional<std::string_view> parent = std::nullopt);
// Fails with HomeError::not_plain when the name or its parent (given or implied) is not a
// plain name, so no outside name reaches a directory beyond its perch.
HomeResult<fs::path> perch_dir(std::string_view name,
                               std::optional<std::string_view> parent = std::nullopt);
HomeResult<fs::path> info_path(std::string_view name,
                               std::optional<std::string_view> parent = std::nullopt);
HomeResult<fs::path> ready_path(std::string_view name,
                                std::optional<std::string_view> parent = std::nullopt);
HomeResult<fs::path> more_done_path(std::string_view name,
                                    std::optional<std::string_view> parent = std::nullopt);

fs::path info_file(const fs::path& dir);                                  // dir/info.json
fs::path shells_dir(const fs::path& dir, std::string_view sub);           // dir/sub/shells
fs::path shell_dir(const fs::path& dir, std::string_view sub, std::string_view shell);

// ---- file operations ------------------------------------------------------------------------
// Thin wrappers: no retries, no locks, the operating system's error unchanged.

// `base` with one more component after a separator. The component is appended as text, so an
// absolute component does not replace `base`.
fs::path path_join(fs::path base, std::string_view component);

// Creates `dir` and its missing ancestors. Under the home, the home root is made 0700 when it
// is missing, and identity/, identity/trust/ and identity/registry/ are made 0700 (an existing
// one of ours that grants group or others anything is tightened, with one diagnostic line), so
// every writer of a store there gets the same private directory.
IoResult<void> create_dir_all(const fs::path& dir);
// Creates the missing ancestors of `dir` (as create_dir_all does), then `dir` itself 0700; an
// existing one of ours is tightened the same way.
IoResult<void> create_private_dir(const fs::path& dir);
// The largest file read whole: every record, document and manifest is far smaller, so a larger
// one is refused instead of held in memory.
inline constexpr std::size_t kMaxStoreFile = 16 * 1024 * 1024;
// Fails with InvalidData "stream did not contain valid UTF-8" on bytes that are not UTF-8, with
// InvalidData on a file larger than kMaxStoreFile, and as open_with_options does on anything but
// a regular file. So does every open of the operations below.
IoResult<std::string> read_to_string(const fs::path& path);
IoResult<void> write_file(const fs::path& path, std::string_view bytes);
IoResult<void> create_file(const fs::path& path);  // create or truncate to empty
IoResult<void> remove_file(const fs::path& path);
IoResult<void> remove_dir_all(const fs::path& dir);
IoResult<void> rename_file(const fs::path& from, const fs::path& to);
IoResult<struct stat> file_metadata(const fs::path& path);  // follows symbolic links
bool path_exists(const fs::path& path);

// An owned file descriptor; closing it releases any flock on it.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& o) noexcept : fd_(o.release()) {}
  FileHandle& operator=(FileHandle&& o) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  int fd() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  IoResult<void> close();

 private:
  int fd_ = -1;
};

// open(2) with explicit flags (O_CLOEXEC is always added) and the mode for a created file.
// Only a regular file (a symbolic link to one included) opens: anything else fails with
// not_a_regular_file, and a FIFO or a device is never waited on nor made the controlling
// terminal.
IoResult<FileHandle> open_with_options(const fs::path& path, int flags, mode_t mode = 0666);
// "<path>: not a regular file".
IoError not_a_regular_file(const fs::path& path);

// Writes all of `bytes`, resuming after short writes and EINTR.
IoResult<void> write_all(int fd, std::string_view bytes);

}  // namespace kiv::store
