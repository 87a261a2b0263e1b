// The session commands' calls onto a session's TranslationHandle.
#include "kiv/broker/translation_seam.hpp"

#include "kiv/broker/translation.hpp"

namespace kiv::broker {

// Forwards each call to the session's TranslationHandle and keeps no state, turning the handle's
// hold result into the seam's own Routed.
std::shared_ptr<TranslationHandle> start_translation(std::string_view binary, std::string_view endpoint,
                                                     std::shared_ptr<InputQueue> input, const platform::Wake* stop) {
  return TranslationHandle::start(binary, endpoint, std::move(input), stop);
}

// Only a snapshot: a fault can land right after true is returned, so submit_translation_job can
// still refuse.
bool translation_live(const TranslationHandle& t) { return !t.faulted(); }

void send_input_notice(TranslationHandle& t) { t.send_notice(); }

Routed route_to_translation(TranslationHandle* t, std::vector<std::uint8_t>& bytes, InputQueue& input) {
  if (t == nullptr) return Routed::NotHeld;
  switch (t->hold(bytes, input)) {
    case HeldInput::Hold::NotHolding: return Routed::NotHeld;
    case HeldInput::Hold::Held: return Routed::Held;
    case HeldInput::Hold::Dropped: return Routed::Dropped;
  }
  // Every Hold value returns above, so only a value outside the enum gets here.
  return Routed::NotHeld;
}

void end_translation(TranslationHandle& t) { t.end(); }

// `text` is taken by value and is gone even on false, so a caller falling back to raw injection
// needs its own copy.
bool submit_translation_job(TranslationHandle& t, std::string text) { return t.submit_job(std::move(text)); }

}  // namespace kiv::broker
