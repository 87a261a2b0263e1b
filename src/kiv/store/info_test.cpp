/*
 * Tests the info.json record from its exact bytes on disk up to the liveness answers drawn from
 * it. Most tests work on one temporary directory through the Info fixture: they put a text or a
 * record there, call the function under test, then compare the returned value or the file itself.
 * Other tests cover failed updates, several threads updating one record, and agent names that
 * would lead out of the root.
 */
#include "kiv/store/info.hpp"

#include <unistd.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/store/testutil_test.hpp"

namespace kiv::store {
namespace {

using testing::TempDir;

// Sets each optional field, so one that the reader or writer drops shows up as a difference in the
// round trip.
InfoJson full_record() {
  InfoJson i = InfoJson::make("alpha", "2024-01-01T00:00:00Z", 42, "s-1", "running");
  i.parent_pid = 7;
  i.cwd = "/w";
  i.status = "online";
  // The largest 64-bit unsigned value; it would not survive a detour through a signed integer or a
  // double.
  i.last_active_ms = 18446744073709551615ull;
  i.driven_by = "node-a";
  i.viewer_count = 3;
  i.rest_state = "dormant";
  i.dormant_since_ms = 5;
  i.auto_suspend_after_ms = 6;
  i.resources = "r";
  i.home_subnet = "home";
  i.adapter = "claude";
  i.psyche_host_error = PsycheHostError{"boom", "t0", 4};
  // A present false must stay apart from an absent field, so it has to come back as false and not
  // as none.
  i.controllable = false;
  i.input_backpressure = true;
  return i;
}

// The test framework builds a new fixture object for each test, so `tmp` is not shared between
// them. file() needs info.json to exist.
class Info : public ::testing::Test {
 protected:
  void put(std::string_view text) { ASSERT_TRUE(write_file(info_file(tmp.path()), text)); }
  std::string file() { return read_to_string(info_file(tmp.path())).value(); }
  TempDir tmp;
};

TEST_F(Info, NewRecordIsCompactWithFiveKeys) {
  ASSERT_TRUE(write_info(tmp.path(), InfoJson::make("alpha", "t", 42, "s", "running")));
  EXPECT_EQ(file(), R"({"id":"alpha","started":"t","pid":42,"session_id":"s","state":"running"})");
  EXPECT_EQ(read_info(tmp.path()), InfoJson::make("alpha", "t", 42, "s", "running"));
}

TEST_F(Info, RoundTripsAbsentAndPresentFieldsAndBothPidForms) {
  InfoJson with_text_pid = InfoJson::make("b", "t", 0, "s", "x");
  // Read as a number, this would become 42; the leading zeros prove that the text form is kept.
  with_text_pid.pid = PidValue::text("0042");
  for (const InfoJson& rec : {full_record(), with_text_pid}) {
    ASSERT_TRUE(write_info(tmp.path(), rec));
    EXPECT_EQ(read_info(tmp.path()), rec);
  }
  // The loop wrote the text pid record last, so that is what the file holds now.
  EXPECT_EQ(file(), R"({"id":"b","started":"t","pid":"0042","session_id":"s","state":"x"})");

  // The array form: all twenty values in order, optional ones as null.
  put(R"(["a","t",1,"s","x",null,null,"online",null,null,null,null,null,null,null,null,null,)"
      R"(["r","ts",2],null,true])");
  // The position picks the field: "online" is the eighth value and so `status`, the inner array is
  // the eighteenth and so `psyche_host_error`, and the closing true is the twentieth.
  auto arr = read_info(tmp.path());
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->status, "online");
  EXPECT_EQ(arr->psyche_host_error, (PsycheHostError{"r", "ts", 2}));
  EXPECT_EQ(arr->input_backpressure, true);
}

TEST_F(Info, ReadingRules) {
  // Leaves out the braces and the pid, so each object case can add its own pid or omit it.
  const std::string base = R"("id":"a","started":"t","session_id":"s","state":"x")";
  struct Case {
    std::string text;
    bool reads;
  };
  // The first two cases sit on either side of the 32-bit limit: 4294967295 is the last pid that
  // reads, 4294967296 the first that does not.
  const Case cases[] = {
      {"{" + base + R"(,"pid":4294967295})", true},
      {"{" + base + R"(,"pid":4294967296})", false},
      {"{" + base + R"(,"pid":-1})", false},
      {"{" + base + R"(,"pid":1.5})", false},
      {"{" + base + R"(,"pid":null})", false},
      {"{" + base + R"(,"pid":true})", false},
      {"{" + base + "}", false},                                   // pid missing
      {"{" + base + R"(,"pid":1,"pid":2})", false},                // duplicate key
      {"{" + base + R"(,"pid":1,"extra":{"x":[1]}})", true},       // unknown key skipped
      {"{" + base + R"(,"pid":1} )" "\n", true},                   // trailing white space
      {"{" + base + R"(,"pid":1} x)", false},                      // trailing characters
      {R"(["a","t",1,"s","x"])", false},                           // short array
      {"", false},
  };
  for (const auto& c : cases) {
    put(c.text);
    EXPECT_EQ(read_info(tmp.path()).has_value(), c.reads) << c.text;
  }
  // The reader's text for a pid of neither form (seen by callers of json::from_text).
  auto r = json::from_value<InfoJson>(json::parse("{" + base + R"(,"pid":-1})").value());
  // read_info reports only that nothing was read, so the error text has to be taken from
  // json::from_value.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "data did not match any variant of untagged enum PidValue");
}

TEST_F(Info, SettersAddAndRemoveTheirKeys) {
  ASSERT_TRUE(write_info(tmp.path(), InfoJson::make("a", "t", 1, "s", "x")));
  auto d = tmp.path();
  ASSERT_TRUE(set_viewer_count(d, 3));
  ASSERT_TRUE(set_input_backpressure(d, true));
  ASSERT_TRUE(set_driven_by(d, "node-a"));
  ASSERT_TRUE(set_rest_state(d, "dormant", 99));
  // Keys follow the order of the record's fields, not of the calls: viewer_count was set first but
  // stands after driven_by.
  EXPECT_EQ(file(), R"({"id":"a","started":"t","pid":1,"session_id":"s","state":"x",)"
                    R"("driven_by":"node-a","viewer_count":3,"rest_state":"dormant",)"
                    R"("dormant_since_ms":99,"input_backpressure":true})");
  // The second round clears the same fields. Their keys must leave the file rather than stay as 0,
  // false or null.
  ASSERT_TRUE(set_viewer_count(d, 0));
  ASSERT_TRUE(set_input_backpressure(d, false));
  ASSERT_TRUE(set_driven_by(d, std::nullopt));
  ASSERT_TRUE(set_rest_state(d, "active", std::nullopt));
  EXPECT_EQ(file(), R"({"id":"a","started":"t","pid":1,"session_id":"s","state":"x",)"
                    R"("rest_state":"active"})");
}

TEST_F(Info, UpdaterCanonicalisesAndKeepsTextPid) {
  put(R"({"state":"x","pid":"p1","zzz":1,"cwd":null,"id":"a","started":"t","session_id":"s"})");
  ASSERT_TRUE(set_viewer_count(tmp.path(), 2));
  // An update rewrites the whole record: the unknown "zzz" and the null "cwd" are gone, the keys
  // are in field order, and the text pid is unchanged.
  EXPECT_EQ(file(), R"({"id":"a","started":"t","pid":"p1","session_id":"s","state":"x","viewer_count":2})");
}

TEST_F(Info, UpdaterFailures) {
  // Existing perch without info.json: not found, an empty lock file is left.
  auto r = set_viewer_count(tmp.path(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(r.error().text(), "info.json absent or unreadable");
  // The lock file is opened before the record is read, so it exists even though the update failed.
  EXPECT_EQ(read_to_string(tmp.path() / ".info.lock").value(), "");

  // An unreadable record is left as it was.
  put(R"({"id":"a","started":"t","pid":-1,"session_id":"s","state":"x"})");
  // The pid -1 makes the record unreadable, so the update stops before it writes.
  EXPECT_FALSE(set_driven_by(tmp.path(), "o"));
  EXPECT_EQ(file(), R"({"id":"a","started":"t","pid":-1,"session_id":"s","state":"x"})");

  // Missing perch: the OS error, nothing created.
  auto gone = tmp.path() / "missing";
  auto m = set_rest_state(gone, "active", std::nullopt);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, IoErrorKind::NotFound);
  // The kind is the same as for a missing record, but here opening the lock file already failed,
  // so the text is a different one.
  EXPECT_NE(m.error().text(), "info.json absent or unreadable");
  EXPECT_FALSE(path_exists(gone));
}

// Four threads each add 1 to last_active_ms fifty times, while two of them also set other fields.
// If an updater read the record before it held the lock, some additions would be overwritten and
// the total would fall short.
TEST_F(Info, ConcurrentUpdatersLoseNothing) {
  ASSERT_TRUE(write_info(tmp.path(), InfoJson::make("a", "t", 1, "s", "x")));
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  {
    // The threads join when this vector goes out of scope, so the read after the block sees the
    // finished record.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto r = update_info(tmp.path(), [](InfoJson& info) {
            info.last_active_ms = info.last_active_ms.value_or(0) + 1;
          });
          // A failed ASSERT here returns from this thread's function only; the other threads carry
          // on.
          ASSERT_TRUE(r) << r.error().text();
          if (t == 0) {
            ASSERT_TRUE(set_viewer_count(tmp.path(), static_cast<std::uint32_t>(i + 1)));
          }
          if (t == 1) {
            ASSERT_TRUE(set_driven_by(tmp.path(), "last"));
          }
        }
      });
    }
  }
  auto info = read_info(tmp.path());
  ASSERT_TRUE(info);
  // 4 threads times 50 additions give 200. viewer_count ends at 50 because thread 0 alone sets it,
  // counting up from 1.
  EXPECT_EQ(info->last_active_ms, kThreads * kEach);
  EXPECT_EQ(info->viewer_count, kEach);
  EXPECT_EQ(info->driven_by, "last");
}

TEST_F(Info, Liveness) {
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::optional<std::string> text;  // none: no info.json
    bool live;
  };
  // The cases follow the order of the decision: an unreadable file is live, then a text status
  // decides, then a numeric pid, and a record with neither is live. "Online" with a capital is not
  // "online", so it is not live even with this running process's pid.
  const Case cases[] = {
      {std::nullopt, true},
      {"not json", true},
      {"[1,2]", true},
      {R"({"id":"a"})", true},
      {R"({"pid":"123"})", true},
      {R"({"pid":-5})", true},
      {R"({"status":"online","pid":0})", true},
      {R"({"status":"Online","pid":)" + self + "}", false},
      {R"({"status":"offline"})", false},
      {R"({"pid":0})", false},
      {R"({"pid":)" + self + "}", true},
      {R"({"status":5,"pid":)" + self + "}", true},
      {R"({"status":null,"pid":0})", false},
      // Not truncated to the low 32 bits (which would be this process's pid).
      {R"({"pid":)" + std::to_string((1ull << 32) + static_cast<unsigned>(::getpid())) + "}", false},
      {R"({"pid":2147483648})", false},
  };
  for (const auto& c : cases) {
    (void)remove_file(info_file(tmp.path()));
    // The file of the case before is removed first, so a case without text really meets no
    // info.json.
    if (c.text) put(*c.text);
    EXPECT_EQ(perch_is_live(tmp.path()), c.live) << c.text.value_or("(missing)");
  }
  put(R"({"status":"busy"})");
  // The status text is returned as it stands, whatever the word; a number instead of text gives
  // none.
  EXPECT_EQ(read_info_status(tmp.path()), "busy");
  put(R"({"status":1})");
  EXPECT_EQ(read_info_status(tmp.path()), std::nullopt);
}

TEST_F(Info, AgentOnlineAndPidAlive) {
  auto self = static_cast<std::uint32_t>(::getpid());
  EXPECT_TRUE(pid_alive(self));
  // 2147483648 is one above INT_MAX, the first value that is too large.
  for (std::uint64_t pid : {0ull, 2147483648ull, 4294967295ull, 1ull << 40}) EXPECT_FALSE(pid_alive(pid));

  // No perch: the process decides.
  EXPECT_TRUE(agent_is_online("ghost", self, tmp.path()));
  // Pid 0 never counts as alive, so in this test it stands for a dead process.
  EXPECT_FALSE(agent_is_online("ghost", 0, tmp.path()));
  // A status decides over the process; a nested name is looked up in its parent's perch.
  auto perch = tmp.path() / "a" / "nested" / "a-w1";
  ASSERT_TRUE(create_dir_all(perch));
  ASSERT_TRUE(write_file(info_file(perch), R"({"status":"offline"})"));
  // The process runs, yet the offline status wins. The reverse follows: online with pid 0 is true.
  EXPECT_FALSE(agent_is_online("a-w1", self, tmp.path()));
  ASSERT_TRUE(write_file(info_file(perch), R"({"status":"online"})"));
  EXPECT_TRUE(agent_is_online("a-w1", 0, tmp.path()));
  // A name that steps out of the root never reads the record it would reach.
  const auto root = tmp.path() / "root";
  ASSERT_TRUE(create_dir_all(root));
  // Each name gets an online record at the very path it would lead to. As pid 0 alone gives false,
  // a true result would mean that this record had been read.
  for (const char* name : {"../a/nested/a-w1", "..-w1", "..-psyche"}) {
    ASSERT_TRUE(create_dir_all(perch_dir_in(root, name)));
    ASSERT_TRUE(write_file(info_file(perch_dir_in(root, name)), R"({"status":"online"})"));
    EXPECT_FALSE(agent_is_online(name, 0, root)) << name;
  }
}

}  // namespace
}  // namespace kiv::store
