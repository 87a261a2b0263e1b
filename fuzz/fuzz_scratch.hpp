#pragma once
// A fuzz target's scratch directory under the temporary directory, removed when the fuzzer exits
// (it ends by exit() when its time is up).
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

struct FuzzScratch {
  std::filesystem::path dir;
  explicit FuzzScratch(std::string_view name)
      : dir(std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir);
  }
  ~FuzzScratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};
