// Each half of the pairing ceremony, on a real loopback connection, against a fake other half
// that follows the ceremony's steps with frames the input shapes: honest (the exchange run
// with the right code, or a wrong one), mangled, cut short, or raw bytes, and it may stop after
// any of them. The seed holder is driven to its Seed when the joiner is honest, the joiner to
// its stored subnet when the holder is. Whatever the fake sends, the half under test must end
// once the fake has finished its half.
#include <fuzzer/FuzzedDataProvider.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <cstdint>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "fuzz_connections.hpp"
#include "kiv/net/endpoint/test_support_test.hpp"
#include "kiv/net/pairing/ceremony.hpp"
#include "kiv/net/pairing/frame.hpp"
#include "kiv/net/pairing/ratelimit.hpp"
#include "kiv/net/pairing/spake.hpp"
#include "kiv/net/pairing/totp.hpp"
#include "kiv/net/pairing/wire_stream.hpp"

namespace {

using namespace kiv::net;
using namespace kiv::net::testing;
using namespace kiv::net::pairing;
using namespace kiv::net::pairing::wire;
using kiv::store::NodePublicKey;

constexpr auto kBound = std::chrono::seconds(10);
constexpr std::uint64_t kNow = 1'700'000'010;
constexpr std::uint64_t kEpoch = 3;
const std::string kSubnet = "home";
constexpr kiv::store::SubnetSeed kSeed{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa,
                                       0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01, 0x02, 0x03, 0x04, 0x05};

std::string code_at(std::uint64_t step) { return wire::code_for_step(kSeed, step); }

NodePublicKey key_of(const Key& k) { return *NodePublicKey::from_bytes(std::span<const std::uint8_t, 32>(k.pk)); }

class Fake {
 public:
  Fake(FuzzConnections& h, FuzzedDataProvider& in, std::shared_ptr<Stream> s) : h_(h), in_(in), s_(std::move(s)) {}

  // False once the input says stop here.
  bool write(Bytes body) {
    if (in_.ConsumeIntegralInRange(0, 31) == 31) return false;
    // An input that has run out sends honest frames to the end.
    switch (in_.ConsumeIntegralInRange(0, 15)) {
      case 12: {  // raw bytes, maybe a header announcing more than follows
        auto raw = in_.ConsumeBytes<std::uint8_t>(in_.ConsumeIntegralInRange(0, 64));
        whole_frames_ = false;
        auto r = await(s_->async_write(quic::Bytes(raw.begin(), raw.end()), asio::use_future), kBound);
        return r.has_value();
      }
      case 13:
        if (!body.empty()) {
          body[in_.ConsumeIntegralInRange<std::size_t>(0, body.size() - 1)] ^= in_.ConsumeIntegralInRange<std::uint8_t>(1, 255);
        }
        break;
      case 14: body.resize(in_.ConsumeIntegralInRange<std::size_t>(0, body.size())); break;
      case 15: body = in_.ConsumeBytes<std::uint8_t>(in_.ConsumeIntegralInRange(1, 128)); break;
      default: break;
    }
    if (body.empty()) body.push_back(0);  // an empty frame is refused by the sender alike
    auto r = await(asio::co_spawn(h_.io.io, wire::write_frame(s_, std::move(body)), asio::use_future), kBound);
    return r.has_value();
  }
  // After bytes that may announce a frame longer than what follows, the other half rightly
  // waits for the rest, so the fake reads no more.
  std::optional<PairingFrame> read() {
    if (!whole_frames_) return std::nullopt;
    auto r = await(asio::co_spawn(h_.io.io, wire::read_frame(s_), asio::use_future), kBound);
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  void finish() { (void)await(s_->async_finish(asio::use_future), kBound); }
  void drain() {
    while (read()) {
    }
  }

  std::uint64_t step() { return totp::step(kNow) + in_.ConsumeIntegralInRange<std::uint64_t>(0, 4) - 2; }
  std::string code(std::uint64_t step) { return in_.ConsumeIntegralInRange(0, 7) == 7 ? std::string("000000") : code_at(step); }
  FuzzedDataProvider& in() { return in_; }

 private:
  FuzzConnections& h_;
  FuzzedDataProvider& in_;
  std::shared_ptr<Stream> s_;
  bool whole_frames_ = true;
};

// Points into `f`, which the caller keeps.
template <class T>
const T* as(const std::optional<PairingFrame>& f) {
  return f ? std::get_if<T>(&f->body) : nullptr;
}

// Our seed holder against a fake joiner.
void fake_joiner(FuzzConnections& h, Fake& j) {
  const std::uint64_t step = j.in().ConsumeBool() ? j.step() : totp::step(kNow);
  std::string subnet = j.in().ConsumeIntegralInRange(0, 7) == 7 ? j.in().ConsumeRandomLengthString(8) : kSubnet;
  std::optional<JoinerIntro> intro;
  if (j.in().ConsumeBool()) intro = JoinerIntro{j.in().ConsumeRandomLengthString(16), j.in().ConsumeRandomLengthString(16)};
  if (!j.write(PairingFrame::encode_hello(subnet, step, intro))) return;
  const auto first = j.read();
  const auto* ann = as<PairingFrame::Announce>(first);
  if (!ann) return;
  const TranscriptContext ctx{subnet, ann->epoch, step, key_of(h.kf), key_of(h.ku)};
  auto started = spake::start_initiator(ctx, j.code(step));
  if (!j.write(PairingFrame::encode_spake1(started.message_a))) return;
  auto reply = j.read();
  const auto* s2 = as<PairingFrame::Spake2>(reply);
  if (!s2) return;
  auto finished = spake::finish_initiator(std::move(started.state), s2->message, s2->tag);
  Tag tag{};
  if (finished) tag = finished->tag;
  if (!j.write(PairingFrame::encode_confirm(tag))) return;
  j.finish();
  j.drain();  // Done, then the Seed
}

// Our joiner against a fake seed holder.
void fake_holder(FuzzConnections& h, Fake& s) {
  const auto first = s.read();
  const auto* hello = as<PairingFrame::Hello>(first);
  if (!hello) return;
  const std::uint64_t epoch = s.in().ConsumeIntegralInRange(0, 7) == 7 ? s.in().ConsumeIntegral<std::uint64_t>() : kEpoch;
  const std::string subnet = hello->subnet;
  const std::uint64_t step = hello->step;
  if (!s.write(PairingFrame::encode_announce(epoch))) return;
  const auto second = s.read();
  const auto* s1 = as<PairingFrame::Spake1>(second);
  if (!s1) return;
  const TranscriptContext ctx{subnet, epoch, step, key_of(h.ku), key_of(h.kf)};
  auto responded = spake::respond(ctx, s.code(step), s1->message);
  if (!responded) return;
  if (!s.write(PairingFrame::encode_spake2(responded->message_b, responded->tag))) return;
  const auto third = s.read();
  const auto* confirm = as<PairingFrame::Confirm>(third);
  const bool ok = confirm && spake::verify_confirm(responded->state, confirm->tag).has_value();
  if (!s.write(PairingFrame::encode_done(ok || s.in().ConsumeBool()))) return;
  std::vector<kiv::store::RosterEntry> members;
  const int n = s.in().ConsumeIntegralInRange(0, 3);
  for (int k = 0; k < n; ++k) {
    members.push_back({s.in().ConsumeRandomLengthString(64), "", s.in().ConsumeRandomLengthString(8),
                       s.in().ConsumeRandomLengthString(8), std::nullopt, s.in().ConsumeRandomLengthString(4),
                       s.in().ConsumeIntegral<std::uint64_t>()});
  }
  std::vector<kiv::store::Tombstone> tombs;
  if (s.in().ConsumeBool()) tombs.push_back({s.in().ConsumeRandomLengthString(64), "", s.in().ConsumeRandomLengthString(8)});
  (void)s.write(PairingFrame::encode_seed(kSeed, epoch, members, tombs));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The fake joiner dials our seed holder (f_out, u_in); our joiner dials the fake seed holder
  // (u_out, f_in).
  static FuzzConnections h(kPairAlpn);
  h.next_input();
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    kiv::store::SubnetStore subnets;
    kiv::store::SubnetRecord rec;
    rec.name = kSubnet;
    static const char* kHex = "0123456789abcdef";
    for (auto b : kSeed) {
      rec.seed_hex += kHex[b >> 4];
      rec.seed_hex += kHex[b & 15];
    }
    rec.epoch = kEpoch;
    rec.created = "1";
    subnets.subnets.push_back(rec);
    kiv::store::RosterStore roster;
    roster.members.push_back({std::string(64, 'a'), kSubnet, "label", "machine", std::nullopt, "1", 1});
    RateLimiter limiter;
    auto ours = asio::co_spawn(h.io.io, wire::run_responder(h.u_in, key_of(h.ku), subnets, roster, limiter, kNow),
                               asio::use_future);
    auto o = await(h.f_out->async_open_bi(asio::use_future), kBound);
    if (!o) std::abort();
    Fake fake(h, in, *o);
    fake_joiner(h, fake);
    fake.finish();
    // The fake has finished: the holder ends, whatever it was waiting for.
    if (ours.wait_for(kBound) != std::future_status::ready) std::abort();
    (void)ours.get();
    (*o)->stop_reading(0);
  } else {
    kiv::store::SubnetStore subnets;
    kiv::store::RosterStore roster;
    const std::string code = in.ConsumeIntegralInRange(0, 7) == 7 ? std::string("123456") : code_at(totp::step(kNow));
    auto ours = asio::co_spawn(
        h.io.io, wire::run_initiator(h.u_out, key_of(h.ku), kSubnet, code, subnets, roster, kNow, 0, std::nullopt),
        asio::use_future);
    auto a = await(h.f_in->async_accept_bi(asio::use_future), kBound);
    if (!a) std::abort();
    Fake fake(h, in, *a);
    fake_holder(h, fake);
    fake.finish();
    if (ours.wait_for(kBound) != std::future_status::ready) std::abort();
    (void)ours.get();
    (*a)->stop_reading(0);
  }
  return 0;
}
