/*
 * Checks the rendering of session commands and their bring-up against a real broker. A table of
 * manifests drives the pure rendering, and its failing rows also go through the bring-up to show
 * that the broker gains no session. Another test spawns a shell and reads its working directory,
 * terminal size and injected variable back over a second connection; the last dials a name nobody
 * serves. Each home is created before the broker that writes beneath it, so it outlives that
 * broker.
 */
#include "kiv/broker/served_broker.hpp"
#include "kiv/services/harnesshost.hpp"

#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/broker/brain.hpp"
#include "kiv/broker/broker.hpp"
#include "kiv/services/test_util_test.hpp"
#include "kiv/platform/test_socket_test.hpp"

namespace kiv::services {
namespace {

namespace fs = std::filesystem;
using broker::Brain;
using manifest::Manifest;

// Put before each case's own tables. The "mock" in the expected texts comes from the adapter_name
// argument, not from this name.
constexpr std::string_view kAdapterTable =
    "[adapter]\n"
    "name = \"mock\"\n"
    "kind = \"harness\"\n"
    "version = \"1\"\n"
    "min_kiv_core_version = \"0\"\n";

// Returns a value, so it cannot use gtest's ASSERT macros: a parse error is recorded and an empty
// manifest returned.
Manifest manifest_of(std::string_view tables) {
  auto m = Manifest::parse(fmt::format("{}\n{}", kAdapterTable, tables));
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().text());
  return m ? std::move(*m) : Manifest{};
}

std::string unique_name() { return platform::testing::test_socket_name("kiv-harnesshost-test", ".sock"); }

// Members go in reverse order, so `served` is destroyed before this reference to the broker is
// dropped.
struct Node {
  std::string endpoint = unique_name();
  std::shared_ptr<broker::Broker> broker;
  broker::ServedBroker served;
};

Node node(const fs::path& dir) {
  Node n;
  auto b = broker::Broker::bind(n.endpoint, dir / "effects.log");
  EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().text());
  n.broker = *b;
  n.served = broker::ServedBroker(*b);
  return n;
}

using Rendered = std::expected<RenderedSession, std::string>;

Rendered argv(std::vector<std::string> a) { return RenderedSession{std::move(a), std::nullopt, {}}; }
Rendered fails(std::string text) { return std::unexpected(std::move(text)); }

TEST(HarnessHost, RenderSessionCommand) {
  struct Case {
    const char* name;
    std::string tables;  // after the [adapter] table
    bool resume;
    Rendered expected;
    std::function<void(Manifest&)> tweak = {};  // what a manifest file could not say
  };
  const std::string no_self = "adapter 'mock' declares no [session.self] — nothing to bring up";
  const std::vector<Case> cases = {
      {"kind shell, refused before any role is looked at", "", false,
       fails("adapter 'mock' is kind=Shell, not a harness — `kiv endpoint run` brings up harness endpoints"),
       [](Manifest& m) { m.adapter.kind = manifest::AdapterKind::Shell; }},
      {"the four keys", "[session.self]\ncommand = 'agent {session_name} {id} \"{adapter_name}/{session_id}\"'\n", false,
       argv({"agent", "cc-ep", "cc-ep", "mock/sess-1"})},
      {"resume takes [session.resume]",
       "[session.self]\ncommand = 'fresh'\n[session.resume]\ncommand = 'again --from {session_id}'\n", true,
       argv({"again", "--from", "sess-1"})},
      {"no resume takes [session.self]", "[session.self]\ncommand = 'fresh'\n[session.resume]\ncommand = 'again'\n",
       false, argv({"fresh"})},
      {"resume without [session.resume] takes [session.self]", "[session.self]\ncommand = 'fresh'\n", true,
       argv({"fresh"})},
      {"resume with neither role", "", true, fails(no_self)},
      {"only [session.resume], no resume", "[session.resume]\ncommand = 'again'\n", false, fails(no_self)},
      {"an unknown key", "[session.self]\ncommand = 'agent {workspace}'\n", false,
       fails("no value for substitution key {workspace} in command: agent {workspace}")},
      {"a blank command", "[session.self]\ncommand = '   '\n", false, fails("empty session command")},
      {"injected env rendered; read and value-less tables left out",
       "[session.self]\ncommand = 'agent'\n"
       "[env.Z_TOKEN]\ndirection = \"inject\"\nvalue = \"p-{session_id}\"\n"
       "[env.A_NAME]\ndirection = \"inject\"\nvalue = \"{adapter_name}\"\n"
       "[env.M_READ]\ndirection = \"read\"\nvalue = \"{nope}\"\n",
       false, RenderedSession{{"agent"}, std::nullopt, {{"A_NAME", "mock"}, {"Z_TOKEN", "p-sess-1"}}},
       [](Manifest& m) { m.env["B_BARE"] = manifest::EnvVar{manifest::EnvDirection::Inject, std::nullopt, std::nullopt}; }},
      {"an injected value with an unknown key",
       "[session.self]\ncommand = 'agent'\n[env.TOKEN]\ndirection = \"inject\"\nvalue = \"{nope}\"\n", false,
       fails("no value for substitution key {nope} in command: {nope}")},
      {"translation binary verbatim",
       "[session.self]\ncommand = 'agent'\n[message-idle-translation-binary]\npath = 'C:\\idle\\{id}.exe'\n", false,
       RenderedSession{{"agent"}, "C:\\idle\\{id}.exe", {}}},
  };

  testing::ScopedHome home;
  auto n = node(home.path() / "broker");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = manifest_of(c.tables);
    if (c.tweak) c.tweak(m);
    EXPECT_EQ(render_session_command("cc-ep", "mock", "sess-1", m, c.resume), c.expected);
    // Only failing rows go on: a row that renders would make the broker spawn a program such as
    // 'agent'.
    if (!c.expected) {
      // A manifest that does not render never reaches the broker.
      auto up = hosted_bringup(n.endpoint, "cc-ep", "mock", "sess-1", m, std::nullopt, c.resume);
      ASSERT_FALSE(up.has_value());
      EXPECT_EQ(up.error(), c.expected.error());
      // The broker is shared by all rows, so a session left by an earlier row would show here too.
      EXPECT_EQ(n.broker->session_count(), 0u);
    }
  }
}

TEST(HarnessHost, BringUpSpawnsTheSessionUnderItsName) {
  testing::ScopedHome home;
  auto n = node(home.path() / "broker");
  // `pwd -P` prints the path with symbolic links resolved, so the expected one must be resolved
  // too.
  const fs::path cwd = fs::canonical(home.path());
  // The role's own cwd is not the bring-up's: the caller's wins.
  const Manifest m = manifest_of(
      "[session.self]\n"
      "command = 'sh -c \"pwd -P; stty size; echo tag=$KIV_TAG; exec grep .\"'\n"
      "cwd = '/'\n"
      "[env.KIV_TAG]\ndirection = \"inject\"\nvalue = \"p-{session_id}\"\n");

  // The final `exec grep .` waits for terminal input, which keeps the session alive for the checks
  // below.
  auto up = hosted_bringup(n.endpoint, "cc-ep", "mock", "sess-1", m, cwd.string(), false);
  ASSERT_TRUE(up.has_value()) << up.error();
  EXPECT_TRUE(up->pid.has_value());

  // A connection of its own, since the bring-up's is gone by now; the session must outlive that.
  auto client = Brain::connect(n.endpoint, 1);
  ASSERT_TRUE(client.has_value());
  auto sessions = client->sessions();
  ASSERT_TRUE(sessions.has_value());
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].session_id, up->session_id);
  EXPECT_EQ((*sessions)[0].endpoint, "cc-ep");
  // Read before the attach, so it shows the state the bring-up left.
  EXPECT_EQ((*sessions)[0].controller_by, std::nullopt);

  ASSERT_TRUE(client->attach(up->session_id, 0).has_value());
  broker::Bytes log;
  // The tag line is printed last, so once it arrives the log also holds the directory and the
  // size. Its value is "p-{session_id}" filled with sess-1, which the shell then reads from
  // KIV_TAG.
  ASSERT_TRUE(client->read_until_output("tag=p-sess-1", log).has_value());
  const std::string out(log.begin(), log.end());
  // The session's terminal ends each line with CR LF, not the bare newline the programs write.
  EXPECT_NE(out.find(cwd.string() + "\r\n"), std::string::npos) << out;
  // `stty size` prints rows, then columns: kHarnessRows and kHarnessCols.
  EXPECT_NE(out.find("24 80\r\n"), std::string::npos) << out;
  ASSERT_TRUE(client->kill().has_value());
}

TEST(HarnessHost, BringUpWithoutAListener) {
  const Manifest m = manifest_of("[session.self]\ncommand = 'agent'\n");
  // The manifest renders, so the call gets as far as connecting; the text after the prefix depends
  // on the system and is not compared.
  auto up = hosted_bringup(unique_name(), "cc-ep", "mock", "sess-1", m, std::nullopt, false);
  ASSERT_FALSE(up.has_value());
  EXPECT_TRUE(up.error().starts_with("broker connect: ")) << up.error();
}

}  // namespace
}  // namespace kiv::services
