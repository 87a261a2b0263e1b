/*
 * Carries out both sides of a pairing over one stream: the joiner proves that it knows a time-step
 * code, and the seed holder then hands over the subnet's seed and roster. Control passes back and
 * forth by frames, so each half must read and write in the exact order the other expects; a frame
 * of the wrong type ends the run with a protocol error. On the holder's side the admission and the
 * limiter's bookkeeping wrap around the exchange, which itself works on its own copies of the
 * roster and knows nothing of the limiter. Failures travel as values, and codes, seeds and derived
 * keys are wiped once used.
 */
#include "kiv/net/pairing/ceremony.hpp"

// g++ 12 reports asio's coroutine frames (allocated and freed by asio's own operators) as
// mismatched new/delete at every coroutine's end; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sodium.h>

#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "kiv/net/pairing/spake.hpp"
#include "kiv/net/pairing/totp.hpp"
#include "kiv/net/pairing/wire_stream.hpp"
#include "kiv/platform/diag.hpp"

namespace kiv::net::pairing::wire {

// Coroutine parameters are taken by value (the stores excepted, by contract) and every co_await
// stands alone in its statement: g++ 12 mishandles temporaries around a nested co_await.

namespace {

using Void = std::expected<void, PairingError>;
using Frame = std::expected<PairingFrame, PairingError>;

// Gives a bare unexpected, so one call converts to whichever expected type the calling coroutine
// returns.
std::unexpected<PairingError> fail(PairingError e) { return std::unexpected(std::move(e)); }

// The pointer leads into `f` and is null when the frame holds another type. Callers keep the frame
// in a named local for as long as they use the pointer.
template <class T>
const T* as(const PairingFrame& f) {
  return std::get_if<T>(&f.body);
}

// The key comes from the connection and not from a frame, so what enters the transcript is the
// peer of this connection and not an identity it claims.
std::expected<store::NodePublicKey, PairingError> remote_key(const Connection& conn) {
  auto key = store::NodePublicKey::from_bytes(conn.remote_id());
  if (!key) return fail(PairingError::protocol("invalid remote id: " + key.error().text()));
  return *key;
}

// Sends an Abort (finishing the stream) and gives `result`, or the write's error when the
// Abort could not be written.
asio::awaitable<PairingError> abort_with(std::shared_ptr<Stream> s, AbortReason reason, std::uint64_t detail,
                                         PairingError result) {
  auto w = co_await send_abort(std::move(s), static_cast<std::uint8_t>(reason), detail);
  if (!w) co_return w.error();
  co_return result;
}

// sodium_memzero is not optimised away, as a plain memset on a dying string may be. The string
// keeps its length; only its bytes become zero.
void wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
}

// Wipes at scope exit, which covers every co_return. It holds a reference, so it must be declared
// after its string: locals are destroyed in reverse order, and the string must still be alive
// then.
struct Wiped {
  std::string& s;
  ~Wiped() { wipe(s); }
};

}  // namespace

SeedCap cap_seed_roster(std::vector<store::RosterEntry>& members, std::vector<store::Tombstone>& tombstones,
                        std::string_view own_pubkey_hex) {
  // The size is summed once and then reduced entry by entry, without encoding again. This holds
  // only while encoded_size and kSeedFixedLen agree with what encode_seed writes.
  std::size_t total = kSeedFixedLen;
  for (const auto& m : members) total += encoded_size(m);
  for (const auto& t : tombstones) total += encoded_size(t);
  SeedCap cap;
  while (total > kMaxFrameBody && !tombstones.empty()) {
    total -= encoded_size(tombstones.back());
    tombstones.pop_back();
    ++cap.tombstones;
  }
  if (total <= kMaxFrameBody) return cap;
  // Members are marked first and erased afterwards, because the holder's own entry may stand
  // anywhere and has to be stepped over while the others keep their order.
  std::vector<bool> drop(members.size(), false);
  // The index is tested before it is decremented: with three members the body sees 2, 1, 0, and an
  // empty list never enters it, so the unsigned index is not used after wrapping.
  for (std::size_t i = members.size(); i-- > 0 && total > kMaxFrameBody;) {
    if (members[i].pubkey_hex == own_pubkey_hex) continue;
    total -= encoded_size(members[i]);
    drop[i] = true;
    ++cap.members;
  }
  // The predicate ignores its argument and reads `drop` by position, so it needs one call per
  // element from front to back. The counter is captured by reference, so a copied predicate goes
  // on with the same count.
  std::size_t i = 0;
  std::erase_if(members, [&](const store::RosterEntry&) { return drop[i++]; });
  return cap;
}

asio::awaitable<Void> run_initiator(std::shared_ptr<Connection> conn, store::NodePublicKey own_key, std::string subnet,
                                    std::string code, store::SubnetStore& subnets, store::RosterStore& roster,
                                    std::uint64_t now, std::uint64_t step_back, std::optional<JoinerIntro> intro) {
  // Clears this coroutine's own copy of the code, since the parameter is taken by value; a copy
  // kept by the caller is not touched.
  Wiped wipe_code{code};
  auto opened = co_await conn->async_open_bi(asio::use_awaitable);
  if (!opened) co_return fail(PairingError::io("open_bi: " + opened.error().text));
  std::shared_ptr<Stream> stream = *opened;
  auto holder_key = remote_key(*conn);
  if (!holder_key) co_return fail(holder_key.error());

  const std::uint64_t current = totp::step(now);
  // Stops at 0 instead of wrapping the unsigned value: step 100 with step_back 1 gives 99, while
  // step 0 with step_back 1 gives 0.
  const std::uint64_t step = current >= step_back ? current - step_back : 0;

  // The holder needs the subnet and the step to derive the same code; the code itself is not sent.
  auto hello = co_await write_frame(stream, PairingFrame::encode_hello(subnet, step, intro));
  if (!hello) co_return hello;

  Frame announce = co_await read_frame(stream);
  if (!announce) co_return fail(announce.error());
  // Abort is tried before the expected type, so a refusal becomes its own error and not an
  // "expected Announce" one. The subnet is passed along because the Abort carries only a reason
  // and a number.
  if (auto* a = as<PairingFrame::Abort>(*announce)) co_return fail(PairingError::from_abort(a->reason, a->detail, subnet));
  const auto* ann = as<PairingFrame::Announce>(*announce);
  if (!ann) co_return fail(unexpected_frame("Announce", *announce));

  // Both sides must fill the context with equal values, the joiner's key before the holder's. The
  // epoch is therefore the announced one, as the joiner has no record of its own to take it from.
  TranscriptContext ctx{subnet, ann->epoch, step, own_key, *holder_key};
  auto started = spake::start_initiator(ctx, code);
  auto spake1 = co_await write_frame(stream, PairingFrame::encode_spake1(started.message_a));
  if (!spake1) co_return spake1;

  Frame reply = co_await read_frame(stream);
  if (!reply) co_return fail(reply.error());
  if (auto* a = as<PairingFrame::Abort>(*reply)) co_return fail(PairingError::from_abort(a->reason, a->detail, subnet));
  const auto* s2 = as<PairingFrame::Spake2>(*reply);
  if (!s2) co_return fail(unexpected_frame("Spake2", *reply));
  // The state is moved in and spent, so one run allows one guess at the code; another try needs a
  // new ceremony.
  auto finished = spake::finish_initiator(std::move(started.state), s2->message, s2->tag);
  if (!finished) {
    PairingError e = co_await abort_with(stream, AbortReason::TagRejected, 0, PairingError::confirm(finished.error()));
    co_return fail(std::move(e));
  }
  sodium_memzero(finished->key.data(), finished->key.size());  // the tags were its only use

  // The joiner's last frame. Finishing afterwards closes only its sending direction, as Done and
  // Seed are still to be read from the same stream.
  auto confirm = co_await write_frame(stream, PairingFrame::encode_confirm(finished->tag));
  if (!confirm) co_return confirm;
  (void)co_await stream->async_finish(asio::use_awaitable);

  Frame done = co_await read_frame(stream);
  if (!done) co_return fail(done.error());
  if (auto* a = as<PairingFrame::Abort>(*done)) co_return fail(PairingError::from_abort(a->reason, a->detail, subnet));
  const auto* d = as<PairingFrame::Done>(*done);
  if (!d) co_return fail(unexpected_frame("Done", *done));
  if (!d->ok) co_return fail(PairingError::confirm(SpakeError::confirm_failed()));

  // No Abort is looked for once Done was true: one arriving here is reported as a protocol error,
  // "expected Seed, got Abort".
  Frame seed_frame = co_await read_frame(stream);
  if (!seed_frame) co_return fail(seed_frame.error());
  // Fetched as mutable, unlike the frames before, because the seed is wiped in place and the
  // members are moved out.
  auto* seed = std::get_if<PairingFrame::Seed>(&seed_frame->body);
  if (!seed) co_return fail(unexpected_frame("Seed", *seed_frame));

  auto created = subnets.create(subnet, seed->seed, seed->epoch);
  // Comes before the result is looked at, so the error return below is covered as well.
  sodium_memzero(seed->seed.data(), seed->seed.size());
  if (!created && created.error().kind != store::SubnetStoreError::Kind::AlreadyExists)
    co_return fail(PairingError::protocol("seed store: " + created.error().text()));
  // The subnet is overwritten with the one asked for, and the tombstones are filed under it too,
  // so received entries cannot land in another subnet of the joiner.
  for (auto& m : seed->members) {
    m.subnet = subnet;
    (void)roster.merge_member(std::move(m));
  }
  for (const auto& t : seed->tombstones) roster.add_tombstone(subnet, t.pubkey_hex, t.stamp);
  co_return Void{};
}

// Owns all it needs through `x`, so no store is touched while it is suspended. It only returns its
// result; run_responder turns that into a success or failure for the limiter.
asio::awaitable<Void> responder_exchange(ResponderExchange x) {
  std::shared_ptr<Stream> stream = x.stream;
  // With `now` at step 100, steps 99 to 101 pass while 98 and 102 are refused. It precedes the
  // seed check, so a bad step is answered as such even when the stored seed is malformed.
  if (!totp::within_window(totp::step(x.now), x.hello_step)) {
    PairingError e = co_await abort_with(stream, AbortReason::StepRejected, 0, PairingError::step_rejected());
    co_return fail(std::move(e));
  }
  if (!x.seed) {
    PairingError e = co_await abort_with(stream, AbortReason::HandshakeFailed, 0,
                                         PairingError::protocol("stored seed is malformed"));
    co_return fail(std::move(e));
  }
  // The code of the joiner's step, not of ours.
  std::string code = code_for_step(*x.seed, x.hello_step);
  Wiped wipe_code{code};

  auto announce = co_await write_frame(stream, PairingFrame::encode_announce(x.epoch));
  if (!announce) co_return announce;

  Frame first = co_await read_frame(stream);
  if (!first) co_return fail(first.error());
  // Whatever reason the joiner gives, its Abort counts here as a failed confirmation.
  if (as<PairingFrame::Abort>(*first)) co_return fail(PairingError::confirm(SpakeError::confirm_failed()));
  const auto* s1 = as<PairingFrame::Spake1>(*first);
  if (!s1) co_return fail(unexpected_frame("Spake1", *first));
  TranscriptContext ctx{x.subnet, x.epoch, x.hello_step, x.joiner_key, x.own_key};
  auto responded = spake::respond(ctx, code, s1->message);
  if (!responded) {
    PairingError e =
        co_await abort_with(stream, AbortReason::HandshakeFailed, 0, PairingError::confirm(responded.error()));
    co_return fail(std::move(e));
  }
  auto spake2 = co_await write_frame(stream, PairingFrame::encode_spake2(responded->message_b, responded->tag));
  if (!spake2) co_return spake2;

  Frame second = co_await read_frame(stream);
  if (!second) co_return fail(second.error());
  if (as<PairingFrame::Abort>(*second)) co_return fail(PairingError::confirm(SpakeError::confirm_failed()));
  const auto* confirm = as<PairingFrame::Confirm>(*second);
  if (!confirm) co_return fail(unexpected_frame("Confirm", *second));
  auto verified = spake::verify_confirm(responded->state, confirm->tag);
  if (!verified) {
    // A wrong tag is answered with Done false, not with an Abort. Should that write fail, its
    // error is returned instead, and it is a failed exchange either way.
    auto refused = co_await write_frame(stream, PairingFrame::encode_done(false));
    if (!refused) co_return refused;
    (void)co_await stream->async_finish(asio::use_awaitable);
    co_return fail(PairingError::confirm(verified.error()));
  }
  sodium_memzero(verified->key.data(), verified->key.size());

  auto done = co_await write_frame(stream, PairingFrame::encode_done(true));
  if (!done) co_return done;

  // Runs only after the joiner has proved the code, and trims the copies in `x`, so the holder's
  // own roster stays whole.
  const SeedCap cap = cap_seed_roster(x.members, x.tombstones, x.own_key.to_hex());
  if (cap.members || cap.tombstones)
    diag::emit("PAIRING_SEED_CAPPED",
               fmt::format("roster of subnet '{}' does not fit one frame: left out {} members and {} tombstones",
                           diag::escaped(x.subnet), cap.members, cap.tombstones));
  Bytes body = PairingFrame::encode_seed(*x.seed, x.epoch, x.members, x.tombstones);
  auto seeded = co_await write_frame(stream, std::move(body));
  if (!seeded) co_return seeded;
  (void)co_await stream->async_finish(asio::use_awaitable);
  co_return Void{};
}

// Failures here send no Abort. The remote id is checked before waiting for the Hello, and
// run_responder derives the key again because the Greeting does not carry it.
asio::awaitable<std::expected<Greeting, PairingError>> await_hello(std::shared_ptr<Connection> conn) {
  auto accepted = co_await conn->async_accept_bi(asio::use_awaitable);
  if (!accepted) co_return fail(PairingError::io("accept_bi: " + accepted.error().text));
  std::shared_ptr<Stream> stream = *accepted;
  auto joiner_key = remote_key(*conn);
  if (!joiner_key) co_return fail(joiner_key.error());

  Frame first = co_await read_frame(stream);
  if (!first) co_return fail(first.error());
  auto* hello = std::get_if<PairingFrame::Hello>(&first->body);
  if (!hello) co_return fail(unexpected_frame("Hello", *first));
  co_return Greeting{std::move(stream), std::move(*hello)};
}

asio::awaitable<std::expected<PairedJoiner, PairingError>> run_responder(Greeting g, store::NodePublicKey own_key,
                                                                         const store::SubnetStore& subnets,
                                                                         const store::RosterStore& roster,
                                                                         RateLimiter& limiter, std::uint64_t now,
                                                                         Dropped dropped) {
  std::shared_ptr<Stream> stream = g.stream;
  // Points into the parameter `g`, which lives in the coroutine frame and so outlasts every
  // suspension below.
  const PairingFrame::Hello* hello = &g.hello;
  auto joiner_key = remote_key(*stream->connection());
  if (!joiner_key) co_return fail(joiner_key.error());
  // On the admitted path the record is last read while `x` is built, before the next suspension.
  // Unknown names are refused ahead of the limiter and so leave no entry in it.
  const store::SubnetRecord* record = subnets.find(hello->subnet);
  if (!record) {
    PairingError e = co_await abort_with(stream, AbortReason::UnknownSubnet, 0,
                                         PairingError::unknown_subnet(hello->subnet));
    co_return fail(std::move(e));
  }
  // An admitting check also marks the subnet's ceremony as active, so the admitted path has to end
  // in a report to the limiter. The refusals below return without one and do not count as
  // failures.
  const RateVerdict verdict = limiter.check(hello->subnet, now);
  if (verdict.kind == RateVerdict::Kind::Busy) {
    PairingError e = co_await abort_with(stream, AbortReason::Busy, 0, PairingError::refused(Refusal::busy()));
    co_return fail(std::move(e));
  }
  if (verdict.kind == RateVerdict::Kind::RateLimited) {
    PairingError e = co_await abort_with(stream, AbortReason::RateLimited, verdict.wait_secs,
                                         PairingError::refused(Refusal::rate_limited(verdict.wait_secs)));
    co_return fail(std::move(e));
  }

  auto [members, tombstones] = roster.for_subnet(hello->subnet);
  ResponderExchange x{stream,      hello->subnet, std::move(members), std::move(tombstones),
                      hello->step, record->epoch, *joiner_key,        own_key,
                      now,         record->seed()};
  // Every failure of the exchange counts, a rejected step or malformed seed included. The drop
  // flag is read only after the exchange, because the caller may set it while this coroutine
  // waits; a success is recorded whatever it says.
  Void outcome = co_await responder_exchange(std::move(x));
  if (outcome)
    limiter.record_success(hello->subnet);
  else if (!dropped || !dropped->load())
    limiter.record_failure(hello->subnet, now);
  if (!outcome) co_return fail(outcome.error());
  co_return PairedJoiner{joiner_key->to_hex(), hello->subnet, hello->intro};
}

// Joins the two phases. A failure while waiting for the Hello returns before the limiter is asked,
// as there is no subnet name yet to charge it to.
asio::awaitable<std::expected<PairedJoiner, PairingError>> run_responder(std::shared_ptr<Connection> conn,
                                                                         store::NodePublicKey own_key,
                                                                         const store::SubnetStore& subnets,
                                                                         const store::RosterStore& roster,
                                                                         RateLimiter& limiter, std::uint64_t now,
                                                                         Dropped dropped) {
  auto greeted = co_await await_hello(std::move(conn));
  if (!greeted) co_return fail(greeted.error());
  auto out = co_await run_responder(std::move(*greeted), own_key, subnets, roster, limiter, now, std::move(dropped));
  co_return out;
}

}  // namespace kiv::net::pairing::wire
