// The attach pump serving one stream whose records come from a peer: the input is a sequence of
// stream chunks (records of every kind, honest or with stray fields, lines cut anywhere, raw
// bytes) and of the session's events (output, size, eviction, displacement, exit), with the
// broker's answer to each subscription the pump asks for. The broker side is scripted here; the
// pump must end once the stream has ended, whatever came before.
#include <fuzzer/FuzzedDataProvider.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_scratch.hpp"
#include "kiv/broker/attach.hpp"
#include "kiv/broker/rest_step_seam.hpp"
#include "kiv/json/record.hpp"
#include "kiv/net/attach/ndjson.hpp"
#include "kiv/proto/b64.hpp"
#include "kiv/proto/builders.hpp"
#include "kiv/proto/codec.hpp"
#include "kiv/proto/msg.hpp"
#include "kiv/proto/transport.hpp"

namespace {

using namespace kiv;
using proto::Envelope;
namespace kind = proto::kind;

// Each run starts the pump on its own thread at one end of a socket pair, while a script at the
// other end turns the input into stream data and session events. The pump's second connection goes
// to a scripted broker that lives across runs and gives fixed answers. After each step the script
// answers the subscriptions it can read. When the input is spent or the session exits, it ends the
// stream and keeps answering until the pump returns, aborting after ten seconds.
constexpr std::uint64_t kStream = 5;
constexpr std::uint64_t kSession = 7;
// The broker's replies and the serve_attach call must name the same stream, origin and session, so
// these constants are shared.
const std::string kOrigin(64, 'e');

struct QuietRest final : broker::RestStep {
  void run(std::string_view, std::uint8_t) override {}
};

// The broker's side of the connection the pump opens for its sends: answers the gate's queries
// and drops the sends.
class ScriptedBroker {
 public:
  ScriptedBroker() {
    name_ = "kiv-fuzz-attach-" + std::to_string(::getpid());
    auto l = proto::transport::listen(name_);
    if (!l) std::abort();
    listener_.emplace(std::move(*l));
    accept_ = std::thread([this] { accept_loop(); });
  }
  // The accept thread is joined first, so no connection can be added while the last ones are being
  // ended.
  ~ScriptedBroker() {
    listener_->shutdown();
    accept_.join();
    end_connections();
  }
  const std::string& name() const { return name_; }

  // Ends every connection the pumps opened and joins their threads.
  void end_connections() {
    // Shutting a connection down makes its blocked read fail, which lets its thread return and be
    // joined. The threads are swapped out and joined outside the lock, so the accept loop is not
    // held up meanwhile.
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      for (auto& h : conns_) h.shutdown();
      conns_.clear();
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  void accept_loop() {
    for (;;) {
      auto c = listener_->accept();
      if (!c) return;
      // The handle and the thread are added under one lock, so end_connections sees both or
      // neither. The handle is taken before the connection moves into its thread, and is what can
      // still end it from outside.
      std::lock_guard lk(mu_);
      conns_.push_back(c->shutdown_handle());
      threads_.emplace_back([conn = std::move(*c)]() mutable { serve(conn); });
    }
  }
  // Runs until a read fails. Frames of other kinds, the sends among them, are read and get no
  // reply.
  static void serve(proto::transport::Connection& conn) {
    if (!proto::transport::accept_hello(conn, proto::Role::Brain)) return;
    const proto::NetStatusReply status{true, std::string(64, '1'), nullptr, 1, true};
    const proto::SessionsReply sessions{{proto::SessionInfo{kSession, "ling", 0, std::nullopt}}};
    const proto::NetStreamsReply streams{{proto::NetStreamInfo{kStream, 1, kOrigin, 0, false, false, false}}};
    for (;;) {
      auto f = proto::codec::read_frame(conn);
      if (!f) return;
      if (f->kind == kind::net_status) {
        (void)proto::codec::write_frame(conn, Envelope::make(kind::net_status_reply, json::to_value(status)));
      } else if (f->kind == kind::sessions) {
        (void)proto::codec::write_frame(conn, Envelope::make(kind::sessions_reply, json::to_value(sessions)));
      } else if (f->kind == kind::net_streams) {
        (void)proto::codec::write_frame(conn, Envelope::make(kind::net_streams_reply, json::to_value(streams)));
      }
    }
  }

  std::string name_;
  std::optional<proto::transport::Listener> listener_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<proto::transport::ShutdownHandle> conns_;
  std::vector<std::thread> threads_;
};

// Built once for the whole process, since the listener, the environment variable and the installed
// rest step are process-wide.
struct Harness {
  FuzzScratch home{"kiv-fuzz-attach"};
  std::shared_ptr<broker::RestStep> previous;
  ScriptedBroker broker;
  Harness() {
    ::setenv("KIV_HOME", home.dir.c_str(), 1);
    previous = broker::install_rest_step(std::make_shared<QuietRest>());
  }
};

class Script {
 public:
  Script(FuzzedDataProvider& in, proto::transport::Connection& peer) : in_(in), peer_(peer) {}

  // Returns one record, or bytes in place of one. Kinds 1 and 2 both give input records, and 8 and
  // 9 both give a JSON array where the other kinds use an object.
  std::string record() {
    using net::AttachRecord;
    auto b64 = [&] { return proto::encode_b64(in_.ConsumeRandomLengthString(32)); };
    switch (in_.ConsumeIntegralInRange(0, 9)) {
      case 0: {
        static constexpr proto::AttachIntent kIntents[] = {proto::AttachIntent::Control, proto::AttachIntent::Viewer,
                                                           proto::AttachIntent::Take};
        // Half the requests name the real session, so the input need not guess 7 to get past a
        // session check.
        const std::uint64_t session = in_.ConsumeBool() ? in_.ConsumeIntegral<std::uint64_t>() : kSession;
        return net::ndjson::encode_record(
            AttachRecord{AttachRecord::Request{session, in_.ConsumeIntegralInRange<std::uint64_t>(0, 50),
                                               kIntents[in_.ConsumeIntegralInRange(0, 2)]}});
      }
      case 1:
      case 2: return net::ndjson::encode_record(AttachRecord{AttachRecord::Input{b64(), in_.ConsumeIntegral<std::uint64_t>()}});
      case 3:
        return net::ndjson::encode_record(
            AttachRecord{AttachRecord::Resize{in_.ConsumeIntegral<std::uint16_t>(), in_.ConsumeIntegral<std::uint16_t>()}});
      case 4: return net::ndjson::encode_record(AttachRecord{AttachRecord::Output{in_.ConsumeIntegral<std::uint64_t>(), b64()}});
      case 5: return net::ndjson::encode_record(AttachRecord{AttachRecord::Exit{std::nullopt}});
      // The random text goes in unescaped, so it may be bad base64, or hold a quote or line feed
      // that breaks the JSON or splits the line.
      case 6: return R"({"kind":"input","data_b64":")" + in_.ConsumeRandomLengthString(16) + R"(","op_id":1})" "\n";
      case 7: return in_.ConsumeRandomLengthString(64);  // raw bytes, maybe no line feed
      default: return R"(["request",7,0,"control"])" "\n";
    }
  }

  // A failed write is ignored, so the script carries on even if the pump has stopped reading.
  void send(const Envelope& e) { (void)proto::codec::write_frame(peer_, e); }

  // Answers what the pump has sent so far: every subscription gets the outcome the input picks.
  void answer(int wait_ms) {
    // Returns once nothing has arrived for wait_ms, or when the connection fails. With the input
    // used up, the provider yields the low end of the range, 0, so later subscriptions are granted
    // as controller.
    for (;;) {
      pollfd p{peer_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, wait_ms) <= 0) return;
      auto f = proto::codec::read_frame(peer_);
      if (!f) return;
      if (f->kind != kind::subscribe) continue;
      proto::SubscribeOutcome o = proto::SubscribeOutcome::controller();
      switch (in_.ConsumeIntegralInRange(0, 4)) {
        case 1: o = proto::SubscribeOutcome::viewer(); break;
        case 2: o = proto::SubscribeOutcome::took_control(); break;
        case 3: o = proto::SubscribeOutcome::busy_controlled("someone"); break;
        // The error takes the place of the subscribed reply, so this goes straight on to the next
        // frame.
        case 4: send(proto::msg::error_event("no such session")); continue;
        default: break;
      }
      send(proto::msg::subscribed_reply(kSession, o));
    }
  }

  void run() {
    while (in_.remaining_bytes() > 0) {
      switch (in_.ConsumeIntegralInRange(0, 9)) {
        case 0: {
          const auto bytes = in_.ConsumeRandomLengthString(32);
          send(proto::msg::output_event(kSession, out_seq_, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
          // The step is 1 to 3 whatever the length of the bytes, so the numbers rise strictly but
          // may skip.
          out_seq_ += in_.ConsumeIntegralInRange<std::uint64_t>(1, 3);
          break;
        }
        case 1: send(proto::msg::size_event(kSession, in_.ConsumeIntegral<std::uint16_t>(), in_.ConsumeIntegral<std::uint16_t>())); break;
        case 2: send(proto::msg::viewer_evicted_event(kSession)); break;
        case 3: send(proto::msg::displaced_event(kSession, "other")); break;
        case 4:
          send(proto::msg::exit_event(kSession, std::nullopt));
          // No session events follow an exit. Text still pending is left for end to send.
          return;
        default: {
          std::string chunk;
          const int n = in_.ConsumeIntegralInRange(1, 3);
          for (int k = 0; k < n; ++k) chunk += record();
          // Cut anywhere: the rest goes in a later chunk.
          const std::size_t cut = in_.ConsumeIntegralInRange<std::size_t>(0, chunk.size());
          // With "ab" pending, a new chunk "cdef" and a cut of 1, "abc" is sent and "def" waits.
          pending_ += chunk.substr(0, cut);
          stream(pending_);
          pending_ = chunk.substr(cut);
          break;
        }
      }
      answer(1);
    }
  }

  void stream(std::string_view bytes) {
    // An empty piece uses no sequence number, so the numbers on the stream stay consecutive.
    if (bytes.empty()) return;
    send(proto::msg::net_stream_data_event(kStream, stream_seq_++,
                                           std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  }
  // The leftover text goes first, since nothing may follow the end. The end event takes the next
  // number: after data events 0 and 1 it carries 2.
  void end() {
    stream(pending_);
    send(proto::msg::net_stream_eof_event(kStream, stream_seq_));
  }

 private:
  FuzzedDataProvider& in_;
  proto::transport::Connection& peer_;
  std::uint64_t stream_seq_ = 0;
  std::uint64_t out_seq_ = 0;
  std::string pending_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness h;
  FuzzedDataProvider in(data, size);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  proto::transport::Connection ours{platform::LocalStream{platform::Fd{fds[0]}}};
  proto::transport::Connection peer{platform::LocalStream{platform::Fd{fds[1]}}};
  broker::Brain brain = broker::Brain::over_direct(std::move(ours), 1);
  // The promise lets the main thread test whether the pump has returned while it goes on
  // answering; a plain join would block with a subscription unanswered.
  std::promise<void> ended;
  auto ended_f = ended.get_future();
  std::thread pump([&] {
    (void)broker::serve_attach(brain, h.broker.name(), kStream, "ling", kOrigin, 0);
    ended.set_value();
  });
  {
    Script script(in, peer);
    script.run();
    script.end();
    // The stream has ended: the pump ends, once its questions are answered.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ended_f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > limit) std::abort();
      // Waiting up to 5 ms for a frame also keeps this loop from spinning.
      script.answer(5);
    }
  }
  // The pump thread uses brain by reference, so it is joined before brain goes out of scope.
  // Ending the broker's connections afterwards leaves no serving thread to carry over into the
  // next run.
  pump.join();
  h.broker.end_connections();
  return 0;
}
