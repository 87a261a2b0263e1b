#pragma once
// What tells that a small file changed without reading it, for caches that read it again only
// then: its modification time and size, from one stat.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>

namespace kiv::net {

struct FileStamp {
  bool present = false;  // false when the file cannot be looked at
  std::int64_t mtime_ns = 0;
  std::int64_t size = 0;

  static FileStamp of(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return FileStamp{};
    return FileStamp{true, std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                     static_cast<std::int64_t>(st.st_size)};
  }
  bool operator==(const FileStamp&) const = default;
};

}  // namespace kiv::net
