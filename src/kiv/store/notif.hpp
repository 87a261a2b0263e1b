#pragma once
// The notification store, identity/notifs.db. Other programs insert and dismiss notifications;
// this side lists a subnet's pending ones and records who has seen each and when it was last
// surfaced.
//
// Unlike the spool, a NotifStore keeps its one connection open while its holder keeps it: the
// surfacing pass walks every subnet and marks several rows on one wake.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/store/db.hpp"

namespace kiv::store {

struct NotifRecord {
  std::string notif_id;
  std::string subnet;
  std::string kind;
  std::string from_id;
  std::string body;
  std::int64_t created_ms = 0;
  bool dismissed = false;
  std::set<std::string> seen;  // ordered by UTF-8 bytes
  std::int64_t last_surfaced_ms = 0;

  bool operator==(const NotifRecord&) const = default;
};

// The stored form of a seen set: a compact JSON array of strings, ascending, no white space.
std::string seen_to_json(const std::set<std::string>& seen);
// Anything that is not a JSON array of strings reads as the empty set.
std::set<std::string> seen_from_json(std::string_view text);

// Belongs to one thread at a time.
class NotifStore {
 public:
  // Opens notifs.db under the home's identity directory, creating both when missing.
  static DbResult<NotifStore> open();
  static DbResult<NotifStore> open_at(const std::filesystem::path& file);

  // Undismissed rows of the subnet by created_ms, then notif_id.
  DbResult<std::vector<NotifRecord>> pending_for_subnet(std::string_view subnet);
  DbResult<std::optional<NotifRecord>> get_by_id(std::string_view notif_id);
  // Raises last_surfaced_ms to `ms` only when that is later; true when the row changed.
  DbResult<bool> mark_surfaced(std::string_view notif_id, std::int64_t ms);
  // Adds the viewer to the row's seen set inside BEGIN IMMEDIATE; true when newly added, false
  // when already there or no such row.
  DbResult<bool> mark_seen(std::string_view notif_id, std::string_view viewer);

 private:
  explicit NotifStore(Db db) : db_(std::move(db)) {}
  DbResult<bool> add_seen(std::string_view notif_id, std::string_view viewer);

  Db db_;
};

}  // namespace kiv::store
