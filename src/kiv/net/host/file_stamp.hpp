#pragma once
// What tells that a small file changed without reading it, for caches that read it again only
// then: its modification time, size and inode, from one stat. The inode catches a file replaced
// by rename with one of the same size within one timestamp tick (a rotated seed).
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>

namespace kiv::net {

struct FileStamp {
  bool present = false;  // false when the file cannot be looked at
  std::int64_t mtime_ns = 0;
  std::int64_t size = 0;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;

  static FileStamp of(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return FileStamp{};
    return FileStamp{true, std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                     static_cast<std::int64_t>(st.st_size), static_cast<std::uint64_t>(st.st_dev),
                     static_cast<std::uint64_t>(st.st_ino)};
  }
  bool operator==(const FileStamp&) const = default;
};

}  // namespace kiv::net
