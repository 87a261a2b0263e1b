#pragma once
// The ten closed sets of manifest values. A variant is stored as its position in declared order
// and written as its lower-case text; all of them read through the one variant reader of
// schema.hpp (a string, or a table of one entry naming the variant with an empty value).
#include <array>
#include <cstdint>
#include <string_view>

#include "kiv/manifest/schema.hpp"

namespace kiv::manifest {

enum class AdapterKind : std::uint8_t { Harness, Shell };
enum class Broadcast : std::uint8_t { Subnet, SameNode, None };
enum class EnvDirection : std::uint8_t { Inject, Read };
enum class InjectMethod : std::uint8_t { Pty, Hook, Relay, Http };
enum class UpdateAvenue : std::uint8_t { Delegated, FilePull, GhRelease };
enum class ShellApproval : std::uint8_t { None, Remembered, Always };
enum class OverCap : std::uint8_t { Reject, Approve };
enum class CommandReceipt : std::uint8_t { Http, Stdin, Relay };
enum class HistoryStrategy : std::uint8_t { Fetcher, LocateNormalize, Native };
enum class SessionIdSource : std::uint8_t { PostSpawn, UuidInject };

// The three defaults, for keys left out.
inline AdapterKind default_adapter_kind() { return AdapterKind::Harness; }
inline ShellApproval default_shell_approval() { return ShellApproval::None; }
inline OverCap default_over_cap() { return OverCap::Reject; }

// Skip rules: the writers leave these values out, as they read back as the default.
inline bool is_none(const ShellApproval& a) { return a == ShellApproval::None; }
inline bool is_default(const OverCap& o) { return o == OverCap::Reject; }

// Names that messages print.
std::string_view display_name(AdapterKind k);    // "Harness", "Shell"
std::string_view display_name(ShellApproval a);  // "None", "Remembered", "Always"
std::string_view display_name(OverCap o);        // "Reject", "Approve"

// Strictness, for the consent floor: a lower rank is laxer. Approvals rise in declared order;
// over-cap approve is laxer than reject.
int rank(ShellApproval a);
int rank(OverCap o);

// The variant's text ("same-node" for Broadcast::SameNode).
template <class E>
std::string_view to_text(E e) {
  return EnumInfo<E>::texts[static_cast<std::size_t>(e)];
}

// Reads one variant from a value by the road's rules.
template <class E>
ReadResult<E> enum_from_toml(const Node& n) {
  return Codec<E>::read(n);
}

template <>
struct EnumInfo<AdapterKind> {
  static constexpr std::string_view name = "AdapterKind";
  static constexpr std::string_view expecting = "enum AdapterKind";
  static constexpr std::array<std::string_view, 2> texts{"harness", "shell"};
};
template <>
struct EnumInfo<Broadcast> {
  static constexpr std::string_view name = "Broadcast";
  static constexpr std::array<std::string_view, 3> texts{"subnet", "same-node", "none"};
};
template <>
struct EnumInfo<EnvDirection> {
  static constexpr std::string_view name = "EnvDirection";
  static constexpr std::string_view expecting = "enum EnvDirection";
  static constexpr std::array<std::string_view, 2> texts{"inject", "read"};
};
template <>
struct EnumInfo<InjectMethod> {
  static constexpr std::string_view name = "InjectMethod";
  static constexpr std::array<std::string_view, 4> texts{"pty", "hook", "relay", "http"};
};
template <>
struct EnumInfo<UpdateAvenue> {
  static constexpr std::string_view name = "UpdateAvenue";
  static constexpr std::string_view expecting = "enum UpdateAvenue";
  static constexpr std::array<std::string_view, 3> texts{"delegated", "file_pull", "gh_release"};
};
template <>
struct EnumInfo<ShellApproval> {
  static constexpr std::string_view name = "ShellApproval";
  static constexpr std::string_view expecting = "enum ShellApproval";
  static constexpr std::array<std::string_view, 3> texts{"none", "remembered", "always"};
};
template <>
struct EnumInfo<OverCap> {
  static constexpr std::string_view name = "OverCap";
  static constexpr std::string_view expecting = "enum OverCap";
  static constexpr std::array<std::string_view, 2> texts{"reject", "approve"};
};
template <>
struct EnumInfo<CommandReceipt> {
  static constexpr std::string_view name = "CommandReceipt";
  static constexpr std::array<std::string_view, 3> texts{"http", "stdin", "relay"};
};
template <>
struct EnumInfo<HistoryStrategy> {
  static constexpr std::string_view name = "HistoryStrategy";
  static constexpr std::string_view expecting = "enum HistoryStrategy";
  static constexpr std::array<std::string_view, 3> texts{"fetcher", "locate_normalize", "native"};
};
template <>
struct EnumInfo<SessionIdSource> {
  static constexpr std::string_view name = "SessionIdSource";
  static constexpr std::string_view expecting = "enum SessionIdSource";
  static constexpr std::array<std::string_view, 2> texts{"post_spawn", "uuid_inject"};
};
// The `expecting` texts ("enum AdapterKind", ...) name the seven enumerations in a wrong-type
// fault, but every wrong type of an enumeration has its own fixed text, so they never show.

}  // namespace kiv::manifest
