#include "kiv/broker/session_ids.hpp"

#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/store/testutil_test.hpp"

namespace kiv::broker {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMax = 18446744073709551615ull;

void put(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

std::string slurp(const fs::path& p) {
  std::stringstream ss;
  ss << std::ifstream(p, std::ios::binary).rdbuf();
  return ss.str();
}

std::unique_ptr<SessionIds> open_ok(const fs::path& p) {
  auto ids = SessionIds::open(p);
  EXPECT_TRUE(ids.has_value()) << (ids ? "" : ids.error().text());
  return ids ? std::move(*ids) : nullptr;
}

TEST(SessionIds, StoredValueSetsTheNextIdOrFailsTheOpen) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // none: no file
    std::optional<std::uint64_t> next;  // none: the open fails
  };
  const Case cases[] = {
      {"a fresh home", std::nullopt, 1},
      {"an empty file", "", 1},
      {"as written", "00000000000000000007\n", 8},
      {"without a line feed", "7", 8},
      {"one below the last id", "18446744073709551613\n", kMax - 1},
      {"past 64 bits", "18446744073709551616\n", std::nullopt},
      {"negative", "-1\n", std::nullopt},
      {"a sign", "+7\n", std::nullopt},
      {"not a number", "abc\n", std::nullopt},
      {"a lone line feed", "\n", std::nullopt},
      {"white space before", " 7\n", std::nullopt},
      {"two line feeds", "7\n\n", std::nullopt},
      {"text after", "7 junk\n", std::nullopt},
      {"too many digits", std::string(21, '0') + "\n", std::nullopt},
      {"a large file", std::string(1 << 20, '9'), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::testing::TempDir dir;
    const fs::path p = dir.path() / "effects.log.session-id";
    if (c.stored) put(p, *c.stored);
    auto ids = SessionIds::open(p);
    if (!c.next) {
      ASSERT_FALSE(ids.has_value());
      EXPECT_EQ(ids.error().kind, platform::IoErrorKind::InvalidData);
      EXPECT_EQ(ids.error().text(), "session id record " + p.string() + " holds no session id");
      continue;
    }
    ASSERT_TRUE(ids.has_value()) << ids.error().text();
    auto id = (*ids)->take();
    ASSERT_TRUE(id.has_value()) << id.error().text();
    EXPECT_EQ(*id, *c.next);
    // A block is recorded ahead, cut at the last id.
    const std::uint64_t upto = kMax - *id < kSessionIdBlock - 1 ? kMax : *id + kSessionIdBlock - 1;
    EXPECT_EQ(slurp(p), fmt::format("{:020}\n", upto));
  }
}

// The file is written when an id goes past what it holds, and before that id is returned: a
// broker killed right after a take restarts above the id it took.
TEST(SessionIds, EachIdIsRecordedBeforeItIsUsed) {
  store::testing::TempDir dir;
  const fs::path p = dir.path() / "ids";
  auto ids = open_ok(p);
  ASSERT_TRUE(ids);
  for (std::uint64_t want = 1; want <= 2 * kSessionIdBlock + 1; ++want) {
    ASSERT_EQ(ids->take(), want);
    auto after_restart = open_ok(p);
    ASSERT_TRUE(after_restart);
    auto next = after_restart->take();
    ASSERT_TRUE(next.has_value());
    EXPECT_GT(*next, want);
    put(p, fmt::format("{:020}\n", ((want - 1) / kSessionIdBlock + 1) * kSessionIdBlock));  // undo its block
  }
}

// The last id is handed out once; after it the numbering stops instead of wrapping to 0.
TEST(SessionIds, TheLastIdIsTheLast) {
  store::testing::TempDir dir;
  const fs::path p = dir.path() / "ids";
  put(p, "18446744073709551614\n");
  auto ids = open_ok(p);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->take(), kMax);
  for (int i = 0; i < 2; ++i) {
    auto none = ids->take();
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().text(), "session ids are exhausted");
  }
  ids = open_ok(p);
  ASSERT_TRUE(ids);
  EXPECT_FALSE(ids->take().has_value());
}

// Ids taken at once on many threads are all different, and a reopened record continues above
// the highest of them: a lower id written after a higher one would bring that one back.
TEST(SessionIds, ConcurrentTakesAreDistinctAndAReopenContinuesAboveThem) {
  store::testing::TempDir dir;
  const fs::path p = dir.path() / "ids";
  auto ids = open_ok(p);
  ASSERT_TRUE(ids);
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::vector<std::uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto id = ids->take();
        if (id) got[t].push_back(*id);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  ASSERT_EQ(all.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), std::uint64_t{kThreads * kEach});

  ids = open_ok(p);
  ASSERT_TRUE(ids);
  auto next = ids->take();
  ASSERT_TRUE(next.has_value());
  EXPECT_GT(*next, std::uint64_t{kThreads * kEach});
}

}  // namespace
}  // namespace kiv::broker
