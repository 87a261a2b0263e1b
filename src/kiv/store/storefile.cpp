#include "kiv/store/storefile.hpp"

#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "kiv/store/atomic.hpp"
#include "kiv/platform/diag.hpp"

namespace kiv::store {

std::optional<LoadFault> fault_of_read(const IoError& e) {
  if (e.kind == IoErrorKind::NotFound) return std::nullopt;
  // read_to_string gives InvalidData only for what it read: bytes that are not UTF-8, or more
  // of them than the bound. No errno maps to it.
  if (e.kind == IoErrorKind::InvalidData) return LoadFault{fmt::format("damaged ({})", e.text()), std::nullopt};
  return LoadFault{fmt::format("not read ({})", e.text()), e};
}

LoadFault fault_of_parse(const json::Error& e) {
  // The reader's message may quote a value from the file; keep only where it went wrong.
  if (e.pos) return LoadFault{fmt::format("unparsable at line {} column {}", e.pos->line, e.pos->column), std::nullopt};
  return LoadFault{"unparsable", std::nullopt};
}

IoResult<void> save_store_text(const fs::path& path, std::string_view text,
                               std::optional<mode_t> mode) {
  if (path.has_parent_path()) {
    if (auto r = create_dir_all(path.parent_path()); !r) return r;
  }
  return write_atomic(path, text, mode);
}

fs::path corrupt_name_for(const fs::path& path) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  std::uint64_t stamp = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  for (;;) {
    fs::path candidate = path;
    candidate += fmt::format(".corrupt-{}", stamp);
    if (!path_exists(candidate)) return candidate;
    ++stamp;  // two damaged copies in one millisecond: never overwrite the earlier one
  }
}

IoResult<void> CorruptGuard::check_saveable() const {
  if (!loaded_unread()) return {};
  return std::unexpected(IoError{fault_.unread->kind, fmt::format("{} could not be read ({}); nothing was saved",
                                                                 path_->native(), fault_.unread->text())});
}

IoResult<void> CorruptGuard::before_save(const fs::path& target, std::string_view tag) {
  if (auto ok = check_saveable(); !ok) return ok;
  if (!path_ || *path_ != target) return {};
  auto aside = corrupt_name_for(target);
  auto r = rename_file(target, aside);
  if (!r && r.error().kind != IoErrorKind::NotFound) return r;
  if (r) {
    diag::emit(tag, fmt::format("{} was {}; moved aside to {}", target.native(), fault_.reason,
                          aside.native()));
  }
  path_.reset();
  return {};
}

}  // namespace kiv::store
