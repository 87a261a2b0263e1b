/*
 * Requests a new advertisement by touching a marker file, provided its path resolves.
 */
#include "kiv/services/registryhost.hpp"

#include "kiv/services/marker.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::services {

void request_advertise() {
  if (auto path = store::advertise_now_path()) touch_marker(*path);
}

}  // namespace kiv::services
