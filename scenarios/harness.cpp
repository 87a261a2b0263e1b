/*
 * Runs the scenarios that the filters select, each on a thread of its own, and writes one line per
 * scenario and a closing total. A scenario fails by throwing; its thread turns the exception into
 * a text in a slot shared with the runner, which waits on that slot up to a deadline. The slot is
 * jointly owned because a scenario that overruns is left running while the runner goes on.
 */
#include "harness.hpp"

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

namespace kiv::scenarios {

// The throw unwinds the calling thread, so it reaches run_one only from the scenario's own thread;
// leaving another thread's function uncaught, it would end the process.
void fail(const std::string& message) { throw Failure(message); }

bool parse_args(std::span<const std::string_view> args, Options& out, std::string& error) {
  for (size_t i = 0; i < args.size(); ++i) {
    auto a = args[i];
    if (a == "--list") {
      out.list = true;
    } else if (a == "--exact") {
      out.exact = true;
    } else if (a == "--sequential" || a == "--one-at-a-time") {
      out.sequential = true;
    } else if (a == "--timeout") {
      if (i + 1 >= args.size()) {
        error = "--timeout needs a number of seconds";
        return false;
      }
      try {
        // Taking the value with ++i keeps it from being read as a filter on the next pass.
        // std::stol throws on text without a leading number and on overflow, and both give the
        // same message.
        out.timeout = std::chrono::seconds(std::stol(std::string(args[++i])));
      } catch (...) {
        error = "--timeout needs a number of seconds";
        return false;
      }
    } else if (a.starts_with("--")) {
      error = "unknown option " + std::string(a) +
              " (usage: [--list] [--exact] [--sequential] [--timeout SECS] [FILTER...])";
      return false;
    } else {
      out.filters.emplace_back(a);
    }
  }
  return true;
}

namespace {

// An empty filter is found in every name, but with --exact it equals only an empty name.
bool matches(std::string_view name, std::string_view filter, bool exact) {
  return exact ? name == filter : name.find(filter) != std::string_view::npos;
}

bool selected(std::string_view name, const Options& o) {
  if (o.filters.empty()) return true;
  for (const auto& f : o.filters) {
    if (matches(name, f, o.exact)) return true;
  }
  return false;
}

// Shared between the runner and one scenario thread, which may outlive the runner on time-out.
struct Slot {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::string error;  // empty when passed
  bool failed = false;
};

void run_one(Scenario s, std::shared_ptr<Slot> slot) {  // copies: a timed-out thread outlives the table
  std::string error;
  bool failed = false;
  try {
    s.run();
  } catch (const std::exception& e) {
    failed = true;
    error = e.what();
  } catch (...) {
    failed = true;
    error = "unknown exception";
  }
  std::lock_guard lk(slot->m);
  slot->done = true;
  slot->failed = failed;
  slot->error = std::move(error);
  slot->cv.notify_all();
}

}  // namespace

std::vector<std::string> unmatched_filters(std::span<const Scenario> table, const Options& options) {
  std::vector<std::string> out;
  for (const auto& f : options.filters) {
    bool any = false;
    for (const auto& s : table) any = any || matches(s.name, f, options.exact);
    if (!any) out.push_back(f);
  }
  return out;
}

Report run(std::span<const Scenario> table, const Options& options, std::ostream& out) {
  Report report;
  std::vector<const Scenario*> chosen;
  for (const auto& s : table) {
    if (selected(s.name, options)) chosen.push_back(&s);
  }
  if (options.list) {
    for (auto* s : chosen) out << s->name << "\n";
    return report;
  }
  std::vector<std::shared_ptr<Slot>> slots;
  std::vector<std::thread> threads;
  // The clock is read at each call: with a 10 s limit, three hung scenarios take about 30 s one
  // after another, but about 10 s together, as they then share one deadline.
  auto deadline_for = [&] { return std::chrono::steady_clock::now() + options.timeout; };
  auto finish = [&](size_t i, std::chrono::steady_clock::time_point deadline) {
    auto& slot = *slots[i];
    std::unique_lock lk(slot.m);
    // The predicate is tested even when the deadline has passed, so a scenario that finished while
    // the runner waited for an earlier one still counts as done.
    bool done = slot.cv.wait_until(lk, deadline, [&] { return slot.done; });
    if (!done) {
      slot.failed = true;
      slot.error = "timed out after " + std::to_string(options.timeout.count()) + "s";
    }
    // The result is printed under the lock, since a late scenario could otherwise overwrite the
    // time-out text with its own outcome.
    if (slot.failed) {
      ++report.failed;
      out << chosen[i]->name << " ... FAILED: " << slot.error << "\n";
    } else {
      ++report.passed;
      out << chosen[i]->name << " ... ok\n";
    }
    out.flush();
    lk.unlock();
    // A timed-out scenario's thread still runs; let it go so the process can report and exit.
    if (done) threads[i].join(); else threads[i].detach();
  };
  if (options.sequential) {
    for (size_t i = 0; i < chosen.size(); ++i) {
      slots.push_back(std::make_shared<Slot>());
      threads.emplace_back(run_one, *chosen[i], slots.back());
      finish(i, deadline_for());
    }
  } else {
    for (auto* s : chosen) {
      slots.push_back(std::make_shared<Slot>());
      threads.emplace_back(run_one, *s, slots.back());
    }
    auto deadline = deadline_for();
    // Results come out in table order, whichever scenario ends first.
    for (size_t i = 0; i < chosen.size(); ++i) finish(i, deadline);
  }
  out << report.passed << " passed, " << report.failed << " failed\n";
  out.flush();
  return report;
}

}  // namespace kiv::scenarios
