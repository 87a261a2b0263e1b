/*
 * Defines the from_toml and to_toml pairs of five manifest tables, each a plain forward to the
 * Codec or to table_to_toml, and two queries on a Session. Both queries name the members by hand,
 * so a new role has to be added to each of them.
 */
#include "kiv/manifest/tables.hpp"

namespace kiv::manifest {

ReadResult<Adapter> Adapter::from_toml(const Node& n) { return Codec<Adapter>::read(n); }
ReadResult<toml::Table> Adapter::to_toml(const Adapter& a) { return table_to_toml(a); }

ReadResult<History> History::from_toml(const Node& n) { return Codec<History>::read(n); }
ReadResult<toml::Table> History::to_toml(const History& h) { return table_to_toml(h); }

ReadResult<SessionRole> SessionRole::from_toml(const Node& n) { return Codec<SessionRole>::read(n); }
ReadResult<toml::Table> SessionRole::to_toml(const SessionRole& r) { return table_to_toml(r); }

ReadResult<Session> Session::from_toml(const Node& n) { return Codec<Session>::read(n); }
ReadResult<toml::Table> Session::to_toml(const Session& s) { return table_to_toml(s); }

ReadResult<Identity> Identity::from_toml(const Node& n) { return Codec<Identity>::read(n); }
ReadResult<toml::Table> Identity::to_toml(const Identity& i) { return table_to_toml(i); }

std::vector<Session::RolePair> Session::declared_roles(const Session& s) {
  const std::pair<std::string_view, const std::optional<SessionRole>*> slots[] = {
      {"self", &s.self},
      {"resume", &s.resume},
      {"psyche_init", &s.psyche_init},
      {"psyche_resume", &s.psyche_resume},
      {"echo_commune", &s.echo_commune},
      {"signoff", &s.signoff},
      {"notif", &s.notif},
  };
  std::vector<RolePair> out;
  out.reserve(std::size(slots));
  for (const auto& [name, slot] : slots) {
    // The first star reaches the optional, the second the role inside it, so the pair points into
    // s without a copy. The result is usable only while s lives and its roles stay set.
    if (slot->has_value()) out.emplace_back(name, &**slot);
  }
  return out;
}

bool Session::is_empty(const Session& s) {
  // Counts the two directories as well: a Session with only signoff_dir set is not empty, yet
  // declared_roles returns no pairs for it.
  return !s.commune_dir && !s.signoff_dir && !s.self && !s.resume && !s.psyche_init && !s.psyche_resume &&
         !s.echo_commune && !s.signoff && !s.notif;
}

}  // namespace kiv::manifest
