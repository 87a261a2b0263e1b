// The typed JSON reader on an envelope read from text: no crash, and a record that reads writes
// back to text that reads to the same record. What the plain reader of a keystroke's frames
// takes, the typed reader reads alike.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kiv/json/record.hpp"
#include "kiv/proto/codec.hpp"
#include "kiv/proto/frame.hpp"
#include "kiv/proto/msg.hpp"

namespace {

template <class T>
void check_plain(std::string_view text, const kiv::json::Result<kiv::proto::Envelope>& env, std::string_view kind) {
  auto plain = kiv::proto::codec::read_plain_payload<T>(text, kind);
  if (!plain) return;
  if (!env || env->kind != kind) std::abort();
  auto usual = kiv::json::from_value<T>(env->payload);
  if (!usual || *usual != *plain) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto env = json::from_text<proto::Envelope>(text);
  check_plain<proto::InputReq>(text, env, proto::kind::input);
  check_plain<proto::OutputEvent>(text, env, proto::kind::output);
  check_plain<proto::AppliedEvent>(text, env, proto::kind::applied);
  if (!env) {
    (void)env.error().text();
    return 0;
  }
  auto again = json::from_text<proto::Envelope>(json::to_compact(*env));
  if (!again || again->kind != env->kind || again->payload != env->payload ||
      again->protocol_version != env->protocol_version)
    std::abort();
  if (auto hello = json::from_value<proto::Hello>(env->payload)) (void)proto::check_hello(*hello, proto::Role::Brain);
  return 0;
}
