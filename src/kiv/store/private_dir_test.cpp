// The home root and identity/ stay private whichever store writes there first.
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "kiv/platform/diag.hpp"
#include "kiv/store/machineid.hpp"
#include "kiv/store/nodeid.hpp"
#include "kiv/store/notif.hpp"
#include "kiv/store/peeraddrs.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/registry.hpp"
#include "kiv/store/roster.hpp"
#include "kiv/store/subnet.hpp"
#include "kiv/store/testutil_test.hpp"

namespace kiv::store {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// A failed stat yields 07777, which the masked result below can't equal, so a missing directory
// fails every mode comparison instead of passing by chance.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 0777;
}

// The umask most users have, so a directory made "with the umask" is 0755.
struct ScopedUmask {
  // umask sets the new mask and returns the previous one in a single call. The mask belongs to the
  // whole process, so without the destructor later tests would run under 022 too.
  mode_t old = ::umask(022);
  ~ScopedUmask() { ::umask(old); }
};

TEST(PrivateDirs, EveryFirstWriterMakesThemPrivate) {
  struct Case {
    const char* writer;
    std::function<bool()> write;
    const char* private_dir;  // below the home
  };
  // The paths are resolved inside the lambdas, when they are called, so they follow the KIV_HOME
  // that each pass of the loop sets later.
  const Case cases[] = {
      {"node key", [] { return load_or_create_node_key().has_value(); }, "identity"},
      {"machine id", [] { return persisted_machine_id().has_value(); }, "identity"},
      {"subnet store", [] { return SubnetStore{}.save().has_value(); }, "identity"},
      {"roster store", [] { return RosterStore{}.save().has_value(); }, "identity"},
      {"peer address", [] { return record_peer_addr(*peer_addrs_path(), "n1", json::Value("a")).has_value(); },
       "identity"},
      {"notification store", [] { return NotifStore::open().has_value(); }, "identity"},
      {"agents registry", [] { return open_registry(*registry_dir()).has_value(); }, "identity/registry"},
      {"trust directory", [] { return create_dir_all(*trust_dir()).has_value(); }, "identity/trust"},
  };
  ScopedUmask mask;
  for (const auto& c : cases) {
    for (bool left_open : {false, true}) {
      // A fresh home for each pass makes the writer under test the first one there.
      TempDir tmp;
      const fs::path home = tmp.path() / "home";
      ScopedEnv env;
      env.set("KIV_HOME", home.string());
      if (left_open) {  // an earlier build made them with the umask
        // Creates each missing level, so for identity/registry the home, identity and registry all
        // start at 0777 & ~022 = 0755.
        fs::create_directories(home / c.private_dir);
        ASSERT_EQ(mode_of(home / c.private_dir), 0755u);
      }
      diag::Capture lines;
      ASSERT_TRUE(c.write()) << c.writer;
      EXPECT_EQ(mode_of(home / c.private_dir), 0700u) << c.writer << (left_open ? " (left open)" : "");
      EXPECT_EQ(mode_of(home / "identity"), 0700u) << c.writer;
      // In the left-open case the setup above made the home itself, so its mode is checked only
      // when the writer had to create it.
      if (!left_open) {
        EXPECT_EQ(mode_of(home), 0700u) << c.writer;
      }
      // Tightened once: a line for each directory left open, and none from a second write.
      const bool nested = std::string_view(c.private_dir).find('/') != std::string_view::npos;
      // With "identity/registry" left open, both identity and registry need tightening, which
      // gives 2 lines; plain "identity" gives 1, and a fresh home 0.
      const std::size_t opened = !left_open ? 0 : nested ? 2 : 1;
      EXPECT_EQ(lines.lines().size(), opened) << c.writer;
      ASSERT_TRUE(c.write()) << c.writer;
      // The capture keeps the first write's lines, so an unchanged total means the second write
      // added none.
      EXPECT_EQ(lines.lines().size(), opened) << c.writer;
    }
  }
}

TEST(PrivateDirs, OutsideTheHomeNothingChanges) {
  ScopedUmask mask;
  TempDir tmp;
  ScopedEnv env;
  env.set("KIV_HOME", (tmp.path() / "home").string());
  // The directory is named identity but lies outside the home, so the name alone must not make it
  // private.
  ASSERT_TRUE(create_dir_all(tmp.path() / "elsewhere" / "identity"));
  EXPECT_EQ(mode_of(tmp.path() / "elsewhere"), 0755u);
  EXPECT_EQ(mode_of(tmp.path() / "elsewhere" / "identity"), 0755u);
  EXPECT_FALSE(path_exists(tmp.path() / "home"));
  // Other parts of the home keep the umask.
  ASSERT_TRUE(create_dir_all(*owlery_dir()));
  // The home was made here only as a parent of the owlery, yet it must be 0700 while the owlery
  // keeps 0755.
  EXPECT_EQ(mode_of(tmp.path() / "home"), 0700u);
  EXPECT_EQ(mode_of(*owlery_dir()), 0755u);
}

}  // namespace
}  // namespace kiv::store
