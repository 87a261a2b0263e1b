/*
 * Produces the broker's error texts and pairing replies, and reads and writes the one reply whose
 * outcome is flattened into its own object. Outcome and failure kinds are variants whose index
 * picks their wire text from a table, so variant order and table order must stay in step. Reading
 * a SubscribedReply takes two steps: one walk over the object decodes `session_id` and sets the
 * outcome's keys aside, then read_outcome interprets them, since `by` may come before the `role`
 * that gives it meaning.
 */
#include "kiv/proto/msg.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kiv::proto {

std::string_view net_disabled_text(std::string_view request_kind) {
  // Dialing and pairing need the host itself; the stream and presence commands say it briefly.
  if (request_kind == kind::net_dial || request_kind == kind::net_dial_loopback || request_kind == kind::pair_join) {
    return kNetDisabled;
  }
  // Every kind not named above ends here, including one that is no network command, so a new
  // dialing kind has to be added to the test.
  return kNetDisabledShort;
}

std::string bad_payload_text(std::string_view request_kind, const json::Error& e) {
  return fmt::format("bad {} payload: {}", request_kind, e.text());
}

std::string unknown_kind_text(std::string_view request_kind) {
  return fmt::format("unknown command kind {}", request_kind);
}

// ---- SubscribeOutcome -----------------------------------------------------------------------------

std::string_view SubscribeOutcome::role() const { return kRoleTexts[v.index()]; }

// ---- PairJoinFailure ------------------------------------------------------------------------------

namespace {
// Inherits from each lambda and merges their call operators into one overload set, so std::visit
// picks the lambda by the alternative's type. An alternative without a matching lambda fails to
// compile.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
// Lets `overloaded{...}` deduce its base types from the lambdas, whose types cannot be written
// out.
template <class... F>
overloaded(F...) -> overloaded<F...>;

// Indexed by the alternative's position in PairJoinFailure::Variant: RateLimited is at index 2 and
// gives "rate-limited". Reordering one without the other sends the wrong class with no compile
// error.
constexpr std::array<std::string_view, 6> kPairClasses{
    "no-seed-holder", "wrong-code", "rate-limited", "unknown-subnet", "clock-skew", "other"};
}  // namespace

std::string PairJoinFailure::text() const {
  return std::visit(overloaded{
                        [](const NoSeedHolder& f) { return fmt::format("no seed-holder found: {}", f.cause); },
                        [](const WrongCode&) { return std::string("pairing confirmation failed (wrong code?)"); },
                        [](const RateLimited& f) {
                          // Tests whether a value is present, not whether it is nonzero: 30 gives
                          // "retry in 30s" and 0 still gives "retry in 0s".
                          if (f.retry_after_secs)
                            return fmt::format("rate-limited — retry in {}s", *f.retry_after_secs);
                          return std::string("responder busy with another ceremony");
                        },
                        [](const UnknownSubnet& f) { return fmt::format("responder holds no subnet '{}'", f.subnet); },
                        [](const ClockSkew&) { return std::string("TOTP step rejected — check this machine's clock"); },
                        [](const Other& f) { return f.text; },
                    },
                    v);
}

std::string_view PairJoinFailure::class_text() const { return kPairClasses[v.index()]; }

PairJoinReply PairJoinReply::joined(std::string_view subnet) {
  return {.ok = true, .class_ = {}, .retry_after_secs = {}, .detail = fmt::format("joined subnet '{}'", subnet)};
}

PairJoinReply PairJoinReply::failed(const PairJoinFailure& f) {
  PairJoinReply r{.ok = false, .class_ = std::string(f.class_text()), .retry_after_secs = {}, .detail = f.text()};
  // The seconds may be none even for a rate-limited failure; then only `detail` tells that the
  // responder is busy with another ceremony.
  if (const auto* rl = std::get_if<PairJoinFailure::RateLimited>(&f.v)) r.retry_after_secs = rl->retry_after_secs;
  return r;
}

}  // namespace kiv::proto

// ---- SubscribedReply ----------------------------------------------------------------------------------

namespace kiv::json {

namespace {

// The outcome's keys, set aside while walking the object.
struct OutcomeKeys {
  // Kept undecoded until the walk is over; an empty optional means the key never came.
  std::optional<Node> role;
  std::optional<Node> by;
  std::string_view repeated;  // the first outcome key given twice
};

// The outcome is read after the whole object, so its faults sit at the object's end.
Result<proto::SubscribeOutcome> read_outcome(const Node& n, const OutcomeKeys& keys) {
  using proto::SubscribeOutcome;
  // Absence is tested before repetition, and both before the value itself is looked at.
  if (!keys.role) return std::unexpected(n.missing_field("role"));
  if (keys.repeated == "role") return std::unexpected(n.error("duplicate field `role`"));

  const Value& role = keys.role->value();
  std::size_t index = 0;
  if (role.is_string()) {
    const auto& text = role.get_ref<const std::string&>();
    auto it = std::find(proto::kRoleTexts.begin(), proto::kRoleTexts.end(), text);
    if (it == proto::kRoleTexts.end()) {
      return std::unexpected(n.error(fmt::format(
          "unknown variant `{}`, expected {}",
          text,
          expecting_variants(std::vector<std::string_view>(proto::kRoleTexts.begin(), proto::kRoleTexts.end())))));
    }
    index = static_cast<std::size_t>(it - proto::kRoleTexts.begin());
  } else if (role.is_number_unsigned() || (role.is_number_integer() && role.get<std::int64_t>() >= 0)) {
    const auto i = role.get<std::uint64_t>();
    // Must come before the switch, whose default branch would otherwise take an index of 4 or more
    // for busy_controlled. The bound in the message is written out by hand and has to follow the
    // table's size.
    if (i >= proto::kRoleTexts.size()) {
      return std::unexpected(
          n.error(fmt::format("invalid value: {}, expected variant index 0 <= i < 4", describe(role))));
    }
    index = static_cast<std::size_t>(i);
  } else {
    return std::unexpected(n.error(fmt::format("invalid type: {}, expected variant identifier", describe(role))));
  }

  // These roles return without looking at `by`, so a stray, repeated or mistyped `by` is ignored
  // for them. Index 2, busy_controlled, is what reaches the code below.
  switch (index) {
    case 0: return SubscribeOutcome::controller();
    case 1: return SubscribeOutcome::viewer();
    case 3: return SubscribeOutcome::took_control();
    default: break;
  }
  if (!keys.by) return std::unexpected(n.missing_field("by"));
  if (keys.repeated == "by") return std::unexpected(n.error("duplicate field `by`"));
  if (!keys.by->value().is_string()) {
    return std::unexpected(n.error(fmt::format("invalid type: {}, expected a string", describe(keys.by->value()))));
  }
  return SubscribeOutcome::busy_controlled(keys.by->take_string());
}

}  // namespace

Result<proto::SubscribedReply> Codec<proto::SubscribedReply>::read(const Node& n) {
  if (!n.value().is_object()) return std::unexpected(n.invalid_type("struct SubscribedReply"));
  std::optional<std::uint64_t> id;
  OutcomeKeys keys;
  // Keys other than these three are passed over. A repeated or badly typed `session_id` is
  // reported from within the walk, ahead of any fault in the outcome.
  auto err = n.for_each_member([&](const Node::Member& m) -> std::optional<Error> {
    if (m.key == "session_id") {
      if (id) return n.duplicate_field(m);
      auto r = Codec<std::uint64_t>::read(m.value);
      if (!r) return std::move(r.error());
      // The optional doubles as the "already seen" mark, so a session id of 0 still counts as
      // given.
      id = *r;
    } else if (m.key == "role" || m.key == "by") {
      std::optional<Node>& slot = m.key == "role" ? keys.role : keys.by;
      // Only noted, not refused yet: whether a second `by` is a fault depends on the role, which
      // may still be to come.
      if (slot && keys.repeated.empty()) keys.repeated = m.key == "role" ? "role" : "by";
      slot = m.value;
    }
    return std::nullopt;
  });
  if (err) return std::unexpected(std::move(*err));
  if (!id) return std::unexpected(n.missing_field("session_id"));
  auto outcome = read_outcome(n, keys);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return proto::SubscribedReply{*id, std::move(*outcome)};
}

void Codec<proto::SubscribedReply>::write(Value& out, const proto::SubscribedReply& r) {
  out = Value::object();
  out["session_id"] = r.session_id;
  out["role"] = r.outcome.role();
  // `by` is written for busy_controlled alone, even when its text is empty, because read_outcome
  // demands the key for that role.
  if (const auto* busy = std::get_if<proto::SubscribeOutcome::BusyControlled>(&r.outcome.v)) out["by"] = busy->by;
}

}  // namespace kiv::json
