/*
 * Turns enumeration values into the names that messages print and the ranks that compare
 * strictness.
 */
#include "kiv/manifest/enums.hpp"

namespace kiv::manifest {

std::string_view display_name(AdapterKind k) { return k == AdapterKind::Harness ? "Harness" : "Shell"; }

std::string_view display_name(ShellApproval a) {
  switch (a) {
    case ShellApproval::None: return "None";
    case ShellApproval::Remembered: return "Remembered";
    case ShellApproval::Always: return "Always";
  }
  return "None";
}

std::string_view display_name(OverCap o) { return o == OverCap::Reject ? "Reject" : "Approve"; }

int rank(ShellApproval a) { return static_cast<int>(a); }

// The rank is spelled out because the declared order, Reject then Approve, runs from strict to
// lax.
int rank(OverCap o) { return o == OverCap::Approve ? 0 : 1; }

}  // namespace kiv::manifest
