/*
 * Finds the state home from the environment, turns names into paths below it, and wraps the POSIX
 * file calls so that failures come back as values. The path builders start at home_dir and pass
 * its error on; those for perches go through perch_dir, which checks names before perch_dir_in
 * joins them. Directory creation compares its target with the home to choose modes. Reads and
 * writes open through open_regular, and a FileHandle then owns the descriptor.
 */
#include "kiv/store/perch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "kiv/json/json.hpp"
#include "kiv/platform/diag.hpp"
#include "kiv/store/text.hpp"

namespace kiv::store {

namespace {

// Only the generic and system categories carry errno numbers. Another category's number would be
// misread as an errno, so just its message is kept.
IoError from_error_code(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return IoError::from_errno(ec.value());
  }
  return IoError{IoErrorKind::Other, ec.message()};
}

}  // namespace

// ---- home -----------------------------------------------------------------------------------

namespace {

// A variable that is set, valid UTF-8 and not empty.
std::optional<std::string_view> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  std::string_view s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  // The view points into the environment's own storage and lasts only until the variable is
  // changed; the callers here copy it into a path at once.
  return s;
}

// As env_text, and only an absolute path: a fallback home is never relative.
std::optional<std::string_view> env_base(const char* name) {
  auto v = env_text(name);
  // env_text returns no empty view, so front() has a character to read.
  if (!v || v->front() != '/') return std::nullopt;
  return v;
}

// The fold joins the components from left to right: with home /h, ("identity", "trust") gives
// /h/identity/trust. A home error is returned as it came.
template <class... C>
HomeResult<fs::path> under_home(C... components) {
  auto home = home_dir();
  if (!home) return home;
  fs::path p = std::move(*home);
  ((p = path_join(std::move(p), components)), ...);
  return p;
}

}  // namespace

HomeResult<fs::path> home_dir() {
  if (auto v = env_text("KIV_HOME")) return fs::path(*v);
  return default_home_dir();
}

HomeResult<fs::path> default_home_dir() {
  // A variable that does not qualify falls through to the next one instead of failing. With
  // LOCALAPPDATA empty and USERPROFILE=/u the result is /u/AppData/Local/kiv-core.
  if (auto v = env_base("LOCALAPPDATA")) return path_join(fs::path(*v), "kiv-core");
  if (auto v = env_base("USERPROFILE")) {
    return path_join(path_join(path_join(fs::path(*v), "AppData"), "Local"), "kiv-core");
  }
  if (auto v = env_base("XDG_DATA_HOME")) return path_join(fs::path(*v), "kiv-core");
  if (auto v = env_base("HOME")) {
    return path_join(path_join(path_join(fs::path(*v), ".local"), "share"), "kiv-core");
  }
  return std::unexpected(HomeError{});
}

HomeResult<fs::path> identity_dir() { return under_home("identity"); }
HomeResult<fs::path> trust_dir() { return under_home("identity", "trust"); }
HomeResult<fs::path> owlery_dir() { return under_home("owlery"); }
HomeResult<fs::path> adapters_dir() { return under_home("adapters"); }
HomeResult<fs::path> node_key_path() { return under_home("identity", "node.key"); }
HomeResult<fs::path> epoch_path() { return under_home("identity", "epoch"); }
HomeResult<fs::path> subnet_path() { return under_home("identity", "subnet.json"); }
HomeResult<fs::path> roster_path() { return under_home("identity", "roster.json"); }
HomeResult<fs::path> visibility_path() { return under_home("identity", "visibility.json"); }
HomeResult<fs::path> notifs_db_path() { return under_home("identity", "notifs.db"); }
HomeResult<fs::path> access_path() { return under_home("identity", "trust", "access.json"); }
HomeResult<fs::path> peer_addrs_path() { return under_home("identity", "peer-addrs.json"); }
HomeResult<fs::path> attachment_path() { return under_home("identity", "attachment.json"); }
HomeResult<fs::path> registry_dir() { return under_home("identity", "registry"); }
HomeResult<fs::path> repair_evict_meta_path() {
  return under_home("identity", "registry", "repair-evict.meta");
}
HomeResult<fs::path> sync_pull_now_path() { return under_home("identity", "sync-pull-now"); }
HomeResult<fs::path> advertise_now_path() { return under_home("identity", "advertise-now"); }

// ---- perches --------------------------------------------------------------------------------

namespace {

constexpr std::string_view kPsycheSuffix = "-psyche";

// Position of the last "-w" when the name is a worker name.
std::optional<std::size_t> worker_split(std::string_view name) {
  // Searching from the end keeps an earlier "-w" in the parent: "a-wb-w2" splits at 4, giving
  // "a-wb". A match at 0 would leave an empty parent, so "-w5" is no worker name.
  auto at = name.rfind("-w");
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  auto rest = name.substr(at + 2);
  if (rest.empty()) return std::nullopt;
  // The digits are never converted to a number, so leading zeros and any length pass.
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return at;
}

}  // namespace

bool is_worker_name(std::string_view name) { return worker_split(name).has_value(); }

NestedKind nested_kind(std::string_view name) {
  // A worker name ends in a digit and a psyche name in "e", so no name is both. "alpha-psyche-w12"
  // is a worker whose parent happens to be a psyche name.
  if (is_worker_name(name)) return NestedKind::Worker;
  // The size must be strictly larger: "-psyche" alone would imply an empty parent, so it stays top
  // level.
  if (name.size() > kPsycheSuffix.size() && name.ends_with(kPsycheSuffix)) return NestedKind::Psyche;
  return NestedKind::TopLevel;
}

std::optional<std::string_view> nested_parent_name(std::string_view name, NestedKind kind) {
  switch (kind) {
    case NestedKind::TopLevel:
      return std::nullopt;
    case NestedKind::Psyche:
      // The kind is the caller's word, so the suffix is tested again. Without this, "alpha" (5
      // characters) minus the suffix (7) would wrap around, and substr would return the whole name
      // as its own parent.
      if (!name.ends_with(kPsycheSuffix)) return std::nullopt;
      return name.substr(0, name.size() - kPsycheSuffix.size());
    case NestedKind::Worker:
      if (auto at = worker_split(name)) return name.substr(0, *at);
      return std::nullopt;
  }
  return std::nullopt;
}

fs::path perch_dir_in(const fs::path& root, std::string_view name,
                      std::optional<std::string_view> parent) {
  auto kind = nested_kind(name);
  // A given parent is ignored here: name "alpha" with parent "beta" still gives root/alpha.
  if (kind == NestedKind::TopLevel) return path_join(root, name);
  if (!parent) parent = nested_parent_name(name, kind);
  // A nested kind always implies a parent, so `parent` is set here.
  return path_join(path_join(path_join(root, parent.value_or("")), "nested"), name);
}

HomeError HomeError::not_plain(std::string_view name) {
  return HomeError{fmt::format("not a plain name: {}", json::debug_quoted(name)), IoErrorKind::InvalidInput};
}

// The length 3 is spelled out because the set contains a NUL, which would otherwise end the
// literal and drop out of the search. Only exactly "." and ".." are refused as dots; "..x" is an
// ordinary name.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

HomeResult<fs::path> perch_dir(std::string_view name, std::optional<std::string_view> parent) {
  if (!is_plain_name(name)) return std::unexpected(HomeError::not_plain(name));
  // The implied parent is worked out here, before perch_dir_in would do it, so that it can be
  // checked too: "..-w1" is itself a plain name but implies the parent "..".
  if (!parent) parent = nested_parent_name(name, nested_kind(name));
  if (parent && !is_plain_name(*parent)) return std::unexpected(HomeError::not_plain(*parent));
  auto root = owlery_dir();
  if (!root) return root;
  return perch_dir_in(*root, name, parent);
}

namespace {

HomeResult<fs::path> in_perch(std::string_view name, std::optional<std::string_view> parent,
                              std::string_view file) {
  auto dir = perch_dir(name, parent);
  if (!dir) return dir;
  return path_join(std::move(*dir), file);
}

}  // namespace

HomeResult<fs::path> info_path(std::string_view name, std::optional<std::string_view> parent) {
  return in_perch(name, parent, "info.json");
}
HomeResult<fs::path> ready_path(std::string_view name, std::optional<std::string_view> parent) {
  return in_perch(name, parent, "ready");
}
HomeResult<fs::path> more_done_path(std::string_view name, std::optional<std::string_view> parent) {
  return in_perch(name, parent, ".more-done");
}

fs::path info_file(const fs::path& dir) { return path_join(dir, "info.json"); }

fs::path shells_dir(const fs::path& dir, std::string_view sub) {
  return path_join(path_join(dir, sub), "shells");
}

fs::path shell_dir(const fs::path& dir, std::string_view sub, std::string_view shell) {
  return path_join(shells_dir(dir, sub), shell);
}

// ---- file operations ------------------------------------------------------------------------

fs::path path_join(fs::path base, std::string_view component) {
  // No separator is added after an existing one, nor to an empty base, which would turn a relative
  // result into an absolute one.
  if (!base.empty() && base.native().back() != '/') base += '/';
  base += component;  // concatenation, never the replacement that operator/ does
  return base;
}

namespace {

constexpr mode_t kPrivateDirMode = 0700;

IoResult<void> create_dirs_plain(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(from_error_code(ec));
  return {};
}

// mkdir with `mode`; an existing directory is fine.
IoResult<void> make_dir(const fs::path& dir, mode_t mode) {
  // Calling mkdir first and accepting EEXIST leaves no gap between a check and the creation when
  // two processes start together. The mode applies only to a directory made by this call, hence
  // the separate tighten step for older ones.
  if (::mkdir(dir.c_str(), mode) == 0 || errno == EEXIST) return {};
  return std::unexpected(IoError::from_errno(errno));
}

// An existing private directory of ours that an earlier build made with the umask loses its
// group and other bits, once, with a line saying so. A directory of another owner is left
// alone: changing it is not ours to do.
void tighten(const fs::path& dir) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link fails the directory test and is left alone.
  // Failures here are silent: tightening never makes the caller's creation fail.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  if ((st.st_mode & 077) == 0) return;
  // The mask only takes bits away: 0755 becomes 0700, and 0550 becomes 0500 instead of gaining
  // write permission.
  if (::chmod(dir.c_str(), st.st_mode & kPrivateDirMode) != 0) return;
  diag::emit("STORE", fmt::format("{} was readable by others (mode {:o}); now {:o}", dir.native(),
                                  st.st_mode & 0777, st.st_mode & kPrivateDirMode));
}

// The parts of the home that hold keys, seeds and peers: identity/ and the two below it.
bool is_private_under_home(const fs::path& rel) {
  return rel == "identity" || rel == "identity/trust" || rel == "identity/registry";
}

}  // namespace

IoResult<void> create_private_dir(const fs::path& dir) {
  // The parent of "/" is "/" itself, and a single relative component has an empty parent; neither
  // has anything to create above it.
  if (const fs::path parent = dir.parent_path(); !parent.empty() && parent != dir) {
    // Going through create_dir_all gives ancestors inside the home their private modes as well.
    if (auto r = create_dir_all(parent); !r) return r;
  }
  if (auto r = make_dir(dir, kPrivateDirMode); !r) return r;
  tighten(dir);
  return {};
}

IoResult<void> create_dir_all(const fs::path& dir) {
  auto home = home_dir();
  if (!home) return create_dirs_plain(dir);
  // Both paths are normalised as text only, so "." and ".." are folded without touching the disk,
  // and symbolic links are not resolved.
  const fs::path root = home->lexically_normal();
  const fs::path rel = dir.lexically_normal().lexically_relative(root);
  // With home /h, /h/identity/trust becomes identity/trust and is handled below, while /x becomes
  // ../x and is outside. The result is empty when one path is absolute and the other relative.
  if (rel.empty() || *rel.begin() == "..") return create_dirs_plain(dir);
  // Inside the home: the root is ours alone when we make it, and so are the private parts.
  if (!path_exists(*home)) {
    // Directories above the home get ordinary modes; only the home itself is made 0700.
    if (const fs::path parent = home->parent_path(); !parent.empty()) {
      if (auto r = create_dirs_plain(parent); !r) return r;
    }
    if (auto r = make_dir(*home, kPrivateDirMode); !r) return r;
  }
  fs::path at = root;
  fs::path sub;
  for (const auto& part : rel) {
    // "." appears when `dir` is the home itself, and an empty part when the path ends in a slash.
    if (part == "." || part.empty()) continue;
    // `at` is the path on disk and `sub` the same place relative to the home. They must advance
    // together, as `sub` chooses the mode used for `at`.
    at /= part;
    sub /= part;
    if (is_private_under_home(sub)) {
      // Outer directories come first, so identity/ is already private when trust/ or registry/ is
      // made in it.
      if (auto r = make_dir(at, kPrivateDirMode); !r) return r;
      tighten(at);
    } else if (auto r = make_dir(at, 0777); !r) {
      return r;
    }
  }
  return {};
}

namespace {

// open_with_options, with the file's metadata in `st`.
IoResult<FileHandle> open_regular(const fs::path& path, int flags, mode_t mode, struct stat& st) {
  // Without blocking: a FIFO would hold the open (or the first read) until a peer came, and a
  // terminal would become ours to control.
  FileHandle f;
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
    if (fd >= 0) {
      f = FileHandle(fd);
      break;
    }
    // A FIFO opened for writing with no reader, a socket, a device without its driver.
    if (errno == ENXIO) return std::unexpected(not_a_regular_file(path));
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  // Asking the descriptor rather than the path describes the file that was really opened, even if
  // the path has since been replaced.
  if (::fstat(f.fd(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  // A directory opened for reading gets this far, since that open succeeds. Returning here also
  // closes the descriptor through `f`.
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_a_regular_file(path));
  // Back to the caller's status flags (F_SETFL ignores the access mode and creation flags).
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(f.fd(), F_SETFL, flags) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return f;
}

}  // namespace

IoResult<std::string> read_to_string(const fs::path& path) {
  struct stat st {};
  auto f = open_regular(path, O_RDONLY, 0, st);
  if (!f) return std::unexpected(std::move(f.error()));
  const auto too_large = [&] {
    return std::unexpected(IoError{IoErrorKind::InvalidData,
                                   fmt::format("{} is larger than {} bytes", path.string(), kMaxStoreFile)});
  };
  std::string out;
  // The size serves only for early refusal and for reserving memory. Zero does not prove the file
  // empty, as some special file systems report it for files with content, so the loop below reads
  // to the end regardless.
  if (st.st_size > 0) {
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxStoreFile) return too_large();
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(f->fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    // Also past the size it had at open: a file that grows while read is held to the ceiling.
    if (out.size() + static_cast<std::size_t>(n) > kMaxStoreFile) return too_large();
    out.append(buf, static_cast<std::size_t>(n));
  }
  // The check waits for the whole text because a multi-byte character may be split between two
  // reads.
  if (!is_valid_utf8(out)) {
    return std::unexpected(
        IoError{IoErrorKind::InvalidData, "stream did not contain valid UTF-8"});
  }
  return out;
}

// Bytes written before an error stay written, and the error does not say how many there were.
IoResult<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

IoResult<void> write_file(const fs::path& path, std::string_view bytes) {
  // O_TRUNC drops the old content at the open, so an error after this point leaves the file empty
  // or partly written.
  auto f = open_with_options(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!f) return std::unexpected(std::move(f.error()));
  if (auto w = write_all(f->fd(), bytes); !w) return w;
  // Closing explicitly lets an error reported only at close reach the caller; the destructor would
  // discard it.
  return f->close();
}

IoResult<void> create_file(const fs::path& path) { return write_file(path, {}); }

IoResult<void> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

IoResult<void> remove_dir_all(const fs::path& dir) {
  struct stat st {};
  // fs::remove_all treats a missing path as success, so this lstat is what makes it an error.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return std::unexpected(from_error_code(ec));
  return {};
}

IoResult<void> rename_file(const fs::path& from, const fs::path& to) {
  // An existing file at `to` is replaced in one step. Both paths must be on the same file system,
  // or the call fails.
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

IoResult<struct stat> file_metadata(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  return st;
}

// Any stat failure reads as absent, including a dangling link or a parent directory that cannot be
// searched.
bool path_exists(const fs::path& path) { return file_metadata(path).has_value(); }

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  // Without this test, assigning a handle to itself would close the descriptor it is meant to
  // keep.
  if (this != &o) {
    (void)close();
    fd_ = o.release();
  }
  return *this;
}

FileHandle::~FileHandle() { (void)close(); }

IoResult<void> FileHandle::close() {
  if (fd_ < 0) return {};
  // The handle gives up the number before closing, so a second close() or the destructor finds -1
  // and does nothing, even after a failed close.
  int fd = release();
  // Linux releases the descriptor even when close reports EINTR; never close twice.
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  return {};
}

IoError not_a_regular_file(const fs::path& path) {
  return IoError{IoErrorKind::Other, fmt::format("{}: not a regular file", path.native())};
}

IoResult<FileHandle> open_with_options(const fs::path& path, int flags, mode_t mode) {
  struct stat st {};
  return open_regular(path, flags, mode, st);
}

}  // namespace kiv::store
