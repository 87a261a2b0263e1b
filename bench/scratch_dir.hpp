#pragma once
// A fresh directory under the temporary directory, removed with everything in it at the end.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace kivbench {

class ScratchDir {
 public:
  // Named kiv-bench-<name>-XXXXXX.
  explicit ScratchDir(std::string_view name) {
    std::string tmpl = (std::filesystem::temp_directory_path() / ("kiv-bench-" + std::string(name) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kivbench
