// Until translation binaries are supported no handle is ever made, so every session runs in
// raw injection. translation.cpp replaces this file.
#include "kiv/broker/diag.hpp"
#include "kiv/broker/translation_seam.hpp"

namespace kiv::broker {

std::shared_ptr<TranslationHandle> start_translation(std::string_view binary, std::string_view endpoint,
                                                     std::shared_ptr<InputQueue>) {
  diag::emit("TRANSLATION", std::string("cannot start ") + std::string(binary) + " for " + std::string(endpoint) +
                                ": translation binaries are not supported yet");
  return nullptr;
}

bool translation_live(const TranslationHandle&) { return false; }
void send_input_notice(TranslationHandle&) {}
bool route_to_translation(TranslationHandle*, std::vector<std::uint8_t>&) { return false; }
bool submit_translation_job(TranslationHandle&, std::string) { return false; }

}  // namespace kiv::broker
