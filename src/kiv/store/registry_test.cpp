/*
 * Exercises registry lookups, removal and pruning on real files in a temporary directory, with
 * this process and a reaped child as the live and dead agents. The fixture keeps a raw connection
 * to the same database: tests write rows through it, call the functions, which open connections of
 * their own, and read the remaining ids back through it. Raw writes skip any checks, so rows can
 * hold values that lookups must refuse.
 */
#include "kiv/store/registry.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/store/db_test_util.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::store {
namespace {

using testing::TempDir;

// The pid of a child that has exited and been reaped.
std::int64_t dead_pid() {
  // The child leaves by _exit so that it runs none of the exit handlers and flushes none of the
  // buffers it inherited from the test process.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  // Reaping matters: an exited child that nobody has waited for is a zombie, and its pid still
  // exists to a probe.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

struct Registry {
  TempDir tmp;
  std::filesystem::path dir = tmp.path() / "owlery";
  // Members are initialised in order, so dir is ready here. open_registry must come first, as it
  // creates the directory and the table that the raw connection works on.
  Db raw = [this] {
    EXPECT_TRUE(open_registry(dir));
    return testing::raw_db(dir / ".registry");
  }();

  // REPLACE lets a second add of an id act as a new registration. The signed 64-bit pid allows
  // values outside the accepted range.
  void add(std::string_view id, std::int64_t pid, std::string_view address = "127.0.0.1:9") {
    testing::sql(raw, fmt::format("INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES ('{}', '{}', {}, 't')",
                                  id, address, pid));
  }
  void status(std::string_view id, std::string_view status) {
    const auto perch = perch_dir_in(dir, id);
    std::filesystem::create_directories(perch);
    // The doubled braces are fmt escapes: "online" gives {"status":"online"}.
    std::ofstream(perch / "info.json") << fmt::format(R"({{"status":"{}"}})", status);
  }
  std::string ids() {
    // group_concat over no rows is NULL, which coalesce turns into an empty string; the inner
    // ORDER BY fixes the order of the list.
    return testing::query_one(raw, "SELECT coalesce(group_concat(id, ','), '') FROM (SELECT id FROM agents ORDER BY id)");
  }
};

TEST(AgentsRegistry, LookupOnAMissingDirectoryCreatesAnEmptyRegistry) {
  TempDir tmp;
  const auto dir = tmp.path() / "a" / "owlery";
  EXPECT_EQ(agent_address("x", dir), std::nullopt);
  EXPECT_EQ(agent_pid("x", dir), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(dir / ".registry"));
}

TEST(AgentsRegistry, PruneJudgesByStatusThenByProcess) {
  Registry r;
  const std::int64_t alive = ::getpid();
  const std::int64_t dead = dead_pid();
  r.add("online-dead", dead);
  r.status("online-dead", "online");
  r.add("offline-alive", alive);
  r.status("offline-alive", "offline");
  r.add("noinfo-alive", alive);
  r.add("noinfo-dead", dead);
  r.add("pid-zero", 0);
  r.add("x-psyche", dead);  // nested: its perch lies under x/nested
  r.status("x-psyche", "online");
  r.add("negative", -5);
  r.add("too-big", 4294967296);
  r.add("real-pid", 0);
  testing::sql(r.raw, "UPDATE agents SET pid = 1.5 WHERE id = 'real-pid'");

  ASSERT_TRUE(prune_dead_agents(r.dir));
  // Three of the nine rows go: offline-alive because its status outweighs its running process,
  // noinfo-dead and pid-zero because without a status the pid decides. An online status saves
  // online-dead and x-psyche, and the three unreadable pids are never judged.
  EXPECT_EQ(r.ids(), "negative,noinfo-alive,online-dead,real-pid,too-big,x-psyche");
  EXPECT_EQ(agent_pid("negative", r.dir), std::nullopt);
  EXPECT_EQ(agent_pid("too-big", r.dir), std::nullopt);
  EXPECT_EQ(agent_pid("noinfo-alive", r.dir), static_cast<std::uint32_t>(alive));
}

// An agent that registers again (new pid) between the judgement and the delete stays.
TEST(AgentsRegistry, PruneSparesAnAgentThatReRegistered) {
  Registry r;
  r.add("a", 1000);
  r.add("b", 1001);
  ASSERT_TRUE(prune_dead_agents(r.dir, [&](std::string_view id, std::uint32_t) {
    // Changes the row from inside the judge, after pruning has read pid 1000 and before it
    // deletes. Both agents are called dead, but only b still has the pid that was judged.
    if (id == "a") r.add("a", 2000);
    return false;
  }));
  EXPECT_EQ(r.ids(), "a");
  EXPECT_EQ(agent_pid("a", r.dir), 2000u);
}

TEST(AgentsRegistry, LiveAddressPrunesFirst) {
  Registry r;
  r.add("gone", dead_pid(), "10.0.0.1:1");
  r.add("here", ::getpid(), "10.0.0.2:2");
  // The plain lookup does not test liveness, so it still gives the dead agent's address until the
  // live lookup deletes the row.
  EXPECT_EQ(agent_address("gone", r.dir), "10.0.0.1:1");
  EXPECT_EQ(live_agent_address("gone", r.dir), std::nullopt);
  EXPECT_EQ(agent_address("gone", r.dir), std::nullopt);
  EXPECT_EQ(live_agent_address("here", r.dir), "10.0.0.2:2");
}

TEST(AgentsRegistry, RemoveAgent) {
  Registry r;
  r.add("a", ::getpid());
  EXPECT_TRUE(remove_agent("a", r.dir));
  EXPECT_TRUE(remove_agent("never-registered", r.dir));
  EXPECT_EQ(r.ids(), "");
}

TEST(AgentsRegistry, RefusesUnreadableValues) {
  Registry r;
  r.add("a", 42, "127.0.0.1:7");
  EXPECT_EQ(agent_pid("a", r.dir), 42u);
  EXPECT_EQ(agent_address("a", r.dir), "127.0.0.1:7");
  // X'00' is a blob, not text, and 'abc' cannot become an integer, so both columns now hold the
  // wrong kind of value.
  testing::sql(r.raw, "UPDATE agents SET address = X'00', pid = 'abc' WHERE id = 'a'");
  EXPECT_EQ(agent_pid("a", r.dir), std::nullopt);
  EXPECT_EQ(agent_address("a", r.dir), std::nullopt);
}

TEST(AgentsRegistry, OpenFailureIsAnError) {
  TempDir tmp;
  // A regular file stands where the directory should be, so .registry cannot be created beneath
  // it.
  std::ofstream(tmp.path() / "file") << "x";
  EXPECT_FALSE(remove_agent("a", tmp.path() / "file"));
  EXPECT_FALSE(prune_dead_agents(tmp.path() / "file"));
  EXPECT_EQ(live_agent_address("a", tmp.path() / "file"), std::nullopt);
}

}  // namespace
}  // namespace kiv::store
