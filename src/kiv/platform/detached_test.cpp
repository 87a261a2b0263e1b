#include "kiv/platform/detached.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace kiv::platform {
namespace {

// The parent pid field of /proc/<pid>/stat (the fourth; the name before it is in parentheses).
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  char state;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

TEST(Detached, StartsOutsideOurProcessTreeInItsOwnSessionOrGroup) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Moved high, where the started program's loader cannot be holding a descriptor of its own by
  // the same number. F_DUPFD leaves close-on-exec off.
  const int inherited = ::fcntl(pipe_fds[0], F_DUPFD, 100);
  ASSERT_GE(inherited, 100);
  for (auto mode : {DetachMode::NewSession, DetachMode::NewProcessGroup}) {
    SCOPED_TRACE(mode == DetachMode::NewSession ? "session" : "group");
    auto pid = spawn_detached("sleep", {"30"}, mode);
    ASSERT_TRUE(pid.has_value()) << pid.error().text();
    EXPECT_NE(parent_of(*pid), ::getpid());
    EXPECT_EQ(::getpgid(*pid), *pid);
    if (mode == DetachMode::NewSession) {
      EXPECT_EQ(::getsid(*pid), *pid);
    } else {
      EXPECT_EQ(::getsid(*pid), ::getsid(0));
    }
    for (int fd = 0; fd <= 2; ++fd) {
      EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(*pid) + "/fd/" + std::to_string(fd)),
                "/dev/null");
    }
    // A descriptor of ours that is not close-on-exec does not reach it.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(*pid) + "/fd/" + std::to_string(inherited)));
    ::kill(*pid, SIGKILL);
  }
  ::close(inherited);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST(Detached, AProgramThatCannotStartIsItsError) {
  auto pid = spawn_detached("kiv-no-such-program-here", {}, DetachMode::NewSession);
  ASSERT_FALSE(pid.has_value());
  EXPECT_EQ(pid.error().kind, IoErrorKind::NotFound);
}

}  // namespace
}  // namespace kiv::platform
