#include "kiv/services/marker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "kiv/store/perch.hpp"

namespace kiv::services {

bool touch_marker(const std::filesystem::path& path) {
  // The markers live in identity/: made as the store makes it, private.
  (void)store::create_dir_all(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace kiv::services
