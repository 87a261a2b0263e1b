#pragma once
#include <span>

#include "harness.hpp"

namespace kiv::scenarios {
// The runner's fixed table of end-to-end scenarios.
std::span<const Scenario> scenario_table();
}  // namespace kiv::scenarios
