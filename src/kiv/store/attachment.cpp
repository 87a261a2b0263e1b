/*
 * Reads the list of detached subnets into a set and answers lookups on it. The JSON goes into a
 * private record first, since the stored list may repeat names. A fault leaves the set empty and
 * sets flags, which the lookup must test first.
 */
#include "kiv/store/attachment.hpp"

#include <vector>

#include <fmt/format.h>

#include "kiv/json/record.hpp"
#include "kiv/platform/diag.hpp"
#include "kiv/store/storefile.hpp"

namespace kiv::store {
namespace {

// The file's shape; `detached` is a list on the wire and a set in memory.
struct AttachmentFile {
  std::vector<std::string> detached;
};

}  // namespace
}  // namespace kiv::store

// Stands between two openings of the namespace because a specialization belongs outside it, and
// must come before `load_from` uses it.
template <>
struct kiv::json::Schema<kiv::store::AttachmentFile> {
  using T = kiv::store::AttachmentFile;
  static constexpr std::string_view name = "AttachmentStore";
  static constexpr auto fields = std::make_tuple(json::defaulted("detached", &T::detached));
};

namespace kiv::store {

AttachmentStore AttachmentStore::load() {
  auto path = attachment_path();
  if (!path) return {};
  return load_from(*path);
}

AttachmentStore AttachmentStore::load_from(const fs::path& path) {
  auto loaded = load_json_file<AttachmentFile>(path);
  AttachmentStore store;
  if (loaded.fault) {
    store.unreadable = true;
    // A failed read may succeed next time; damaged content would only fail again.
    store.unread = !loaded.fault->damaged();
    diag::emit("ATTACHMENT_STORE", fmt::format("{} was {}; every subnet counts as detached",
                                         path.native(), loaded.fault->reason));
    return store;
  }
  for (auto& name : loaded.value.detached) store.detached.insert(std::move(name));
  return store;
}

bool AttachmentStore::is_detached(std::string_view subnet) const {
  // After a fault the set is empty and would report every subnet as attached.
  if (unreadable) return true;
  return detached.find(std::string(subnet)) != detached.end();
}

}  // namespace kiv::store
