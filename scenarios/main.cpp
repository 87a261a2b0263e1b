#include <chrono>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "fixture.hpp"
#include "harness.hpp"
#include "kiv/platform/diag.hpp"
#include "kiv/platform/thread_group.hpp"
#include "kiv/services/daemon_run.hpp"
#include "table.hpp"

int main(int argc, char** argv) {
  namespace sc = kiv::scenarios;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  // Started as the per-home daemon (exactly these three arguments): no scenario runs.
  if (args == std::vector<std::string_view>{"daemon", "run", "--detached"}) return kiv::services::daemon_run();
  sc::Options options;
  std::string error;
  if (!sc::parse_args(args, options, error)) {
    std::cerr << error << "\n";
    return 2;
  }
  const auto unmatched = sc::unmatched_filters(sc::scenario_table(), options);
  for (const auto& f : unmatched) std::cerr << "no scenario matches \"" << f << "\"\n";
  if (!unmatched.empty()) return 2;
  if (options.list) {
    sc::run(sc::scenario_table(), options, std::cout);
    return 0;
  }
  // The home is made and exported here, before any scenario thread can read the environment.
  try {
    sc::test_home();
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  const auto report = sc::run(sc::scenario_table(), options, std::cout);
  sc::remove_run_files();
  // Every scenario stopped its nodes; what they left to the process ends with what it serves.
  if (!kiv::platform::process_threads().join(std::chrono::seconds(10))) {
    kiv::diag::emit("SCENARIOS", "threads still running at the end");
  }
  return report.failed == 0 ? 0 : 1;
}
