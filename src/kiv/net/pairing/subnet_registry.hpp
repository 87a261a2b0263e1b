#pragma once
// The subnet registry document: per subnet, the instances registered under each id on the
// subnet's nodes, and a label per node. Stored as identity/registry/<subnet>.json, two-space
// indented, replaced through a temporary file and a rename.
//
// Nothing here adds or changes an instance; a loaded document is only read, pruned and written
// back, so every field is carried through unchanged.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/json/json.hpp"
#include "kiv/json/record.hpp"
#include "kiv/platform/io_error.hpp"
#include "kiv/store/roster.hpp"

namespace kiv::net {

enum class Status { Active, Dormant, Suspended, Offline };

struct Instance {
  std::string node;  // the node's public key, 64 lower-case hex digits
  Status status = Status::Active;
  std::uint64_t epoch = 0;
  std::optional<std::string> resources;
  std::optional<std::uint64_t> last_active_ms;
  std::vector<std::string> shell_adapters;
  std::optional<std::string> node_label;
  std::optional<std::string> machine_id;
  std::optional<std::string> endpoint_type;
  bool operator==(const Instance&) const = default;
};

struct NodeLabel {
  std::string label;
  std::uint64_t epoch = 0;
  bool operator==(const NodeLabel&) const = default;
};

struct SubnetRegistry {
  // Both ordered by the keys' bytes, and written in that order.
  std::map<std::string, std::vector<Instance>> by_id;
  std::map<std::string, NodeLabel> node_labels;

  // The JSON reader's error on failure ("missing field `node`", "unknown variant ...").
  static json::Result<SubnetRegistry> deserialize(std::string_view text);
  // Compact, and the two-space form the document file holds.
  std::string serialize() const;
  std::string serialize_pretty() const;

  // Keeps the instances `keep` holds for, drops every id left with an empty list, and returns
  // the number of instances removed. node_labels is not touched.
  std::size_t retain_instances(const std::function<bool(const Instance&)>& keep);
  // Removes every instance whose node is one of `nodes` (exact text); as retain_instances.
  std::uint64_t evict_nodes(std::span<const std::string> nodes);

  bool operator==(const SubnetRegistry&) const = default;
};

// The ids of by_id in ascending order.
std::vector<std::string_view> registry_by_id_iter(const SubnetRegistry& reg);
// The instances of `id` in stored order; empty when the id is absent.
std::span<const Instance> registry_instances_of(const SubnetRegistry& reg, std::string_view id);

// The first 8 characters (Unicode scalar values, never a split one), or the whole text.
std::string short_prefix(std::string_view text);

// identity/registry/<subnet>.json. A subnet name that is not one plain file name ("/", "\",
// NUL, "." or "..") is InvalidInput, so a document is never read or written outside the
// registry directory.
platform::IoResult<std::filesystem::path> registry_document_path(std::string_view subnet);

// Reads and parses a subnet's document. A missing file is NotFound, a document that does not
// parse InvalidData with the reader's text.
platform::IoResult<SubnetRegistry> load_registry(std::string_view subnet);
// Writes the document in its indented form to a temporary file beside it and renames it over.
platform::IoResult<void> save_registry(std::string_view subnet, const SubnetRegistry& reg);

// ---- upkeep after pairing ---------------------------------------------------------------------

// One key of a machine that came back under a new one.
struct RekeyEviction {
  std::string label;
  std::string machine_id;
  std::string old_node;
  std::string new_node;
  bool operator==(const RekeyEviction&) const = default;
};

namespace registryhost {
// Unix milliseconds; 0 before the epoch.
std::uint64_t now_ms();
}  // namespace registryhost

// <dir>/<subnet>.json and <dir>/repair-evict.meta.
std::filesystem::path subnet_registry_path(const std::filesystem::path& dir, std::string_view subnet);
std::filesystem::path repair_meta_path(const std::filesystem::path& dir);

// Writes through the target's name with its extension replaced by "json.tmp" (a.b.json through
// a.b.json.tmp, repair-evict.meta through repair-evict.json.tmp), then renames it over the
// target, up to five times 20, 40, 80, 160 ms apart. A temporary file whose renames all failed
// is left in place.
platform::IoResult<void> write_json_atomic(const std::filesystem::path& path, std::string_view bytes);

// The nodes, in document order and each once, of instances that carry both `label` and
// `machine_id` exactly but another node key than `new_node`. `keep_node` (the holder's own key:
// two homes on one machine share its label and id) is never among them.
std::vector<std::string> find_rekeyed_instances(const SubnetRegistry& reg, std::string_view label,
                                                std::string_view machine_id, std::string_view new_node,
                                                std::string_view keep_node);

// After a joiner introduced itself: every older key of its machine in the subnet's document is
// tombstoned in `roster` (in memory; the caller saves it), reported by a MACHINE_REKEYED line,
// removed from the document and added to the repair list. A missing or unreadable document, or
// a subnet name that is not a plain file name, changes nothing. Write failures are ignored.
std::vector<RekeyEviction> evict_rekeyed_instances(store::RosterStore& roster, std::string_view subnet,
                                                   std::string_view new_node, std::string_view label,
                                                   std::string_view machine_id,
                                                   const std::filesystem::path& registry_dir,
                                                   std::string_view keep_node);

}  // namespace kiv::net

template <>
struct kiv::json::EnumSchema<kiv::net::Status> {
  static constexpr std::string_view name = "Status";
  static constexpr std::array<std::pair<kiv::net::Status, std::string_view>, 4> values{{
      {kiv::net::Status::Active, "Active"},
      {kiv::net::Status::Dormant, "Dormant"},
      {kiv::net::Status::Suspended, "Suspended"},
      {kiv::net::Status::Offline, "Offline"},
  }};
};

template <>
struct kiv::json::Schema<kiv::net::Instance> {
  using R = kiv::net::Instance;
  static constexpr std::string_view name = "Instance";
  static constexpr auto fields = std::make_tuple(  //
      json::field("node", &R::node),
      json::field("status", &R::status),
      json::field("epoch", &R::epoch),
      json::optional("resources", &R::resources, true),
      json::optional("last_active_ms", &R::last_active_ms, true),
      json::defaulted("shell_adapters", &R::shell_adapters).omit_when_empty(),
      json::optional("node_label", &R::node_label, true),
      json::optional("machine_id", &R::machine_id, true),
      json::optional("endpoint_type", &R::endpoint_type, true));
};

template <>
struct kiv::json::Schema<kiv::net::NodeLabel> {
  using R = kiv::net::NodeLabel;
  static constexpr std::string_view name = "NodeLabel";
  static constexpr auto fields = std::make_tuple(  //
      json::field("label", &R::label),
      json::field("epoch", &R::epoch));
};

template <>
struct kiv::json::Schema<kiv::net::SubnetRegistry> {
  using R = kiv::net::SubnetRegistry;
  static constexpr std::string_view name = "SubnetRegistry";
  static constexpr auto fields = std::make_tuple(  //
      json::defaulted("by_id", &R::by_id),
      json::defaulted("node_labels", &R::node_labels));
};
