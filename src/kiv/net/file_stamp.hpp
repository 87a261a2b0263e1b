#pragma once
// What tells that a small file changed without reading it, for caches that read it again only
// then: its modification time and size.
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace kiv::net {

struct FileStamp {
  bool present = false;  // false when the file cannot be looked at
  std::filesystem::file_time_type time{};
  std::uintmax_t size = 0;

  static FileStamp of(const std::filesystem::path& file) {
    std::error_code ec;
    FileStamp s;
    s.time = std::filesystem::last_write_time(file, ec);
    if (!ec) s.size = std::filesystem::file_size(file, ec);
    s.present = !ec;
    if (ec) s = FileStamp{};
    return s;
  }
  bool operator==(const FileStamp&) const = default;
};

}  // namespace kiv::net
