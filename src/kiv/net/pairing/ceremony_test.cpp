/*
 * Exercises the pairing ceremony over connections made by a Net fixture, with either both real
 * halves talking to each other or one real half facing a peer scripted frame by frame from the
 * test body. Time is passed in as a plain number, so code steps, the accepted window and back-off
 * deadlines come out the same on every run. The checks compare the results of the halves, the
 * bytes on the wire, the joiner's stores and the holder's limiter entry. The last two tests cover
 * trimming a roster to one frame, first through a whole ceremony and then by direct calls.
 */
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // asio coroutine frames under g++ 12

#include "kiv/net/pairing/ceremony.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "kiv/net/pairing/pairing_test_util_test.hpp"
#include "kiv/net/pairing/spake.hpp"
#include "kiv/net/pairing/totp.hpp"
#include "kiv/platform/diag.hpp"

namespace kiv::net::pairing::wire {
namespace {

using namespace pairing::testing;
using F = PairingFrame;

// A step lasts 30 seconds, so 3000 / 30 = 100, and the tests turn a step back into a time with
// `step * 30`.
constexpr std::uint64_t kNow = 3000;  // step 100
// Differs from the epoch 1 of the "work" record, so an answer taken from the wrong record would
// show.
constexpr std::uint64_t kEpoch = 5;

// Every byte differs from its neighbours, so a shifted or shortened copy would not compare equal.
store::SubnetSeed the_seed() {
  store::SubnetSeed s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(0xA0 + i);
  return s;
}

std::string code_at(std::uint64_t step) { return code_for_step(the_seed(), step); }

// All fields but the key, subnet and lease are fixed, so an entry built anew in an expectation
// equals the one that travelled.
store::RosterEntry member(std::string pk, std::string subnet, std::uint64_t lease = 1) {
  return store::RosterEntry{std::move(pk), std::move(subnet), "desk", "mid", std::nullopt, "1700000000", lease};
}

// The seed holder's side: subnet "home" with two members and a tombstone, and another subnet
// whose roster must not travel.
struct Holder {
  // The spawned responder holds references to these three, so a Holder must live until the
  // responder's result has been awaited.
  store::SubnetStore subnets;
  store::RosterStore roster;
  RateLimiter limiter;

  // Both records share one seed; a mix-up of subnets shows in the epoch and the roster. The
  // holder's own key is listed as a member of "home", as the joiner is expected to receive it.
  explicit Holder(const store::NodePublicKey& own) {
    subnets.subnets.push_back(store::SubnetRecord{"home", store::seed_to_hex(the_seed()), kEpoch, {}, {}, "1", false});
    subnets.subnets.push_back(store::SubnetRecord{"work", store::seed_to_hex(the_seed()), 1, {}, {}, "1", false});
    roster.members = {member(own.to_hex(), "home"), member("11", "work"), member("22", "home")};
    roster.tombstones = {{"33", "home", "17"}, {"44", "work", "18"}};
  }
};

struct Outcome {
  std::expected<void, PairingError> joiner;
  std::expected<PairedJoiner, PairingError> holder;
};

// One ceremony between a real joiner and a real holder.
Outcome run_both(Net& net, Holder& h, store::SubnetStore& js, store::RosterStore& jr, std::string subnet,
                 std::string code, std::uint64_t joiner_now, std::optional<JoinerIntro> intro = std::nullopt) {
  // The holder's clock stays at kNow while the joiner's is an argument, which lets a test set the
  // two apart. Both results are awaited before returning, so the stores passed by reference may be
  // locals of the test.
  auto c = net.connect();
  auto held = net.spawn(run_responder(c.holder, net.holder_key(), h.subnets, h.roster, h.limiter, kNow));
  auto joined = net.spawn(run_initiator(c.joiner, net.joiner_key(), subnet, code, js, jr, joiner_now, 0, intro));
  auto j = await(joined);
  return Outcome{j, await(held)};
}

TEST(PairingCeremony, TheRightCodeGivesTheJoinerSeedAndRoster) {
  Net net;
  Holder h(net.holder_key());
  store::SubnetStore js;
  store::RosterStore jr;
  jr.tombstones = {{"33", "home", "17"}};  // already known: not doubled
  // Collects the diagnostic lines from here on; the test ends by expecting none, since a pairing
  // whose roster fits has nothing to report.
  diag::Capture lines;

  const JoinerIntro intro{"laptop", std::string(64, 'e')};
  auto out = run_both(net, h, js, jr, "home", code_at(100), kNow, intro);
  ASSERT_TRUE(out.joiner) << out.joiner.error().text();
  ASSERT_TRUE(out.holder) << out.holder.error().text();
  EXPECT_EQ(*out.holder, (PairedJoiner{net.joiner_key().to_hex(), "home", intro}));

  const auto* rec = js.find("home");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->seed_hex, store::seed_to_hex(the_seed()));
  EXPECT_EQ(rec->epoch, kEpoch);
  // Only the "home" entries arrive, in the holder's order; "11" of "work" is absent.
  EXPECT_EQ(jr.members, (std::vector{member(net.holder_key().to_hex(), "home"), member("22", "home")}));
  EXPECT_EQ(jr.tombstones, (std::vector<store::Tombstone>{{"33", "home", "17"}}));
  // An entry exists because the limiter was asked, but it is back at its defaults: no active
  // ceremony, no back-off and no failures.
  EXPECT_EQ(h.limiter.entry("home"), RateEntry{});
  EXPECT_TRUE(lines.lines().empty());
}

TEST(PairingCeremony, AnExistingRecordIsKeptAndTheRosterStillMerged) {
  Net net;
  Holder h(net.holder_key());
  store::SubnetStore js;
  store::SubnetSeed mine{};
  // Epoch 99 against the holder's 5 makes an overwritten record visible in the comparison of the
  // whole store.
  ASSERT_TRUE(js.create("home", mine, 99));
  const auto before = js;
  store::RosterStore jr;
  jr.members = {member("22", "home", 1)};  // the received lease is not higher: kept
  auto out = run_both(net, h, js, jr, "home", code_at(100), kNow);
  ASSERT_TRUE(out.joiner) << out.joiner.error().text();
  EXPECT_EQ(js, before);
  // The "22" already held and the holder's own entry, which is new, make two.
  EXPECT_EQ(jr.members.size(), 2u);
}

TEST(PairingCeremony, StepsNextToTheHoldersPass) {
  // The password is the code of the joiner's step, also when the holder is a step ahead.
  for (std::uint64_t step : {99u, 100u, 101u}) {
    Net net;
    Holder h(net.holder_key());
    store::SubnetStore js;
    store::RosterStore jr;
    // For step 99 the joiner's clock reads 99 * 30 = 2970 while the holder's stays at 3000, so the
    // joiner is one step behind; 101 puts it one ahead.
    auto out = run_both(net, h, js, jr, "home", code_at(step), step * 30);
    EXPECT_TRUE(out.joiner) << step << ": " << out.joiner.error().text();
    EXPECT_TRUE(out.holder) << step;
  }
}

// A refusal row: the holder's state, the joiner's Hello, and what each side and the wire show.
struct RefusalRow {
  const char* name;
  std::function<void(Holder&)> setup;
  std::string subnet;
  // Sent as it stands by the scripted joiner; for the real one it is turned into a clock time that
  // yields the same step.
  std::uint64_t hello_step;
  F::Abort abort;
  PairingError holder_error;
  PairingError joiner_error;
  // The limiter's entry after the run with the real joiner; none means that the limiter was never
  // asked about the subnet.
  std::optional<RateEntry> entry;
};

// Each row is played twice on a fresh Holder: once with a scripted joiner to see the bytes, once
// with the real one to see its error and the limiter.
TEST(PairingCeremony, RefusalsOnTheWireAndOnBothSides) {
  // A check without a report leaves the ceremony marked active since 2990, so the one at 3000
  // finds the subnet busy.
  const auto busy = [](Holder& h) { (void)h.limiter.check("home", kNow - 10); };
  const auto backed_off = [](Holder& h) {
    (void)h.limiter.check("home", kNow - 10);
    // The back-off ends at 2990 + 16 = 3006, so at 3000 there are 6 seconds left: the 6 in the
    // row's Abort and the kNow + 6 in its entry.
    for (int i = 0; i < 5; ++i) h.limiter.record_failure("home", kNow - 10);  // 16 s from kNow - 10
  };
  // Dropping one hex digit leaves the record findable but its seed unreadable, so the refusal
  // comes from the exchange and not from the lookup.
  const auto bad_seed = [](Holder& h) { h.subnets.subnets[0].seed_hex.pop_back(); };
  const auto nothing = [](Holder&) {};
  // No active ceremony, back-off until 3001 after the first failure, and a failure count of one.
  const auto failed_once = RateEntry{std::nullopt, kNow + 1, 1};
  const auto confirm_failed = PairingError::confirm(SpakeError::confirm_failed());

  // Busy and back-off leave the entry as the setup made it, while step and seed refusals cost one
  // failure. For a malformed seed the holder keeps the cause in its own error; the joiner only
  // learns that confirmation failed.
  const std::vector<RefusalRow> rows = {
      {"unknown subnet", nothing, "elsewhere", 100, {4, 0}, PairingError::unknown_subnet("elsewhere"),
       PairingError::unknown_subnet("elsewhere"), std::nullopt},
      {"busy", busy, "home", 100, {1, 0}, PairingError::refused(Refusal::busy()),
       PairingError::refused(Refusal::busy()), RateEntry{kNow - 10, 0, 0}},
      {"back-off", backed_off, "home", 100, {2, 6}, PairingError::refused(Refusal::rate_limited(6)),
       PairingError::refused(Refusal::rate_limited(6)), RateEntry{std::nullopt, kNow + 6, 5}},
      {"step 98", nothing, "home", 98, {3, 0}, PairingError::step_rejected(), PairingError::step_rejected(),
       failed_once},
      {"step 102", nothing, "home", 102, {3, 0}, PairingError::step_rejected(), PairingError::step_rejected(),
       failed_once},
      {"39-digit seed, step passes", bad_seed, "home", 100, {5, 0}, PairingError::protocol("stored seed is malformed"),
       confirm_failed, failed_once},
      {"39-digit seed, step fails", bad_seed, "home", 98, {3, 0}, PairingError::step_rejected(),
       PairingError::step_rejected(), failed_once},
  };
  for (const auto& r : rows) {
    Net net;
    {
      // A scripted joiner sees exactly the Abort, then the end of the stream.
      Holder h(net.holder_key());
      r.setup(h);
      auto c = net.connect();
      auto held = net.spawn(run_responder(c.holder, net.holder_key(), h.subnets, h.roster, h.limiter, kNow));
      auto s = await(c.joiner->async_open_bi(asio::use_future));
      ASSERT_TRUE(s);
      send_raw(**s, F::encode_hello(r.subnet, r.hello_step, std::nullopt));
      EXPECT_EQ(recv_raw(**s), F::encode_abort(r.abort.reason, r.abort.detail)) << r.name;
      // The holder must finish the stream after its Abort; without that the scripted joiner would
      // not see an end here.
      EXPECT_TRUE(ended(**s)) << r.name;
      auto got = await(held);
      ASSERT_FALSE(got) << r.name;
      EXPECT_EQ(got.error(), r.holder_error) << r.name << ": " << got.error().text();
    }
    // The real joiner reads it as its own error; the limiter shows the report.
    Holder h(net.holder_key());
    // The setup is repeated on a new Holder because the first run has already changed the limiter
    // of the other.
    r.setup(h);
    store::SubnetStore js;
    store::RosterStore jr;
    // Step 98 becomes the time 2940, from which the joiner computes step 98 again.
    auto out = run_both(net, h, js, jr, r.subnet, code_at(r.hello_step), r.hello_step * 30);
    ASSERT_FALSE(out.joiner) << r.name;
    EXPECT_EQ(out.joiner.error(), r.joiner_error) << r.name << ": " << out.joiner.error().text();
    ASSERT_FALSE(out.holder) << r.name;
    EXPECT_EQ(out.holder.error(), r.holder_error) << r.name;
    EXPECT_EQ(h.limiter.entry(r.subnet), r.entry) << r.name;
    EXPECT_TRUE(js.subnets.empty()) << r.name;
  }
}

TEST(PairingCeremony, AWrongCodeFailsBothSidesAndCountsOnce) {
  Net net;
  Holder h(net.holder_key());
  store::SubnetStore js;
  store::RosterStore jr;
  diag::Capture lines;
  // Should the right code happen to be 123456, the other one is used, so the code given is wrong
  // in either case.
  auto out = run_both(net, h, js, jr, "home", code_at(100) == "123456" ? "654321" : "123456", kNow);
  ASSERT_FALSE(out.joiner);
  EXPECT_EQ(out.joiner.error().text(), "key confirmation failed — pairing aborted");
  ASSERT_FALSE(out.holder);
  EXPECT_EQ(out.holder.error(), PairingError::confirm(SpakeError::confirm_failed()));
  // The joiner rejects the holder's tag and sends an Abort where Confirm is due; the holder
  // reports that once, which gives one failure and a back-off until 3001.
  EXPECT_EQ(h.limiter.entry("home"), (RateEntry{std::nullopt, kNow + 1, 1}));
  EXPECT_TRUE(js.subnets.empty());
  EXPECT_TRUE(jr.members.empty());
  EXPECT_TRUE(lines.lines().empty());
}

TEST(PairingCeremony, TheJoinerAgainstAScriptedHolder) {
  // Puts Done true in front, so the joiner gets past the confirmation and meets the given frame
  // where it expects the Seed.
  const auto done_then = [](Bytes b) { return std::vector<Bytes>{F::encode_done(true), std::move(b)}; };
  struct Row {
    const char* name;
    // When set, the script sends this and stops, so such rows leave `after_confirm` empty.
    std::optional<Bytes> answer_to_hello;  // instead of Announce
    std::vector<Bytes> after_confirm;
    std::string error;
  };
  // The two refusals show that the Abort's number and the joiner's own subnet name reach the text.
  // After Done an Abort is no longer translated and counts as a frame out of place.
  const std::vector<Row> rows = {
      {"Abort {2, 17} for the Hello", F::encode_abort(2, 17), {},
       "pairing refused: pairing rate-limited — retry in 17s"},
      {"Abort {4, 0} for the Hello", F::encode_abort(4, 0), {}, "pairing rejected: unknown subnet home"},
      {"Seed before Done", std::nullopt, {F::encode_seed(the_seed(), 1, {}, {})},
       "pairing wire protocol error: expected Done, got Seed"},
      {"Abort in place of Seed", std::nullopt, done_then(F::encode_abort(1, 0)),
       "pairing wire protocol error: expected Seed, got Abort"},
      {"Done false", std::nullopt, {F::encode_done(false)}, "key confirmation failed — pairing aborted"},
  };
  for (const auto& r : rows) {
    Net net;
    auto c = net.connect();
    store::SubnetStore js;
    store::RosterStore jr;
    auto joined = net.spawn(run_initiator(c.joiner, net.joiner_key(), "home", code_at(100), js, jr, kNow, 0, std::nullopt));
    auto s = await(c.holder->async_accept_bi(asio::use_future));
    ASSERT_TRUE(s);
    // std::get throws when the frame is of another type, so a wrong opening fails the test at this
    // point.
    auto hello = std::get<F::Hello>(recv_frame(**s).body);
    if (r.answer_to_hello) {
      send_raw(**s, *r.answer_to_hello);
    } else {
      send_raw(**s, F::encode_announce(kEpoch));
      auto s1 = std::get<F::Spake1>(recv_frame(**s).body);
      // Built as the holder builds it, from the step in the Hello and with the joiner's key first.
      // With the right code the joiner accepts the tag and goes on to Confirm, which the later
      // rows need.
      TranscriptContext ctx{"home", kEpoch, hello.step, net.joiner_key(), net.holder_key()};
      auto responded = spake::respond(ctx, code_at(100), s1.message);
      ASSERT_TRUE(responded);
      send_raw(**s, F::encode_spake2(responded->message_b, responded->tag));
      (void)std::get<F::Confirm>(recv_frame(**s).body);
      for (const auto& b : r.after_confirm) send_raw(**s, b);
    }
    auto got = await(joined);
    ASSERT_FALSE(got) << r.name;
    EXPECT_EQ(got.error().text(), r.error) << r.name;
    // No row delivers a Seed in its proper place, so no subnet record may appear.
    EXPECT_TRUE(js.subnets.empty()) << r.name;
  }
}

TEST(PairingCeremony, AJoinerThatRejectsTheHoldersTagAbortsAndFinishes) {
  Net net;
  auto c = net.connect();
  store::SubnetStore js;
  store::RosterStore jr;
  // The joiner uses 000000 and the script 000001, so the tags disagree whatever code the seed
  // would give.
  auto joined = net.spawn(run_initiator(c.joiner, net.joiner_key(), "home", "000000", js, jr, kNow, 0, std::nullopt));
  auto s = await(c.holder->async_accept_bi(asio::use_future));
  ASSERT_TRUE(s);
  auto hello = std::get<F::Hello>(recv_frame(**s).body);
  EXPECT_EQ(hello.step, 100u);
  send_raw(**s, F::encode_announce(kEpoch));
  auto s1 = std::get<F::Spake1>(recv_frame(**s).body);
  TranscriptContext ctx{"home", kEpoch, hello.step, net.joiner_key(), net.holder_key()};
  auto responded = spake::respond(ctx, "000001", s1.message);
  ASSERT_TRUE(responded);
  send_raw(**s, F::encode_spake2(responded->message_b, responded->tag));
  // Reason 6 is the rejected tag. Reading the Abort here, in the place of Confirm, shows that the
  // joiner kept its own tag back.
  EXPECT_EQ(recv_raw(**s), F::encode_abort(6, 0));
  EXPECT_TRUE(ended(**s));
  auto got = await(joined);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), PairingError::confirm(SpakeError::confirm_failed()));
}

TEST(PairingCeremony, TheHolderAgainstAScriptedJoiner) {
  // A joiner that leaves after Announce: the holder's next read fails, and the failure counts.
  {
    Net net;
    Holder h(net.holder_key());
    auto c = net.connect();
    auto held = net.spawn(run_responder(c.holder, net.holder_key(), h.subnets, h.roster, h.limiter, kNow));
    auto s = await(c.joiner->async_open_bi(asio::use_future));
    ASSERT_TRUE(s);
    send_raw(**s, F::encode_hello("home", 100, std::nullopt));
    EXPECT_EQ(recv_frame(**s), F{F::Announce{kEpoch}});
    // Ends only the joiner's sending side. The holder is waiting for Spake1 and fails while
    // reading the frame's length, hence an Io error and not a confirmation one.
    ASSERT_TRUE(await((*s)->async_finish(asio::use_future)));
    auto got = await(held);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), PairingError::Kind::Io);
    EXPECT_TRUE(got.error().detail().starts_with("read len: ")) << got.error().text();
    // Leaving early costs the same as a wrong code: one failure and a back-off until 3001.
    EXPECT_EQ(h.limiter.entry("home"), (RateEntry{std::nullopt, kNow + 1, 1}));
  }
  // A joiner without the code gets Done false and the end of the stream: no byte of a Seed.
  {
    Net net;
    Holder h(net.holder_key());
    auto c = net.connect();
    auto held = net.spawn(run_responder(c.holder, net.holder_key(), h.subnets, h.roster, h.limiter, kNow));
    auto s = await(c.joiner->async_open_bi(asio::use_future));
    ASSERT_TRUE(s);
    send_raw(**s, F::encode_hello("home", 100, std::nullopt));
    EXPECT_EQ(recv_frame(**s), F{F::Announce{kEpoch}});
    TranscriptContext ctx{"home", kEpoch, 100, net.joiner_key(), net.holder_key()};
    // The script never checks the holder's tag, where a real joiner would abort, and so gets as
    // far as sending a Confirm.
    auto started = spake::start_initiator(ctx, "999999");
    send_raw(**s, F::encode_spake1(started.message_a));
    (void)std::get<F::Spake2>(recv_frame(**s).body);
    // This tag does not come from the exchange, so the holder's check fails and the refusal takes
    // the form of Done false.
    send_raw(**s, F::encode_confirm(Tag{}));
    EXPECT_EQ(recv_raw(**s), F::encode_done(false));
    EXPECT_TRUE(ended(**s));
    auto got = await(held);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), PairingError::confirm(SpakeError::confirm_failed()));
  }
  // Frames out of order: a second Hello in place of Spake1.
  {
    Net net;
    Holder h(net.holder_key());
    auto c = net.connect();
    auto held = net.spawn(run_responder(c.holder, net.holder_key(), h.subnets, h.roster, h.limiter, kNow));
    auto s = await(c.joiner->async_open_bi(asio::use_future));
    ASSERT_TRUE(s);
    send_raw(**s, F::encode_hello("home", 100, std::nullopt));
    EXPECT_EQ(recv_frame(**s), F{F::Announce{kEpoch}});
    // The holder has sent Announce and accepts only Spake1 or an Abort next, so even a well-formed
    // Hello is an error that names both types.
    send_raw(**s, F::encode_hello("home", 100, std::nullopt));
    auto got = await(held);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "pairing wire protocol error: expected Spake1, got Hello");
  }
}

TEST(PairingCeremony, ARosterTooBigForOneFrameArrivesCapped) {
  Net net;
  Holder h(net.holder_key());
  const std::string own = net.holder_key().to_hex();
  h.roster.members.clear();
  h.roster.tombstones.clear();
  // The labels alone take 600 * 100 = 60,000 bytes; with keys and the other fields the members
  // exceed 65,536 by themselves, so all tombstones go and then some members.
  for (int i = 0; i < 600; ++i) {
    auto m = member(fmt::format("{:064x}", i), "home");
    m.label = std::string(100, 'l');
    h.roster.members.push_back(std::move(m));
    // Keys start at 1000, apart from the members' 0 to 599, so no tombstone names a listed member.
    h.roster.tombstones.push_back({fmt::format("{:064x}", 1000 + i), "home", "1700000000000"});
  }
  h.roster.members.push_back(member(own, "home"));  // the holder's own, last: never left out
  store::SubnetStore js;
  store::RosterStore jr;
  diag::Capture lines;
  auto out = run_both(net, h, js, jr, "home", code_at(100), kNow);
  ASSERT_TRUE(out.joiner) << out.joiner.error().text();
  ASSERT_TRUE(out.holder);
  ASSERT_NE(js.find("home"), nullptr);
  EXPECT_TRUE(jr.tombstones.empty());
  // The holder has 600 members and its own entry, 601 in all; fewer must arrive, as dropping the
  // tombstones was not enough.
  EXPECT_LT(jr.members.size(), 601u);
  // Dropping runs from the end, passes over the holder's own entry and keeps the order, so that
  // entry is still last and number 0 still first.
  EXPECT_EQ(jr.members.back().pubkey_hex, own);
  EXPECT_EQ(jr.members.front().pubkey_hex, fmt::format("{:064x}", 0));
  // Capping is reported in a single line with both counts; the number of members left out is
  // worked back from what the joiner received.
  ASSERT_EQ(lines.lines().size(), 1u);
  EXPECT_EQ(lines.lines()[0],
            fmt::format("PAIRING_SEED_CAPPED: roster of subnet 'home' does not fit one frame: left out {} members "
                        "and 600 tombstones",
                        601 - jr.members.size()));
}

TEST(PairingCeremony, CappingDropsTombstonesFirstAndOnlyWhatItMust) {
  std::vector<store::RosterEntry> members;
  std::vector<store::Tombstone> tombs;
  // The 300 members fit by themselves and the 1200 tombstones push the body over the limit, so
  // only tombstones may go.
  for (int i = 0; i < 300; ++i) members.push_back(member(fmt::format("{:064x}", i), "home"));
  for (int i = 0; i < 1200; ++i) tombs.push_back({fmt::format("{:064x}", i), "home", "1700000000000"});
  // Encodes the real frame body each time, which holds the running sum in cap_seed_roster against
  // the encoder itself.
  auto fits = [&] {
    return F::encode_seed(the_seed(), 1, members, tombs).size() <= kMaxFrameBody;
  };
  ASSERT_FALSE(fits());
  // An empty own key shields no member here; the members stay because the loop over tombstones
  // already reaches the limit.
  const auto cap = cap_seed_roster(members, tombs, "");
  EXPECT_TRUE(fits());
  EXPECT_EQ(cap.members, 0u);
  EXPECT_EQ(members.size(), 300u);
  EXPECT_EQ(tombs.size(), 1200u - cap.tombstones);
  // Of the same lengths as the tombstones that were dropped, so if it no longer fits, capping
  // stopped at the first size that did.
  tombs.push_back({std::string(64, 'f'), "home", "1700000000000"});
  EXPECT_FALSE(fits());  // one more would not
  tombs.pop_back();
  EXPECT_EQ(cap_seed_roster(members, tombs, "").tombstones, 0u);  // a roster that fits is left alone
}

}  // namespace
}  // namespace kiv::net::pairing::wire
