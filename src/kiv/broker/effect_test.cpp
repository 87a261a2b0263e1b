/*
 * Exercises the effect journal against real log files in a temporary directory, checking both what
 * each call returns and the exact bytes left on disk. Most tests follow one path: seed or open a
 * log, apply effects that count their runs, then drop the journal and open it again to see what
 * the log alone preserves. The run counter shows whether an effect ran, the returned bool whether
 * the key had already been applied. Crashes are imitated by hand-written torn logs and by replaced
 * file calls, and overlapping requests by promises that hold an effect open while another request
 * arrives.
 */
#include "kiv/broker/effect.hpp"
#include "kiv/platform/bounds_test.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kiv::broker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test its own directory, named from the process id and the test name, so test
// processes running side by side do not share a log.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kiv-effect-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by an earlier process with the same id would otherwise hand its old log to
    // this test.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    log_ = dir_ / "effects.log";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces the whole log. The temporary stream is closed at the end of the statement, so the
  // bytes are in the file before a journal opens it; binary mode keeps line feeds and torn endings
  // as given.
  void write_log(std::string_view text) {
    std::ofstream(log_, std::ios::binary) << text;
  }
  std::string read_log() {
    std::ifstream in(log_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Returns null after a failed open, because gtest's ASSERT macros cannot be used in a function
  // that returns a value. The failure is already recorded here.
  std::shared_ptr<EffectJournal> open_journal() {
    auto j = EffectJournal::open(log_);
    EXPECT_TRUE(j.has_value()) << (j ? "" : j.error().text());
    return j ? *j : nullptr;
  }

  fs::path dir_;
  // Not fixed after SetUp: a test may point it elsewhere before opening, and the helpers follow
  // it.
  fs::path log_;
};

// The effect holds a reference to the counter, so `runs` must outlive every call of it.
Effect counting(int& runs) {
  return [&runs]() -> EffectResult {
    ++runs;
    return {};
  };
}

TEST_F(JournalTest, ReplayTable) {
  struct Case {
    std::string name;
    std::string text;
    EffectKeySet done;
    EffectKeySet pending;
  };
  // A DONE wins over a PENDING for the same key in either order, and a key in `done` is not also
  // in `pending`. The "skipped lines" text covers a missing operation id, signs, lower case and
  // 18446744073709551616, which is one past the largest 64-bit value; such lines are passed over
  // without failing the replay.
  const std::vector<Case> cases = {
      {"empty", "", {}, {}},
      {"pending only", "PENDING 3 9 net-dial\n", {}, {{3, 9}}},
      {"done then pending", "DONE 3 9\nPENDING 3 9 net-dial\n", {{3, 9}}, {}},
      {"pending then done", "PENDING 3 9 net-dial\nDONE 3 9\n", {{3, 9}}, {}},
      {"extra white space and a fourth token", " \tDONE  4 \u00a0 5   extra \r\n", {{4, 5}}, {}},
      {"leading plus", "DONE +7 8\n", {{7, 8}}, {}},
      {"torn last line skipped", "PENDING 0 123 net-dial\nDONE 0 12", {}, {{0, 123}}},
      {"torn last line only", "DONE 1 1", {}, {}},
      {"pending without kind", "PENDING 1 2\n", {}, {{1, 2}}},
      {"skipped lines",
       "DONE 6\nDONE x 1\nDONE -1 2\ndone 1 2\nDONE ++1 2\nDONE + 2 3\n"
       "DONE 18446744073709551616 1\nPENDINGX 1 1\nnoise\n\n",
       {},
       {}},
      {"max u64 counts", "DONE 18446744073709551615 0\n", {{18446744073709551615ull, 0}}, {}},
  };
  for (const auto& c : cases) {
    write_log(c.text);
    auto r = EffectJournal::replay(log_);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->done, c.done) << c.name;
    EXPECT_EQ(r->pending, c.pending) << c.name;
  }
}

TEST_F(JournalTest, InvalidUtf8FailsReplayAndOpen) {
  // The three texts hold bytes that never occur in UTF-8, a lead byte cut off from its
  // continuation, and an encoded surrogate. The second has no line feed, so a torn last line is
  // still checked for valid UTF-8 although its record would be skipped.
  for (std::string text : {std::string("DONE 1 2\n\xff\xfe\n"), std::string("PENDING 1 2 net-d\xc3"),
                           std::string("DONE 1 2 \xed\xa0\x80\n")}) {
    write_log(text);
    EXPECT_FALSE(EffectJournal::replay(log_).has_value());
    EXPECT_FALSE(EffectJournal::open(log_).has_value());
  }
}

TEST_F(JournalTest, OpenCreatesMissingDirectoryAndFile) {
  // Two missing levels, so the open has to create parents as well as the last directory.
  log_ = dir_ / "a" / "b" / "effects.log";
  auto j = open_journal();
  ASSERT_TRUE(j);
  EXPECT_TRUE(fs::exists(log_));
  EXPECT_EQ(read_log(), "");
}

TEST_F(JournalTest, DurableApplyWritesPendingThenDoneAndReopenKeepsIt) {
  // This record has a kind but no command, so the key is replayed as pending and the apply below
  // may claim it.
  write_log("PENDING 3 9 net-dial\n");
  auto j = open_journal();
  ASSERT_TRUE(j);
  EXPECT_FALSE(j->is_done({3, 9}));

  int runs = 0;
  std::string log_during_effect;
  // Reading the log from inside the effect pins the order: the new PENDING is already there and
  // DONE is not. A crash at this point therefore leaves the key pending.
  auto r = j->apply(3, 9, EffectKind::NetDial, "net-dial", [&]() -> EffectResult {
    ++runs;
    log_during_effect = read_log();
    return {};
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_EQ(log_during_effect, "PENDING 3 9 net-dial\nPENDING 3 9 net-dial net-dial\n");
  EXPECT_EQ(read_log(), "PENDING 3 9 net-dial\nPENDING 3 9 net-dial net-dial\nDONE 3 9\n");

  auto again = j->apply(3, 9, EffectKind::NetDial, "net-dial", counting(runs));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again);
  EXPECT_EQ(runs, 1);

  // Destroys the old journal first. Assigning directly would open the log while the old journal
  // was still alive, since the right-hand side is evaluated before the old pointer is released.
  j.reset();
  j = open_journal();
  auto reopened = j->apply(3, 9, EffectKind::NetDial, "net-dial", counting(runs));
  ASSERT_TRUE(reopened.has_value());
  EXPECT_TRUE(*reopened);
  EXPECT_EQ(runs, 1);
}

TEST_F(JournalTest, FailedEffectLeavesNoDoneAndRunsAgain) {
  auto j = open_journal();
  int runs = 0;
  auto failing = [&]() -> EffectResult {
    ++runs;
    return std::unexpected(std::string("no route"));
  };
  auto r = j->apply(0, 4, EffectKind::NetSend, "net-stream-send", failing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "no route");
  EXPECT_EQ(read_log(), "PENDING 0 4 net-send net-stream-send\n");
  EXPECT_TRUE(j->is_pending({0, 4}));

  j.reset();
  j = open_journal();
  // The log holds only a PENDING for this key, so the effect runs again; the count reaches 2
  // because the failed attempt was counted too.
  auto retry = j->apply(0, 4, EffectKind::NetSend, "net-stream-send", counting(runs));
  ASSERT_TRUE(retry.has_value());
  EXPECT_FALSE(*retry);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(read_log(), "PENDING 0 4 net-send net-stream-send\nPENDING 0 4 net-send net-stream-send\nDONE 0 4\n");
}

TEST_F(JournalTest, PtyIsMemoryOnly) {
  auto j = open_journal();
  int runs = 0;
  // Comparing the result with a bool also covers errors: an expected that holds an error is
  // unequal to both true and false.
  EXPECT_EQ(j->apply(1, 1, EffectKind::Pty, "input", counting(runs)), false);
  EXPECT_EQ(j->apply(1, 1, EffectKind::Pty, "input", counting(runs)), true);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(read_log(), "");

  j.reset();
  j = open_journal();
  // Nothing about the key reached the log, so the reopened journal sees it as new and the effect
  // runs a second time.
  EXPECT_EQ(j->apply(1, 1, EffectKind::Pty, "input", counting(runs)), false);
  EXPECT_EQ(runs, 2);
}

TEST_F(JournalTest, TornLastLineDoesNotSwallowTheNextRecord) {
  // A crash tore "DONE 0 123": what is left must not read as op 12, neither now nor once later
  // records follow it.
  write_log("PENDING 0 123 net-dial\nDONE 0 12");
  auto j = open_journal();
  EXPECT_FALSE(j->is_done({0, 12}));
  EXPECT_FALSE(j->is_done({0, 123}));
  int runs = 0;
  ASSERT_EQ(j->apply(0, 6, EffectKind::NetDial, "net-dial", counting(runs)), false);
  // The fragment is gone because the open cut it off. Left in place, it would have joined the next
  // record as "DONE 0 12PENDING 0 6 net-dial net-dial", and that PENDING would be lost.
  EXPECT_EQ(read_log(), "PENDING 0 123 net-dial\nPENDING 0 6 net-dial net-dial\nDONE 0 6\n");

  j.reset();
  j = open_journal();
  EXPECT_TRUE(j->is_done({0, 6}));
  EXPECT_EQ(j->apply(0, 12, EffectKind::NetDial, "net-dial", counting(runs)), false);
  EXPECT_EQ(runs, 2);
}

// The log's file calls for one test: the next DONE write stops after "DONE 0 12" with EIO, and
// the cut that follows fails as long as cuts_to_fail says.
struct TornWrite {
  // Static because JournalFileOps takes plain function pointers, which carry no state. A test sets
  // both values before it opens the journal.
  static inline bool tear_done = false;
  static inline int cuts_to_fail = 0;
  static ssize_t write(int fd, const void* data, std::size_t size) {
    const std::string_view text(static_cast<const char*>(data), size);
    // Relies on each record arriving in one write, so the text starts with its record word.
    if (tear_done && text.starts_with("DONE ")) {
      // Disarms itself, so only one DONE is torn and later ones go through.
      tear_done = false;
      (void)::write(fd, data, 9);
      // Set after the partial write, which could change errno itself. The caller sees a plain
      // failure although nine bytes, "DONE 0 12", reached the file.
      errno = EIO;
      return -1;
    }
    return ::write(fd, data, size);
  }
  static int truncate(int fd, off_t size) {
    if (cuts_to_fail > 0) {
      --cuts_to_fail;
      errno = EIO;
      return -1;
    }
    return ::ftruncate(fd, size);
  }
};

// A DONE torn part way whose cut fails too: "DONE 0 12" stays in the file. Appends fail while
// the cut is owed, and once it succeeds the fragment is gone, so after a restart op 12, never
// sent, runs as new.
TEST_F(JournalTest, AFragmentThatCouldNotBeCutNeverBecomesARecord) {
  TornWrite::tear_done = true;
  // One failure for the cut right after the torn write, one for the retry at the start of the next
  // apply. The apply after that finds the cut working again.
  TornWrite::cuts_to_fail = 2;
  auto opened = EffectJournal::open(log_, JournalFileOps{&TornWrite::write, &TornWrite::truncate});
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  auto j = *opened;
  int runs = 0;
  // The effect itself ran and succeeded; the apply fails because its DONE could not be recorded.
  auto torn = j->apply(0, 123, EffectKind::NetDial, "net-dial", counting(runs));
  ASSERT_FALSE(torn.has_value());
  EXPECT_EQ(read_log(), "PENDING 0 123 net-dial net-dial\nDONE 0 12");

  // The cut is retried before the append, fails, and nothing is written or run.
  auto owed = j->apply(0, 7, EffectKind::NetDial, "net-dial", counting(runs));
  ASSERT_FALSE(owed.has_value());
  EXPECT_EQ(owed.error().text(),
            fmt::format("failed to cut the torn record of effects log {}: {}", log_.string(), std::strerror(EIO)));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(read_log(), "PENDING 0 123 net-dial net-dial\nDONE 0 12");

  ASSERT_EQ(j->apply(0, 7, EffectKind::NetDial, "net-dial", counting(runs)), false);
  EXPECT_EQ(read_log(), "PENDING 0 123 net-dial net-dial\nPENDING 0 7 net-dial net-dial\nDONE 0 7\n");

  j.reset();
  j = open_journal();
  EXPECT_EQ(j->apply(0, 12, EffectKind::NetDial, "net-dial", counting(runs)), false);
  EXPECT_EQ(j->apply(0, 7, EffectKind::NetDial, "net-dial", counting(runs)), true);
  // Operations 123, 7 and 12 ran once each; the refused apply and the repeat of 7 added nothing.
  EXPECT_EQ(runs, 3);
}

TEST_F(JournalTest, ConcurrentRequestWaitsForTheRunningAttempt) {
  auto j = open_journal();
  for (const bool first_fails : {false, true}) {
    SCOPED_TRACE(first_fails ? "first attempt fails" : "first attempt succeeds");
    // Both rounds share one journal, so each needs its own key: operation 1 is done after the
    // first round and would not run again.
    const std::uint64_t op = first_fails ? 2 : 1;
    std::promise<void> started, release;
    auto release_f = release.get_future().share();
    std::atomic<int> runs = 0;
    auto first = std::async(std::launch::async, [&] {
      return j->apply(0, op, EffectKind::NetDial, "net-dial", [&]() -> EffectResult {
        ++runs;
        started.set_value();
        release_f.wait();
        if (first_fails) return std::unexpected(std::string("dial refused"));
        return {};
      });
    });
    // The first request must own the key before the second starts, or the second could become the
    // running attempt.
    started.get_future().wait();
    auto second = std::async(std::launch::async, [&] {
      return j->apply(0, op, EffectKind::NetDial, "net-dial", [&]() -> EffectResult {
        ++runs;
        return {};
      });
    });
    const auto deadline = std::chrono::steady_clock::now() + platform::generous(10s);
    // Release only once the second request is counted as waiting. If it arrived after a failed
    // attempt had ended, it would run its own effect and `runs` would be 2.
    while (j->waiting_requests() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_EQ(j->waiting_requests(), 1u);
    release.set_value();

    const auto a = first.get();
    const auto b = second.get();
    EXPECT_EQ(runs.load(), 1);
    // A waiter shares the outcome instead of retrying: it gets the first attempt's error text, or
    // true on success, since its own effect did not run.
    if (first_fails) {
      ASSERT_FALSE(a.has_value());
      ASSERT_FALSE(b.has_value());
      EXPECT_EQ(b.error().text(), "dial refused");
    } else {
      EXPECT_EQ(a, false);
      EXPECT_EQ(b, true);
    }
  }
}

TEST_F(JournalTest, KeyReusedByAnotherCommandIsAnError) {
  auto j = open_journal();
  int runs = 0;
  ASSERT_EQ(j->apply(0, 5, EffectKind::NetDial, "net-dial", counting(runs)), false);
  ASSERT_EQ(j->apply(0, 6, EffectKind::NetSend, "net-stream-open", counting(runs)), false);
  ASSERT_EQ(runs, 2);

  struct Case {
    std::uint64_t op;
    EffectKind kind;
    std::string_view command;
    std::string_view owner;
  };
  // The first and third cases change the kind as well as the command; the second keeps the kind,
  // so only the command tells the two uses apart.
  const Case same_journal[] = {
      {5, EffectKind::NetSend, "net-stream-send", "net-dial"},
      {6, EffectKind::NetSend, "net-stream-send", "net-stream-open"},
      {6, EffectKind::NetDial, "net-dial", "net-stream-open"},
  };
  for (const auto& c : same_journal) {
    auto r = j->apply(0, c.op, c.kind, c.command, counting(runs));
    ASSERT_FALSE(r.has_value()) << c.command;
    EXPECT_EQ(r.error().text(), fmt::format("operation id {} was already used by {}", c.op, c.owner));
  }
  EXPECT_EQ(runs, 2);

  // After a reopen the log still names each key's command.
  j.reset();
  j = open_journal();
  for (const auto& c : same_journal) {
    auto r = j->apply(0, c.op, c.kind, c.command, counting(runs));
    ASSERT_FALSE(r.has_value()) << c.command;
    EXPECT_EQ(r.error().text(), fmt::format("operation id {} was already used by {}", c.op, c.owner));
  }
  EXPECT_EQ(j->apply(0, 5, EffectKind::NetDial, "net-dial", counting(runs)), true);
  EXPECT_EQ(j->apply(0, 6, EffectKind::NetSend, "net-stream-open", counting(runs)), true);
  EXPECT_EQ(runs, 2);

  // A log written before the command token: only the kind is known, another kind is refused.
  j.reset();
  // With no command in the record, the error names the kind's text as the owner, and a request of
  // the same kind is accepted as a repeat.
  write_log("PENDING 0 7 net-dial\nDONE 0 7\n");
  j = open_journal();
  auto other = j->apply(0, 7, EffectKind::NetSend, "net-stream-send", counting(runs));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().text(), "operation id 7 was already used by net-dial");
  EXPECT_EQ(j->apply(0, 7, EffectKind::NetDial, "net-dial", counting(runs)), true);
  EXPECT_EQ(runs, 2);
}

// Only a key that completed, or whose attempt runs now, belongs to its command. One whose
// attempt failed completed nothing, nor did one a crash left pending: the next command, the
// same or another, takes it and runs.
TEST_F(JournalTest, AKeyThatCompletedNothingTakesTheNextCommand) {
  // The first command fails under the key (key 60: a crash left it pending), the second
  // completes it.
  struct Use {
    EffectKind kind;
    std::string_view command;
  };
  struct Case {
    std::uint64_t op;
    Use failed, completed;
  };
  const Use open{EffectKind::NetSend, "net-stream-open"}, send{EffectKind::NetSend, "net-stream-send"},
      dial{EffectKind::NetDial, "net-dial"};
  // Keys 55 and 75 change only the command, while 60 and 65 change the kind too.
  const Case cases[] = {{55, open, send}, {60, open, dial}, {65, dial, send}, {75, send, open}};
  write_log("PENDING 0 60 net-send net-stream-open\n");
  auto j = open_journal();
  int runs = 0;
  auto failing = []() -> EffectResult { return std::unexpected(std::string("no such conn 999")); };
  for (const auto& c : cases) {
    // Key 60 got its unfinished first use from the log written above, so it needs no failing
    // apply.
    if (c.op != 60) {
      ASSERT_FALSE(j->apply(0, c.op, c.failed.kind, c.failed.command, failing));
    }
    EXPECT_EQ(j->apply(0, c.op, c.completed.kind, c.completed.command, counting(runs)), false) << c.op;
  }
  EXPECT_EQ(runs, 4);
  // Completed now, each belongs to the command that completed it, also once the log is all
  // that is left of it.
  auto expect_owned = [&](std::string_view when) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("op {} {}", c.op, when));
      auto again = j->apply(0, c.op, c.completed.kind, c.completed.command, counting(runs));
      ASSERT_TRUE(again.has_value()) << again.error().text();
      EXPECT_TRUE(*again);  // already applied: applied_now false
      auto taken = j->apply(0, c.op, c.failed.kind, c.failed.command, counting(runs));
      ASSERT_FALSE(taken.has_value());
      EXPECT_EQ(taken.error().text(), fmt::format("operation id {} was already used by {}", c.op, c.completed.command));
    }
    EXPECT_EQ(runs, 4);
  };
  expect_owned("live");
  // Each key now has two PENDING lines naming different commands, for key 55 net-stream-open and
  // then net-stream-send. The replay must take the later one as the owner.
  j.reset();
  j = open_journal();
  ASSERT_TRUE(j);
  expect_owned("reopened");

  // A running attempt's key is refused to another command at once, without waiting for it.
  std::promise<void> started, release;
  auto running = std::async(std::launch::async, [&] {
    return j->apply(0, 70, EffectKind::NetSend, "net-stream-open", [&]() -> EffectResult {
      started.set_value();
      release.get_future().wait();
      return {};
    });
  });
  started.get_future().wait();
  // Called before the release on the thread that gives it, so this returns only if the refusal
  // does not wait for the running attempt.
  auto other = j->apply(0, 70, EffectKind::NetSend, "net-stream-send", counting(runs));
  // Comes before the assertions: an early return destroys `running`, whose destructor blocks until
  // the attempt ends.
  release.set_value();
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().text(), "operation id 70 was already used by net-stream-open");
  EXPECT_EQ(running.get(), false);
  EXPECT_EQ(runs, 4);
}

// Operation ids are a client's choice. Under an unkeyed hash, multiples of the tables' bucket
// count all share one bucket, and the open and every apply walk that one chain.
TEST_F(JournalTest, KeysAimedAtOneBucketOpenAndApplyInLinearTime) {
  constexpr std::uint64_t kLogged = 40'000, kApplied = 10'000;
  std::unordered_set<std::uint64_t> probe;  // grows as the journal's tables do
  for (std::uint64_t i = 0; i < kLogged; ++i) probe.insert(i);
  // With an identity hash, as libstdc++ has for integers, each multiple of this count falls into
  // bucket 0 of a table of that size.
  const std::uint64_t step = probe.bucket_count();
  std::string text;
  for (std::uint64_t k = 1; k <= kLogged; ++k) text += fmt::format("PENDING 0 {} net-dial net-dial\n", k * step);
  write_log(text);
  auto ok = []() -> EffectResult { return {}; };

  const auto start = std::chrono::steady_clock::now();
  auto j = open_journal();
  ASSERT_TRUE(j);
  // Pty effects skip the log, so the time measured is spent on lookups and inserts, not on forcing
  // records to disk.
  for (std::uint64_t k = kLogged + 1; k <= kLogged + kApplied; ++k) {
    ASSERT_EQ(j->apply(0, k * step, EffectKind::Pty, "input", ok), false) << k;
  }
  // In a single chain the 50,000 keys would cost about 50,000 * 50,000 / 2, or 1.25 billion, node
  // visits.
  EXPECT_LT(std::chrono::steady_clock::now() - start, platform::generous(std::chrono::seconds(5)));
  // Checks the last logged and the last applied key, so a fast run that lost keys does not pass.
  EXPECT_TRUE(j->is_pending({0, kLogged * step}));
  EXPECT_TRUE(j->is_done({0, (kLogged + kApplied) * step}));
}

}  // namespace
}  // namespace kiv::broker
