#pragma once
// The pairing frames: what joiner and seed holder write on their one stream, and the error type
// of the whole ceremony. Pure bytes, no I/O: the stream operations are in wire_stream.hpp.
//
// On the stream a frame is a big-endian u32 body length (1 to 65,536) and the body, whose first
// byte is the kind's tag. Integers are big-endian; lp fields carry a u32 length of at most
// 65,536 before their bytes. The decoder takes every field through one bounded cursor and never
// trusts a count or a length before the bytes behind it are there, so a hostile body cannot make
// it hold more than the body itself.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/net/pairing/ratelimit.hpp"
#include "kiv/net/pairing/transcript.hpp"
#include "kiv/store/roster.hpp"
#include "kiv/store/subnet.hpp"

namespace kiv::net::pairing::wire {

// The largest frame body, and the largest lp field inside one.
inline constexpr std::size_t kMaxFrameBody = 65536;
inline constexpr std::size_t kMaxField = 65536;

inline constexpr std::size_t kAbortBodyLen = 10;
inline constexpr std::size_t kAnnounceBodyLen = 9;
inline constexpr std::size_t kConfirmBodyLen = 33;
inline constexpr std::size_t kDoneBodyLen = 2;

enum class AbortReason : std::uint8_t {
  Busy = 1,
  RateLimited = 2,
  StepRejected = 3,
  UnknownSubnet = 4,
  HandshakeFailed = 5,
  TagRejected = 6,
};

struct JoinerIntro {
  std::string label;
  std::string machine_id;
  bool operator==(const JoinerIntro&) const = default;
};

class PairingError {
 public:
  enum class Kind : std::uint8_t { Io, Protocol, Refused, TotpStepRejected, UnknownSubnet, Confirm };

  static PairingError io(std::string text) { return PairingError(Kind::Io, std::move(text)); }
  static PairingError protocol(std::string text) { return PairingError(Kind::Protocol, std::move(text)); }
  static PairingError refused(Refusal r) {
    PairingError e(Kind::Refused, {});
    e.refusal_ = r;
    return e;
  }
  static PairingError step_rejected() { return PairingError(Kind::TotpStepRejected, {}); }
  static PairingError unknown_subnet(std::string subnet) { return PairingError(Kind::UnknownSubnet, std::move(subnet)); }
  static PairingError confirm(SpakeError e) {
    PairingError out(Kind::Confirm, {});
    out.spake_ = std::move(e);
    return out;
  }
  // The joiner's reading of a received Abort.
  static PairingError from_abort(std::uint8_t reason, std::uint64_t detail, std::string_view own_subnet);

  Kind kind() const { return kind_; }
  // Io and Protocol: the inner text; UnknownSubnet: the subnet name.
  const std::string& detail() const { return detail_; }
  const Refusal& refusal() const { return refusal_; }
  const SpakeError& spake() const { return spake_; }

  // "pairing wire io: {}", "pairing wire protocol error: {}", "pairing refused: {}", …
  std::string text() const;
  bool operator==(const PairingError&) const = default;

 private:
  PairingError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
  Refusal refusal_;
  SpakeError spake_;
};

// The kinds' fields; they live outside PairingFrame so that they are complete (and default
// constructible) where the variant needs them.
namespace frames {
struct Hello {
  std::string subnet;
  std::uint64_t step = 0;
  std::optional<JoinerIntro> intro;
  bool operator==(const Hello&) const = default;
};
struct Announce {
  std::uint64_t epoch = 0;
  bool operator==(const Announce&) const = default;
};
struct Spake1 {
  Bytes message;
  bool operator==(const Spake1&) const = default;
};
struct Spake2 {
  Bytes message;
  Tag tag{};
  bool operator==(const Spake2&) const = default;
};
struct Confirm {
  Tag tag{};
  bool operator==(const Confirm&) const = default;
};
struct Done {
  bool ok = false;
  bool operator==(const Done&) const = default;
};
struct Seed {
  store::SubnetSeed seed{};
  std::uint64_t epoch = 0;
  std::vector<store::RosterEntry> members;  // subnet left empty
  std::vector<store::Tombstone> tombstones;  // subnet left empty
  bool operator==(const Seed&) const = default;
};
struct Abort {
  std::uint8_t reason = 0;  // any byte; only from_abort reads the range
  std::uint64_t detail = 0;
  bool operator==(const Abort&) const = default;
};

}  // namespace frames

struct PairingFrame {
  using Hello = frames::Hello;
  using Announce = frames::Announce;
  using Spake1 = frames::Spake1;
  using Spake2 = frames::Spake2;
  using Confirm = frames::Confirm;
  using Done = frames::Done;
  using Seed = frames::Seed;
  using Abort = frames::Abort;

  // In declaration order, which is not the order of the wire tags.
  std::variant<Hello, Announce, Spake1, Spake2, Confirm, Done, Seed, Abort> body;

  // "Hello", "Announce", "Spake1", "Spake2", "Confirm", "Done", "Seed" or "Abort".
  std::string_view kind_name() const;

  // Complete bodies, tag byte first.
  static Bytes encode_hello(std::string_view subnet, std::uint64_t step, const std::optional<JoinerIntro>& intro);
  static Bytes encode_announce(std::uint64_t epoch);
  static Bytes encode_spake1(std::span<const std::uint8_t> message);
  static Bytes encode_spake2(std::span<const std::uint8_t> message, const Tag& tag);
  static Bytes encode_confirm(const Tag& tag);
  static Bytes encode_done(bool ok);
  // Members' and tombstones' subnets are not sent.
  static Bytes encode_seed(const store::SubnetSeed& seed, std::uint64_t epoch,
                           std::span<const store::RosterEntry> members, std::span<const store::Tombstone> tombstones);
  static Bytes encode_abort(std::uint8_t reason, std::uint64_t detail);

  // Protocol errors only. Bytes after the last field are ignored.
  static std::expected<PairingFrame, PairingError> decode(std::span<const std::uint8_t> body);

  bool operator==(const PairingFrame&) const = default;
};

// Protocol "expected {}, got {}".
PairingError unexpected_frame(std::string_view expected, const PairingFrame& got);

// The encoded sizes of one roster member and one tombstone inside a Seed body, and of a Seed
// body's fixed part (tag, seed, epoch, both counts).
std::size_t encoded_size(const store::RosterEntry& member);
std::size_t encoded_size(const store::Tombstone& tombstone);
inline constexpr std::size_t kSeedFixedLen = 1 + store::kSubnetSeedLen + 8 + 4 + 4;

}  // namespace kiv::net::pairing::wire
