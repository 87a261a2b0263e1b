// A serving brain that dies mid-attach is replaced by a hand-off successor, which re-reads the
// attach stream from its start and so sends every input record again. The broker's journal must
// keep an input whose operation id was already applied from reaching the child a second time.
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/broker/brain.hpp"
#include "kiv/broker/broker.hpp"
#include "kiv/broker/served_broker.hpp"
#include "kiv/store/testutil_test.hpp"
#include "kiv/platform/test_socket_test.hpp"

namespace kiv::broker {
namespace {

std::size_t occurrences(const Bytes& log, std::string_view needle) {
  std::size_t n = 0;
  std::string_view text(reinterpret_cast<const char*>(log.data()), log.size());
  for (auto pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

TEST(AttachReplay, InputAlreadyAppliedIsNotWrittenAgainByASuccessor) {
  store::testing::TempDir dir;
  const std::string endpoint = platform::testing::test_socket_name("kiv-attach-replay", ".sock");
  auto broker = Broker::bind_without_net(endpoint, dir.path() / "effects.log");
  ASSERT_TRUE(broker) << broker.error().text();
  ServedBroker served(*broker);

  auto first = Brain::connect(endpoint, 1);
  ASSERT_TRUE(first) << first.error().text();
  // Marks every line it reads, so the count of marks is the count of deliveries, whatever the
  // terminal echoes.
  const proto::SpawnReq child{"sh", {"-c", "while read l; do echo \"GOT:$l\"; done"}, 24, 80, "", {}, {}, {}};
  auto session = first->spawn(child);
  ASSERT_TRUE(session) << session.error().text();
  ASSERT_TRUE(first->input(10, "ONE\r"));
  Bytes seen;
  ASSERT_TRUE(first->read_until_output("GOT:ONE", seen));
  auto snap = first->snapshot();
  ASSERT_TRUE(snap);
  first = std::unexpected(IoError{});  // the first life ends with its connection

  auto succ = Brain::handoff(endpoint, *snap, 2);
  ASSERT_TRUE(succ) << succ.error().text();
  // The replay of the stream: the old record again, then the one the first life never saw.
  ASSERT_TRUE(succ->input(10, "ONE\r"));
  ASSERT_TRUE(succ->input(11, "TWO\r"));
  ASSERT_TRUE(succ->attach(*session, 0));
  Bytes log;
  ASSERT_TRUE(succ->read_until_output("GOT:TWO", log));
  // The successor's resumed subscription can bring TWO before its replay from 0 arrives, so the
  // count is taken from a fresh viewer's replay of the whole ring: that comes in order, so once
  // TWO is in, everything before it is.
  auto viewer = Brain::connect(endpoint, 3);
  ASSERT_TRUE(viewer) << viewer.error().text();
  ASSERT_TRUE(viewer->view_from(*session, 0, "check"));
  Bytes all;
  ASSERT_TRUE(viewer->read_until_output("GOT:TWO", all));
  EXPECT_EQ(occurrences(all, "GOT:ONE"), 1u);
  EXPECT_EQ(occurrences(all, "GOT:TWO"), 1u);
  (void)succ->kill();
}

}  // namespace
}  // namespace kiv::broker
