#pragma once
// Loading and saving of the whole-file JSON stores.
//
// A missing file is the empty store. Any other file that does not load also gives the empty
// value, but the fault is remembered (CorruptGuard), and what it allows depends on its kind:
//  - damaged: the bytes were read and are bad (not UTF-8, over the size bound, unparsable, the
//    wrong shape). A store that saves over it first moves it aside as
//    "<name>.corrupt-<unix ms>", so it never silently costs its seeds, tombstones or addresses.
//  - not read: the open or a read failed (too many open files, EIO, a directory ...). Nothing is
//    known of the content, which is likely whole, so the value may never be saved: a save fails
//    with the read error and writes nothing. A transient error then costs one failed operation,
//    never the file.
// Read-only stores use either fault to fail closed.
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
  std::string reason;            // reads after "<file> was "
  std::optional<IoError> unread;  // the failed open or read, when the content was never read
  bool damaged() const { return !unread; }
};

template <class T>
struct Loaded {
  T value{};
  std::optional<LoadFault> fault;  // set when the file exists but did not read or parse
};

// None for a missing file; damage for content that read but is not text within the bound;
// anything else is a read that failed.
std::optional<LoadFault> fault_of_read(const IoError& e);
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

// Carried by a loaded store value: which file, if any, loaded as empty, and why.
class CorruptGuard {
 public:
  void note(const fs::path& path, LoadFault fault) {
    path_ = path;
    fault_ = std::move(fault);
  }
  bool loaded_corrupt() const { return path_.has_value() && fault_.damaged(); }
  // The file was not read: this value stands for nothing and is never saved.
  bool loaded_unread() const { return path_.has_value() && !fault_.damaged(); }

  // Before saving to `target`. A value whose file was not read fails every save with that read
  // error, naming the file. When `target` is the damaged file this value came from, it is renamed
  // aside with a "<tag>: ..." diagnostic line; once done (or when the file is already gone) later
  // saves go straight through; when the rename fails nothing may be written.
  IoResult<void> before_save(const fs::path& target, std::string_view tag);
  // The error every save of a value whose file was not read gives; success otherwise. Lets a
  // caller that writes several files refuse before it writes the first.
  IoResult<void> check_saveable() const;

  bool operator==(const CorruptGuard&) const { return true; }  // not part of a store's value

 private:
  std::optional<fs::path> path_;
  LoadFault fault_;
};

// The name a damaged file is moved to: "<path>.corrupt-<unix ms>", the first one not taken.
fs::path corrupt_name_for(const fs::path& path);

}  // namespace kiv::store
