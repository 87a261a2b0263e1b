#pragma once
// Registry upkeep: the request that the node advertise its state again after a rest change.

namespace kiv::services {

// Leaves the empty marker <home>/identity/advertise-now (created or truncated, its directory
// made when missing); every failure is swallowed. Whoever reads the marker lives elsewhere.
void request_advertise();

}  // namespace kiv::services
