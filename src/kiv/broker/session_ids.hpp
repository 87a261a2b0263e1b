#pragma once
// Session ids that never name two sessions of one home, across broker lives: a client that
// resumes "session 1 from seq 30" after the broker restarted must not be served another
// program's output under the old number.
//
// The record is a small file beside the effects log, one decimal number and a line feed, forced
// to disk before any id above the number it held is returned: every id handed out is at most
// the number recorded, so a broker killed at any point restarts above every id it ever gave. A
// fresh home starts at 1. Ids are recorded a block ahead, so most spawns do not wait for the
// disk; a restart skips what the block had left.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "kiv/platform/io_error.hpp"
#include "kiv/platform/local_socket.hpp"

namespace kiv::broker {

// Ids recorded at once, ahead of their use.
inline constexpr std::uint64_t kSessionIdBlock = 64;

class SessionIds {
 public:
  // The file beside `effects_log`: its name with ".session-id" appended.
  static std::filesystem::path path_beside(const std::filesystem::path& effects_log);

  // Opens (creating) the file and reads the number it holds, above which the numbering goes on;
  // a missing or empty file holds 0. Anything but one decimal number that fits 64 bits, with at most one line feed after
  // it, fails: guessing would risk handing out an id of an earlier life.
  static platform::IoResult<std::unique_ptr<SessionIds>> open(const std::filesystem::path& path);

  // The next id, recorded before it is returned. Fails, handing out nothing, when the record
  // cannot be written or every id has been handed out.
  platform::IoResult<std::uint64_t> take();

 private:
  SessionIds(platform::Fd fd, std::filesystem::path path, std::uint64_t recorded)
      : fd_(std::move(fd)), path_(std::move(path)), last_(recorded), recorded_(recorded) {}

  platform::Fd fd_;
  std::filesystem::path path_;
  // Held across the write, so the file never records a lower number after a higher one.
  std::mutex mu_;
  std::uint64_t last_;      // the last id handed out
  std::uint64_t recorded_;  // the number in the file: last_ or more
};

}  // namespace kiv::broker
