#pragma once
// What the session commands ask of a session's translation binary. A session holds its
// TranslationHandle only as an opaque shared pointer; spawn starts it and the input commands go
// through these calls, so the session code does not depend on how translation works inside.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::platform {
class Wake;
}

namespace kiv::broker {

class InputQueue;
class TranslationHandle;

// Starts `binary` for the session at `endpoint`, releasing held input into `input`. Null when
// it cannot be started; the failure is logged there and the session runs without translation.
// Waiting for the binary to take its init ends early once `stop` (when given) is set.
std::shared_ptr<TranslationHandle> start_translation(std::string_view binary, std::string_view endpoint,
                                                     std::shared_ptr<InputQueue> input,
                                                     const platform::Wake* stop = nullptr);

// False once the binary has failed: the session is in raw injection from then on.
bool translation_live(const TranslationHandle& t);

// Tells the binary that client input arrived (the bare "input" record) if it takes it at once;
// never waits.
void send_input_notice(TranslationHandle& t);

// Holds `bytes` while a translation job runs, to be released to `input` after it: Held when the
// bytes were moved out, Dropped when they would take the held input past its bound (`input`'s
// back-pressure mark is raised, as for a chunk a full queue refuses), NotHeld with no handle or
// no running job.
enum class Routed : std::uint8_t { NotHeld, Held, Dropped };
Routed route_to_translation(TranslationHandle* t, std::vector<std::uint8_t>& bytes, InputQueue& input);

// Ends the translation at once, for a session that ends with the broker's stop: the binary
// killed and reaped, its job and the held input dropped.
void end_translation(TranslationHandle& t);

// Puts `text` on the injector's job queue; false when the injector no longer takes jobs.
bool submit_translation_job(TranslationHandle& t, std::string text);

}  // namespace kiv::broker
