/*
 * Checks how the machine id is chosen, stored and hashed, using temporary directories with
 * KIV_HOME pointed into them. Most tests lay out files with spit, ask for the id, then compare
 * both the answer and what slurp finds on disk. stable_machine_id gives the hashed form while
 * persisted_machine_id_at gives the raw text, so only results of the former are compared through
 * hash_machine_id. The last test asks for the host's own id and is skipped where none can be read.
 */
#include "kiv/store/machineid.hpp"

#include <sys/stat.h>

#include <fstream>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/store/testutil_test.hpp"

namespace kiv::store {
namespace {

using testing::TempDir;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The temporary stream is destroyed at the end of the statement, so the bytes are flushed and the
// file closed before the caller goes on.
void spit(const fs::path& p, std::string_view s) { std::ofstream(p, std::ios::binary) << s; }
bool is_hex64(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}
std::string sha_of(std::string_view s) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

TEST(MachineId, Sha256AndHashForm) {
  EXPECT_EQ(sha_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hash_machine_id("guid"), sha_of("kiv-machine-id:guid"));
  // White space is cut before the prefix goes on; otherwise the leading blank would end up inside
  // the hashed text.
  EXPECT_EQ(hash_machine_id(" guid\n"), hash_machine_id("guid"));
  const std::uint8_t bytes[] = {0x01, 0xab};
  EXPECT_EQ(hex_encode_lower(bytes), "01ab");
}

// The sources in order over a temporary home. `system` is the content of the stand-in for the
// system's machine id (none: no such file); `persisted` the content of identity/machine-id.
TEST(MachineId, SourcesInOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> system;
    std::optional<std::string> persisted;
    // The raw id expected; "<new>" for a freshly made one.
    std::string raw;
    // What identity/machine-id holds afterwards; "<new>" is the fresh id, "" means no file.
    std::string file_after;
  };
  // At 128 bytes the system id is passed over, and with one byte less it is accepted, so the two
  // cases pin the limit from both sides.
  const std::string long_id(128, 'a');
  const Case cases[] = {
      {"system id wins", "0123guid\n", "persisted", "0123guid", "persisted"},
      {"system id not consulted file", "0123guid", std::nullopt, "0123guid", ""},
      {"system id trimmed", "  0123guid \n", std::nullopt, "0123guid", ""},
      {"system id blank", " \n", "persisted", "persisted", "persisted"},
      {"system id too long", long_id, "persisted", "persisted", "persisted"},
      {"system id 127 bytes", long_id.substr(1), std::nullopt, long_id.substr(1), ""},
      {"no system id, no file", std::nullopt, std::nullopt, "<new>", "<new>"},
      {"file any text", std::nullopt, "  not hex at all \n", "not hex at all", "  not hex at all \n"},
      {"file only a line feed", std::nullopt, "\n", "<new>", "<new>"},
      {"file empty", std::nullopt, "", "<new>", "<new>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    testing::ScopedEnv env;
    env.set("KIV_HOME", (tmp.path() / "home").string());
    const auto system = tmp.path() / "system-machine-id";
    const auto file = tmp.path() / "home" / "identity" / "machine-id";
    if (c.system) spit(system, *c.system);
    // No value leaves the file and its directory missing, whereas an empty string makes an empty
    // file; both paths must lead to a fresh id.
    if (c.persisted) {
      fs::create_directories(file.parent_path());
      spit(file, *c.persisted);
    }

    auto id = stable_machine_id(system);
    ASSERT_TRUE(id);
    EXPECT_TRUE(is_hex64(*id));
    if (c.file_after.empty()) {
      EXPECT_FALSE(fs::exists(file));
    } else if (c.file_after == "<new>") {
      EXPECT_TRUE(is_hex64(slurp(file)));
    } else {
      EXPECT_EQ(slurp(file), c.file_after);
    }
    // A fresh id cannot be known beforehand, so it is taken from the file: the returned hash must
    // belong to what was stored.
    const std::string raw = c.raw == "<new>" ? slurp(file) : c.raw;
    EXPECT_EQ(*id, hash_machine_id(raw));
    EXPECT_EQ(stable_machine_id(system), id);  // and stays
  }
}

TEST(MachineId, ExistingFileThatFailsToReadIsNotReplaced) {
  TempDir tmp;
  const auto file = tmp.path() / "machine-id";
  // The bytes ff and fe never occur in UTF-8, so this is a failed read, not a blank file that may
  // be filled in.
  spit(file, "id\xff\xfe");
  auto r = persisted_machine_id_at(file);
  ASSERT_FALSE(r);
  EXPECT_EQ(slurp(file), "id\xff\xfe");

  const auto dir_in_the_way = tmp.path() / "dir";
  // The child makes a removed or replaced directory show up below.
  fs::create_directories(dir_in_the_way / "keep");
  EXPECT_FALSE(persisted_machine_id_at(dir_in_the_way));
  EXPECT_TRUE(fs::exists(dir_in_the_way / "keep"));

  testing::ScopedEnv env;
  env.set("KIV_HOME", tmp.path().string());
  fs::create_directories(tmp.path() / "identity");
  // With no system id, the persisted file is the source that counts, and its failed read must give
  // no id instead of a fresh one.
  spit(tmp.path() / "identity" / "machine-id", "\xff");
  EXPECT_EQ(stable_machine_id(tmp.path() / "missing"), std::nullopt);
}

// First callers racing over a missing or a blank file all get the one id that ends up stored.
TEST(MachineId, RacingFirstCallersAgreeOnTheStoredId) {
  constexpr int kCallers = 8;
  for (const char* start : {"", " \n"}) {  // "": no file; otherwise a blank one
    for (int run = 0; run < 20; ++run) {
      TempDir tmp;
      const auto file = tmp.path() / "identity" / "machine-id";
      if (*start != 0) {
        fs::create_directories(file.parent_path());
        spit(file, start);
      }
      std::vector<std::string> got(kCallers);
      // The latch lets nobody through until all eight callers have arrived, which makes their
      // calls overlap.
      std::latch go(kCallers);
      {
        // The jthreads join when this vector leaves its scope, so got is complete before the file
        // is read.
        std::vector<std::jthread> callers;
        for (int i = 0; i < kCallers; ++i) {
          callers.emplace_back([&, i] {
            go.arrive_and_wait();
            auto id = persisted_machine_id_at(file);
            // Each thread writes only its own element, so no lock is needed; an error text can
            // never equal the stored hex and fails the comparison.
            got[static_cast<std::size_t>(i)] = id ? *id : "error: " + id.error().text();
          });
        }
      }
      const std::string stored = slurp(file);
      ASSERT_TRUE(is_hex64(stored)) << stored;
      for (const auto& g : got) ASSERT_EQ(g, stored) << "run " << run << (*start ? " (blank)" : " (missing)");
    }
  }
}

TEST(MachineId, ReadsTheSystemMachineIdWhenThereIsOne) {
  // Whatever the host has, the result is the one-source answer: never a file in the home.
  TempDir tmp;
  testing::ScopedEnv env;
  env.set("KIV_HOME", tmp.path().string());
  if (!registry_machine_guid()) GTEST_SKIP() << "no readable /etc/machine-id here";
  auto id = stable_machine_id();
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, hash_machine_id(*registry_machine_guid()));
  // The home starts empty, so a file here could only come from the calls above.
  EXPECT_FALSE(fs::exists(tmp.path() / "identity" / "machine-id"));
}

}  // namespace
}  // namespace kiv::store
