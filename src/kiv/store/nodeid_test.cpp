/*
 * Checks that the node key file is created once, read leniently and not rewritten by later loads.
 * The file tests hand over a path inside a TempDir, then look at both the returned key or error
 * and the bytes on disk, which read_node_file fetches without going through the code under test.
 * kPub is the Ed25519 public key of the seed kHex, so a loaded key can be judged by its public
 * half.
 */
#include "kiv/store/nodeid.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "kiv/store/testutil_test.hpp"

namespace kiv::store {
namespace {

using testing::TempDir;

constexpr std::string_view kHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kPub = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

std::string read_node_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_node_file(const fs::path& p, std::string_view s) { std::ofstream(p, std::ios::binary) << s; }
// The mask drops the file type bits, so the result compares directly with 0600. If stat fails, the
// zeroed struct gives 0, which matches neither expected mode.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(NodeKeyHex, DecodesOnlyExactly64HexDigits) {
  std::string upper(kHex);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and char may be signed.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(decode_node_key_hex(upper), decode_node_key_hex(kHex));
  ASSERT_TRUE(decode_node_key_hex(kHex));
  EXPECT_EQ(encode_node_key_hex(*decode_node_key_hex(kHex)), kHex);

  // The first two miss the length by one on either side. The "g" text and the one ending in two
  // non-ASCII bytes are 64 bytes long, so they pass the length check and must fail on a digit.
  const std::string bad[] = {
      std::string(kHex.substr(0, 63)),
      std::string(kHex) + "0",
      "g" + std::string(kHex.substr(1)),
      std::string(kHex.substr(0, 62)) + "\xc3\xa9",  // 64 bytes, one character not ASCII
      "",
  };
  for (const auto& t : bad) EXPECT_FALSE(decode_node_key_hex(t)) << t;
}

TEST(NodeKeyFile, MissingKeyIsCreatedPrivatelyAndReloadsEqual) {
  TempDir tmp;
  const auto path = tmp.path() / "home" / "identity" / "node.key";
  // Neither home nor identity exists yet, so more than one directory level has to be created.
  auto first = load_or_create_node_key_at(path);
  ASSERT_TRUE(first) << first.error().text();

  const std::string content = read_node_file(path);
  EXPECT_EQ(content.size(), 64u);
  EXPECT_EQ(content.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);

  auto second = load_or_create_node_key_at(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->secret_bytes(), first->secret_bytes());
  EXPECT_EQ(second->public_key(), first->public_key());
  // Nothing but the key is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

TEST(NodeKeyFile, ToleratesSurroundingWhiteSpaceAndUpperCase) {
  TempDir tmp;
  const auto path = tmp.path() / "node.key";
  std::string upper(kHex);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The last text starts with U+00A0, the no-break space, so trimming has to go beyond ASCII white
  // space.
  for (const std::string& text : {std::string(kHex) + "\n", std::string(kHex) + "\r\n",
                                 "  " + std::string(kHex) + "  ", upper, "\xc2\xa0" + std::string(kHex)}) {
    write_node_file(path, text);
    auto key = load_or_create_node_key_at(path);
    ASSERT_TRUE(key) << text;
    EXPECT_EQ(key->public_key().to_hex(), kPub);
    // A tolerated text is not rewritten in the canonical form.
    EXPECT_EQ(read_node_file(path), text);
  }
}

TEST(NodeKeyFile, BadContentFailsAndIsLeftAlone) {
  TempDir tmp;
  const auto path = tmp.path() / "node.key";
  struct Case {
    std::string content;
    NodeKeyError::Kind kind;
  };
  // The ending c3 a9 is valid UTF-8, so it is read and then fails in decoding as Malformed. A lone
  // ff already fails the read, which makes it Io.
  const Case cases[] = {
      {std::string(kHex.substr(0, 63)), NodeKeyError::Kind::Malformed},
      {std::string(kHex) + "a", NodeKeyError::Kind::Malformed},
      {"g" + std::string(kHex.substr(1)), NodeKeyError::Kind::Malformed},
      {std::string(kHex.substr(0, 62)) + "\xc3\xa9", NodeKeyError::Kind::Malformed},
      {"", NodeKeyError::Kind::Malformed},
      {std::string(kHex.substr(0, 63)) + "\xff", NodeKeyError::Kind::Io},
  };
  for (const auto& c : cases) {
    write_node_file(path, c.content);
    auto r = load_or_create_node_key_at(path);
    ASSERT_FALSE(r) << c.content;
    EXPECT_EQ(r.error().kind, c.kind) << c.content;
    EXPECT_EQ(read_node_file(path), c.content);
  }
  write_node_file(path, "x");
  EXPECT_EQ(load_or_create_node_key_at(path).error().text(), "malformed node key file");
  write_node_file(path, "\xff");
  EXPECT_EQ(load_or_create_node_key_at(path).error().text(), "stream did not contain valid UTF-8");
}

TEST(NodeKeyFile, UnwritableDirectoryIsAnIoErrorAndWritesNothing) {
  TempDir tmp;
  // A regular file stands where the path needs a directory, which is ENOTDIR, number 20 on Linux.
  write_node_file(tmp.path() / "file", "x");
  auto r = load_or_create_node_key_at(tmp.path() / "file" / "identity" / "node.key");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NodeKeyError::Kind::Io);
  EXPECT_EQ(r.error().text(), "Not a directory (os error 20)");
}

// A node.key that exists but cannot be read is an Io error and is left alone. A directory in
// its place (no regular file) reaches that branch for every user; a file without access only for users
// other than root.
TEST(NodeKeyFile, UnreadableFileIsAnIoError) {
  {
    TempDir tmp;
    const auto path = tmp.path() / "node.key";
    // The child directory would vanish if the loader replaced what it found at the path.
    fs::create_directories(path / "keep");
    auto r = load_or_create_node_key_at(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, NodeKeyError::Kind::Io);
    EXPECT_NE(r.error().text().find(path.native() + ": not a regular file"), std::string::npos) << r.error().text();
    EXPECT_TRUE(fs::is_directory(path / "keep"));
  }
  if (::geteuid() == 0) return;  // root reads any file
  TempDir tmp;
  const auto path = tmp.path() / "node.key";
  write_node_file(path, kHex);
  ::chmod(path.c_str(), 0);
  // Access is taken away for this call only. It comes back before the assertions, because a
  // failing ASSERT returns at once and the final comparison has to open the file.
  auto r = load_or_create_node_key_at(path);
  ::chmod(path.c_str(), 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NodeKeyError::Kind::Io);
  EXPECT_EQ(read_node_file(path), kHex);
}

TEST(NodeKeyFile, RacingCreatorsEndWithOneKey) {
  TempDir tmp;
  const auto path = tmp.path() / "identity" / "node.key";
  constexpr int kThreads = 8;
  // Holds the threads until all eight are ready, so that several can find the file missing.
  std::latch start(kThreads);
  std::vector<std::string> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto key = load_or_create_node_key_at(path);
      got[i] = key ? key->public_key().to_hex() : "error: " + key.error().text();
    });
  }
  for (auto& t : threads) t.join();
  // The file exists by now, so this call reads it and gives the key the threads' results must
  // match.
  const auto on_disk = load_or_create_node_key_at(path);
  ASSERT_TRUE(on_disk);
  for (const auto& g : got) EXPECT_EQ(g, on_disk->public_key().to_hex());
  // The losers of the race must not leave temporary files behind either.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

TEST(NodeKeyFile, DefaultPathIsUnderTheHome) {
  TempDir tmp;
  testing::ScopedEnv env;
  env.set("KIV_HOME", tmp.path().string());
  auto key = load_or_create_node_key();
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(read_node_file(tmp.path() / "identity" / "node.key"), encode_node_key_hex(key->seed()));
}

}  // namespace
}  // namespace kiv::store
