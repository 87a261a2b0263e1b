#include "kiv/store/storefile.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "kiv/platform/diag.hpp"
#include "kiv/platform/fifo_test.hpp"
#include "kiv/store/access.hpp"
#include "kiv/store/attachment.hpp"
#include "kiv/store/peeraddrs.hpp"
#include "kiv/store/roster.hpp"
#include "kiv/store/shellinfo.hpp"
#include "kiv/store/subnet.hpp"
#include "kiv/store/testutil_test.hpp"
#include "kiv/store/visibility.hpp"

namespace kiv::store {
namespace {

using testing::TempDir;

// Runs `f` with every descriptor the process may open taken, as a busy node meets it: each open
// inside fails with EMFILE. The test process is single-threaded, so nothing else is starved.
template <class F>
auto with_descriptors_used_up(F&& f) {
  rlimit old{};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 256);
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  EXPECT_EQ(errno, EMFILE);
  auto out = f();
  for (int fd : taken) ::close(fd);
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  return out;
}

std::vector<std::string> corrupt_copies(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".corrupt-") != std::string::npos) out.push_back(e.path().string());
  }
  return out;
}

std::string raw(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

template <class E>
std::expected<void, std::string> text_of(const std::expected<void, E>& r) {
  if (r) return {};
  return std::unexpected(r.error().text());
}

// A store that saves: its file with real content, and a load that changes the loaded value and
// hands back the save, to run once the descriptors are free again.
using Save = std::function<std::expected<void, std::string>()>;
struct SavingStore {
  const char* name;
  const char* file;
  std::string content;
  std::function<Save(const fs::path&)> load;
};

const SavingStore kSavingStores[] = {
    {"subnets", "subnet.json",
     R"({"subnets":[{"name":"home","seed_hex":"00112233445566778899aabbccddeeff00112233","epoch":1,"created":"5"}]})",
     [](const fs::path& p) -> Save {
       auto s = std::make_shared<SubnetStore>(SubnetStore::load_from(p));
       (void)s->create("work", SubnetSeed{}, 2);
       return [s, p] { return text_of(s->save_to(p)); };
     }},
    {"roster", "roster.json",
     R"({"members":[{"pubkey_hex":"aa","subnet":"home","label":"","machine_id":"","last_seen":"1","lease_epoch":0}],)"
     R"("tombstones":[{"pubkey_hex":"bb","subnet":"home","stamp":"1"}]})",
     [](const fs::path& p) -> Save {
       auto r = std::make_shared<RosterStore>(RosterStore::load_from(p));
       r->add_tombstone("home", "cc", "2");
       return [r, p] { return text_of(r->save_to(p)); };
     }},
    {"peer addresses", "peer-addrs.json", R"({"addrs":{"aa":1}})",
     [](const fs::path& p) -> Save {
       auto a = std::make_shared<PeerAddrStore>(PeerAddrStore::load_from(p));
       (void)a->set_addr("dd", json::Value(4));
       return [a, p] { return text_of(a->save_to(p)); };
     }},
};

// A file whose open fails loads as empty but can never be saved: the save fails with the read
// error, naming the file, and the file and its directory stay exactly as they were.
TEST(StoreFile, AFileThatCannotBeOpenedIsNeverSavedOver) {
#if defined(__SANITIZE_ADDRESS__)
  // The address-sanitizer build carries UndefinedBehaviorSanitizer too, whose type checks each
  // open a pipe: with every descriptor taken they fail and report a false "invalid vptr".
  GTEST_SKIP() << "type checks need descriptors of their own";
#endif
  for (const auto& s : kSavingStores) {
    SCOPED_TRACE(s.name);
    TempDir tmp;
    const fs::path p = tmp.path() / s.file;
    ASSERT_TRUE(write_file(p, s.content));
    diag::Capture cap;
    Save save = with_descriptors_used_up([&] { return s.load(p); });
    auto r = save();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(p.native()), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("Too many open files"), std::string::npos) << r.error();
    EXPECT_FALSE(save()) << "a second save is refused too";
    EXPECT_EQ(read_to_string(p).value(), s.content);
    EXPECT_TRUE(corrupt_copies(tmp.path()).empty());
    EXPECT_TRUE(cap.lines().empty());
  }
}

// A named pipe in a store's place is refused at once as no regular file: never waited on, never
// saved over, never moved aside.
TEST(StoreFile, AFifoInAStoresPlaceIsRefusedNamingIt) {
  for (const auto& s : kSavingStores) {
    SCOPED_TRACE(s.name);
    TempDir tmp;
    const fs::path p = tmp.path() / s.file;
    ASSERT_TRUE(platform::testing::make_fifo(p));
    diag::Capture cap;
    Save save;
    ASSERT_TRUE(platform::testing::returns_within({p}, [&] { save = s.load(p); }));
    auto r = save();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(p.native() + ": not a regular file"), std::string::npos) << r.error();
    EXPECT_TRUE(fs::is_fifo(p));
    EXPECT_TRUE(corrupt_copies(tmp.path()).empty());
    EXPECT_TRUE(cap.lines().empty());
  }
}

// Content that read and is damaged still loads as empty, is moved aside whole at the first save,
// and the save goes through.
TEST(StoreFile, DamagedContentIsMovedAsideAndSavedOver) {
  const std::string damaged[] = {"{\"subnets\":[", "\xff\xfe", R"({"subnets":1,"members":1,"tombstones":1,"addrs":1})"};
  for (const auto& s : kSavingStores) {
    for (const auto& bad : damaged) {
      SCOPED_TRACE(std::string(s.name) + ": " + bad);
      TempDir tmp;
      const fs::path p = tmp.path() / s.file;
      ASSERT_TRUE(write_file(p, bad));
      diag::Capture cap;
      auto r = s.load(p)();
      ASSERT_TRUE(r) << r.error();
      const auto aside = corrupt_copies(tmp.path());
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(raw(aside[0]), bad);
      EXPECT_NE(read_to_string(p).value(), bad);
      ASSERT_EQ(cap.lines().size(), 1u);
      const std::string line = cap.lines()[0];
      EXPECT_TRUE(line.find(" was damaged (") != std::string::npos || line.find(" was unparsable") != std::string::npos)
          << line;
    }
  }
}

// The read-only stores fail closed for the one load, and say which fault it was.
TEST(StoreFile, ReadOnlyStoresFailClosedWhenTheirFileCannotBeOpened) {
  TempDir tmp;
  const fs::path access = tmp.path() / "access.json", vis = tmp.path() / "visibility.json",
                 att = tmp.path() / "attachment.json";
  ASSERT_TRUE(write_file(access, R"({"entries":[]})"));
  ASSERT_TRUE(write_file(vis, R"({"default_hide":{}})"));
  ASSERT_TRUE(write_file(att, R"({"detached":[]})"));
  diag::Capture cap;
  struct Loaded {
    AccessStore a;
    VisibilityStore v;
    AttachmentStore t;
  };
  auto l = with_descriptors_used_up(
      [&] { return Loaded{AccessStore::load_from(access), VisibilityStore::load_from(vis), AttachmentStore::load_from(att)}; });
  EXPECT_FALSE(l.a.may_attach("ep", "peer", "self"));
  EXPECT_TRUE(l.v.is_hidden("ep", "home", false));
  EXPECT_TRUE(l.t.is_detached("home"));
  ASSERT_EQ(cap.lines().size(), 3u);
  for (const auto& line : cap.lines()) EXPECT_NE(line.find(" was not read (Too many open files"), std::string::npos) << line;
  // Readable again: the same files admit, show and serve.
  EXPECT_TRUE(AccessStore::load_from(access).may_attach("ep", "peer", "self"));
  EXPECT_FALSE(VisibilityStore::load_from(vis).is_hidden("ep", "home", false));
  EXPECT_FALSE(AttachmentStore::load_from(att).is_detached("home"));
}

// A shell whose record cannot be read is not stood in for by another shell's alias: removing it
// by name fails instead of removing the other shell.
TEST(StoreFile, AShellRecordThatCannotBeReadIsNotSkippedOver) {
  TempDir tmp;
  const ShellInfo db{"Shell", "alpha", "bash", "online", "web"};
  ASSERT_TRUE(write_shell_info(shell_dir(tmp.path(), "alpha", "db"), db));
  ASSERT_TRUE(create_dir_all(info_file(shell_dir(tmp.path(), "alpha", "web"))));  // no regular file
  auto r = remove_shell(tmp.path(), "alpha", "web");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("Io(")) << r.error().text();
  EXPECT_EQ(read_shell_info(shell_dir(tmp.path(), "alpha", "db")), db);
  EXPECT_EQ(find_shell(tmp.path(), "alpha", "web"), std::nullopt);
  // A record that reads as damaged is no shell: the alias search finds db.
  ASSERT_TRUE(remove_dir_all(shell_dir(tmp.path(), "alpha", "web")));
  ASSERT_TRUE(create_dir_all(shell_dir(tmp.path(), "alpha", "web")));
  ASSERT_TRUE(write_file(info_file(shell_dir(tmp.path(), "alpha", "web")), "{"));
  EXPECT_EQ(find_shell(tmp.path(), "alpha", "web"), (ListedShell{"db", db}));
}

}  // namespace
}  // namespace kiv::store
