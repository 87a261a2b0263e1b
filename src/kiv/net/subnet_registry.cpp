/*
 * Loads, saves and queries a subnet's registry, a map from an id to its list of instances, stored
 * as one JSON document per subnet. Loading and saving both derive the path from the subnet name
 * first, so a rejected name fails before any document is touched. Eviction changes only the
 * registry in memory; a caller who wants it kept must save afterwards.
 */
#include "kiv/net/subnet_registry.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "kiv/store/atomic.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::net {

json::Result<SubnetRegistry> SubnetRegistry::deserialize(std::string_view text) {
  return json::from_text<SubnetRegistry>(text);
}

std::string SubnetRegistry::serialize() const { return json::to_compact(*this); }
std::string SubnetRegistry::serialize_pretty() const { return json::to_pretty(*this); }

std::size_t SubnetRegistry::retain_instances(const std::function<bool(const Instance&)>& keep) {
  std::size_t removed = 0;
  for (auto it = by_id.begin(); it != by_id.end();) {
    auto& list = it->second;
    const auto before = list.size();
    std::erase_if(list, [&](const Instance& i) { return !keep(i); });
    removed += before - list.size();
    // An id whose list is empty goes too, even if it was empty before. erase returns the next
    // valid iterator, which is why the loop header does not advance.
    it = list.empty() ? by_id.erase(it) : std::next(it);
  }
  return removed;
}

std::uint64_t SubnetRegistry::evict_nodes(std::span<const std::string> nodes) {
  return retain_instances([&](const Instance& i) { return std::find(nodes.begin(), nodes.end(), i.node) == nodes.end(); });
}

// The views point into the registry's own keys, so they must not outlive their entries.
std::vector<std::string_view> registry_by_id_iter(const SubnetRegistry& reg) {
  std::vector<std::string_view> ids;
  ids.reserve(reg.by_id.size());
  for (const auto& [id, list] : reg.by_id) ids.push_back(id);
  return ids;
}

// Borrows the stored list: changing that list can invalidate the span. An unknown id gives an
// empty one.
std::span<const Instance> registry_instances_of(const SubnetRegistry& reg, std::string_view id) {
  auto it = reg.by_id.find(std::string(id));
  if (it == reg.by_id.end()) return {};
  return it->second;
}

std::string short_prefix(std::string_view text) {
  // Counts lead bytes: a continuation byte (10xxxxxx) never starts a character.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // The ninth character starts here, so the cut never splits one: nine two-byte characters are
    // cut at byte 16, while exactly eight return whole.
    if (chars == 8) return std::string(text.substr(0, i));
    ++chars;
  }
  return std::string(text);
}

platform::IoResult<std::filesystem::path> registry_document_path(std::string_view subnet) {
  // Checked first because the name becomes a file name under the registry directory.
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
  if (!reg) return std::unexpected(platform::IoError{platform::IoErrorKind::InvalidData, reg.error().text()});
  return std::move(*reg);
}

platform::IoResult<void> save_registry(std::string_view subnet, const SubnetRegistry& reg) {
  auto path = registry_document_path(subnet);
  if (!path) return std::unexpected(std::move(path.error()));
  return store::write_atomic(*path, reg.serialize_pretty());
}

}  // namespace kiv::net
