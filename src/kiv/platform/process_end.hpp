#pragma once
// Ending a process whose threads are never stopped.
//
// A node's runtime threads run until the process ends. A normal exit destroys statics and runs
// the libraries' own clean-up (TLS, ASN.1 tables) while those threads may still be inside them,
// so a program that keeps such threads ends here instead: what it printed is flushed, a leak
// check runs where the build has one, and the process ends without either clean-up.
namespace kiv::platform {

[[noreturn]] void end_process(int code);

}  // namespace kiv::platform
