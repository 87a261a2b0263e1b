/*
 * Declares the section records and, further down, a Schema for each that ties its keys to its
 * members. The record's Codec works from that Schema: it reads the keys it finds and fills the
 * rest from the Schema's defaults. Field order in a Schema carries meaning, as it gives the
 * positions when a record is written as an array and the order in which missing keys are looked
 * for. Member initialisers count only for records built in code, because reading replaces them.
 */
#pragma once
// The manifest's section tables: [shell] with its capabilities, sensory, drive and tunnel;
// [digest], [env.<NAME>], [inject], [update]; [hooks.<name>], [[hints]] and
// [message-idle-translation-binary]. Plain records read and written through their Schemas; a
// key left out on writing is left out exactly when it holds its reading default.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kiv/manifest/enums.hpp"
#include "kiv/manifest/schema.hpp"
#include "kiv/manifest/tables.hpp"

namespace kiv::manifest {

// No field is required, so an empty table is a valid capability.
struct ShellCapability {
  std::vector<std::string> args;
  ShellApproval require_approval = ShellApproval::None;
  std::optional<std::string> class_key;

  static ReadResult<ShellCapability> from_toml(const Node& n);
  static ReadResult<toml::Table> to_toml(const ShellCapability& c);
  bool operator==(const ShellCapability&) const = default;
};

struct Sensory {
  std::vector<std::string> types;

  // Shell's Schema takes the address of this function and of is_empty, so their signatures are
  // part of that contract.
  static Sensory default_value() { return Sensory{}; }
  // Leaves out the whole table. Omitting the empty types list alone would still make Shell write
  // an empty sensory table.
  static bool is_empty(const Sensory& s) { return s.types.empty(); }
  static ReadResult<Sensory> from_toml(const Node& n);
  static ReadResult<toml::Table> to_toml(const Sensory& s);
  bool operator==(const Sensory&) const = default;
};

// Follows the same rule as Sensory: a table with an empty types list and no table at all read back
// as equal records.
struct Drive {
  std::vector<std::string> types;

  static Drive default_value() { return Drive{}; }
  static bool is_empty(const Drive& d) { return d.types.empty(); }
  static ReadResult<Drive> from_toml(const Node& n);
  static ReadResult<toml::Table> to_toml(const Drive& d);
  bool operator==(const Drive&) const = default;
};

struct Tunnel {
  bool enable = false;
  std::optional<std::string> protocol;

  static Tunnel default_value() { return Tunnel{}; }
  // Has to test every member. One that is not tested here would be lost on writing whenever enable
  // is false and protocol is unset.
  static bool is_default(const Tunnel& t) { return !t.enable && !t.protocol; }
  static ReadResult<Tunnel> from_toml(const Node& n);
  static ReadResult<toml::Table> to_toml(const Tunnel& t);
  bool operator==(const Tunnel&) const = default;
};

struct Shell {
  std::string spawn;
  bool ephemeral = false;
  std::optional<Broadcast> broadcast;
  std::optional<CommandReceipt> command_receipt;
  std::optional<std::string> pre_close;
  // Unset and 0 are different: a 0 from the file is kept as a present value and written back.
  std::optional<std::uint64_t> close_timeout_ms;
  bool persistent = false;
  std::optional<std::string> wake_command;
  bool can_shutdown = false;
  ShellApproval require_approval = ShellApproval::None;
  std::optional<std::uint32_t> max_instances_per_owner;
  // Left out on writing when is_default accepts it, and filled from default_over_cap when the key
  // is absent, so those two functions must agree.
  OverCap over_cap = OverCap::Reject;
  // Any key is taken as a name, but a single bad entry makes reading the whole shell fail.
  std::map<std::string, ShellCapability> capabilities;  // byte order of the names
  Sensory sensory;
  Drive drive;
  Tunnel tunnel;

  static ReadResult<Shell> from_toml(const Node& n);
  static ReadResult<toml::Table> to_toml(const Shell& s);
  bool operator==(const Shell&) const = default;
};

struct Digest {
  std::string extractor;
  std::optional<std::string> source;
  std::optional<std::uint64_t> window_turns;
  std::optional<std::uint64_t> arg_truncation;
  // Three states: absent, false and true. A present false is written, an absent one is not.
  std::optional<bool> sprint_collapse;

  static ReadResult<Digest> from_toml(const Node& n);
  static ReadResult<toml::Table> to_toml(const Digest& d);
  bool operator==(const Digest&) const = default;
};

struct EnvVar {
  // Applies only to an EnvVar built in code. The Schema marks direction as required, so a table
  // without it is an error and does not fall back to Inject.
  EnvDirection direction = EnvDirection::Inject;
  // An empty string still counts as present and is written, since the optional is tested for
  // having a value, not for its text.
  std::optional<std::string> value;
  std::optional<std::string> channel;

  static ReadResult<EnvVar> from_toml(const Node& n);
  static ReadResult<toml::Table> to_toml(const EnvVar& e);
  bool operator==(const EnvVar&) const = default;
};

// Both lists keep the order and the repetitions of the file.
struct Inject {
  std::vector<InjectMethod> activity;
  std::vector<InjectMethod> idle;

  static ReadResult<Inject> from_toml(const Node& n);
  static ReadResult<toml::Table> to_toml(const Inject& i);
  bool operator==(const Inject&) const = default;
};

struct Update {
  // As with EnvVar::direction, the initialiser does not stand in for a missing key, because avenue
  // is required on reading.
  UpdateAvenue avenue = UpdateAvenue::Delegated;
  std::optional<std::string> command;
  std::optional<std::string> repo;
  std::optional<std::string> path_regex;
  std::optional<std::string> asset;
  std::optional<std::string> signing_key;
  bool self_verifies = false;
  bool version_check = false;
  std::optional<std::string> uninstall;

  static ReadResult<Update> from_toml(const Node& n);
  static ReadResult<toml::Table> to_toml(const Update& u);
  bool operator==(const Update&) const = default;
};

struct Hook {
  std::string fires;
  std::vector<std::string> reads;
  bool can_inject = false;

  static ReadResult<Hook> from_toml(const Node& n);
  static ReadResult<toml::Table> to_toml(const Hook& h);
  bool operator==(const Hook&) const = default;
};

// text is the one required key; a hint without keywords is accepted.
struct Hint {
  std::vector<std::string> keywords;
  std::string text;
  bool regex = false;

  static ReadResult<Hint> from_toml(const Node& n);
  static ReadResult<toml::Table> to_toml(const Hint& h);
  bool operator==(const Hint&) const = default;
};

struct IdleTranslationBinary {
  std::string path;

  static ReadResult<IdleTranslationBinary> from_toml(const Node& n);
  static ReadResult<toml::Table> to_toml(const IdleTranslationBinary& b);
  bool operator==(const IdleTranslationBinary&) const = default;
};

// This and the other specialisations must be seen before code that instantiates the Codec of their
// record, since the presence of fields is what selects the record Codec.
template <>
struct Schema<ShellCapability> {
  using R = ShellCapability;
  static constexpr std::string_view name = "ShellCapability";
  // A value that is_none accepts is not written and comes back as default_shell_approval(), so the
  // two have to mean the same value or a round trip would change the record. The same pair serves
  // Shell.
  static constexpr auto fields = std::make_tuple(  //
      defaulted("args", &R::args).omit_when_empty(),
      defaulted("require_approval", &R::require_approval, &default_shell_approval).skip_when(&is_none),
      optional("class_key", &R::class_key));
};

template <>
struct Schema<Sensory> {
  static constexpr std::string_view name = "Sensory";
  static constexpr auto fields = std::make_tuple(defaulted("types", &Sensory::types).omit_when_empty());
};

template <>
struct Schema<Drive> {
  static constexpr std::string_view name = "Drive";
  static constexpr auto fields = std::make_tuple(defaulted("types", &Drive::types).omit_when_empty());
};

template <>
struct Schema<Tunnel> {
  static constexpr std::string_view name = "Tunnel";
  // enable carries no skip of its own: with protocol set and enable false, both keys are written.
  static constexpr auto fields =
      std::make_tuple(defaulted("enable", &Tunnel::enable), optional("protocol", &Tunnel::protocol));
};

template <>
struct Schema<Shell> {
  using R = Shell;
  static constexpr std::string_view name = "Shell";
  // Only spawn is required. Since position counts in the array form, a new field put anywhere but
  // last shifts the meaning of the elements after it.
  static constexpr auto fields = std::make_tuple(  //
      required("spawn", &R::spawn),                //
      defaulted("ephemeral", &R::ephemeral),       //
      optional("broadcast", &R::broadcast),        //
      optional("command_receipt", &R::command_receipt),
      optional("pre_close", &R::pre_close),  //
      optional("close_timeout_ms", &R::close_timeout_ms),
      defaulted("persistent", &R::persistent),  //
      optional("wake_command", &R::wake_command),
      defaulted("can_shutdown", &R::can_shutdown),
      defaulted("require_approval", &R::require_approval, &default_shell_approval).skip_when(&is_none),
      optional("max_instances_per_owner", &R::max_instances_per_owner),
      defaulted("over_cap", &R::over_cap, &default_over_cap).skip_when(&is_default),
      defaulted("capabilities", &R::capabilities).omit_when_empty(),
      defaulted("sensory", &R::sensory, &Sensory::default_value).skip_when(&Sensory::is_empty),
      defaulted("drive", &R::drive, &Drive::default_value).skip_when(&Drive::is_empty),
      defaulted("tunnel", &R::tunnel, &Tunnel::default_value).skip_when(&Tunnel::is_default));
};

template <>
struct Schema<Digest> {
  using R = Digest;
  static constexpr std::string_view name = "Digest";
  // As an array, ["x", "y"] sets extractor and source and leaves the other three unset.
  static constexpr auto fields = std::make_tuple(  //
      required("extractor", &R::extractor),        //
      optional("source", &R::source),              //
      optional("window_turns", &R::window_turns),  //
      optional("arg_truncation", &R::arg_truncation),
      optional("sprint_collapse", &R::sprint_collapse));
};

template <>
struct Schema<EnvVar> {
  using R = EnvVar;
  static constexpr std::string_view name = "EnvVar";
  static constexpr auto fields = std::make_tuple(  //
      required("direction", &R::direction),        //
      optional("value", &R::value),                //
      optional("channel", &R::channel));
};

template <>
struct Schema<Inject> {
  static constexpr std::string_view name = "Inject";
  static constexpr auto fields = std::make_tuple(defaulted("activity", &Inject::activity).omit_when_empty(),
                                                 defaulted("idle", &Inject::idle).omit_when_empty());
};

template <>
struct Schema<Update> {
  using R = Update;
  static constexpr std::string_view name = "Update";
  // Each key is checked by itself; this Schema does not tie the optional keys to the chosen
  // avenue.
  static constexpr auto fields = std::make_tuple(  //
      required("avenue", &R::avenue),              //
      optional("command", &R::command),            //
      optional("repo", &R::repo),                  //
      optional("path_regex", &R::path_regex),      //
      optional("asset", &R::asset),                //
      optional("signing_key", &R::signing_key),    //
      defaulted("self_verifies", &R::self_verifies),
      defaulted("version_check", &R::version_check),  //
      optional("uninstall", &R::uninstall));
};

template <>
struct Schema<Hook> {
  using R = Hook;
  static constexpr std::string_view name = "Hook";
  static constexpr auto fields = std::make_tuple(  //
      required("fires", &R::fires),                //
      defaulted("reads", &R::reads).omit_when_empty(),
      defaulted("can_inject", &R::can_inject));
};

template <>
struct Schema<Hint> {
  using R = Hint;
  static constexpr std::string_view name = "Hint";
  // keywords comes first although it may be left out, so the array form has to give it a place:
  // ["t"] fails because a list is expected at index 0.
  static constexpr auto fields = std::make_tuple(  //
      defaulted("keywords", &R::keywords).omit_when_empty(),
      required("text", &R::text),  //
      defaulted("regex", &R::regex));
};

template <>
struct Schema<IdleTranslationBinary> {
  static constexpr std::string_view name = "IdleTranslationBinary";
  // The path is written even when empty, as the field does not ask for omission.
  static constexpr auto fields = std::make_tuple(required("path", &IdleTranslationBinary::path));
};

}  // namespace kiv::manifest
