/*
 * Loads a subnet's registry document from JSON, prunes instances from it and writes it back. The
 * load and save pair finds the file through the store's registry directory, while the upkeep after
 * pairing works in a directory the caller passes in. That upkeep runs in one pass: it reads the
 * document, collects the older keys of the joiner's machine, tombstones them in the roster,
 * removes their instances and merges the keys into a repair list kept beside the documents.
 */
#include "kiv/net/pairing/subnet_registry.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "kiv/platform/diag.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::net {

json::Result<SubnetRegistry> SubnetRegistry::deserialize(std::string_view text) {
  return json::from_text<SubnetRegistry>(text);
}

std::string SubnetRegistry::serialize() const { return json::to_compact(*this); }
std::string SubnetRegistry::serialize_pretty() const { return json::to_pretty(*this); }

// Counts by comparing list sizes before and after. With lists of 3 and 1 instances and one refused
// in each, it returns 2 and the second id disappears. An id whose list was already empty is
// dropped too, adding nothing to the count.
std::size_t SubnetRegistry::retain_instances(const std::function<bool(const Instance&)>& keep) {
  std::size_t removed = 0;
  for (auto it = by_id.begin(); it != by_id.end();) {
    auto& list = it->second;
    const auto before = list.size();
    std::erase_if(list, [&](const Instance& i) { return !keep(i); });
    removed += before - list.size();
    // erase() invalidates the iterator it is given, so the loop continues from the one it returns.
    it = list.empty() ? by_id.erase(it) : std::next(it);
  }
  return removed;
}

std::uint64_t SubnetRegistry::evict_nodes(std::span<const std::string> nodes) {
  return retain_instances([&](const Instance& i) { return std::find(nodes.begin(), nodes.end(), i.node) == nodes.end(); });
}

// The views point into the map's keys, so they hold only while reg lives and those entries stay in
// it.
std::vector<std::string_view> registry_by_id_iter(const SubnetRegistry& reg) {
  std::vector<std::string_view> ids;
  ids.reserve(reg.by_id.size());
  for (const auto& [id, list] : reg.by_id) ids.push_back(id);
  return ids;
}

// The span refers to the stored vector; pruning or otherwise changing the registry can leave it
// dangling.
std::span<const Instance> registry_instances_of(const SubnetRegistry& reg, std::string_view id) {
  // The map's default comparison takes only std::string keys, hence the copy.
  auto it = reg.by_id.find(std::string(id));
  if (it == reg.by_id.end()) return {};
  return it->second;
}

std::string short_prefix(std::string_view text) {
  // Counts lead bytes: a continuation byte (10xxxxxx) never starts a character.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Reached at the first byte of the ninth character, so the cut falls between characters. For
    // eight ASCII letters and a ninth, i is 8; if the first character takes two bytes, i is 9 and
    // nine bytes are returned.
    if (chars == 8) return std::string(text.substr(0, i));
    ++chars;
  }
  return std::string(text);
}

// The name is checked before it becomes part of a path; load_registry and save_registry both rely
// on this.
platform::IoResult<std::filesystem::path> registry_document_path(std::string_view subnet) {
  if (!store::is_plain_name(subnet)) {
    return std::unexpected(
        platform::IoError{platform::IoErrorKind::InvalidInput, "subnet name cannot name a registry document"});
  }
  auto dir = store::registry_dir();
  if (!dir) return std::unexpected(dir.error().to_io());
  return *dir / fmt::format("{}.json", subnet);
}

platform::IoResult<SubnetRegistry> load_registry(std::string_view subnet) {
  auto path = registry_document_path(subnet);
  if (!path) return std::unexpected(std::move(path.error()));
  auto text = store::read_to_string(*path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto reg = SubnetRegistry::deserialize(*text);
  // Read errors pass through with their own kind; a parse error is turned into InvalidData, so
  // callers can tell a missing document from a damaged one.
  if (!reg) return std::unexpected(platform::IoError{platform::IoErrorKind::InvalidData, reg.error().text()});
  return std::move(*reg);
}

platform::IoResult<void> save_registry(std::string_view subnet, const SubnetRegistry& reg) {
  auto path = registry_document_path(subnet);
  if (!path) return std::unexpected(std::move(path.error()));
  return store::write_atomic(*path, reg.serialize_pretty());
}

// ---- upkeep after pairing ---------------------------------------------------------------------

namespace registryhost {
std::uint64_t now_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // stamp.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}
}  // namespace registryhost

// Does not check the name, unlike registry_document_path; the caller has to do so first.
std::filesystem::path subnet_registry_path(const std::filesystem::path& dir, std::string_view subnet) {
  return dir / fmt::format("{}.json", subnet);
}

std::filesystem::path repair_meta_path(const std::filesystem::path& dir) { return dir / "repair-evict.meta"; }

platform::IoResult<void> write_json_atomic(const std::filesystem::path& path, std::string_view bytes) {
  auto tmp = path;
  tmp.replace_extension("json.tmp");
  {
    // The inner block closes the stream before the rename starts, so the temporary file is not
    // still open while it is being moved.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing here brings out errors from buffered bytes, such as a full disk, before the target
    // is replaced.
    if (!out || !out.flush())
      return std::unexpected(platform::IoError{platform::IoErrorKind::Other,
                                               fmt::format("cannot write {}", tmp.string())});
  }
  std::error_code ec;
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::filesystem::rename(tmp, path, ec);
    if (!ec) return {};
    // The shift doubles the wait from 20 to 160 ms, so a call that keeps failing blocks for about
    // 300 ms in total. No wait follows the fifth attempt, and ec then holds its error.
    if (attempt < 4) std::this_thread::sleep_for(std::chrono::milliseconds(20 << attempt));
  }
  return std::unexpected(platform::IoError{platform::IoErrorKind::Other,
                                           fmt::format("cannot rename over {}: {}", path.string(), ec.message())});
}

std::vector<std::string> find_rekeyed_instances(const SubnetRegistry& reg, std::string_view label,
                                                std::string_view machine_id, std::string_view new_node,
                                                std::string_view keep_node) {
  std::vector<std::string> out;
  for (const auto& [id, list] : reg.by_id) {
    for (const Instance& i : list) {
      if (i.node == new_node || i.node == keep_node) continue;
      // An absent label or machine id compares unequal to any text, even an empty one, so
      // instances lacking either are never picked.
      if (i.node_label != label || i.machine_id != machine_id) continue;
      // One node may be registered under several ids; this keeps its key from being listed twice.
      if (std::find(out.begin(), out.end(), i.node) == out.end()) out.push_back(i.node);
    }
  }
  return out;
}

std::vector<RekeyEviction> evict_rekeyed_instances(store::RosterStore& roster, std::string_view subnet,
                                                   std::string_view new_node, std::string_view label,
                                                   std::string_view machine_id,
                                                   const std::filesystem::path& registry_dir,
                                                   std::string_view keep_node) {
  // subnet_registry_path joins the name unchecked, so this test is what keeps the document inside
  // registry_dir.
  if (!store::is_plain_name(subnet)) return {};
  const auto doc_path = subnet_registry_path(registry_dir, subnet);
  auto text = store::read_to_string(doc_path);
  if (!text) return {};
  auto reg = SubnetRegistry::deserialize(*text);
  if (!reg) return {};
  const auto victims = find_rekeyed_instances(*reg, label, machine_id, new_node, keep_node);
  // With no older key to retire, the roster, the document and the repair list all stay untouched.
  if (victims.empty()) return {};

  std::vector<RekeyEviction> out;
  // Taken once, so all tombstones of this pass carry the same time.
  const std::string stamp = std::to_string(registryhost::now_ms());
  for (const auto& v : victims) {
    roster.add_tombstone(subnet, v, stamp);
    diag::emit_line(fmt::format(
        "MACHINE_REKEYED:{} machine '{}' (id {}…): last seen as {}…, now presents {}… (roster tombstoned — "
        "awareness only, not a block)",
        diag::escaped(subnet), diag::escaped(label), diag::escaped(short_prefix(machine_id)),
        diag::escaped(short_prefix(v)), diag::escaped(short_prefix(new_node))));
    out.push_back(RekeyEviction{std::string(label), std::string(machine_id), v, std::string(new_node)});
  }
  // Matches on the node key alone, so a victim's instances go even where they carry another label
  // or machine id. The victims are string copies and stay valid while their instances are erased.
  reg->evict_nodes(victims);
  (void)write_json_atomic(doc_path, reg->serialize_pretty());

  // The set merges old and new keys without duplicates and gives the file a sorted order.
  std::set<std::string> repair;
  const auto meta_path = repair_meta_path(registry_dir);
  // Earlier entries are kept, so keys from previous pairings stay listed. If the file is missing,
  // does not parse or is not an array, the list starts empty and is rewritten with this pass's
  // victims.
  if (auto meta = store::read_to_string(meta_path)) {
    auto parsed = json::parse(*meta);
    if (parsed && parsed->is_array()) {
      for (const auto& e : *parsed)
        if (e.is_string()) repair.insert(e.get<std::string>());
    }
  }
  repair.insert(victims.begin(), victims.end());
  json::Value list = json::Value::array();
  for (const auto& k : repair) list.push_back(k);
  (void)write_json_atomic(meta_path, json::dump_pretty(list));
  return out;
}

}  // namespace kiv::net
