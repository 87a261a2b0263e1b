#pragma once
// Loading and saving of the whole-file JSON stores.
//
// A missing file is the empty store. A file that exists but does not read or parse also loads
// as the empty store, but the fault is remembered: a store that would save over it first moves
// the file aside as "<name>.corrupt-<unix ms>" (CorruptGuard), so a damaged file never silently
// costs its seeds, tombstones or addresses. Read-only stores use the fault to fail closed.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kiv/json/record.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::store {

// Why an existing file did not load. Never quotes the file's content (it may hold secrets).
struct LoadFault {
  std::string reason;
};

template <class T>
struct Loaded {
  T value{};
  std::optional<LoadFault> fault;  // set when the file exists but did not read or parse
};

std::optional<LoadFault> fault_of_read(const IoError& e);  // none for a missing file
LoadFault fault_of_parse(const json::Error& e);

template <class T>
Loaded<T> load_json_file(const fs::path& path) {
  auto text = read_to_string(path);
  if (!text) return {T{}, fault_of_read(text.error())};
  auto v = json::from_text<T>(*text);
  if (!v) return {T{}, fault_of_parse(v.error())};
  return {std::move(*v), std::nullopt};
}

// Creates the parent directory when the path has one, then replaces the file atomically.
IoResult<void> save_store_text(const fs::path& path, std::string_view text,
                               std::optional<mode_t> mode = std::nullopt);

// Carried by a loaded store value: which file, if any, loaded as empty because it was damaged.
class CorruptGuard {
 public:
  void note(const fs::path& path, LoadFault fault) {
    path_ = path;
    fault_ = std::move(fault);
  }
  bool loaded_corrupt() const { return path_.has_value(); }

  // Before saving to `target`: when `target` is the damaged file this value came from, rename it
  // aside and write a "<tag>: ..." diagnostic line. Once done (or when the file is already gone)
  // later saves go straight through; when the rename fails nothing may be written.
  IoResult<void> before_save(const fs::path& target, std::string_view tag);

  bool operator==(const CorruptGuard&) const { return true; }  // not part of a store's value

 private:
  std::optional<fs::path> path_;
  LoadFault fault_;
};

// The name a damaged file is moved to: "<path>.corrupt-<unix ms>", the first one not taken.
fs::path corrupt_name_for(const fs::path& path);

}  // namespace kiv::store
