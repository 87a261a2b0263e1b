/*
 * Keeps one process-wide step behind a mutex and hands out shared ownership, so a step that is
 * replaced while a caller still holds it lives until that caller lets go.
 */
#include "kiv/broker/rest_step_seam.hpp"

#include <mutex>
#include <utility>

namespace kiv::broker {

namespace {

class NoRestStep final : public RestStep {
 public:
  void run(std::string_view, std::uint8_t) override {}
};

std::mutex& slot_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<RestStep>& slot() {
  static std::shared_ptr<RestStep> s = std::make_shared<NoRestStep>();
  return s;
}

}  // namespace

std::shared_ptr<RestStep> rest_step() {
  std::lock_guard lk(slot_mutex());
  return slot();
}

std::shared_ptr<RestStep> install_rest_step(std::shared_ptr<RestStep> step) {
  // Keeps the slot from ever holding null, so callers of rest_step() can call run without a check.
  if (!step) step = std::make_shared<NoRestStep>();
  std::lock_guard lk(slot_mutex());
  return std::exchange(slot(), std::move(step));
}

}  // namespace kiv::broker
