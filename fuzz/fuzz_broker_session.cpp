// One client connection's whole conversation with the broker: a sequence of requests, each of a
// kind the broker serves (now and then one it does not), with payloads shaped like its requests
// (now and then a field of the wrong type, or any JSON text), fed to the dispatcher on one
// connection. Session ids come from what the conversation spawned, so the session state (input,
// resize, subscribe, kill, the sessions list) is reached. Spawns run a harmless program only.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_scratch.hpp"
#include "kiv/broker/broker.hpp"
#include "kiv/broker/dispatch.hpp"
#include "kiv/json/json.hpp"
#include "kiv/proto/b64.hpp"
#include "kiv/proto/frame.hpp"
#include "kiv/proto/writer.hpp"

namespace {

using kiv::json::Value;

// Replies and events go nowhere.
struct Sink final : kiv::proto::ByteWriter {
  kiv::platform::IoResult<std::size_t> write(std::span<const std::uint8_t> b) override { return b.size(); }
};

struct Harness {
  FuzzScratch scratch{"kiv-fuzz-broker"};
  std::shared_ptr<kiv::broker::Broker> broker;
  Harness() {
    auto b = kiv::broker::Broker::bind("kiv-fuzz-broker-" + std::to_string(::getpid()) + ".sock",
                                       scratch.dir / "effects.log", nullptr, 64);
    if (!b) std::abort();
    broker = *b;
  }
};

// At most this many sessions per conversation: each is a process.
constexpr int kMaxSpawns = 2;

class Conversation {
 public:
  Conversation(FuzzedDataProvider& in, kiv::broker::Connection& conn) : in_(in), conn_(conn) {}

  Value id() {
    const auto ids = conn_.attached_sessions();
    switch (in_.ConsumeIntegralInRange(0, 4)) {
      case 0: return in_.ConsumeIntegral<std::uint64_t>();
      case 1: return in_.ConsumeIntegralInRange<std::uint64_t>(0, 4);
      default:
        if (ids.empty()) return 1;
        return ids[in_.ConsumeIntegralInRange<std::size_t>(0, ids.size() - 1)];
    }
  }
  Value text(std::size_t max = 16) { return in_.ConsumeRandomLengthString(max); }
  Value b64() { return kiv::proto::encode_b64(in_.ConsumeRandomLengthString(64)); }
  Value stray() {  // a value of any type, for a field that wants another
    switch (in_.ConsumeIntegralInRange(0, 5)) {
      case 0: return nullptr;
      case 1: return in_.ConsumeBool();
      case 2: return -in_.ConsumeIntegralInRange<std::int64_t>(1, 1000);
      case 3: return in_.ConsumeFloatingPoint<double>();
      case 4: return Value::array({text()});
      default: return text();
    }
  }

  Value field(std::string_view name) {
    if (in_.ConsumeIntegralInRange(0, 15) == 0) return stray();
    if (name == "session_id" || name == "conn_id" || name == "stream_id") return id();
    if (name == "from_seq" || name == "op_id") return in_.ConsumeIntegralInRange<std::uint64_t>(0, 100);
    if (name == "rows" || name == "cols") return in_.ConsumeIntegralInRange<std::uint32_t>(0, 70000);
    if (name == "data_b64") return in_.ConsumeBool() ? b64() : text();
    if (name == "intent") {
      static constexpr const char* kIntents[] = {"viewer", "control", "take", "Control"};
      return kIntents[in_.ConsumeIntegralInRange(0, 3)];
    }
    if (name == "ack" || name == "finish") return in_.ConsumeBool();
    if (name == "program") return in_.ConsumeBool() ? "/bin/cat" : "/nonexistent/program";
    if (name == "args") return in_.ConsumeBool() ? Value::array() : Value::array({text(), text()});
    if (name == "env") return Value::object({{"TERM", text()}});
    if (name == "cwd") return in_.ConsumeBool() ? "/" : "/nonexistent";
    if (name == "translation_binary") return "/nonexistent/translator";
    if (name == "addr" || name == "responder_addr") {
      return in_.ConsumeBool() ? Value("127.0.0.1:9") : Value::object({{"id", text(64)}, {"addrs", Value::array({text()})}});
    }
    return text();  // endpoint, by, subnet, code
  }

  Value payload(std::string_view kind) {
    static constexpr const char* kFields[] = {"session_id", "from_seq", "intent", "by", "data_b64", "op_id",
                                              "ack", "rows", "cols", "program", "args", "endpoint",
                                              "cwd", "env", "translation_binary", "addr", "conn_id",
                                              "stream_id", "finish", "subnet", "code", "responder_addr"};
    switch (in_.ConsumeIntegralInRange(0, 15)) {
      case 0: return nullptr;
      case 1: {
        auto v = kiv::json::parse(in_.ConsumeRandomLengthString(256));
        return v ? std::move(*v) : Value();
      }
      default: break;
    }
    Value out = Value::object();
    const bool spawn = kind == "spawn";
    for (const char* f : kFields) {
      const std::string_view name = f;
      // A spawn's program and translator are always ours.
      const bool forced = spawn && (name == "program" || name == "translation_binary");
      if (forced || in_.ConsumeBool()) out[f] = field(name);
    }
    if (spawn && !out["translation_binary"].is_string()) out["translation_binary"] = "/nonexistent/translator";
    if (spawn && !out["program"].is_string()) out["program"] = "/nonexistent/program";
    if (spawn) out.erase("args");  // cat takes file names
    return out;
  }

  void run() {
    const auto commands = kiv::broker::commands();
    while (in_.remaining_bytes() > 0) {
      std::string kind;
      const auto pick = in_.ConsumeIntegral<std::uint8_t>();
      if (pick < 248) {
        kind = commands[pick % commands.size()].kind;
      } else {
        kind = in_.ConsumeRandomLengthString(16);
      }
      if (kind == "spawn" && ++spawns_ > kMaxSpawns) kind = "sessions";
      kiv::broker::dispatch(conn_, kiv::proto::Envelope::make(kind, payload(kind)));
    }
  }

 private:
  FuzzedDataProvider& in_;
  kiv::broker::Connection& conn_;
  int spawns_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness h;
  FuzzedDataProvider in(data, size);
  auto writer = std::make_shared<kiv::proto::ConnectionWriter>(std::make_unique<Sink>());
  kiv::broker::Connection conn(*h.broker, writer);
  Conversation(in, conn).run();
  // Every session this conversation spawned goes, so the next one starts from an empty table.
  for (std::uint64_t id : std::vector<std::uint64_t>(conn.attached_sessions().begin(), conn.attached_sessions().end())) {
    kiv::broker::dispatch(conn, kiv::proto::Envelope::make("kill", Value::object({{"session_id", id}})));
  }
  h.broker->end_connection(conn);
  return 0;
}
