/*
 * Exercises the private socket directory, name checks, listeners, streams and peer uid checks
 * against the real kernel and file system. Most socket tests bind a listener under a name of their
 * own, connect to it and accept in the same process, then drive one edge case through that pair.
 * Work that may block runs in a std::async task or a forked child, so the test can wait for it
 * with a time limit. A child reports through its exit code, since a gtest assertion failing there
 * would not reach the parent. Cases that need a second uid are skipped unless run as root.
 */
#include "kiv/platform/local_socket.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/platform/bounds_test.hpp"
#include "kiv/platform/test_socket_test.hpp"
#include "kiv/platform/bytes_test.hpp"

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// How long a test waits for another thread before it counts that thread as stuck.
constexpr auto kDeadline = generous(10s);

std::string unique_name(std::string_view tag) {
  return testing::test_socket_name(fmt::format("t-{}", tag), ".sock");
}

// A fresh directory under the system temp dir, removed afterwards.
struct TempDir {
  fs::path path;
  // mkdtemp writes the chosen name over the X's in place, so it needs a writable string, and it
  // creates the directory with mode 0700.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kiv-sock-XXXXXX").native();
    path = ::mkdtemp(tmpl.data());
  }
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

using kiv::platform::testing::bytes;

// Makes a single read of at most 64 bytes. End of stream gives "" and a failure gives text
// starting with "error: ", so one string comparison tells the three outcomes apart.
std::string read_some(const LocalStream& s) {
  std::array<std::uint8_t, 64> buf{};
  auto n = s.read(buf);
  if (!n) return "error: " + n.error().text();
  return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
}

TEST(PrivateDir, CreatedOwnerOnly) {
  TempDir tmp;
  auto dir = tmp.path / "rt";
  ::umask(022);
  ASSERT_TRUE(ensure_private_dir(dir)) << "fresh directory";
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  // The mask drops the file type but keeps setuid, setgid and sticky, so those bits must be clear
  // too.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(ensure_private_dir(dir)) << "existing one of ours";
}

TEST(PrivateDir, RefusesLooseModesAndNonDirectories) {
  TempDir tmp;
  // 0750 opens the directory to the group alone, and 0701 grants others a single search bit: even
  // that is enough to be refused.
  for (mode_t mode : {0755, 0750, 0701, 0777}) {
    auto dir = tmp.path / fmt::format("m{:o}", mode);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // The umask applies to mkdir's mode but not to chmod's. Under 022, asking mkdir for 0777 would
    // give 0755 and the loop would test the wrong mode.
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
    auto r = ensure_private_dir(dir);
    ASSERT_FALSE(r) << fmt::format("mode {:o}", mode);
    EXPECT_EQ(r.error().kind, IoErrorKind::PermissionDenied);
    EXPECT_NE(r.error().text().find("must grant nothing"), std::string::npos) << r.error().text();
  }
  auto file = tmp.path / "file";
  std::ofstream(file) << "x";
  auto r = ensure_private_dir(file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), file.native() + " is not a directory");

  auto link = tmp.path / "link";
  auto target = tmp.path / "target";
  // The target passes the check by itself, so the refusal below can come only from the link.
  ASSERT_TRUE(ensure_private_dir(target));
  fs::create_directory_symlink(target, link);
  EXPECT_FALSE(ensure_private_dir(link)) << "a symlink is not our directory";
}

TEST(PrivateDir, RefusesAnotherOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  TempDir tmp;
  auto dir = tmp.path / "theirs";
  // The mode is the accepted one, which leaves the owner as the sole reason to refuse.
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  auto r = ensure_private_dir(dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::PermissionDenied);
  EXPECT_EQ(r.error().text(), fmt::format("{} is owned by uid 65534, not by us (uid 0)", dir.native()));
}

TEST(RuntimeDir, UnderXdgRuntimeDirWhenSet) {
  TempDir tmp;
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  // Copied because setenv may invalidate the text that getenv returned.
  std::string saved = old ? old : "";
  ::setenv("XDG_RUNTIME_DIR", tmp.path.c_str(), 1);
  auto dir = runtime_dir();
  ::setenv("XDG_RUNTIME_DIR", "", 1);
  auto fallback = runtime_dir();
  // Restored before the first assertion: a failing ASSERT returns from the test at once and would
  // leave the changed variable to later tests.
  if (old) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1); else ::unsetenv("XDG_RUNTIME_DIR");

  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(*dir, tmp.path / "kiv-core");
  ASSERT_TRUE(fallback) << fallback.error().text();
  EXPECT_EQ(*fallback, fs::path(fmt::format("/tmp/kiv-core-{}", ::geteuid()))) << "empty counts as unset";
}

TEST(SocketPath, RefusesNamesThatAreNotOneFile) {
  for (std::string_view name : {"", ".", "..", "a/b", "../escape"}) {
    auto r = socket_path(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput) << name;
  }
  // sun_path holds 108 bytes on Linux, so 200 characters cannot fit whatever directory comes
  // before them.
  auto r = socket_path(std::string(200, 'n'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
  EXPECT_NE(r.error().text().find("too long for a Unix socket"), std::string::npos) << r.error().text();
  EXPECT_FALSE(LocalListener::bind(std::string(200, 'n')));
  EXPECT_FALSE(LocalStream::connect(std::string(200, 'n')));
}

TEST(LocalSocket, ConnectWithoutListenerIsNotFoundThenSucceeds) {
  auto name = unique_name("nf");
  auto none = LocalStream::connect(name);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, IoErrorKind::NotFound);

  auto listener = LocalListener::bind(name);
  ASSERT_TRUE(listener) << listener.error().text();
  // The kernel queues the connection on the listening socket, so connect finishes before accept is
  // called and one thread can play both sides.
  auto client = LocalStream::connect(name);
  ASSERT_TRUE(client) << client.error().text();
  auto server = listener->accept();
  ASSERT_TRUE(server) << server.error().text();

  // A failed write counts as 0 here and so fails the comparison with 4.
  ASSERT_EQ(client->write(bytes("ping")).value_or(0), 4u);
  EXPECT_EQ(read_some(*server), "ping");
  ASSERT_EQ(server->write2(bytes("po"), bytes("ng")).value_or(0), 4u);
  EXPECT_EQ(read_some(*client), "pong");
}

TEST(LocalSocket, LiveListenerIsNeverTakenOver) {
  auto name = unique_name("live");
  auto first = LocalListener::bind(name);
  ASSERT_TRUE(first);
  auto second = LocalListener::bind(name);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, IoErrorKind::AddrInUse);

  // The first still owns the name: the probe's connection is queued there, then ours.
  auto client = LocalStream::connect(name);
  ASSERT_TRUE(client) << client.error().text();
  ASSERT_TRUE(first->accept());
}

TEST(LocalSocket, StaleFileIsReplacedButOtherFilesAreNot) {
  auto name = unique_name("stale");
  auto path = socket_path(name);
  ASSERT_TRUE(path);
  {  // a socket file whose listener has gone away
    // Closing a bound Unix socket does not remove its file, so leaving this block produces the
    // stale file.
    Fd raw(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed, so the copied path is followed by a NUL.
    std::memcpy(addr.sun_path, path->c_str(), path->native().size());
    ASSERT_EQ(::bind(raw.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ASSERT_TRUE(fs::exists(*path));
  EXPECT_EQ(LocalStream::connect(name).error().kind, IoErrorKind::NotFound) << "stale means no listener";
  {
    auto listener = LocalListener::bind(name);
    ASSERT_TRUE(listener) << listener.error().text();
    EXPECT_TRUE(LocalStream::connect(name));
  }
  EXPECT_FALSE(fs::exists(*path)) << "dropping the listener removes its file";

  std::ofstream(*path) << "not a socket";
  auto r = LocalListener::bind(name);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::AlreadyExists);
  EXPECT_TRUE(fs::is_regular_file(*path));
  fs::remove(*path);
}

TEST(LocalSocket, DroppedListenerLeavesAReplacementAlone) {
  auto name = unique_name("repl");
  auto path = socket_path(name);
  ASSERT_TRUE(path);
  auto old = LocalListener::bind(name);
  ASSERT_TRUE(old);
  // Unlinking takes away the name but not the socket: the old listener stays open, though nobody
  // can reach it by path any more.
  fs::remove(*path);  // someone cleaned up, and a new listener took the name
  auto fresh = LocalListener::bind(name);
  ASSERT_TRUE(fresh);
  // The assignment destroys the old listener while the path already holds the fresh one's file,
  // which its clean-up must not remove.
  old = LocalListener::bind(unique_name("other"));  // drops the old one
  EXPECT_TRUE(fs::exists(*path));
  EXPECT_TRUE(LocalStream::connect(name));
}

TEST(LocalSocket, CloseWithUnreadDataReadsAsEndOfStream) {
  auto name = unique_name("rst");
  auto listener = LocalListener::bind(name);
  ASSERT_TRUE(listener);
  auto client = LocalStream::connect(name);
  ASSERT_TRUE(client);
  {
    auto server = listener->accept();
    ASSERT_TRUE(server);
    ASSERT_TRUE(client->write(bytes("unread")));
    // Makes sure the bytes are queued on the server's side before it closes; without them the
    // close would be an ordinary end of stream.
    pollfd p{server->native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
  }  // closed with "unread" still queued: Linux resets the peer
  std::array<std::uint8_t, 8> buf{};
  auto n = client->read(buf);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 0u);

  auto w = client->write(bytes("x"));  // no SIGPIPE: the test process survives
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, IoErrorKind::BrokenPipe);
}

TEST(LocalSocket, ShutdownWakesBlockedReaderAndAccept) {
  auto name = unique_name("wake");
  auto listener = LocalListener::bind(name);
  ASSERT_TRUE(listener);
  auto client = LocalStream::connect(name);
  ASSERT_TRUE(client);
  auto server = listener->accept();
  ASSERT_TRUE(server);

  // The reader may or may not be blocked yet when the shutdown comes. Both orders must end the
  // same way, so no sleep is needed.
  auto reader = std::async(std::launch::async, [&] { return read_some(*server); });
  ASSERT_TRUE(server->shutdown(Shutdown::Both));
  ASSERT_EQ(reader.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(reader.get(), "");

  // Here too accept may start before or after the shutdown, and must fail in either case.
  auto acceptor = std::async(std::launch::async, [&] { return listener->accept(); });
  listener->shutdown();
  ASSERT_EQ(acceptor.wait_for(kDeadline), std::future_status::ready);
  auto r = acceptor.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "listener shut down");
}

// A read after one that emptied the socket waits before it tries. The bound must hold there
// too, set through the stream or directly on a descriptor the stream was made from, and taking
// it away must leave a read that waits for the data.
TEST(LocalSocket, ReadBoundHoldsAfterADrainingRead) {
  for (const bool on_descriptor : {false, true}) {
    SCOPED_TRACE(on_descriptor ? "set on the descriptor" : "set on the stream");
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    if (on_descriptor) {
      // 200,000 microseconds, the same 200 ms as the bound set through the stream in the other
      // round.
      timeval tv{.tv_sec = 0, .tv_usec = 200'000};
      ASSERT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
    }
    const LocalStream reader{Fd(fds[0])};
    const LocalStream writer{Fd(fds[1])};
    if (!on_descriptor) {
      ASSERT_TRUE(reader.set_read_bound(200ms));
    }

    ASSERT_TRUE(writer.write(bytes("a")));
    EXPECT_EQ(read_some(reader), "a");  // fewer than asked: the socket is empty now
    std::array<std::uint8_t, 64> buf{};
    auto silent = reader.read(buf);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().kind, IoErrorKind::WouldBlock);

    // A read that timed out must leave the stream usable, and this one drains the socket again
    // before the bound is lifted.
    ASSERT_TRUE(writer.write(bytes("b")));
    EXPECT_EQ(read_some(reader), "b");
    // In the descriptor round this must also clear the timeout that setsockopt put there without
    // the stream's knowledge.
    ASSERT_TRUE(reader.set_read_bound(0us));
    auto late = std::async(std::launch::async, [&] {
      // 300 ms is longer than the 200 ms bound, so a bound still in force would fail the read
      // before "c" arrives.
      std::this_thread::sleep_for(300ms);
      return writer.write(bytes("c")).has_value();
    });
    EXPECT_EQ(read_some(reader), "c");  // waited past the old bound
    EXPECT_TRUE(late.get());
  }
}

// Out of descriptors, accept waits for one instead of failing (which would end an accept loop for
// good): a child at its descriptor limit frees one only a while after accept began.
int g_spare_fd = -1;
// A signal handler gets no context argument, hence the global; close is among the calls allowed in
// a handler.
void free_spare(int) { ::close(g_spare_fd); }

TEST(LocalSocket, AcceptOutOfDescriptorsWaitsForOne) {
  auto name = unique_name("emfile");
  // The descriptor limit and the signal handler belong to a whole process, so a child takes them
  // on and the test process keeps its own.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto listener = LocalListener::bind(name);
    auto client = LocalStream::connect(name);
    if (!listener || !client) ::_exit(2);
    g_spare_fd = ::dup(2);
    // dup returns the lowest free number, so every number below it is in use. If it is 9, then 0
    // to 8 are open and a limit of 9 leaves no room, until closing the spare frees one number
    // under the limit.
    const int lowest_free = ::dup(2);
    ::close(lowest_free);
    const rlimit limit{static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free)};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
    struct sigaction sa {};
    sa.sa_handler = free_spare;
    ::sigaction(SIGALRM, &sa, nullptr);
    // The zero interval makes the timer fire once, after 200 ms. By then accept should be waiting,
    // with the client's connection already queued.
    const itimerval in_a_while{{0, 0}, {0, 200'000}};
    ::setitimer(ITIMER_REAL, &in_a_while, nullptr);
    ::_exit(listener->accept() ? 0 : 1);
  }
  int status = 0;
  pid_t done = 0;
  // Polls for up to 1000 times 10 ms, about 10 s, since a plain waitpid would hang along with a
  // stuck child.
  for (int i = 0; i < 1000 && (done = ::waitpid(pid, &status, WNOHANG)) == 0; ++i) std::this_thread::sleep_for(10ms);
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  // After a timeout `done` is still 0 even though the child has been killed and reaped, so this
  // reports the hang.
  ASSERT_EQ(done, pid) << "accept never returned";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "accept failed while out of descriptors";
}

TEST(PeerUid, OwnUidOnly) {
  EXPECT_TRUE(peer_uid_allowed(1000, 1000));
  EXPECT_FALSE(peer_uid_allowed(1001, 1000));
  EXPECT_FALSE(peer_uid_allowed(0, 1000)) << "not even root";
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Fd a(sv[0]), b(sv[1]);
  // As a uid, -1 is the largest value and no real user's, so a failed lookup cannot pass for a
  // match.
  EXPECT_EQ(peer_uid(a.get()).value_or(-1), ::geteuid());
}

TEST(PeerUid, ConnectionFromAnotherUidIsDropped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another uid";
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path.c_str(), 0777), 0);  // reachable by the other uid
  auto path = tmp.path / "s";
  auto listener = LocalListener::bind_path(path);
  ASSERT_TRUE(listener) << listener.error().text();
  // Connecting to a Unix socket needs write permission on its file, which the other uid must be
  // given.
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);

  // Forked before the acceptor thread starts. The listener is already bound, so the child's
  // connection can wait in the queue until accept runs.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(10);
    // The group goes first: after setuid the process is no longer root and may not change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto s = LocalStream::connect_path(path);
    if (!s) ::_exit(3);
    std::array<std::uint8_t, 1> buf{};
    auto n = s->read(buf);  // the listener must drop us without a byte
    ::_exit(n && *n == 0 ? 0 : 4);
  }
  auto acceptor = std::async(std::launch::async, [&] { return listener->accept(); });
  int status = 0;
  // This wait has no limit of its own; the child's 10 s alarm ends it, and death by signal then
  // fails the WIFEXITED check.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "child saw something other than end of stream";

  // The accept loop skipped the stranger and still serves us.
  auto mine = LocalStream::connect_path(path);
  ASSERT_TRUE(mine);
  // Shutting the listener down makes a stuck accept return an error, so get() below does not block
  // for good.
  if (acceptor.wait_for(kDeadline) != std::future_status::ready) listener->shutdown();
  auto got = acceptor.get();
  ASSERT_TRUE(got) << got.error().text();
  // The test runs as root, so our own connection shows uid 0, where the stranger's would show
  // 65534.
  EXPECT_EQ(peer_uid(got->native_handle()).value_or(-1), 0u);
}

}  // namespace
}  // namespace kiv::platform
