// From a registry entry to a running session: a local profile resolved from the home's adapters,
// its role expanded with the bring-up's four keys and spawned through a real broker.
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kiv/broker/brain.hpp"
#include "kiv/broker/broker.hpp"
#include "kiv/broker/served_broker.hpp"
#include "kiv/runtime/adapter_registry.hpp"
#include "kiv/runtime/command.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/testutil_test.hpp"
#include "kiv/platform/test_socket_test.hpp"
#include "kiv/platform/bounds_test.hpp"

namespace kiv::runtime {
namespace {

using namespace std::chrono_literals;

void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so the file is complete when the next
  // step reads it.
  std::ofstream(p, std::ios::binary) << text;
}

TEST(RegistryEndToEnd, ALocalProfileRunsItsCommandInABrokerSession) {
  store::testing::TempDir dir;
  store::testing::ScopedEnv env;
  // Has to come before adapters_dir(), so that the root it returns lies in the temporary home.
  env.set("KIV_HOME", (dir.path() / "home").string());
  auto root = store::adapters_dir();
  ASSERT_TRUE(root) << root.error().text();
  put(*root / "mock/record.toml",
      "name = \"mock\"\nkind = \"harness\"\nmode = \"copy\"\nsource_dir = \"\"\nregistered_at_ms = 1\nactive = true\n");
  // The base command prints "base", a word the profile's command lacks, so the output tells which
  // of the two ran.
  put(*root / "mock/manifest.toml",
      "[adapter]\nname = \"mock\"\nkind = \"harness\"\nversion = \"1\"\nmin_kiv_core_version = \"0\"\n"
      "[session.self]\ncommand = \"sh -c \\\"echo {session_name} base; exec grep .\\\"\"\n");
  // After its line of output the shell is replaced by grep, which keeps the session alive and
  // prints back each non-empty line it is given.
  put(*root / "mock/profiles/loud.toml",
      "[session.self]\ncommand = \"sh -c \\\"echo {id} LOUD-{adapter_name}-{session_id}; exec grep .\\\"\"\n");

  auto manifest = resolve_adapter_spec(list_adapters(*root), *root, "mock:loud");
  ASSERT_TRUE(manifest) << manifest.error().text();
  ASSERT_TRUE(manifest->session.self);
  // The profile's template uses three of these keys; session_name occurs only in the base command.
  const SubstitutionMap keys{{"id", "cc-ep"}, {"adapter_name", "mock"}, {"session_id", "sess-1"}, {"session_name", "cc-ep"}};
  auto argv = expand_command_template(manifest->session.self->command, keys);
  ASSERT_TRUE(argv) << argv.error().text();
  // The quoted script has to stay one argument, with its placeholders filled in: split at its
  // spaces, sh would take only "echo" as the script.
  ASSERT_EQ(*argv, (std::vector<std::string>{"sh", "-c", "echo cc-ep LOUD-mock-sess-1; exec grep ."}));

  const std::string endpoint = platform::testing::test_socket_name("kivreg");
  auto broker = broker::Broker::bind_without_net(endpoint, dir.path() / "effects.log");
  ASSERT_TRUE(broker) << broker.error().text();
  broker::ServedBroker served(*broker);
  auto brain = broker::Brain::connect_with_deadline(endpoint, 1, platform::generous(5s));
  ASSERT_TRUE(brain) << brain.error().text();

  proto::SpawnReq req;
  // The first word is the program and the rest are its arguments, so the program is not repeated
  // in args.
  req.program = argv->front();
  req.args.assign(argv->begin() + 1, argv->end());
  req.rows = 24;
  req.cols = 80;
  req.endpoint = "cc-ep";
  auto spawned = brain->spawn_session(req);
  ASSERT_TRUE(spawned) << spawned.error().text();
  ASSERT_TRUE(brain->attach(spawned->session_id, 0));

  broker::Bytes log;
  auto marker = brain->read_until_output("cc-ep LOUD-mock-sess-1", log);
  ASSERT_TRUE(marker) << marker.error().text();
  // The marker ends the only line the script prints, so the log holds enough by now to show that
  // the base command did not run.
  EXPECT_EQ(std::string(log.begin(), log.end()).find("base"), std::string::npos);
  ASSERT_TRUE(brain->input(1, "typed-line\r"));
  // The text is expected twice: first the terminal's echo of the typed line, its carriage return
  // shown as CR LF, then the same line printed by grep. The echo alone would not prove that the
  // command received the input.
  auto echoed = brain->read_until_output("typed-line\r\ntyped-line", log);
  ASSERT_TRUE(echoed) << echoed.error().text();
  // grep would otherwise go on waiting for input.
  ASSERT_TRUE(brain->kill());
}

}  // namespace
}  // namespace kiv::runtime
