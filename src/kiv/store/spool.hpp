#pragma once
// The message spool: spool.db in a session's or shell's directory keeps messages that could not
// be handed over live until the consumer marks them delivered.
//
// No connection outlives an operation: each call opens, configures and migrates the file, does
// its work and closes. That keeps the spool usable by any number of processes without one of
// them holding a handle (and a lock) that outlives its interest in the file.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/store/db.hpp"

namespace kiv::store {

inline constexpr std::string_view kSpoolFile = "spool.db";
inline constexpr std::string_view kHasMessagesFile = ".has-messages";

struct SpoolMessage {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;

  bool operator==(const SpoolMessage&) const = default;
};

// Creates `dir` when missing, opens spool.db in it, configures it and brings its schema up to
// date (files from before `delivered` and `deferred` existed gain both columns).
DbResult<Db> open_spool(const std::filesystem::path& dir);

// Inserts one undelivered message stamped with `now` (whole seconds), then touches
// .has-messages. The body is stored as given.
DbResult<void> spool_enqueue(const std::filesystem::path& dir, std::string_view from_id, std::string_view body,
                             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Purges expired rows, then lists the undelivered ones in ascending id.
DbResult<std::vector<SpoolMessage>> spool_pending(const std::filesystem::path& dir);

// Whether the row is there and not yet marked delivered.
DbResult<bool> spool_is_pending(const std::filesystem::path& dir, std::int64_t id);

// Marks the ids delivered in one immediate transaction: all of them or, on error, none. An
// empty list touches nothing, not even the directory.
DbResult<void> spool_mark_delivered(const std::filesystem::path& dir, std::span<const std::int64_t> ids);

// Deletes rows whose non-zero lifetime ended before this second.
DbResult<void> spool_purge_expired(Db& db,
                                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace kiv::store
