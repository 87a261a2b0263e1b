/*
 * Converts pairing frames between PairingFrame values and body bytes. Each encoder starts a Writer
 * with the kind's tag, appends the fields in wire order and moves the buffer out; decode wraps a
 * body in a Cursor, takes the tag and lets decode_body read that kind's fields. The first read
 * that fails ends the decode, and its PairingError travels up unchanged. Encoder and decoder share
 * no layout table, so a field added, dropped or moved on one side needs the same change on the
 * other. The stream's own length prefix is not written or read here.
 */
#include "kiv/net/pairing/frame.hpp"

#include <cstring>

#include <fmt/format.h>

#include "kiv/json/json.hpp"
#include "kiv/store/text.hpp"

namespace kiv::net::pairing::wire {

namespace {

// These values go on the wire, so changing one breaks peers that use the old one. decode takes
// kTagSeed as the highest tag: a new kind above it must move that limit too.
enum Tag8 : std::uint8_t {
  kTagAbort = 0,
  kTagHello = 1,
  kTagAnnounce = 2,
  kTagSpake1 = 3,
  kTagSpake2 = 4,
  kTagConfirm = 5,
  kTagDone = 6,
  kTagSeed = 7,
};

// Indexed by the variant's index, not by the tag: Abort has tag 0 but index 7.
constexpr std::array<std::string_view, 8> kKindNames{"Hello", "Announce", "Spake1", "Spake2",
                                                     "Confirm", "Done", "Seed", "Abort"};

// ---- writing -------------------------------------------------------------------------------

struct Writer {
  Bytes out;
  explicit Writer(std::uint8_t tag, std::size_t reserve = 16) {
    out.reserve(reserve);
    out.push_back(tag);
  }
  void u8(std::uint8_t v) { out.push_back(v); }
  void u32(std::uint32_t v) {
    // High byte first: 258 is 0x00000102 and goes out as 0, 0, 1, 2.
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  }
  void u64(std::uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  }
  void raw(const void* p, std::size_t n) {
    const std::size_t at = out.size();
    out.resize(at + n);
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n) std::memcpy(out.data() + at, p, n);
  }
  // Does not check the length: n must stay within kMaxField, or lp_bytes on the other side refuses
  // the field.
  void lp(const void* p, std::size_t n) {
    u32(static_cast<std::uint32_t>(n));
    raw(p, n);
  }
  void lp(std::string_view s) { lp(s.data(), s.size()); }
  void lp(std::span<const std::uint8_t> b) { lp(b.data(), b.size()); }
};

// A missing address becomes an empty field, which read_member turns back into no address. JSON
// text is never empty, so the two cases cannot be confused.
std::string address_text(const store::RosterEntry& m) { return m.address ? json::dump_compact(*m.address) : std::string(); }

// The order must match read_member, and the sizes must match encoded_size.
void write_member(Writer& w, const store::RosterEntry& m) {
  w.lp(m.pubkey_hex);
  w.lp(m.label);
  w.lp(m.machine_id);
  w.lp(address_text(m));
  w.lp(m.last_seen);
  w.u64(m.lease_epoch);
}

// ---- reading -------------------------------------------------------------------------------

using Fail = std::unexpected<PairingError>;

Fail protocol(std::string text) { return Fail(PairingError::protocol(std::move(text))); }

class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> body) : body_(body) {}

  // Returns a view into the body, not a copy, and leaves the position alone on failure. With 10
  // bytes and pos_ at 8, take(4) compares 4 with the 2 left and fails.
  std::expected<std::span<const std::uint8_t>, PairingError> take(std::size_t n) {
    // Written so that pos + n cannot overflow.
    if (n > body_.size() - pos_) return protocol("frame truncated");
    auto out = body_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  std::expected<std::uint8_t, PairingError> u8() {
    auto b = take(1);
    if (!b) return Fail(b.error());
    return (*b)[0];
  }
  std::expected<std::uint32_t, PairingError> u32() {
    auto b = take(4);
    if (!b) return Fail(b.error());
    // Each byte is widened before its shift; as a plain int, a first byte of 128 or more would be
    // shifted into the sign bit.
    return std::uint32_t{(*b)[0]} << 24 | std::uint32_t{(*b)[1]} << 16 | std::uint32_t{(*b)[2]} << 8 | (*b)[3];
  }
  std::expected<std::uint64_t, PairingError> u64() {
    auto b = take(8);
    if (!b) return Fail(b.error());
    std::uint64_t v = 0;
    for (auto x : *b) v = v << 8 | x;
    return v;
  }
  std::expected<std::span<const std::uint8_t>, PairingError> lp_bytes() {
    auto n = u32();
    if (!n) return Fail(n.error());
    // A length of exactly 65,536 goes on to take, which still needs that many bytes to be there;
    // 65,537 is refused whatever the body holds.
    if (*n > kMaxField) return protocol("field length out of range");
    return take(*n);
  }
  // lp bytes that must be UTF-8; `what` names the field in the error.
  std::expected<std::string, PairingError> lp_text(std::string_view what) {
    auto b = lp_bytes();
    if (!b) return Fail(b.error());
    std::string_view s(reinterpret_cast<const char*>(b->data()), b->size());
    if (!store::is_valid_utf8(s)) return protocol(fmt::format("{} not utf-8", what));
    return std::string(s);
  }
  // For fields whose size both sides know: no length precedes them on the wire.
  template <std::size_t N>
  std::expected<std::array<std::uint8_t, N>, PairingError> fixed() {
    auto b = take(N);
    if (!b) return Fail(b.error());
    std::array<std::uint8_t, N> out{};
    std::memcpy(out.data(), b->data(), N);
    return out;
  }
  bool at_end() const { return pos_ == body_.size(); }

 private:
  std::span<const std::uint8_t> body_;
  // Never exceeds body_.size(), which keeps the subtraction in take from wrapping.
  std::size_t pos_ = 0;
};

// Assigns the value of `expr` (an expected) to `var`, or returns its error.
#define KIV_TRY(var, expr)                          \
  auto var##_r = (expr);                            \
  if (!var##_r) return Fail(std::move(var##_r.error())); \
  auto var = std::move(*var##_r)

std::expected<store::RosterEntry, PairingError> read_member(Cursor& c) {
  store::RosterEntry m;
  KIV_TRY(pk, c.lp_text("roster pubkey"));
  KIV_TRY(label, c.lp_text("roster label"));
  KIV_TRY(mid, c.lp_text("roster machine_id"));
  // Read as raw bytes, not lp_text, because the JSON parser judges the content.
  KIV_TRY(addr, c.lp_bytes());
  if (!addr.empty()) {
    auto v = json::parse(std::string_view(reinterpret_cast<const char*>(addr.data()), addr.size()));
    if (!v) return protocol("roster address not json");
    m.address = std::move(*v);
  }
  KIV_TRY(seen, c.lp_text("roster last_seen"));
  KIV_TRY(lease, c.u64());
  m.pubkey_hex = std::move(pk);
  m.label = std::move(label);
  m.machine_id = std::move(mid);
  m.last_seen = std::move(seen);
  m.lease_epoch = lease;
  return m;
}

std::expected<store::Tombstone, PairingError> read_tombstone(Cursor& c) {
  KIV_TRY(pk, c.lp_text("tombstone pubkey"));
  KIV_TRY(stamp, c.lp_text("tombstone stamp"));
  return store::Tombstone{std::move(pk), {}, std::move(stamp)};
}

// The lists grow one decoded element at a time: a count is never trusted to reserve space.
std::expected<void, PairingError> read_roster(Cursor& c, PairingFrame::Seed& seed) {
  // A huge count costs nothing by itself: a member takes at least 28 bytes and a tombstone 8, so
  // the loop stops with an error at the first one the body cannot supply.
  KIV_TRY(members, c.u32());
  for (std::uint32_t i = 0; i < members; ++i) {
    KIV_TRY(m, read_member(c));
    seed.members.push_back(std::move(m));
  }
  KIV_TRY(tombs, c.u32());
  for (std::uint32_t i = 0; i < tombs; ++i) {
    KIV_TRY(t, read_tombstone(c));
    seed.tombstones.push_back(std::move(t));
  }
  return {};
}

// Expects the cursor just past the tag. The cases need their braces because KIV_TRY declares
// variables, which a jump to a later case label may not skip.
std::expected<PairingFrame, PairingError> decode_body(std::uint8_t tag, Cursor& c) {
  switch (tag) {
    case kTagHello: {
      PairingFrame::Hello h;
      KIV_TRY(subnet, c.lp_text("subnet name"));
      KIV_TRY(step, c.u64());
      h.subnet = std::move(subnet);
      h.step = step;
      // The intro is all or nothing: a body ending after the step has none, but a single further
      // byte means both fields must follow.
      if (!c.at_end()) {
        KIV_TRY(label, c.lp_text("intro label"));
        KIV_TRY(mid, c.lp_text("intro machine id"));
        h.intro = JoinerIntro{std::move(label), std::move(mid)};
      }
      return PairingFrame{std::move(h)};
    }
    case kTagAnnounce: {
      KIV_TRY(epoch, c.u64());
      return PairingFrame{PairingFrame::Announce{epoch}};
    }
    case kTagSpake1: {
      KIV_TRY(msg, c.lp_bytes());
      // Copied, since msg only views the caller's body.
      return PairingFrame{PairingFrame::Spake1{Bytes(msg.begin(), msg.end())}};
    }
    case kTagSpake2: {
      KIV_TRY(msg, c.lp_bytes());
      KIV_TRY(t, c.fixed<TAG_LEN>());
      return PairingFrame{PairingFrame::Spake2{Bytes(msg.begin(), msg.end()), t}};
    }
    case kTagConfirm: {
      KIV_TRY(t, c.fixed<TAG_LEN>());
      return PairingFrame{PairingFrame::Confirm{t}};
    }
    case kTagDone: {
      KIV_TRY(ok, c.u8());
      return PairingFrame{PairingFrame::Done{ok != 0}};
    }
    case kTagSeed: {
      PairingFrame::Seed s;
      KIV_TRY(seed, c.fixed<store::kSubnetSeedLen>());
      KIV_TRY(epoch, c.u64());
      s.seed = seed;
      s.epoch = epoch;
      // A body may end after the epoch, which leaves both lists empty. KIV_TRY does not fit
      // read_roster, whose success carries no value to move out.
      if (!c.at_end()) {
        auto r = read_roster(c, s);
        if (!r) return Fail(std::move(r.error()));
      }
      return PairingFrame{std::move(s)};
    }
    case kTagAbort: {
      KIV_TRY(reason, c.u8());
      KIV_TRY(detail, c.u64());
      return PairingFrame{PairingFrame::Abort{reason, detail}};
    }
    default:
      return protocol(fmt::format("unknown frame tag {}", tag));
  }
}

#undef KIV_TRY

}  // namespace

std::string PairingError::text() const {
  switch (kind_) {
    case Kind::Io:
      return "pairing wire io: " + detail_;
    case Kind::Protocol:
      return "pairing wire protocol error: " + detail_;
    case Kind::Refused:
      return "pairing refused: " + refusal_.text();
    case Kind::TotpStepRejected:
      return "pairing rejected: TOTP step outside the ±1 window";
    case Kind::UnknownSubnet:
      return "pairing rejected: unknown subnet " + detail_;
    case Kind::Confirm:
      return spake_.text();
  }
  return {};
}

// The abort carries no subnet name, so the caller passes its own. detail matters only for
// RateLimited. Both handshake reasons give the same Confirm error, and a reason outside the enum
// falls through to a protocol error.
PairingError PairingError::from_abort(std::uint8_t reason, std::uint64_t detail, std::string_view own_subnet) {
  switch (static_cast<AbortReason>(reason)) {
    case AbortReason::Busy:
      return refused(Refusal::busy());
    case AbortReason::RateLimited:
      return refused(Refusal::rate_limited(detail));
    case AbortReason::StepRejected:
      return step_rejected();
    case AbortReason::UnknownSubnet:
      return unknown_subnet(std::string(own_subnet));
    case AbortReason::HandshakeFailed:
    case AbortReason::TagRejected:
      return confirm(SpakeError::confirm_failed());
  }
  return protocol(fmt::format("unknown abort reason {}", reason));
}

std::string_view PairingFrame::kind_name() const { return kKindNames[body.index()]; }

Bytes PairingFrame::encode_hello(std::string_view subnet, std::uint64_t step, const std::optional<JoinerIntro>& intro) {
  // 13 is tag 1, length 4 and step 8; the intro's 8 is two more lengths. A 4-byte subnet gives 17,
  // and a 3-byte label with a 5-byte machine id brings it to 33.
  Writer w(kTagHello, 13 + subnet.size() + (intro ? 8 + intro->label.size() + intro->machine_id.size() : 0));
  w.lp(subnet);
  w.u64(step);
  if (intro) {
    w.lp(intro->label);
    w.lp(intro->machine_id);
  }
  // The move is needed: returning a member of a local would otherwise copy the buffer.
  return std::move(w.out);
}

Bytes PairingFrame::encode_announce(std::uint64_t epoch) {
  Writer w(kTagAnnounce, kAnnounceBodyLen);
  w.u64(epoch);
  return std::move(w.out);
}

Bytes PairingFrame::encode_spake1(std::span<const std::uint8_t> message) {
  Writer w(kTagSpake1, 5 + message.size());
  w.lp(message);
  return std::move(w.out);
}

Bytes PairingFrame::encode_spake2(std::span<const std::uint8_t> message, const Tag& tag) {
  Writer w(kTagSpake2, 5 + message.size() + TAG_LEN);
  w.lp(message);
  w.raw(tag.data(), tag.size());
  return std::move(w.out);
}

Bytes PairingFrame::encode_confirm(const Tag& tag) {
  Writer w(kTagConfirm, kConfirmBodyLen);
  w.raw(tag.data(), tag.size());
  return std::move(w.out);
}

Bytes PairingFrame::encode_done(bool ok) {
  Writer w(kTagDone, kDoneBodyLen);
  w.u8(ok ? 1 : 0);
  return std::move(w.out);
}

Bytes PairingFrame::encode_seed(const store::SubnetSeed& seed, std::uint64_t epoch,
                                std::span<const store::RosterEntry> members,
                                std::span<const store::Tombstone> tombstones) {
  // 64 and 32 bytes per entry are only estimates for the reservation; the buffer grows when
  // entries are longer.
  Writer w(kTagSeed, kSeedFixedLen + 64 * members.size() + 32 * tombstones.size());
  w.raw(seed.data(), seed.size());
  w.u64(epoch);
  w.u32(static_cast<std::uint32_t>(members.size()));
  for (const auto& m : members) write_member(w, m);
  w.u32(static_cast<std::uint32_t>(tombstones.size()));
  for (const auto& t : tombstones) {
    w.lp(t.pubkey_hex);
    w.lp(t.stamp);
  }
  return std::move(w.out);
}

Bytes PairingFrame::encode_abort(std::uint8_t reason, std::uint64_t detail) {
  Writer w(kTagAbort, kAbortBodyLen);
  w.u8(reason);
  w.u64(detail);
  return std::move(w.out);
}

// An empty body fails on the tag read as a truncated frame.
std::expected<PairingFrame, PairingError> PairingFrame::decode(std::span<const std::uint8_t> body) {
  Cursor c(body);
  auto tag = c.u8();
  if (!tag) return Fail(tag.error());
  if (*tag > kTagSeed) return protocol(fmt::format("unknown frame tag {}", *tag));
  return decode_body(*tag, c);
}

PairingError unexpected_frame(std::string_view expected, const PairingFrame& got) {
  return PairingError::protocol(fmt::format("expected {}, got {}", expected, got.kind_name()));
}

// Five lengths, the texts and the 8-byte lease epoch, as write_member lays them out: 28 bytes with
// every text empty, 98 with a 64-character key and a 6-byte label. The address is serialized again
// just to measure it.
std::size_t encoded_size(const store::RosterEntry& m) {
  return 5 * 4 + m.pubkey_hex.size() + m.label.size() + m.machine_id.size() + address_text(m).size() +
         m.last_seen.size() + 8;
}

// The 8 is the two length prefixes.
std::size_t encoded_size(const store::Tombstone& t) { return 8 + t.pubkey_hex.size() + t.stamp.size(); }

}  // namespace kiv::net::pairing::wire
