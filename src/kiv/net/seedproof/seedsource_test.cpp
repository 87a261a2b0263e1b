#include "kiv/net/seedproof/seedsource.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fcntl.h>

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

// A rotated seed: the file replaced by rename with one of the same size and the same time, as a
// rotation within one timestamp tick leaves it. Only its inode tells.
TEST(SeedSource, AFileReplacedWithinOneTickIsReadAgain) {
  store::testing::TempDir dir;
  const auto file = dir.path() / "subnet.json";
  store::SubnetStore s;
  s.subnets = {record("home", std::string(40, 'a'), 3)};
  ASSERT_TRUE(s.save_to(file));
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  auto source = subnet_store_seeds(dir.path());
  ASSERT_EQ(source->current_seeds().at(0).seed, bytes_of(0xaa));

  s.subnets = {record("home", std::string(40, 'c'), 3)};
  ASSERT_TRUE(s.save_to(file));
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(source->current_seeds().at(0).seed, bytes_of(0xcc));
}

}  // namespace
}  // namespace kiv::net
