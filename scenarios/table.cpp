#include "table.hpp"

namespace kiv::scenarios {

std::span<const Scenario> scenario_table() {
  static const std::vector<Scenario> table = {};
  return table;
}

}  // namespace kiv::scenarios
