/*
 * Pins the JSON form of the protocol records: the exact compact text they are written as, the
 * defaults their readers fill in, and the wording of reader errors. Valid records go through
 * `round_trip`, which writes a record and reads it back along several paths. Bad payloads go into
 * tables of `ErrCase` rows, where `err` wraps a read that `run` later performs and compares with
 * the expected text. The remaining checks call the readers directly for defaults, null, short
 * arrays and repeated keys. The tests share no mutable state, so they can run in any order.
 */
#include "kiv/proto/msg.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>

#include "kiv/proto/b64.hpp"

namespace kiv::proto {
namespace {

using json::Value;

// A parse failure is recorded without stopping the test, and a null `Value` is returned so the
// caller still has something to read. A broken literal can therefore show up twice: once here with
// its text, and again in the check that used it.
Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

// Writes the record, compares the compact text, and reads it back from text, from a held value
// and, when every field of the array form is written, from the array of the object's values.
template <class T>
void round_trip(const T& rec, std::string_view compact) {
  // Every call runs the same few checks, so the expected text is attached to each failure to tell
  // which record broke.
  SCOPED_TRACE(std::string(compact));
  // The first check writes straight from the record, the second builds a `Value` tree and dumps
  // that. Comparing both to one literal keeps field order, omitted fields and number formatting
  // the same on the two paths.
  EXPECT_EQ(json::to_compact(rec), compact);
  EXPECT_EQ(json::dump_compact(json::to_value(rec)), compact);

  auto from_text = json::from_text<T>(compact);
  // A fatal assertion in a helper returns only from this call, so the dereference below is not
  // reached on an error while the records listed after this one are still tested.
  ASSERT_TRUE(from_text.has_value()) << from_text.error().text();
  EXPECT_EQ(*from_text, rec);

  // Reading from a parsed `Value` is a separate path from reading text: repeated keys, for one,
  // are rejected by the text reader but already merged by the time a `Value` is held.
  Value obj = parse(compact);
  auto from_value = json::from_value<T>(obj);
  ASSERT_TRUE(from_value.has_value()) << from_value.error().text();
  EXPECT_EQ(*from_value, rec);

  // Only schemas that expose a `fields` member take part in the array check; for a record without
  // one this block is discarded at compile time.
  if constexpr (requires { json::Schema<T>::fields; }) {
    constexpr std::size_t n_fields = std::tuple_size_v<std::decay_t<decltype(json::Schema<T>::fields)>>;
    // Can be smaller than the field count, because a field may be readable by name yet have no
    // array position. `NetStatusReply` reads `loopback_only` from an object but takes four array
    // elements.
    constexpr std::size_t n_array = json::detail::array_field_count<T>();
    // An omitted field would shift the later values into the wrong positions.
    // `NetStatusReply{false, {}, Value(), 0}` writes no `node_id_hex`, so its null `addr` would
    // land in that slot. Such records skip the array check.
    if (obj.size() != n_fields) return;
    Value arr = Value::array();
    for (auto& [k, v] : obj.items()) {
      // Takes the leading values only, which relies on the object listing its keys in schema
      // order, as the compact text does. One value past `n_array` would make the reader refuse the
      // array as too long.
      if (arr.size() < n_array) arr.push_back(v);
    }
    auto from_array = json::from_value<T>(arr);
    ASSERT_TRUE(from_array.has_value()) << from_array.error().text();
    // When a field was left out of the array its value cannot come back, so a record such as the
    // one with `loopback_only` set to false is only required to read, not to compare equal.
    if (n_array == n_fields) {
      EXPECT_EQ(*from_array, rec);
    }
  }
}

// Each literal fixes key order and the treatment of unset fields. The first `SpawnReq` shows the
// split: empty `args` and an empty `endpoint` are still written, while an empty `env` and the
// unset `cwd` and `translation_binary` are left out.
TEST(Records, RoundTripEveryRecord) {
  // Session requests and replies.
  round_trip(SpawnReq{"grep", {}, 24, 80, "", {}, {}, {}},
             R"({"program":"grep","args":[],"rows":24,"cols":80,"endpoint":""})");
  // With all eight fields set, this record also reaches the array check. The environment is given
  // as TERM, PATH, HOME and comes out as HOME, PATH, TERM, so the written order is sorted and does
  // not depend on insertion.
  round_trip(
      SpawnReq{"sh", {"-c", "pwd"}, 24, 80, "ep", "/tmp", {{"TERM", "xterm"}, {"PATH", "/bin"}, {"HOME", "/h"}}, "tr"},
      R"({"program":"sh","args":["-c","pwd"],"rows":24,"cols":80,"endpoint":"ep","cwd":"/tmp",)"
      R"("env":{"HOME":"/h","PATH":"/bin","TERM":"xterm"},"translation_binary":"tr"})");
  // An unset `pid` is written as null, unlike the optional `by` of `SubscribeReq` below, which
  // disappears. Which of the two applies is a property of the field, so it must be checked per
  // record.
  round_trip(Spawned{7, {}}, R"({"session_id":7,"pid":null})");
  round_trip(Spawned{7, 4242}, R"({"session_id":7,"pid":4242})");
  round_trip(SubscribeReq{1, 0, AttachIntent::Control, {}}, R"({"session_id":1,"from_seq":0,"intent":"control"})");
  // The largest unsigned 64-bit number has to survive digit for digit; passing through a double or
  // a signed 64-bit integer anywhere would change it.
  round_trip(SubscribeReq{1, UINT64_MAX, AttachIntent::Take, "laptop"},
             R"({"session_id":1,"from_seq":18446744073709551615,"intent":"take","by":"laptop"})");
  // An empty `by` is still a set value and is written as an empty string, which keeps it distinct
  // from the omitted one two records earlier.
  round_trip(SubscribeReq{1, 3, AttachIntent::Viewer, ""},
             R"({"session_id":1,"from_seq":3,"intent":"viewer","by":""})");
  round_trip(UnsubscribeReq{9}, R"({"session_id":9})");
  round_trip(InputReq{1, "aGk=", {}, true}, R"({"session_id":1,"data_b64":"aGk=","ack":true})");
  round_trip(InputReq{1, "aGk=", 5, false}, R"({"session_id":1,"data_b64":"aGk=","op_id":5,"ack":false})");
  round_trip(AppliedEvent{1, 5, true}, R"({"session_id":1,"op_id":5,"applied_now":true})");
  round_trip(ResizeReq{1, 40, 120}, R"({"session_id":1,"rows":40,"cols":120})");
  round_trip(KillReq{5}, R"({"session_id":5})");
  round_trip(SessionInfo{2, "ep", 10, {}}, R"({"session_id":2,"endpoint":"ep","resume_seq":10,"controller_by":null})");
  round_trip(SessionsReply{}, R"({"sessions":[]})");
  round_trip(SessionsReply{{{2, "", 0, "me"}, {3, "b", 1, {}}}},
             R"({"sessions":[{"session_id":2,"endpoint":"","resume_seq":0,"controller_by":"me"},)"
             R"({"session_id":3,"endpoint":"b","resume_seq":1,"controller_by":null}]})");
  round_trip(SubscribedReply{3, SubscribeOutcome::controller()}, R"({"session_id":3,"role":"controller"})");
  round_trip(SubscribedReply{3, SubscribeOutcome::viewer()}, R"({"session_id":3,"role":"viewer"})");
  round_trip(SubscribedReply{3, SubscribeOutcome::took_control()}, R"({"session_id":3,"role":"took_control"})");
  // `by` carries the reason text here rather than the name of a controller, in the same field and
  // under the same role.
  round_trip(SubscribedReply{3, SubscribeOutcome::busy_controlled(std::string(kViewerCapReached))},
             R"({"session_id":3,"role":"busy_controlled","by":"viewer cap reached"})");

  // Session events.
  round_trip(OutputEvent{1, 0, "aGk="}, R"({"session_id":1,"seq":0,"data_b64":"aGk="})");
  round_trip(OutputEvent{1, 1, ""}, R"({"session_id":1,"seq":1,"data_b64":""})");
  round_trip(ExitEvent{4, {}}, R"({"session_id":4,"code":null})");
  // The unsigned 32-bit exit code is written as the signed number with the same bits: 0xFFFFFFFF
  // becomes -1, and 2147483648, the first value with the top bit set, becomes -2147483648.
  round_trip(ExitEvent{4, wire_exit_code(0xFFFFFFFFu)}, R"({"session_id":4,"code":-1})");
  round_trip(ExitEvent{4, wire_exit_code(2147483648u)}, R"({"session_id":4,"code":-2147483648})");
  // 65535 is the top of the u16 range; the reader tables below check that 65536 is refused.
  round_trip(SizeEvent{1, 65535, 80}, R"({"session_id":1,"rows":65535,"cols":80})");
  round_trip(DisplacedEvent{1, ""}, R"({"session_id":1,"by":""})");
  round_trip(ViewerEvictedEvent{1}, R"({"session_id":1})");
  round_trip(ErrorEvent{""}, R"({"message":""})");
  round_trip(ErrorEvent{"no such session 9"}, R"({"message":"no such session 9"})");

  // Network commands.
  round_trip(NetStatusReply{false, {}, Value(), 0}, R"({"enabled":false,"addr":null,"conn_count":0})");
  // `addr` is held as an arbitrary JSON value and written back as it was, so its inner shape is
  // not checked by this record.
  round_trip(NetStatusReply{true, "ab", parse(R"({"id":"ab","addrs":["127.0.0.1:1"]})"), 2},
             R"({"enabled":true,"node_id_hex":"ab","addr":{"id":"ab","addrs":["127.0.0.1:1"]},"conn_count":2})");
  // `loopback_only` appears only when it is set, and a set false counts. The two replies above
  // leave it unset and have no such key.
  round_trip(NetStatusReply{true, "ab", Value(), 1, false},
             R"({"enabled":true,"node_id_hex":"ab","addr":null,"conn_count":1,"loopback_only":false})");
  round_trip(NetDialReq{Value(), {}}, R"({"addr":null})");
  // The keys z and a stay in the order they were given. Unlike `env`, an embedded address is not
  // sorted.
  round_trip(NetDialReq{parse(R"({"z":1,"a":2})"), 7}, R"({"addr":{"z":1,"a":2},"op_id":7})");
  round_trip(NetDialed{1, "ab", {}, true, Value()},
             R"({"conn_id":1,"remote_id_hex":"ab","applied_now":true,"remote_addr":null})");
  round_trip(NetDialed{1, "ab", 7, false, parse(R"({"id":"ab"})")},
             R"({"conn_id":1,"remote_id_hex":"ab","op_id":7,"applied_now":false,"remote_addr":{"id":"ab"}})");
  round_trip(NetStreamOpenReq{1, {}}, R"({"conn_id":1})");
  round_trip(NetStreamOpenReq{1, 8}, R"({"conn_id":1,"op_id":8})");
  round_trip(NetStreamOpened{2, 1, 8, true}, R"({"stream_id":2,"conn_id":1,"op_id":8,"applied_now":true})");
  round_trip(NetStreamOpened{2, 1, {}, true}, R"({"stream_id":2,"conn_id":1,"applied_now":true})");
  // An empty payload together with `finish` is a valid request, so `data_b64` is written even when
  // it has nothing in it.
  round_trip(NetStreamSendReq{2, "", {}, true}, R"({"stream_id":2,"data_b64":"","finish":true})");
  round_trip(NetStreamSendReq{2, "eA==", 9, false}, R"({"stream_id":2,"data_b64":"eA==","op_id":9,"finish":false})");
  round_trip(NetSent{2, 9, true}, R"({"stream_id":2,"op_id":9,"applied_now":true})");
  round_trip(NetStreamsReply{}, R"({"streams":[]})");
  round_trip(NetStreamsReply{{{2, 1, "ab", 5, true, false}}},
             R"({"streams":[{"stream_id":2,"conn_id":1,"remote_id_hex":"ab","next_seq":5,"finished":true,)"
             R"("initiated_locally":false}]})");
  round_trip(
      NetStreamInfo{2, 1, "ab", 0, false, true},
      R"({"stream_id":2,"conn_id":1,"remote_id_hex":"ab","next_seq":0,"finished":false,"initiated_locally":true})");
  // `peer_proved` is the seventh field and has no array position, so this record passes through
  // the array check without the final comparison.
  round_trip(NetStreamInfo{2, 1, "ab", 0, false, false, true},
             R"({"stream_id":2,"conn_id":1,"remote_id_hex":"ab","next_seq":0,"finished":false,)"
             R"("initiated_locally":false,"peer_proved":true})");
  round_trip(NetStreamSubscribeReq{2, 0}, R"({"stream_id":2,"from_seq":0})");
  round_trip(NetStreamData{2, 3, "eA=="}, R"({"stream_id":2,"seq":3,"data_b64":"eA=="})");
  round_trip(NetStreamEof{2, 5000}, R"({"stream_id":2,"next_seq":5000})");
  round_trip(NetPresenceSubscribeReq{0}, R"({"from_seq":0})");
  round_trip(NetPresenceEvent{0, "connected", 1, "ab"},
             R"({"seq":0,"kind":"connected","conn_id":1,"remote_id_hex":"ab"})");

  // Pairing, endpoint input, brain restart.
  round_trip(PairJoinReq{"home", "123456", {}}, R"({"subnet":"home","code":"123456"})");
  round_trip(PairJoinReq{"home", "123456", parse(R"({"id":"ab"})")},
             R"({"subnet":"home","code":"123456","responder_addr":{"id":"ab"}})");
  round_trip(PairJoinReply::joined("home"), R"({"ok":true,"detail":"joined subnet 'home'"})");
  round_trip(PairJoinReply::failed({PairJoinFailure::RateLimited{30}}),
             R"({"ok":false,"class":"rate-limited","retry_after_secs":30,"detail":"rate-limited — retry in 30s"})");
  // Without a number of seconds, the `retry_after_secs` key vanishes and the detail text changes
  // too, while the class stays `rate-limited`.
  round_trip(PairJoinReply::failed({PairJoinFailure::RateLimited{}}),
             R"({"ok":false,"class":"rate-limited","detail":"responder busy with another ceremony"})");
  round_trip(EndpointInputReq{"ep", "aGk="}, R"({"endpoint":"ep","data_b64":"aGk="})");
  round_trip(EndpointInjected{"ep", false}, R"({"endpoint":"ep","delivered":false})");
  round_trip(BrainRestarted{true}, R"({"honored":true})");
}

// Reads `text` as a held payload (how the broker and Brain read them); "ok" when it reads.
template <class T>
std::function<std::string()> err(std::string text) {
  // The text is captured by value because the read happens later, in `run`, after the argument is
  // gone. Malformed JSON gets a "parse: " prefix, so a typo in a table row cannot be mistaken for
  // the record reader's own error.
  return [text] {
    auto v = json::parse(text);
    if (!v) return "parse: " + v.error().text();
    auto r = json::from_value<T>(*v);
    return r ? std::string("ok") : r.error().text();
  };
}

// One table row: `what` names the row in a failure message, `read` performs the read when called,
// and `want` is the full text it must return. A row expecting success would want "ok".
struct ErrCase {
  const char* what;
  std::function<std::string()> read;
  std::string want;
};

void run(const std::vector<ErrCase>& cases) {
  // The comparison is non-fatal, so one wrong text does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(c.read(), c.want) << c.what;
}

// Error texts are compared whole, so a reworded message fails here. Numbers sit just past the
// limit, such as 65536 for u16 and 4294967296 for u32. Short arrays report their own length
// against the full array length, not the least that would do: `SpawnReq` says 8 elements, although
// four are enough to read one. A single bad entry in a list fails the whole reply.
TEST(Records, SessionReaderTexts) {
  run({
      {"spawn without rows", err<SpawnReq>(R"({"program":"x","cols":80})"), "missing field `rows`"},
      {"rows above u16",
       err<SpawnReq>(R"({"program":"x","rows":65536,"cols":80})"),
       "invalid value: integer `65536`, expected u16"},
      {"rows negative",
       err<SpawnReq>(R"({"program":"x","rows":-1,"cols":80})"),
       "invalid value: integer `-1`, expected u16"},
      {"rows fractional",
       err<SpawnReq>(R"({"program":"x","rows":24.5,"cols":80})"),
       "invalid type: floating point `24.5`, expected u16"},
      {"env null",
       err<SpawnReq>(R"({"program":"x","rows":1,"cols":1,"env":null})"),
       "invalid type: null, expected a map"},
      {"env value not text",
       err<SpawnReq>(R"({"program":"x","rows":1,"cols":1,"env":{"A":1}})"),
       "invalid type: integer `1`, expected a string"},
      {"args not a list",
       err<SpawnReq>(R"({"program":"x","rows":1,"cols":1,"args":"a"})"),
       "invalid type: string \"a\", expected a sequence"},
      {"spawn short array", err<SpawnReq>(R"(["x"])"), "invalid length 1, expected struct SpawnReq with 8 elements"},
      {"pid above u32",
       err<Spawned>(R"({"session_id":1,"pid":4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {"spawned empty array", err<Spawned>("[]"), "invalid length 0, expected struct Spawned with 2 elements"},
      {"bad intent",
       err<SubscribeReq>(R"({"session_id":1,"from_seq":0,"intent":"Control"})"),
       "unknown variant `Control`, expected one of `viewer`, `control`, `take`"},
      {"ack null",
       err<InputReq>(R"({"session_id":1,"data_b64":"","ack":null})"),
       "invalid type: null, expected a boolean"},
      {"input short array", err<InputReq>("[1]"), "invalid length 1, expected struct InputReq with 4 elements"},
      {"resize short array", err<ResizeReq>("[1,2]"), "invalid length 2, expected struct ResizeReq with 3 elements"},
      {"kill empty array", err<KillReq>("[]"), "invalid length 0, expected struct KillReq with 1 element"},
      {"kill as text", err<KillReq>(R"("5")"), "invalid type: string \"5\", expected struct KillReq"},
      {"kill too long array", err<KillReq>("[5,6]"), "invalid length 2, expected fewer elements in array"},
      {"session_id negative", err<UnsubscribeReq>(R"({"session_id":-1})"), "invalid value: integer `-1`, expected u64"},
      {"applied without op_id", err<AppliedEvent>(R"({"session_id":1})"), "missing field `op_id`"},
      {"one bad session info",
       err<SessionsReply>(R"({"sessions":[{"session_id":1},{}]})"),
       "missing field `session_id`"},
  });
}

// `role` decides which other fields matter: `by` is required for `busy_controlled` only. The role
// may be given by name or by index from 0 to 3, and this record, unlike the others tested here,
// refuses the array form altogether.
TEST(Records, SubscribedReplyReaderTexts) {
  run({
      {"busy without by", err<SubscribedReply>(R"({"session_id":3,"role":"busy_controlled"})"), "missing field `by`"},
      {"unknown role",
       err<SubscribedReply>(R"({"session_id":3,"role":"boss"})"),
       "unknown variant `boss`, expected one of `controller`, `viewer`, `busy_controlled`, `took_control`"},
      {"role index out of range",
       err<SubscribedReply>(R"({"session_id":3,"role":7})"),
       "invalid value: integer `7`, expected variant index 0 <= i < 4"},
      {"role of another type",
       err<SubscribedReply>(R"({"session_id":3,"role":true})"),
       "invalid type: boolean `true`, expected variant identifier"},
      {"without role", err<SubscribedReply>(R"({"session_id":3})"), "missing field `role`"},
      {"without session", err<SubscribedReply>(R"({"role":"viewer"})"), "missing field `session_id`"},
      {"busy by not text",
       err<SubscribedReply>(R"({"session_id":3,"role":"busy_controlled","by":null})"),
       "invalid type: null, expected a string"},
      {"array form",
       err<SubscribedReply>(R"([3,"viewer"])"),
       "invalid type: sequence, expected struct SubscribedReply"},
      {"bad session id",
       err<SubscribedReply>(R"({"session_id":"3","role":"viewer"})"),
       "invalid type: string \"3\", expected u64"},
  });

  // Index 2 selects `busy_controlled`, counting from zero in the order controller, viewer,
  // busy_controlled, took_control. Reordering those variants would change the meaning of numeric
  // roles. The keys are also shuffled, since `by` may come before the session it belongs to.
  auto by_index = json::from_value<SubscribedReply>(parse(R"({"role":2,"by":"x","session_id":3})"));
  ASSERT_TRUE(by_index.has_value());
  EXPECT_EQ(*by_index, (SubscribedReply{3, SubscribeOutcome::busy_controlled("x")}));
  // For a viewer, `by` is ignored like an unknown key, so even a number there is no error; the
  // same field with a null fails under `busy_controlled`.
  auto extra = json::from_value<SubscribedReply>(parse(R"({"session_id":3,"role":"viewer","by":5,"z":[1]})"));
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(*extra, (SubscribedReply{3, SubscribeOutcome::viewer()}));

  // Read from text, since only that path sees both `session_id` keys; a parsed `Value` would
  // already have kept just one.
  auto dup = json::from_text<SubscribedReply>(R"({"session_id":3,"session_id":4,"role":"viewer"})");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message, "duplicate field `session_id`");
}

TEST(Records, SessionDefaults) {
  // A null `cwd` reads the same as a missing one. That holds for optional fields only: null for
  // `env` is an error in the table above.
  auto spawn = json::from_value<SpawnReq>(parse(R"({"cols":80,"program":"x","rows":24,"cwd":null})"));
  ASSERT_TRUE(spawn.has_value());
  EXPECT_EQ(*spawn, (SpawnReq{"x", {}, 24, 80, "", {}, {}, {}}));

  // An array may stop early once the required fields are covered. These four elements supply
  // `program`, `args`, `rows` and `cols`, and the rest take the same defaults as missing keys.
  auto spawn_arr = json::from_value<SpawnReq>(parse(R"(["x",["a"],24,80])"));
  ASSERT_TRUE(spawn_arr.has_value());
  EXPECT_EQ(*spawn_arr, (SpawnReq{"x", {"a"}, 24, 80, "", {}, {}, {}}));

  // Environment names that differ only in case are separate entries, and both must be written.
  // PATH comes before Path because uppercase letters sort lower in byte order.
  SpawnReq cased{"x", {}, 1, 1, "", {}, {{"PATH", "a"}, {"Path", "b"}}, {}};
  EXPECT_EQ(json::to_compact(cased),
            R"({"program":"x","args":[],"rows":1,"cols":1,"endpoint":"","env":{"PATH":"a","Path":"b"}})");

  EXPECT_EQ(json::from_value<Spawned>(parse(R"({"session_id":1})")), (Spawned{1, {}}));
  // A missing `intent` means `Control`, not the first variant in the list, so a bare subscribe
  // asks for control.
  EXPECT_EQ(json::from_value<SubscribeReq>(parse(R"({"session_id":1,"from_seq":2})")),
            (SubscribeReq{1, 2, AttachIntent::Control, {}}));
  // A missing `ack` defaults to true, whereas the missing `applied_now` in the next check defaults
  // to false; the boolean default is chosen per field.
  EXPECT_EQ(json::from_value<InputReq>(parse(R"({"session_id":1,"data_b64":"eA=="})")),
            (InputReq{1, "eA==", {}, true}));
  EXPECT_EQ(json::from_value<AppliedEvent>(parse(R"({"session_id":1,"op_id":2})")), (AppliedEvent{1, 2, false}));
  EXPECT_EQ(json::from_value<KillReq>(parse("[5]")), (KillReq{5}));
  EXPECT_EQ(json::from_value<SessionsReply>(parse("{}")), SessionsReply{});
  // Unknown keys are skipped with whatever is nested in them, so a sender may add fields without
  // breaking this reader.
  EXPECT_EQ(json::from_value<SessionInfo>(parse(R"({"session_id":2,"x":{"y":[]}})")), (SessionInfo{2, "", 0, {}}));
}

// The limits are those of the field types: 2147483648 is one above the largest i32. A number
// written as 24.0 is refused for an integer field even though its value is whole. When several
// fields are missing, the first in field order is named, so an event with only a `session_id`
// complains about `seq`.
TEST(Records, EventReaderTexts) {
  run({
      {"code above i32",
       err<ExitEvent>(R"({"session_id":4,"code":2147483648})"),
       "invalid value: integer `2147483648`, expected i32"},
      {"rows above u16",
       err<SizeEvent>(R"({"session_id":1,"rows":65536,"cols":1})"),
       "invalid value: integer `65536`, expected u16"},
      {"rows negative",
       err<SizeEvent>(R"({"session_id":1,"rows":-1,"cols":1})"),
       "invalid value: integer `-1`, expected u16"},
      {"rows as float",
       err<SizeEvent>(R"({"session_id":1,"rows":24.0,"cols":1})"),
       "invalid type: floating point `24.0`, expected u16"},
      {"output without data", err<OutputEvent>(R"({"session_id":1,"seq":0})"), "missing field `data_b64`"},
      {"output without seq and data", err<OutputEvent>(R"({"session_id":1})"), "missing field `seq`"},
      {"displaced without by", err<DisplacedEvent>(R"({"session_id":1})"), "missing field `by`"},
      {"displaced by null",
       err<DisplacedEvent>(R"({"session_id":1,"by":null})"),
       "invalid type: null, expected a string"},
      {"evicted empty array",
       err<ViewerEvictedEvent>("[]"),
       "invalid length 0, expected struct ViewerEvictedEvent with 1 element"},
      {"size as text", err<SizeEvent>(R"("big")"), "invalid type: string \"big\", expected struct SizeEvent"},
      {"output short array",
       err<OutputEvent>("[1,2]"),
       "invalid length 2, expected struct OutputEvent with 3 elements"},
      {"exit empty array", err<ExitEvent>("[]"), "invalid length 0, expected struct ExitEvent with 2 elements"},
      {"displaced short array",
       err<DisplacedEvent>("[1]"),
       "invalid length 1, expected struct DisplacedEvent with 2 elements"},
      {"error empty array", err<ErrorEvent>("[]"), "invalid length 0, expected struct ErrorEvent with 1 element"},
      {"error null", err<ErrorEvent>("null"), "invalid type: null, expected struct ErrorEvent"},
  });

  // A missing key, an explicit null and an array that ends early must all read as an exit without
  // a code. `session_id` has no such freedom, which is why the empty array fails above.
  for (const char* text : {R"({"session_id":4})", R"({"session_id":4,"code":null})", "[4]"}) {
    EXPECT_EQ(json::from_value<ExitEvent>(parse(text)), (ExitEvent{4, {}})) << text;
  }
  // A repeated key inside an envelope's payload counts once, with its last value; only a record
  // read straight from text can see the repeat.
  const char* twice = R"({"seq":1,"session_id":2,"extra":[[1],{}],"seq":3,"data_b64":""})";
  // The second `seq` wins, giving 3 rather than 1, and the nested `extra` value between the two is
  // skipped.
  EXPECT_EQ(json::from_value<OutputEvent>(parse(twice)), (OutputEvent{2, 3, ""}));
  auto from_text = json::from_text<OutputEvent>(twice);
  ASSERT_FALSE(from_text.has_value());
  EXPECT_EQ(from_text.error().message, "duplicate field `seq`");
}

// The expected lengths in these texts count array positions, not fields: `NetStatusReply` says 4
// and `NetStreamInfo` says 6, one fewer than each record has. `addr` of `NetDialReq` must be
// present even though null is an accepted value for it, as a later check shows.
TEST(Records, NetworkReaderTexts) {
  run({
      {"status from empty object", err<NetStatusReply>("{}"), "missing field `enabled`"},
      {"sent without op_id", err<NetSent>(R"({"stream_id":1})"), "missing field `op_id`"},
      {"sent short array", err<NetSent>("[1]"), "invalid length 1, expected struct NetSent with 3 elements"},
      {"dial without addr", err<NetDialReq>(R"({"op_id":1})"), "missing field `addr`"},
      {"dial empty array", err<NetDialReq>("[]"), "invalid length 0, expected struct NetDialReq with 2 elements"},
      {"dialed short array", err<NetDialed>("[1]"), "invalid length 1, expected struct NetDialed with 5 elements"},
      {"open empty array",
       err<NetStreamOpenReq>("[]"),
       "invalid length 0, expected struct NetStreamOpenReq with 2 elements"},
      {"opened short array",
       err<NetStreamOpened>("[1]"),
       "invalid length 1, expected struct NetStreamOpened with 4 elements"},
      {"send short array",
       err<NetStreamSendReq>("[1]"),
       "invalid length 1, expected struct NetStreamSendReq with 4 elements"},
      {"info short array",
       err<NetStreamInfo>(R"([1,2,"ab"])"),
       "invalid length 3, expected struct NetStreamInfo with 6 elements"},
      {"status empty array",
       err<NetStatusReply>("[]"),
       "invalid length 0, expected struct NetStatusReply with 4 elements"},
      {"stream subscribe short",
       err<NetStreamSubscribeReq>("[1]"),
       "invalid length 1, expected struct NetStreamSubscribeReq with 2 elements"},
      {"data short", err<NetStreamData>("[1,2]"), "invalid length 2, expected struct NetStreamData with 3 elements"},
      {"eof short", err<NetStreamEof>("[1]"), "invalid length 1, expected struct NetStreamEof with 2 elements"},
      {"eof too long", err<NetStreamEof>("[1,2,3]"), "invalid length 3, expected fewer elements in array"},
      {"presence subscribe empty",
       err<NetPresenceSubscribeReq>("[]"),
       "invalid length 0, expected struct NetPresenceSubscribeReq with 1 element"},
      {"presence short",
       err<NetPresenceEvent>(R"([0,"connected"])"),
       "invalid length 2, expected struct NetPresenceEvent with 4 elements"},
      {"streams as null", err<NetStreamsReply>("null"), "invalid type: null, expected struct NetStreamsReply"},
      {"one bad stream",
       err<NetStreamsReply>(R"({"streams":[{"stream_id":1,"conn_id":1,"remote_id_hex":"a"}]})"),
       "missing field `next_seq`"},
      {"seq fractional",
       err<NetStreamData>(R"({"stream_id":1,"seq":1.5,"data_b64":""})"),
       "invalid type: floating point `1.5`, expected u64"},
  });

  EXPECT_EQ(json::from_value<NetStatusReply>(parse(R"({"enabled":false})")), (NetStatusReply{false, {}, Value(), 0}));
  EXPECT_EQ(json::from_value<NetStatusReply>(parse(R"({"enabled":true,"node_id_hex":null})")),
            (NetStatusReply{true, {}, Value(), 0}));
  // Two elements are enough because `applied_now` falls back to false, while the single element in
  // the table fails for want of `op_id`.
  EXPECT_EQ(json::from_value<NetSent>(parse("[1,2]")), (NetSent{1, 2, false}));
  EXPECT_EQ(json::from_value<NetStreamSendReq>(parse(R"({"stream_id":1,"data_b64":""})")),
            (NetStreamSendReq{1, "", {}, false}));
  EXPECT_EQ(json::from_value<NetStreamSendReq>(parse(R"({"stream_id":1,"data_b64":"","op_id":null})")),
            (NetStreamSendReq{1, "", {}, false}));
  EXPECT_EQ(json::from_value<NetDialReq>(parse(R"({"addr":null})")), (NetDialReq{Value(), {}}));
  EXPECT_EQ(json::from_value<NetStreamsReply>(parse("{}")), NetStreamsReply{});
  // An empty array is accepted here because the one field, the list of streams, has a default.
  // Records with a required first field refuse the same input.
  EXPECT_EQ(json::from_value<NetStreamsReply>(parse("[]")), NetStreamsReply{});
  EXPECT_EQ(json::from_value<NetStreamInfo>(parse(R"({"stream_id":1,"conn_id":2,"remote_id_hex":"a","next_seq":3})")),
            (NetStreamInfo{1, 2, "a", 3, false, false}));
  EXPECT_EQ(json::from_value<NetDialed>(parse(R"([1,"ab"])")), (NetDialed{1, "ab", {}, false, Value()}));
  // The trust facts came after the array forms: those keep their length and leave the facts out.
  EXPECT_EQ(json::from_value<NetStatusReply>(parse(R"([true,"ab",null,1])")), (NetStatusReply{true, "ab", Value(), 1}));
  // A fifth element is refused rather than taken as `loopback_only`, even though it is a boolean
  // and would fit.
  EXPECT_EQ(json::from_value<NetStatusReply>(parse(R"([true,"ab",null,1,true])")).error().text(),
            "invalid length 5, expected fewer elements in array");
  EXPECT_EQ(json::from_value<NetStreamInfo>(parse(R"([1,2,"a",3,true,true])")),
            (NetStreamInfo{1, 2, "a", 3, true, true, std::nullopt}));
  // A null `peer_proved` reads as unset, not as false, so the value keeps three states: true,
  // false and not stated.
  EXPECT_EQ(json::from_value<NetStreamInfo>(parse(R"({"stream_id":1,"conn_id":2,"remote_id_hex":"a","next_seq":3,)"
                                                  R"("peer_proved":null})")),
            (NetStreamInfo{1, 2, "a", 3, false, false, std::nullopt}));
  // `kind` is plain text to the reader, so an unfamiliar word passes through unchanged instead of
  // failing as an unknown variant.
  EXPECT_EQ(json::from_value<NetPresenceEvent>(parse(R"({"seq":1,"kind":"odd","conn_id":2,"remote_id_hex":"a"})")),
            (NetPresenceEvent{1, "odd", 2, "a"}));

  // The same overlong array gives a different error from text: the text reader stops after the two
  // expected elements and reports what follows, while the `Value` reader in the table knows the
  // full length of 3.
  auto trailing = json::from_text<NetStreamEof>("[1,2,3]");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error().message, "trailing characters");
}

// The pairing code is text, and a bare number is refused instead of being converted; as a number,
// a code with leading zeros would lose them.
TEST(Records, PairingReaderTexts) {
  run({
      {"join without code", err<PairJoinReq>(R"({"subnet":"home"})"), "missing field `code`"},
      {"code as number",
       err<PairJoinReq>(R"({"subnet":"home","code":123456})"),
       "invalid type: integer `123456`, expected a string"},
      {"join short array",
       err<PairJoinReq>(R"(["home"])"),
       "invalid length 1, expected struct PairJoinReq with 3 elements"},
      {"reply without ok", err<PairJoinReply>(R"({"detail":"x"})"), "missing field `ok`"},
      {"reply empty array",
       err<PairJoinReply>("[]"),
       "invalid length 0, expected struct PairJoinReply with 4 elements"},
      {"reply detail null",
       err<PairJoinReply>(R"({"ok":true,"detail":null})"),
       "invalid type: null, expected a string"},
      {"endpoint input short",
       err<EndpointInputReq>(R"(["ep"])"),
       "invalid length 1, expected struct EndpointInputReq with 2 elements"},
      {"endpoint input as number",
       err<EndpointInputReq>("1"),
       "invalid type: integer `1`, expected struct EndpointInputReq"},
  });

  // A missing address, a null one and a two-element array must give the same request, with the
  // second text also placing its keys out of field order.
  for (const char* text : {R"({"subnet":"home","code":"1"})",
                           R"({"code":"1","responder_addr":null,"subnet":"home"})",
                           R"(["home","1"])"}) {
    EXPECT_EQ(json::from_value<PairJoinReq>(parse(text)), (PairJoinReq{"home", "1", {}})) << text;
  }
  // A reply needs only `ok`. The class and retry delay stay unset and `detail` becomes an empty
  // string, so a failure may arrive with no explanation at all.
  EXPECT_EQ(json::from_value<PairJoinReply>(parse(R"({"ok":false})")), (PairJoinReply{false, {}, {}, ""}));
  EXPECT_EQ(json::from_value<PairJoinReply>(parse("[true]")), (PairJoinReply{true, {}, {}, ""}));
}

// Fixes the class name and the user-facing detail that `PairJoinReply::failed` derives from each
// failure. Both are part of the wire text, so changing a phrase is a visible change to whoever
// reads the reply.
TEST(Records, PairJoinFailureMapsToReply) {
  using F = PairJoinFailure;
  struct Case {
    F failure;
    const char* compact;
  };
  // `RateLimited` appears twice, since its delay is optional and changes both the keys and the
  // sentence. `Other` passes its text through with no prefix. The wrong-code row needs the `x`
  // delimiter because its text contains a closing parenthesis followed by a quote, which would end
  // an ordinary raw string.
  const Case cases[] = {
      {{F::NoSeedHolder{"timed out"}},
       R"({"ok":false,"class":"no-seed-holder","detail":"no seed-holder found: timed out"})"},
      {{F::WrongCode{}}, R"x({"ok":false,"class":"wrong-code","detail":"pairing confirmation failed (wrong code?)"})x"},
      {{F::RateLimited{30}},
       R"({"ok":false,"class":"rate-limited","retry_after_secs":30,"detail":"rate-limited — retry in 30s"})"},
      {{F::RateLimited{}}, R"({"ok":false,"class":"rate-limited","detail":"responder busy with another ceremony"})"},
      {{F::UnknownSubnet{"home"}},
       R"({"ok":false,"class":"unknown-subnet","detail":"responder holds no subnet 'home'"})"},
      {{F::ClockSkew{}},
       R"({"ok":false,"class":"clock-skew","detail":"TOTP step rejected — check this machine's clock"})"},
      {{F::Other{"frame too large"}}, R"({"ok":false,"class":"other","detail":"frame too large"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::to_compact(PairJoinReply::failed(c.failure)), c.compact);
}

TEST(Records, KindsAndBrokerTexts) {
  // Samples the request list at its start, at index 7 and at its end, so an entry inserted before
  // or after these shows up. Request kinds use hyphens, while the event kind checked last uses an
  // underscore.
  EXPECT_EQ(kind::requests.front(), "spawn");
  EXPECT_EQ(kind::requests[7], "net-dial");
  EXPECT_EQ(kind::requests.back(), "brain-restart");
  EXPECT_EQ(kind::viewer_evicted, "viewer_evicted");

  struct Case {
    std::string_view k;
    std::string_view text;
  };
  // Dialing and pairing kinds answer with the long text, stream and presence kinds with the short
  // one. A kind placed in the wrong group would still give an error, just not the expected one.
  const Case cases[] = {
      {kind::net_dial, kNetDisabled},
      {kind::net_dial_loopback, kNetDisabled},
      {kind::pair_join, kNetDisabled},
      {kind::net_stream_open, kNetDisabledShort},
      {kind::net_stream_send, kNetDisabledShort},
      {kind::net_streams, kNetDisabledShort},
      {kind::net_stream_subscribe, kNetDisabledShort},
      {kind::net_presence_subscribe, kNetDisabledShort},
  };
  for (const auto& c : cases) EXPECT_EQ(net_disabled_text(c.k), c.text) << c.k;
  EXPECT_EQ(kNetDisabled, "net disabled: this broker was bound without a network host");

  // Uses a real reader error instead of a made-up one, so the check covers the whole sentence a
  // sender would get: the kind, then the reader's own text.
  auto bad = json::from_value<SpawnReq>(parse(R"({"program":"x","cols":80})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad_payload_text(kind::spawn, bad.error()), "bad spawn payload: missing field `rows`");
  // The kind is echoed exactly as received, capital letter included.
  EXPECT_EQ(unknown_kind_text("Spawn"), "unknown command kind Spawn");
}

// The hot records go out through the direct writer and are read by moving out of the payload;
// both must agree with the tree-building forms.
TEST(Records, HotRecordsDirectFormsMatchTreeForms) {
  std::vector<std::uint8_t> bytes;
  // The second text is there for escaping: a quote, a backslash, a newline, a control byte, a byte
  // that is not valid UTF-8 and a two-byte character. The third has the base64 characters that are
  // not letters or digits.
  std::vector<std::string> texts{"", "\"\\\n\x01\xff\xc3\xa9", "a/b+c="};
  for (int n = 0; n < 40; ++n) {
    // Encoding before appending gives inputs of 0 to 39 bytes, so every remainder modulo 3, and
    // with it every amount of base64 padding, occurs many times. The byte values wrap around: 200,
    // 237, then 274 stored as 18.
    texts.push_back(encode_b64(bytes));
    bytes.push_back(static_cast<std::uint8_t>(n * 37 + 200));
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // The sequence and id values reach past the signed 64-bit range, where a direct writer using
    // the wrong integer type would print a negative number.
    const OutputEvent out{1ull << 63, 7, text};
    const NetStreamData data{3, UINT64_MAX, text};
    const InputReq in1{1, text, {}, true};
    // An `op_id` of 0 is set and must be written, in contrast to the unset one above; a writer
    // testing for non-zero would drop it.
    const InputReq in2{2, text, 0, false};
    // The direct output is compared with the tree output, not with a literal, so this holds for
    // texts whose escaped form is not spelled out here. Any change to escaping has to be made in
    // both writers.
    EXPECT_EQ(json::to_compact(out), json::dump_compact(json::to_value(out)));
    EXPECT_EQ(json::to_compact(data), json::dump_compact(json::to_value(data)));
    EXPECT_EQ(json::to_compact(in1), json::dump_compact(json::to_value(in1)));
    EXPECT_EQ(json::to_compact(in2), json::dump_compact(json::to_value(in2)));

    // The payload is passed as a temporary, which allows the reader to move the string out of it.
    // No JSON text is involved, so even the bytes that are not valid UTF-8 must come back
    // unchanged.
    EXPECT_EQ(json::from_value<OutputEvent>(json::to_value(out)), out);
    EXPECT_EQ(json::from_value<NetStreamData>(json::to_value(data)), data);
    EXPECT_EQ(json::from_value<InputReq>(json::to_value(in2)), in2);
  }
}

}  // namespace
}  // namespace kiv::proto
