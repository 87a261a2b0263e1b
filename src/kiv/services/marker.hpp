#pragma once
// Marker files: empty files whose presence is the message.
#include <filesystem>

namespace kiv::services {

// Creates the file empty, or truncates it; its directory is made first when missing. Returns
// whether the file now exists empty.
bool touch_marker(const std::filesystem::path& path);

}  // namespace kiv::services
