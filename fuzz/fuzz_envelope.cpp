// The typed JSON reader on an envelope read from text: no crash, and a record that reads writes
// back to text that reads to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kiv/json/record.hpp"
#include "kiv/proto/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto env = json::from_text<proto::Envelope>(text);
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
