/*
 * Exercises the atomic write on real files and the retry loop on a scripted step with a recording
 * sleeper, so no retry test really waits. The file tests compare the directory's full listing,
 * which catches a stray temporary file as well as a wrongly removed one. One test races two
 * writers against a reader to check that no partial content shows.
 */
#include "kiv/store/atomic.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/store/testutil_test.hpp"

namespace kiv::store {
namespace {

using testing::TempDir;

// Sorted because directory iteration has no defined order; the tests compare the result with whole
// lists.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WriteAtomic, ReplacesAndLeavesNoTemporary) {
  TempDir tmp;
  auto target = tmp.path() / "subnet.json";
  ASSERT_TRUE(write_atomic(target, "old"));
  ASSERT_TRUE(write_atomic(target, "new content"));
  EXPECT_EQ(read_to_string(target).value(), "new content");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"subnet.json"});
}

// A crashed writer's temporary file is removed by the next write of its target; files of live
// writers, of other targets and of other shapes stay.
TEST(WriteAtomic, RemovesLeftoversOfDeadWriters) {
  TempDir tmp;
  const auto target = tmp.path() / "roster.json";
  const std::string dead = "2147483647";  // kill(INT_MAX, 0): no such process
  const std::string self = std::to_string(::getpid());
  const std::vector<std::string> leftovers = {
      "roster.json." + dead + ".3.tmp",
  };
  // Each name fails a different check of the sweep. In "roster.json.x.<pid>.1.tmp" the part read
  // as the pid is "x", which is no number; "roster.json.<pid>.tmp" has no second dot and so no
  // counter.
  std::vector<std::string> kept = {
      "roster.json." + self + ".99.tmp",  // a writer of this process
      "roster.json.1.0.tmp",              // init is alive
      "other.json." + dead + ".1.tmp",    // another target
      "roster.json.x." + dead + ".1.tmp", // another target's name
      "roster.json." + dead + ".tmp",     // not our shape
      "roster.json." + dead + ".3.tmpx",
  };
  for (const auto& n : leftovers) ASSERT_TRUE(write_file(tmp.path() / n, "partial"));
  for (const auto& n : kept) ASSERT_TRUE(write_file(tmp.path() / n, "other"));
  ASSERT_TRUE(write_atomic(target, "whole"));
  kept.push_back("roster.json");
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names_in(tmp.path()), kept);
}

TEST(WriteAtomic, SecretModeAppliesToTheReplacement) {
  TempDir tmp;
  auto target = tmp.path() / "node.key";
  ASSERT_TRUE(write_file(target, "x"));
  ::chmod(target.c_str(), 0644);
  // The file existed with mode 0644. The rename puts a new file in its place, so the mode comes
  // from this call and nothing of the old one carries over.
  ASSERT_TRUE(write_atomic(target, "secret", 0600));
  EXPECT_EQ(file_metadata(target)->st_mode & 0777, 0600u);
}

TEST(WriteAtomic, MissingDirectoryFailsWithoutRename) {
  TempDir tmp;
  // The first attempt to create the temporary file fails with not found, which is not a taken
  // name, so no other name is tried. The missing directory is not created either.
  auto r = write_atomic(tmp.path() / "nope" / "f.json", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::NotFound);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(WriteAtomic, FailedRenameRemovesTheTemporaryAndKeepsTheTarget) {
  TempDir tmp;
  // A non-empty directory cannot be replaced by a file: a final, non-transient rename error.
  auto target = tmp.path() / "t";
  ASSERT_TRUE(create_dir_all(target / "inner"));
  auto r = write_atomic(target, "x");
  ASSERT_FALSE(r);
  // Confirms that the error is of a kind the retry loop gives up on at once.
  EXPECT_NE(r.error().kind, IoErrorKind::PermissionDenied);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"t"});
  EXPECT_TRUE(fs::is_directory(target / "inner"));
}

TEST(WriteAtomic, ConcurrentWritersNeverShowAPartialTarget) {
  TempDir tmp;
  auto target = tmp.path() / "info.json";
  // The two contents differ in every byte and in length, so a read that is cut short or mixes them
  // equals neither.
  const std::string a(256 * 1024, 'a');
  const std::string b(128 * 1024, 'b');
  // The target must exist before the reader starts, or its first reads would fail and count as
  // bad.
  ASSERT_TRUE(write_atomic(target, a));

  constexpr int kWrites = 200;
  std::atomic<int> writers_left{2};
  std::atomic<int> failures{0};
  auto writer = [&](const std::string& content) {
    for (int i = 0; i < kWrites; ++i) {
      if (!write_atomic(target, content)) failures.fetch_add(1);
    }
    writers_left.fetch_sub(1);
  };
  // A thread copies its arguments; `std::cref` passes the strings themselves. They are declared
  // earlier and so outlive both threads, which join when destroyed.
  std::jthread wa(writer, std::cref(a));
  std::jthread wb(writer, std::cref(b));

  int bad_reads = 0;
  int reads = 0;
  // The second condition ensures at least one read even if both writers finish before the loop is
  // entered.
  while (writers_left.load() > 0 || reads == 0) {
    auto got = read_to_string(target);
    ++reads;
    if (!got || (*got != a && *got != b)) ++bad_reads;
  }
  wa.join();
  wb.join();
  EXPECT_EQ(bad_reads, 0) << "of " << reads << " reads";
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"info.json"});
}

TEST(RetryIo, BacksOffOnlyOnTransientErrors) {
  auto denied = IoError::from_errno(EACCES);
  struct Case {
    const char* what;
    // Handed out one per run, in order; once they are used up the step succeeds.
    std::vector<IoError> failures;  // returned before the step succeeds
    bool ok;
    std::vector<int> pauses_ms;
  };
  // Both EACCES and EPERM count as permission denied. In the last case ten denials use up all ten
  // attempts, and as the tenth gets no pause, the list ends with 18 after nine entries.
  const std::vector<Case> cases = {
      {"first try", {}, true, {}},
      {"two transient", {denied, IoError::from_errno(EPERM)}, true, {2, 4}},
      {"not found stops at once", {IoError::from_errno(ENOENT)}, false, {}},
      // EIO and EPIPE are 5 and 32 on Linux; the raw codes mean nothing here.
      {"EIO is final", {IoError::from_errno(EIO)}, false, {}},
      {"EPIPE is final", {IoError::from_errno(EPIPE)}, false, {}},
      {"ten transient", std::vector<IoError>(10, denied), false, {2, 4, 6, 8, 10, 12, 14, 16, 18}},
  };
  for (const auto& c : cases) {
    std::size_t runs = 0;
    std::vector<int> pauses;
    auto r = retry_io(
        kRenameAttempts,
        [&]() -> IoResult<void> {
          // `runs` counts failed and successful steps alike, so it can be checked against the
          // limit below.
          if (runs < c.failures.size()) return std::unexpected(c.failures[runs++]);
          ++runs;
          return {};
        },
        [&](std::chrono::milliseconds ms) { pauses.push_back(static_cast<int>(ms.count())); });
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    EXPECT_EQ(pauses, c.pauses_ms) << c.what;
    EXPECT_LE(runs, kRenameAttempts) << c.what;
  }
  // Built from a kind alone, with no errno behind it: the kind must be enough to classify it.
  EXPECT_TRUE(is_transient_rename_error(IoError{IoErrorKind::PermissionDenied, "denied"}));
  // Twice 30 would be 60; the cap makes it 50.
  EXPECT_EQ(retry_backoff(30).count(), 50);
}

}  // namespace
}  // namespace kiv::store
