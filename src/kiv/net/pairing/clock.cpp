#include "kiv/net/pairing/clock.hpp"

#include "kiv/net/pairing/ntp.hpp"

namespace kiv::net::pairing {

std::uint64_t SystemCeremonyClock::now() { return ntp::ceremony_now(); }

std::shared_ptr<CeremonyClock> system_ceremony_clock() { return std::make_shared<SystemCeremonyClock>(); }

}  // namespace kiv::net::pairing
