/*
 * Turns a home path into the 16-digit id that the daemon's endpoint names carry, and sends
 * one-frame clear requests to its hubs. socket_id_of takes off a Windows prefix with write_prefix,
 * gathers the prefix fields, the component bytes and a running mix of component lengths in a
 * Stream, and hashes those bytes with siphash13. The name functions resolve the home and rebuild
 * the id on each call, so nothing is cached. Both clear functions go through send_clear, which
 * connects with connect_hub, writes its frame and lets the connection close.
 */
#include "kiv/services/sockets.hpp"

#include <bit>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "kiv/json/json.hpp"
#include "kiv/proto/codec.hpp"
#include "kiv/proto/frame.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::services {

// ---- SipHash-1-3 ------------------------------------------------------------------------------

namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  // The unsigned additions wrap modulo 2^64, as the hash needs. Changing a step or the order of
  // steps changes the ids.
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void compress(std::uint64_t m) {  // one compression round: the "1" of 1-3
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// Reads n bytes, lowest first, whatever the host's byte order. n must be at most 8, or the shift
// would pass the width of the word.
std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le(data.data() + i, 8));
  // The last block is compressed even when no bytes are left over. It holds the 0 to 7 tail bytes,
  // with the low byte of the length on top: 11 bytes of input leave 3 tail bytes and put 11 in the
  // top byte.
  s.compress(load_le(data.data() + whole, data.size() - whole) | (std::uint64_t{data.size() & 0xff} << 56));
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// ---- the home path's byte stream --------------------------------------------------------------

namespace {

// These values are hashed as part of the id, so renumbering them renames the sockets. The verbatim
// kinds must also stay lowest, because socket_id_of tests for them with <= VerbatimDisk.
enum PrefixKind : std::uint64_t { Verbatim = 0, VerbatimUnc = 1, VerbatimDisk = 2, Device = 3, Unc = 4, Disk = 5 };

bool is_sep(char c, bool verbatim) { return c == '\\' || (!verbatim && c == '/'); }

// The text up to the next separator, and the rest after that separator (empty at the end).
std::pair<std::string_view, std::string_view> next_component(std::string_view p, bool verbatim) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (is_sep(p[i], verbatim)) return {p.substr(0, i), p.substr(i + 1)};
  }
  return {p, {}};
}

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Matches `marker` at the start of `p`, '/' counting as '\'.
bool starts_loose(std::string_view p, std::string_view marker) {
  if (p.size() < marker.size()) return false;
  for (std::size_t i = 0; i < marker.size(); ++i) {
    // Only the path is normalised, so a marker has to be written with backslashes.
    const char c = p[i] == '/' ? '\\' : p[i];
    if (c != marker[i]) return false;
  }
  return true;
}

struct Stream {
  std::vector<std::uint8_t> m;
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) m.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void raw(std::string_view s) { m.insert(m.end(), s.begin(), s.end()); }
  // The length goes first so that neighbouring fields cannot run together: server "ab" with share
  // "c" differs from "a" with "bc".
  void text(std::string_view s) {
    u64(s.size());
    raw(s);
  }
};

struct Prefix {
  PrefixKind kind;
  std::size_t len;
};

// Appends the prefix's kind and fields to `out`; none when the path has no prefix.
std::optional<Prefix> write_prefix(std::string_view p, Stream& out) {
  if (starts_loose(p, "\\\\")) {
    const std::string_view after = p.substr(2);
    // starts_loose also accepts "//?/", but a verbatim prefix needs real backslashes. With
    // slashes, "//?/C:/a" falls through to the UNC case below, as server "?" and share "C:".
    if (starts_loose(after, "?\\") && p.substr(0, 4).find('/') == std::string_view::npos) {
      const std::string_view v = p.substr(4);
      if (starts_loose(v, "UNC\\")) {
        auto [server, rest] = next_component(v.substr(4), true);
        auto [share, unused] = next_component(rest, true);
        out.u64(VerbatimUnc);
        out.text(server);
        out.text(share);
        // The 8 covers "\\?\UNC\", and the separator counts only when a share follows it.
        // "\\?\UNC\srv\share\x" gives 8 + 3 + 1 + 5 = 17, which leaves "\x".
        return Prefix{VerbatimUnc, 8 + server.size() + (share.empty() ? 0 : 1 + share.size())};
      }
      // The colon must end the path or be followed by a backslash; "\\?\C:ab" is therefore plain
      // Verbatim with the text "C:ab".
      if (v.size() >= 2 && is_letter(v[0]) && v[1] == ':' && (v.size() == 2 || is_sep(v[2], true))) {
        out.u64(VerbatimDisk);
        out.m.push_back(static_cast<std::uint8_t>(upper(v[0])));
        return Prefix{VerbatimDisk, 6};
      }
      auto [text, unused] = next_component(v, true);
      out.u64(Verbatim);
      out.text(text);
      return Prefix{Verbatim, 4 + text.size()};
    }
    if (starts_loose(after, ".\\")) {
      auto [text, unused] = next_component(p.substr(4), false);
      out.u64(Device);
      out.text(text);
      return Prefix{Device, 4 + text.size()};
    }
    auto [server, rest] = next_component(after, false);
    auto [share, unused] = next_component(rest, false);
    // Returns before anything is written to out, so a path without a prefix leaves the stream
    // empty. "//srv" alone lands here and is then hashed as an ordinary component.
    if (server.empty() || share.empty()) return std::nullopt;
    out.u64(Unc);
    out.text(server);
    out.text(share);
    return Prefix{Unc, 2 + server.size() + 1 + share.size()};
  }
  if (p.size() >= 2 && is_letter(p[0]) && p[1] == ':') {
    out.u64(Disk);
    out.m.push_back(static_cast<std::uint8_t>(upper(p[0])));
    return Prefix{Disk, 2};
  }
  return std::nullopt;
}

}  // namespace

std::string socket_id_of(std::string_view home) {
  Stream s;
  const auto prefix = write_prefix(home, s);
  const bool verbatim = prefix && prefix->kind <= VerbatimDisk;
  const std::string_view rest = home.substr(prefix ? std::min(prefix->len, home.size()) : 0);
  // Mixes in the component lengths, because the raw bytes carry no boundaries: "ab\c" and "a\bc"
  // both append "abc". The lengths 2 then 1 end at 0x6000000000000000, and 1 then 2 at
  // 0x9000000000000000.
  std::uint64_t c = 0;
  std::size_t i = 0;
  while (i < rest.size()) {
    // Separators add nothing to the stream, so doubled, leading and trailing ones leave the id
    // unchanged.
    if (is_sep(rest[i], verbatim)) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < rest.size() && !is_sep(rest[end], verbatim)) ++end;
    const std::string_view comp = rest.substr(i, end - i);
    const bool after_sep = i > 0;  // a run that starts past 0 starts right after a separator
    // A "." is dropped only after a separator and outside verbatim paths: "a/./b" hashes like
    // "a/b", while "./a" keeps its dot.
    if (!(verbatim == false && comp == "." && after_sep)) {
      s.raw(comp);
      c = std::rotr(c + comp.size(), 2);
    }
    i = end;
  }
  s.u64(c);
  // Zero padding keeps the id at 16 digits even when the hash has leading zeros.
  return fmt::format("{:016x}", siphash13(0, 0, s.m));
}

std::string socket_id() {
  auto home = store::home_dir();
  return socket_id_of(home ? home->string() : std::string());
}

std::string broker_socket_name() { return fmt::format("kiv-daemon-broker-{}.sock", socket_id()); }
std::string seed_socket_name() { return fmt::format("kiv-daemon-seed-{}.sock", socket_id()); }
std::string drive_socket_name() { return fmt::format("kiv-daemon-drive-{}.sock", socket_id()); }
std::string tunnel_socket_name() { return fmt::format("kiv-daemon-tunnel-{}.sock", socket_id()); }
std::string start_failure_name() { return fmt::format("kiv-daemon-start-{}.err", socket_id()); }

// ---- hub clear requests -----------------------------------------------------------------------

IoResult<proto::transport::Connection> connect_hub(std::string_view socket_name) {
  auto conn = proto::transport::connect(socket_name);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // If the hello fails, the local connection is destroyed on return, so the caller gets either a
  // greeted connection or an error.
  if (auto h = proto::transport::send_hello(*conn, proto::Role::Brain); !h) return std::unexpected(std::move(h.error()));
  return std::move(*conn);
}

namespace {

// The connection lives only for this call and closes after the frame. Success means the frame was
// written, not that the hub acted on it.
IoResult<void> send_clear(std::string_view socket_name, std::string_view kind, std::string_view owner,
                          std::string_view shell_id) {
  auto conn = connect_hub(socket_name);
  if (!conn) return std::unexpected(std::move(conn.error()));
  json::Value payload = json::Value::object();
  payload["owner"] = std::string(owner);
  payload["shell_id"] = std::string(shell_id);
  return proto::codec::write_frame(*conn, proto::Envelope::make(kind, std::move(payload)));
}

}  // namespace

// The caller must pass the socket name that matches the request; the kind alone is fixed here.
IoResult<void> send_drive_clear(std::string_view socket_name, std::string_view owner, std::string_view shell_id) {
  return send_clear(socket_name, kDriveClear, owner, shell_id);
}

IoResult<void> send_tunnel_clear(std::string_view socket_name, std::string_view owner, std::string_view shell_id) {
  return send_clear(socket_name, kTunnelClear, owner, shell_id);
}

}  // namespace kiv::services
