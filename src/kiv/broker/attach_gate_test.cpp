/*
 * Checks who the attach gate admits, at two levels. A table drives the pure overload with facts
 * and access entries built in memory, so those rows touch no key file or access.json. A fixture
 * then points KIV_HOME at a temporary directory and exercises local_node_id and the overload
 * taking two names, which read the key and access files themselves. The fixture tests depend on
 * step order, since each call sees the files as the preceding lines left them.
 */
#include "kiv/broker/attach_gate.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "kiv/store/identity.hpp"
#include "kiv/store/nodeid.hpp"
#include "kiv/store/testutil_test.hpp"

namespace kiv::broker {
namespace {

const std::string kSelf(64, 'a');
const std::string kPeer(64, 'b');
const std::string kOther(64, 'c');

// With `unreadable` set, an empty entry list no longer means open: a trusted peer that would pass
// for want of an entry is refused, and only this node's own id gets in.
store::AccessStore access_with(std::vector<store::AccessEntry> entries, bool unreadable = false) {
  return store::AccessStore{std::move(entries), unreadable};
}

struct GateCase {
  const char* name;
  std::string origin;
  std::optional<std::string> session_endpoint;
  bool trusted;
  store::AccessStore access;
  bool refused;
};

TEST(AttachGate, Table) {
  const std::vector<std::string> own{kSelf};
  const store::AccessEntry lists_others{"ling", {kOther}, {}};
  const store::AccessEntry lists_peer{"ling", {kOther, kPeer}, {}};
  // The origin and the session's endpoint vary against a served endpoint fixed at "ling". For
  // example, kPeer untrusted with session endpoint "" and lists_peer passes the name comparison,
  // then fails the empty name's own rule, so the "ling" grant is never consulted.
  const GateCase cases[] = {
      {"own id, entry listing others, untrusted", kSelf, "ling", false, access_with({lists_others}), false},
      {"no entry on a trusted transport", kPeer, "ling", true, access_with({}), false},
      {"entry for another endpoint only", kPeer, "ling", true, access_with({{"elsewhere", {kOther}, {}}}), false},
      {"entry listing other nodes", kPeer, "ling", true, access_with({lists_others}), true},
      {"entry listing the origin", kPeer, "ling", true, access_with({lists_peer}), false},
      {"listing is case-sensitive", std::string(64, 'B'), "ling", true, access_with({lists_peer}), true},
      {"session served under another endpoint", kPeer, "other-ep", true, access_with({}), true},
      {"own id cannot reach a session of another endpoint", kSelf, "other-ep", true, access_with({}), true},
      {"unlabelled session is gated on the served endpoint", kPeer, "", true, access_with({lists_others}), true},
      {"unlabelled session, no entry", kPeer, "", true, access_with({}), false},
      {"a grant for the served endpoint does not reach a session without one", kPeer, "", false,
       access_with({lists_peer}), true},
      {"unlabelled session, listed under both names", kPeer, "", false,
       access_with({lists_peer, {"", {kPeer}, {}}}), false},
      {"session not listed", kPeer, std::nullopt, true, access_with({}), false},
      {"unproved peer, no entry", kPeer, "ling", false, access_with({}), true},
      {"unproved peer listed for the endpoint", kPeer, "ling", false, access_with({lists_peer}), false},
      {"unreadable access file admits only this node", kPeer, "ling", true, access_with({}, true), true},
      {"unreadable access file, own id", kSelf, "ling", true, access_with({}, true), false},
  };
  for (const GateCase& c : cases) {
    // The facts hold views into `c` and `own`, so both must outlive the call.
    const AttachGateFacts facts{
        .endpoint = "ling",
        .origin = c.origin,
        .own_ids = own,
        .session_endpoint = c.session_endpoint,
        .transport_trusted = c.trusted,
    };
    EXPECT_EQ(attach_gate_refuses(facts, c.access), c.refused) << c.name;
  }
}

class AttachGateHome : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("KIV_HOME", home_.path().string()); }

  std::filesystem::path identity() const { return home_.path() / "identity"; }

  void write_access(std::string_view json) {
    std::filesystem::create_directories(identity() / "trust");
    std::ofstream(identity() / "trust" / "access.json") << json;
  }

  // Declared before env_ so that it is destroyed after it: the directory outlasts the override
  // naming it.
  store::testing::TempDir home_;
  store::testing::ScopedEnv env_;
};

TEST_F(AttachGateHome, LocalNodeIdReadsTheKeyFileAndNeverCreatesOne) {
  // Must run before the key is made below; the next check shows that the lookup itself left no
  // file behind.
  EXPECT_EQ(local_node_id(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(identity() / "node.key"));

  auto key = store::load_or_create_node_key();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(local_node_id(), key->public_key().to_hex());

  // The file still exists, so this reaches the failed load rather than the missing-file return.
  std::ofstream(identity() / "node.key", std::ios::trunc) << "not hex";
  EXPECT_EQ(local_node_id(), std::nullopt);
}

TEST_F(AttachGateHome, GateByNameReadsAccessFileAndOwnKey) {
  auto key = store::load_or_create_node_key();
  ASSERT_TRUE(key.has_value());
  const std::string self = key->public_key().to_hex();

  // This overload assumes a trusted transport, so a missing entry admits the peer.
  EXPECT_FALSE(attach_gate_refuses("ling", kPeer)) << "no access file";
  write_access(R"({"entries":[{"endpoint":"ling","nodes":[")" + kOther + R"("]}]})");
  EXPECT_TRUE(attach_gate_refuses("ling", kPeer));
  EXPECT_FALSE(attach_gate_refuses("ling", kOther));
  EXPECT_FALSE(attach_gate_refuses("ling", self));
  EXPECT_FALSE(attach_gate_refuses("free", kPeer));
}

}  // namespace
}  // namespace kiv::broker
