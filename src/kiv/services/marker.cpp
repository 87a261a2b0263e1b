#include "kiv/services/marker.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace kiv::services {

bool touch_marker(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace kiv::services
