#pragma once
// Our own small scenario runner: a table of named functions, each run on its own thread
// (all at once by default), a name filter, --list, one report line per scenario and the
// closing line "N passed, N failed". A scenario fails by throwing its failure message.
#include <chrono>
#include <functional>
#include <iosfwd>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::scenarios {

// What a scenario throws to fail; its text is the report's message.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& message);

struct Scenario {
  std::string_view name;
  std::function<void()> run;
};

struct Options {
  std::vector<std::string> filters;  // substrings; a scenario runs when any matches (all when empty)
  bool exact = false;                // filters must equal the whole name
  bool list = false;
  bool sequential = false;           // one at a time instead of all at once
  std::chrono::seconds timeout{300};  // a scenario still running then is reported failed
};

struct Report {
  int passed = 0;
  int failed = 0;
};

// Parses runner arguments; the error is a usage text.
bool parse_args(std::span<const std::string_view> args, Options& out, std::string& error);

// The filters that select no scenario of the table, in the order given: a mistyped name must
// not read as a green run of nothing.
std::vector<std::string> unmatched_filters(std::span<const Scenario> table, const Options& options);

// Runs the selected scenarios and writes their report lines to `out`. A scenario that
// outlives the timeout is reported failed and its thread is left behind (detached): the
// process is expected to exit right after.
Report run(std::span<const Scenario> table, const Options& options, std::ostream& out);

}  // namespace kiv::scenarios
