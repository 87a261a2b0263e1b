#include "kiv/net/seedproof/seedsource.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "kiv/store/subnet.hpp"
#include "kiv/store/testutil_test.hpp"

namespace kiv::net {
namespace {

std::vector<std::uint8_t> bytes_of(std::uint8_t fill) { return std::vector<std::uint8_t>(store::kSubnetSeedLen, fill); }

store::SubnetRecord record(std::string name, std::string seed_hex, std::uint64_t epoch) {
  return store::SubnetRecord{std::move(name), std::move(seed_hex), epoch, std::nullopt, std::nullopt, "1", false};
}

// The subnets held and not detached, read afresh at every ask; a malformed seed proves nothing.
TEST(SeedSource, CurrentSeedsOfTheHeldSubnets) {
  store::testing::TempDir dir;
  const std::string a(40, 'a'), b(40, 'b');
  store::SubnetStore s;
  s.subnets = {record("home", a, 3), record("away", a, 1), record("bad", a.substr(1), 1)};
  s.subnets[0].prev_seed_hex = b;
  ASSERT_TRUE(s.save_to(dir.path() / "subnet.json"));
  std::ofstream(dir.path() / "attachment.json") << R"({"detached":["away"]})";

  auto source = subnet_store_seeds(dir.path());
  EXPECT_EQ(source->current_seeds(),
            (std::vector<SubnetSeed>{{"home", bytes_of(0xaa), 3, PreviousSeed{bytes_of(0xbb), 2}}}));

  s.subnets.push_back(record("joined", b, 1));
  ASSERT_TRUE(s.save_to(dir.path() / "subnet.json"));
  EXPECT_EQ(source->current_seeds().size(), 2u);
  EXPECT_EQ(source->current_seeds()[1], (SubnetSeed{"joined", bytes_of(0xbb), 1, std::nullopt}));
}

}  // namespace
}  // namespace kiv::net
