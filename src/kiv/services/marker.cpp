#include "kiv/services/marker.hpp"

#include "kiv/store/perch.hpp"

namespace kiv::services {

bool touch_marker(const std::filesystem::path& path) {
  // The markers live in identity/: made as the store makes it, private.
  (void)store::create_dir_all(path.parent_path());
  return store::open_with_options(path, O_WRONLY | O_CREAT | O_TRUNC, 0644).has_value();
}

}  // namespace kiv::services
