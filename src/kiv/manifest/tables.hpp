/*
 * Defines the records that hold a manifest's core tables in memory, with the key lists that tie
 * them to TOML. For a given record, from_toml takes a parsed Node and gives back either the record
 * or an error, and to_toml goes the other way to a toml::Table. The key names live in one Schema
 * specialization per record, as pairs of key and member pointer, so reading and writing share one
 * list. The specializations follow the structs because a member pointer needs the complete type.
 * table_to_toml is the shared last step for writers.
 */
#pragma once
// The core manifest tables: [adapter], [history], [session] with its role tables, [identity].
// Plain records (a copy is deep); each reads and writes through its Schema below.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/manifest/enums.hpp"
#include "kiv/manifest/schema.hpp"

namespace kiv::manifest {

// Equality is member by member, so two adapters whose lists differ only in order compare unequal.
struct Adapter {
  std::string name;
  AdapterKind kind = AdapterKind::Harness;
  std::string version;
  std::string min_kiv_core_version;
  // A vector has no absent state: a missing key and an empty list are the same value here, unlike
  // shortcut_basename, where nullopt and an empty string differ.
  std::vector<std::string> hostable_types;
  std::optional<std::string> shortcut_basename;
  std::vector<std::string> host_binaries;

  static ReadResult<Adapter> from_toml(const Node& n);
  static ReadResult<toml::Table> to_toml(const Adapter& a);
  bool operator==(const Adapter&) const = default;
};

struct History {
  // This initializer sets the strategy of a record built in code; the Schema lists the key as
  // required.
  HistoryStrategy strategy = HistoryStrategy::Fetcher;
  std::optional<std::string> fetcher;
  std::optional<std::string> locate_template;
  std::optional<std::string> normalize_command;

  static ReadResult<History> from_toml(const Node& n);
  static ReadResult<toml::Table> to_toml(const History& h);
  bool operator==(const History&) const = default;
};

// How one session role is started: a command template and its process settings.
struct SessionRole {
  std::string command;
  std::optional<std::string> cwd;
  std::optional<std::string> recursion_guard_env;
  // False unless set, and its Schema entry lacks the omit_when_empty that the two lists below it
  // carry.
  bool detach = false;
  std::vector<std::string> env_remove;
  std::vector<std::string> keys;

  static ReadResult<SessionRole> from_toml(const Node& n);
  static ReadResult<toml::Table> to_toml(const SessionRole& r);
  bool operator==(const SessionRole&) const = default;
};

// Roles are held by value, so copying a Session copies them, and a pointer to a role refers to one
// particular Session. An absent role is nullopt, which differs from a role that is present with
// default settings.
struct Session {
  std::optional<std::string> commune_dir;
  std::optional<std::string> signoff_dir;
  std::optional<SessionRole> self;
  std::optional<SessionRole> resume;
  std::optional<SessionRole> psyche_init;
  std::optional<SessionRole> psyche_resume;
  std::optional<SessionRole> echo_commune;
  std::optional<SessionRole> signoff;
  std::optional<SessionRole> notif;

  // A declared role: its slot's key and the role in this Session (valid while it lives).
  using RolePair = std::pair<std::string_view, const SessionRole*>;
  // The declared roles in the fixed order self, resume, psyche_init, psyche_resume,
  // echo_commune, signoff, notif, whatever order they were written in.
  static std::vector<RolePair> declared_roles(const Session& s);
  // The all-absent Session: the value of a manifest without `session`.
  static Session default_value() { return Session{}; }
  static bool is_empty(const Session& s);

  static ReadResult<Session> from_toml(const Node& n);
  static ReadResult<toml::Table> to_toml(const Session& s);
  bool operator==(const Session&) const = default;
};

struct Identity {
  // The initializer serves records built in code; the Schema lists this key as required.
  SessionIdSource session_id_source = SessionIdSource::PostSpawn;
  std::optional<std::string> parent_ancestor_name;

  static ReadResult<Identity> from_toml(const Node& n);
  static ReadResult<toml::Table> to_toml(const Identity& i);
  bool operator==(const Identity&) const = default;
};

// A member added to a record needs an entry in its `fields` too: the defaulted operator== compares
// it at once, but reading and writing go by this list.
template <>
struct Schema<Adapter> {
  using R = Adapter;
  static constexpr std::string_view name = "Adapter";
  // The default of `kind` is given in two places, here through default_adapter_kind and as the
  // member's initializer, so a change to one must consider the other.
  static constexpr auto fields = std::make_tuple(   //
      required("name", &R::name),                   //
      defaulted("kind", &R::kind, &default_adapter_kind),
      required("version", &R::version),  //
      required("min_kiv_core_version", &R::min_kiv_core_version),
      defaulted("hostable_types", &R::hostable_types).omit_when_empty(),
      optional("shortcut_basename", &R::shortcut_basename),
      defaulted("host_binaries", &R::host_binaries).omit_when_empty());
};

template <>
struct Schema<History> {
  using R = History;
  static constexpr std::string_view name = "History";
  static constexpr auto fields = std::make_tuple(  //
      required("strategy", &R::strategy),          //
      optional("fetcher", &R::fetcher),            //
      optional("locate_template", &R::locate_template),
      optional("normalize_command", &R::normalize_command));
};

// Declared ahead of Schema<Session>, whose role members hold SessionRole: an explicit
// specialization must be declared before anything makes the compiler instantiate it.
template <>
struct Schema<SessionRole> {
  using R = SessionRole;
  static constexpr std::string_view name = "SessionRole";
  static constexpr auto fields = std::make_tuple(  //
      required("command", &R::command),            //
      optional("cwd", &R::cwd),                    //
      optional("recursion_guard_env", &R::recursion_guard_env),
      defaulted("detach", &R::detach),  //
      defaulted("env_remove", &R::env_remove).omit_when_empty(),
      defaulted("keys", &R::keys).omit_when_empty());
};

template <>
struct Schema<Session> {
  using R = Session;
  static constexpr std::string_view name = "Session";
  // The role keys repeat the member names, and declared_roles keeps its own fixed order of the
  // same seven slots, so a new role has to be added in both.
  static constexpr auto fields = std::make_tuple(  //
      optional("commune_dir", &R::commune_dir),    //
      optional("signoff_dir", &R::signoff_dir),    //
      optional("self", &R::self),                  //
      optional("resume", &R::resume),              //
      optional("psyche_init", &R::psyche_init),    //
      optional("psyche_resume", &R::psyche_resume),
      optional("echo_commune", &R::echo_commune),  //
      optional("signoff", &R::signoff),            //
      optional("notif", &R::notif));
};

template <>
struct Schema<Identity> {
  using R = Identity;
  static constexpr std::string_view name = "Identity";
  static constexpr auto fields = std::make_tuple(  //
      required("session_id_source", &R::session_id_source),
      optional("parent_ancestor_name", &R::parent_ancestor_name));
};

// The table writers' common shape: the record written by its Schema, as a table.
template <class T>
ReadResult<toml::Table> table_to_toml(const T& x) {
  // A write error is moved out unchanged, so the caller sees the message as the Schema code
  // produced it.
  ReadResult<toml::Value> v = write(x);
  if (!v) return std::unexpected(std::move(v.error()));
  // T must be a record that `write` turns into a table: get_if is dereferenced without a test, so
  // a type written as a scalar or an array cannot go through here.
  return std::move(*v->get_if<toml::Table>());
}

}  // namespace kiv::manifest
