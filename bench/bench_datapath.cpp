// The session data path, each figure timed beside the raw pty it stands on, in one run:
// output throughput, fan-out to viewers, keystroke echo, the codec, and broker memory; and the
// broker's CPU per MB as it scales: many sessions read at once, and many busy sessions beside
// tmux serving the same.
//
// A plain program, not Google Benchmark: each figure is one whole path (a child writing
// 256 MiB, a run of keystrokes) timed once, and the ratios only mean something when both
// sides ran in the same run on the same (often loaded) machine.
//
// The broker runs in a process of its own (this program re-executed with --serve), so the
// client's work and the broker's are separate, as they are in use, and the broker's resident
// memory can be read from /proc. Each fan-out viewer is a process of its own too (--view): 32
// clients decoding every frame in the timing process would measure them, not the broker.
//
// tmux (when installed; ./dev bench installs it) ingests the same burst in the same run: a
// program that also emulates the screen, as a yardstick for the broker's own cost per byte.
// The paced fan-out child is this program again (--pace), writing at a fixed rate.
//
// Keystroke echo is timed on each path in turn, each key after the same pause: the raw pty, a
// one-byte ping-pong between two processes (--pong), the broker (keys sent without and with an
// ack) and tmux (its client attached in a pty of ours). The broker's floor is the raw pty's echo plus one ping-pong: what a broker in
// another process cannot avoid.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "kiv/broker/brain.hpp"
#include "kiv/broker/broker.hpp"
#include "kiv/broker/subscriber.hpp"
#include "kiv/platform/pty.hpp"
#include "kiv/proto/b64.hpp"
#include "kiv/proto/codec.hpp"
#include "kiv/proto/msg.hpp"

#include "bench_common.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kiv::broker::Brain;
using kiv::broker::BrainEvent;
using kiv::broker::Bytes;
using namespace kivbench;

constexpr std::size_t kThroughputBytes = 256u << 20;
constexpr std::size_t kViewers = 32;
// The paced fan-out: a child writing at 8 MB/s, well below every figure above, which no
// viewer may fall behind.
constexpr std::size_t kPacedBytes = 48u << 20;
constexpr double kPacedRate = 8e6;
constexpr std::size_t kIdleSessions = 100;

// ---- the table ----------------------------------------------------------------------------

struct Row {
  std::string figure;
  std::string value;
  std::string baseline;
  std::string ratio;
  std::string target;
};
std::vector<Row> g_rows;

void row(std::string figure, std::string value, std::string baseline, std::string ratio, std::string target) {
  g_rows.push_back({std::move(figure), std::move(value), std::move(baseline), std::move(ratio), std::move(target)});
  const Row& r = g_rows.back();
  print_row(r.figure, r.value, r.baseline, r.ratio, r.target);
}

// ---- the broker process -------------------------------------------------------------------

// A viewer process: watches `sid` from 0 and reports on its stdout one byte each: 'R' once
// its replay began ("size"), then 'V' if it was evicted or 'X' at the session's exit.
int view(const char* endpoint, const char* sid, const char* idx) {
  auto b = Brain::connect(endpoint, 1);
  if (!b) die(fmt::format("viewer connect: {}", b.error().text()));
  if (auto r = b->view_from(std::stoull(sid), 0, fmt::format("viewer-{}", idx)); !r) die("view_from");
  auto say = [](char c) {
    if (::write(1, &c, 1) != 1) std::exit(1);
  };
  bool ready = false;
  for (;;) {
    auto ev = b->next_event();
    if (!ev) die(fmt::format("viewer: {}", ev.error().text()));
    if (ev->is<BrainEvent::Size>() && !ready) {
      ready = true;
      say('R');
    }
    if (ev->is<BrainEvent::ViewerEvicted>()) {
      if (!ready) say('R');
      say('V');
      return 0;
    }
    if (ev->is<BrainEvent::Exit>()) {
      say('X');
      return 0;
    }
  }
}

class ViewerProcess {
 public:
  ViewerProcess(const std::string& endpoint, std::uint64_t sid, std::size_t idx) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {self, "--view", endpoint, std::to_string(sid), std::to_string(idx)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, self.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) die("posix_spawn viewer");
    out_ = fds[0];
  }
  ~ViewerProcess() {
    ::close(out_);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  ViewerProcess(const ViewerProcess&) = delete;
  ViewerProcess& operator=(const ViewerProcess&) = delete;

  // The viewer's next report byte; 0 when it ended without one.
  char next() const {
    char c = 0;
    while (::read(out_, &c, 1) < 0 && errno == EINTR) {
    }
    return c;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

int serve(const char* endpoint, const char* effects) {
  auto b = kiv::broker::Broker::bind_without_net(endpoint, effects);
  if (!b) die(fmt::format("bind: {}", b.error().text()));
  const kiv::platform::IoError e = (*b)->serve();
  die(fmt::format("serve: {}", e.text()));
}

// A broker without a network host.
struct BrokerProcess : ServeProcess {
  BrokerProcess(const fs::path& dir, const std::string& endpoint)
      : ServeProcess(endpoint, {"--serve", endpoint, (dir / (endpoint + ".effects")).string()}) {}
};


// ---- 1, 2: output throughput --------------------------------------------------------------

// Bytes per second a plain 8192-byte read loop gets straight from a pty.
double raw_pty_throughput() {
  using namespace kiv::platform;
  auto pair = check(open_pty(PtySize{24, 80}), "open_pty");
  PtyChild child =
      check(pair.slave.spawn(PtyCommand{"sh", {"-c", burst_script(kThroughputBytes)}, std::nullopt, {}}), "spawn");
  PtyReader reader = check(pair.master.clone_reader(), "clone_reader");
  PtyWriter writer = check(pair.master.take_writer(), "take_writer");
  { PtySlave gone = std::move(pair.slave); }  // our slave fd closed, so the end of output shows
  std::vector<std::uint8_t> buf(8192);
  std::size_t total = 0;
  const auto t0 = Clock::now();
  check(writer.write_all(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("go\r"), 3)), "write");
  for (;;) {
    const std::size_t n = check(reader.read(buf), "read");
    if (n == 0) break;
    total += n;
  }
  const auto t = Clock::now() - t0;
  (void)child.wait();
  if (total < kThroughputBytes) die(fmt::format("raw pty gave {} bytes", total));
  return mbps(total, t);
}

struct BrokerRun {
  double controller_mbps = 0;
  std::size_t bytes = 0;
  std::size_t frames = 0;  // output events the controller got
  std::size_t evicted = 0;  // viewers the broker evicted for falling behind
};

// One spawner (the controller) reads the burst as decoded output events while `viewers`
// viewers, each a process with its own connection, watch the same session from 0.
BrokerRun broker_throughput(const BrokerProcess& bp, std::size_t viewers,
                            const kiv::proto::SpawnReq& child = sh_spec(burst_script(kThroughputBytes))) {
  Brain ctl = connect(bp);
  const std::uint64_t sid = check(ctl.spawn(child), "spawn");

  std::vector<std::unique_ptr<ViewerProcess>> watchers;
  for (std::size_t i = 0; i < viewers; ++i) watchers.push_back(std::make_unique<ViewerProcess>(bp.endpoint(), sid, i));
  // Every viewer's replay ("size" first) has been written before the child is let go.
  for (const auto& w : watchers) {
    if (w->next() != 'R') die("viewer ended before its replay");
  }

  std::size_t total = 0;
  std::size_t frames = 0;
  auto t_last = Clock::now();
  const auto t0 = Clock::now();
  check(ctl.input_no_ack(1, "go\r"), "input");
  for (;;) {
    auto ev = check(ctl.next_event(), "controller read");
    if (auto* o = ev.get<BrainEvent::Output>()) {
      total += o->data.size();
      ++frames;
      t_last = Clock::now();
    } else if (ev.is<BrainEvent::Exit>()) {
      break;
    }
  }
  std::size_t evicted = 0;
  for (const auto& w : watchers) evicted += w->next() == 'V' ? 1 : 0;
  watchers.clear();
  // A controller whose queue was full when the last chunks came misses them without a gap to
  // see (nothing follows); shown beside the figure rather than ending the run.
  return {mbps(total, t_last - t0), total, frames, evicted};
}

// The paced child: waits for one line, then writes `bytes` of text in writes of `block` bytes
// (8 KiB unless given) at `rate` bytes per second, and ends.
int pace(const char* bytes_arg, const char* rate_arg, const char* block_arg = nullptr) {
  const std::size_t bytes = std::stoull(bytes_arg);
  const double rate = std::stod(rate_arg);
  char c = 0;
  while (::read(0, &c, 1) == 1 && c != '\n') {
  }
  std::vector<char> block(block_arg ? std::stoull(block_arg) : 8192, 'a');
  const auto t0 = Clock::now();
  for (std::size_t sent = 0; sent < bytes;) {
    const std::size_t n = std::min(block.size(), bytes - sent);
    if (::write(1, block.data(), n) != static_cast<ssize_t>(n)) return 1;
    sent += n;
    std::this_thread::sleep_until(t0 + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(static_cast<double>(sent) / rate)));
  }
  return 0;
}

kiv::proto::SpawnReq paced_spec() {
  kiv::proto::SpawnReq req = sh_spec("");
  req.program = fs::read_symlink("/proc/self/exe").string();
  req.args = {"--pace", std::to_string(kPacedBytes), fmt::format("{:.0f}", kPacedRate)};
  return req;
}

// Runs a program found on PATH, its output discarded, and waits for it; its exit status, or -1
// when it could not run.
int run_program(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Bytes per second tmux takes in the burst: a detached session, 80x24, whose pane runs the
// burst child and then signals a wait-for channel; timed from the line that lets the child go
// to the signal. None when tmux is not installed.
std::optional<double> tmux_throughput(const fs::path& dir) {
  const std::string sock = (dir / "tmux.sock").string();
  auto tmux = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-S", sock, "-f", "/dev/null"});
    return run_program(std::move(args));
  };
  if (tmux({"-V"}) != 0) return std::nullopt;
  const std::string pane = fmt::format("{}; tmux -S {} wait-for -S kiv-done", burst_script(kThroughputBytes), sock);
  if (tmux({"new-session", "-d", "-s", "kiv", "-x", "80", "-y", "24", pane}) != 0) die("tmux new-session");
  const auto t0 = Clock::now();
  if (tmux({"send-keys", "-t", "kiv", "go", "Enter"}) != 0) die("tmux send-keys");
  if (tmux({"wait-for", "kiv-done"}) != 0) die("tmux wait-for");
  const auto t = Clock::now() - t0;
  (void)tmux({"kill-server"});
  return mbps(kThroughputBytes, t);
}

// ---- 7, 8: scale ---------------------------------------------------------------------------

// The broker process's CPU per MB of output it delivered, and the aggregate rate.
struct ScaleRun {
  double mbps = 0;
  double cpu_ms_per_mb = 0;
  double faults_per_mb = 0;  // minor page faults
};

// `sessions` sessions, each with its own controller connection read on a thread of its own,
// each child writing `bytes` as `child` says once let go; all are let go together. The broker
// is a fresh process, so one row does not find the memory of the one before.
ScaleRun broker_scale(const fs::path& dir, const std::string& endpoint, std::size_t sessions, std::size_t bytes,
                      const std::function<kiv::proto::SpawnReq()>& child) {
  BrokerProcess bp(dir, endpoint);
  std::vector<Brain> ctls;
  for (std::size_t i = 0; i < sessions; ++i) {
    ctls.push_back(connect(bp));
    (void)check(ctls.back().spawn(child()), "spawn");
  }
  std::atomic<std::size_t> total{0};
  std::vector<Clock::time_point> last(sessions);
  CostCount cost({bp.pid()});
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < sessions; ++i) check(ctls[i].input_no_ack(1, "go\r"), "input");
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < sessions; ++i) {
    readers.emplace_back([&, i] {
      std::size_t got = 0;
      for (;;) {
        auto ev = check(ctls[i].next_event(), "controller read");
        if (auto* o = ev.get<BrainEvent::Output>()) {
          got += o->data.size();
          last[i] = Clock::now();
        } else if (ev.is<BrainEvent::Exit>()) {
          break;
        }
      }
      total += got;
    });
  }
  for (auto& t : readers) t.join();
  const Cost c = cost.since();
  const auto t_last = *std::max_element(last.begin(), last.end());
  if (total.load() < sessions * bytes) die(fmt::format("scale run: {} of {} bytes", total.load(), sessions * bytes));
  const double mb = static_cast<double>(total.load()) / 1e6;
  return {mbps(total.load(), t_last - t0), static_cast<double>(c.cpu_ns) / 1e6 / mb,
          static_cast<double>(c.minor_faults) / mb};
}

// tmux with `sessions` sessions of one server, each pane running `pane` and then leaving a
// file behind; the server's CPU per MB from the keys that let the panes go to the last file.
// None when tmux is not installed.
std::optional<ScaleRun> tmux_scale(const fs::path& dir, std::size_t sessions, std::size_t bytes,
                                   const std::string& pane) {
  const std::string sock = (dir / "tmux-scale.sock").string();
  auto tmux = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-S", sock, "-f", "/dev/null"});
    return run_program(std::move(args));
  };
  if (tmux({"-V"}) != 0) return std::nullopt;
  auto done = [&](std::size_t i) { return dir / fmt::format("tmux-scale-{}.done", i); };
  for (std::size_t i = 0; i < sessions; ++i) {
    // The pane stays up after its child, so the server's work is all there is to count.
    if (tmux({"new-session", "-d", "-s", fmt::format("kiv{}", i), "-x", "80", "-y", "24",
              fmt::format("{}; touch {}; exec sleep 600", pane, done(i).string())}) != 0) {
      die("tmux new-session");
    }
  }
  pid_t server = -1;
  {
    const std::string cmd = fmt::format("tmux -S {} display-message -p '#{{pid}}'", sock);
    FILE* f = ::popen(cmd.c_str(), "r");
    if (f == nullptr) die("popen tmux");
    long pid = -1;
    if (std::fscanf(f, "%ld", &pid) != 1) die("tmux pid");
    ::pclose(f);
    server = static_cast<pid_t>(pid);
  }
  CostCount cost({server});
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < sessions; ++i) {
    if (tmux({"send-keys", "-t", fmt::format("kiv{}", i), "go", "Enter"}) != 0) die("tmux send-keys");
  }
  for (std::size_t i = 0; i < sessions; ++i) {
    while (!fs::exists(done(i))) std::this_thread::sleep_for(5ms);
  }
  const auto t = Clock::now() - t0;
  const Cost c = cost.since();
  (void)tmux({"kill-server"});
  for (std::size_t i = 0; i < sessions; ++i) fs::remove(done(i));
  const double mb = static_cast<double>(sessions * bytes) / 1e6;
  return ScaleRun{mbps(sessions * bytes, t), static_cast<double>(c.cpu_ns) / 1e6 / mb,
                  static_cast<double>(c.minor_faults) / mb};
}

// Busy sessions: each child writes at kBusyRate in writes of kBusyWrite bytes, a shell's or
// an agent's pace rather than a burst.
constexpr double kBusyRate = 100e3;
constexpr std::size_t kBusyWrite = 1000;
constexpr std::size_t kBusyBytes = 500'000;  // five seconds each
// A burst per session that goes round its ring (4096 frames of up to 8 KiB) about twice, so
// that most of it finds the ring full: the steady state.
constexpr std::size_t kReaderBurst = 96u << 20;

// ---- 3: keystroke echo --------------------------------------------------------------------

// The pause before every keystroke on every path: long enough for the tty's flush work and each
// thread and process on the way to have gone idle, as between a person's keystrokes. Without it
// a raw pty's echo often finds the flush work still running from the key before (a few us),
// which no path with a round trip of its own ever does.
constexpr auto kEchoPause = 3ms;

// One way from a keystroke to its echo, sampled in turn with the others.
struct EchoPath {
  std::function<void(std::string_view)> write;
  std::function<void(std::string&)> read_some;  // waits for more output, appends it
  std::function<void()> end_line;               // after every kEchoLine keys, untimed; none: nothing held
  std::function<void()> rest;                   // the pause before a key; none: a plain sleep
  std::vector<double> us;
  double cpu_us = 0;  // this thread's CPU time over all the timed keys
};

double thread_cpu_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Every path under one loop, so that each sample of one path is taken under the same load as
// the others', each after the same pause.
void sample_echoes(std::span<EchoPath* const> paths) {
  for (EchoPath* p : paths) p->us.reserve(kEchoSamples);
  for (int i = 0; i < kEchoSamples; ++i) {
    for (EchoPath* p : paths) {
      if (p->rest) {
        p->rest();
      } else {
        std::this_thread::sleep_for(kEchoPause);
      }
      const double cpu0 = thread_cpu_us();
      p->us.push_back(echo_once(p->write, p->read_some));
      p->cpu_us += thread_cpu_us() - cpu0;
      if ((i + 1) % kEchoLine == 0 && p->end_line) p->end_line();
    }
  }
}

void write_fd(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die(fmt::format("write: {}", std::strerror(errno)));
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Appends what `fd` has once it is readable, or nothing when `until` comes first; false then.
bool read_fd_until(int fd, std::string& got, std::optional<Clock::time_point> until = std::nullopt) {
  for (;;) {
    int ms = -1;
    if (until) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
      if (left <= 0) return false;
      ms = static_cast<int>(left);
    }
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) die("poll");
    if (r == 0) continue;  // the deadline is checked again above
    char buf[8192];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("echo: end of output");
    got.append(buf, static_cast<std::size_t>(n));
    return true;
  }
}

// Reads and drops what `fd` sends until it has been quiet for `quiet`.
void drain_fd(int fd, Clock::duration quiet) {
  std::string junk;
  while (read_fd_until(fd, junk, Clock::now() + quiet)) junk.clear();
}

// A raw pty with `cat` on its slave, cooked: the echo is the tty's own.
struct RawPtyEcho {
  kiv::platform::PtyPair pair = check(kiv::platform::open_pty({24, 80}), "open_pty");
  kiv::platform::PtyChild child = check(pair.slave.spawn({"cat", {}, std::nullopt, {}}), "spawn");
  kiv::platform::PtyReader reader = check(pair.master.clone_reader(), "clone_reader");
  kiv::platform::PtyWriter writer = check(pair.master.take_writer(), "take_writer");
  EchoPath path{[this](std::string_view s) { check(writer.write_all(bytes_of(s)), "write"); },
                [this](std::string& got) {
                  std::uint8_t buf[8192];
                  const std::size_t n = check(reader.read(buf), "read");
                  if (n == 0) die("raw echo: end of output");
                  got.append(reinterpret_cast<const char*>(buf), n);
                },
                [this] { end_echo_line(path.write, path.read_some); }, {}, {}};
  ~RawPtyEcho() {
    (void)child.clone_killer().kill();
    (void)child.wait();
  }
};

// One byte there and back between two processes over a Unix socket, both blocked in read: the
// two wake-ups any local client and server pay per keystroke.
struct PingPong {
  int fd = -1;
  pid_t pid = -1;
  EchoPath path{[this](std::string_view s) { write_fd(fd, s); }, [this](std::string& got) { read_fd_until(fd, got); },
                {}, {}, {}};
  PingPong() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) die("socketpair");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {self, "--pong"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(sv[1]);
    if (rc != 0) die("posix_spawn pong");
    fd = sv[0];
  }
  ~PingPong() {
    ::close(fd);  // the pong reads its end and leaves
    int st = 0;
    ::waitpid(pid, &st, 0);
  }
};

// The other end of PingPong: every byte on standard input is written back to it.
int pong() {
  char c = 0;
  for (;;) {
    const ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || ::write(0, &c, 1) != 1) return 0;
  }
}

// tmux with `cat` in its pane (a session of its own server, on a private socket), driven as a
// person would: its client runs in a pty of ours, the key is written to that pty and the echo
// read there, drawn by tmux. What it draws besides is read away in the pauses. Nothing when tmux
// is not installed.
class TmuxEcho {
 public:
  static std::unique_ptr<TmuxEcho> start(const fs::path& dir) {
    auto t = std::unique_ptr<TmuxEcho>(new TmuxEcho((dir / "tmux-echo.sock").string()));
    if (t->tmux({"-V"}) != 0) return nullptr;
    if (t->tmux({"new-session", "-d", "-s", "kiv", "-x", "80", "-y", "24", "exec cat"}) != 0) die("tmux new-session");
    t->started_ = true;
    // Nothing else is drawn: no status line, which a clock would redraw.
    if (t->tmux({"set-option", "-g", "status", "off"}) != 0) die("tmux set-option");
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 80;
    t->client_ = ::forkpty(&t->fd_, nullptr, nullptr, &ws);
    if (t->client_ < 0) die("forkpty");
    if (t->client_ == 0) {
      ::setenv("TERM", "xterm", 1);
      ::execlp("tmux", "tmux", "-S", t->sock_.c_str(), "attach-session", "-t", "kiv", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    drain_fd(t->fd_, 300ms);  // the first drawing of the screen
    return t;
  }
  ~TmuxEcho() {
    if (client_ > 0) {
      ::kill(client_, SIGKILL);
      int st = 0;
      ::waitpid(client_, &st, 0);
    }
    if (fd_ >= 0) ::close(fd_);
    if (started_) (void)tmux({"kill-server"});
  }
  TmuxEcho(const TmuxEcho&) = delete;
  TmuxEcho& operator=(const TmuxEcho&) = delete;

  EchoPath path{[this](std::string_view s) { write_fd(fd_, s); }, [this](std::string& got) { read_fd_until(fd_, got); },
                [this] {
                  // What tmux draws for a new line is its own; it has drawn it once it is quiet.
                  write_fd(fd_, "\r");
                  drain_fd(fd_, kEchoPause);
                },
                [this] {
                  const auto until = Clock::now() + kEchoPause;
                  std::string junk;
                  while (read_fd_until(fd_, junk, until)) junk.clear();
                },
                {}};

 private:
  explicit TmuxEcho(std::string sock) : sock_(std::move(sock)) {}
  int tmux(std::vector<std::string> args) const {
    args.insert(args.begin(), {"tmux", "-S", sock_, "-f", "/dev/null"});
    return run_program(std::move(args));
  }
  std::string sock_;
  bool started_ = false;
  pid_t client_ = -1;
  int fd_ = -1;
};

// A keystroke through the broker (its own broker process, so its cost is counted apart): an
// operation id with `ack`, whose "applied" the client reads and skips before the echo, or
// without, as the attach pump sends an operator's keys.
struct BrokerEcho {
  BrokerProcess bp;
  Brain b;
  bool ack;
  std::uint64_t op = 1;
  EchoPath path{[this](std::string_view s) { check(ack ? b.input(op++, s) : b.input_no_ack(op++, s), "input"); },
                [this](std::string& got) { append_next_output(b, got); },
                [this] { end_echo_line(path.write, path.read_some); }, {}, {}};
  BrokerEcho(const fs::path& dir, const std::string& endpoint, bool with_ack)
      : bp(dir, endpoint), b(connect(bp)), ack(with_ack) {
    check(b.spawn(sh_spec("exec cat")), "spawn");
  }
  ~BrokerEcho() { (void)b.kill(); }
};

// ---- 5: codec -----------------------------------------------------------------------------

// A reused buffer, so the figure is the codec's and not the allocator's.
struct Loop final : kiv::proto::ByteReader {
  std::vector<std::uint8_t> buf;
  std::size_t pos = 0;
  kiv::platform::IoResult<std::size_t> read(std::span<std::uint8_t> b) override {
    const std::size_t n = std::min(b.size(), buf.size() - pos);
    std::copy_n(buf.begin() + static_cast<std::ptrdiff_t>(pos), n, b.begin());
    pos += n;
    return n;
  }
};

// Encode as the broker does (one shared frame per chunk), decode as a Brain does (frame,
// typed record, base64). Payload MB/s; the baseline is a plain copy of the same bytes.
std::pair<double, double> codec_mbps() {
  constexpr std::size_t kChunk = 8192;
  std::vector<std::uint8_t> data(kChunk);
  std::mt19937 rng(1);
  for (auto& c : data) c = static_cast<std::uint8_t>('a' + rng() % 26);
  Loop loop;
  Bytes out;
  constexpr int kIters = 20000;
  const auto t0 = Clock::now();
  for (int i = 0; i < kIters; ++i) {
    kiv::broker::FramePtr f = kiv::broker::encode_output(7, static_cast<std::uint64_t>(i), data);
    if (!f) die("encode_output");
    loop.buf.assign(f->encoded.header.begin(), f->encoded.header.end());
    loop.buf.insert(loop.buf.end(), f->encoded.body.begin(), f->encoded.body.end());
    loop.pos = 0;
    auto env = check(kiv::proto::codec::read_frame(loop), "read_frame");
    auto rec = kiv::json::from_value<kiv::proto::OutputEvent>(std::move(env.payload));
    if (!rec) die("output record");
    out.clear();
    if (!kiv::proto::decode_b64_append(rec->data_b64, out)) die("b64");
    if (out.size() != kChunk) die("codec round trip lost bytes");
  }
  const double codec = mbps(kChunk * kIters, Clock::now() - t0);

  std::vector<std::uint8_t> copy(kChunk);
  const auto t1 = Clock::now();
  for (int i = 0; i < kIters * 10; ++i) {
    data[0] = static_cast<std::uint8_t>(i);
    std::copy(data.begin(), data.end(), copy.begin());
    asm volatile("" : : "r"(copy.data()) : "memory");
  }
  return {codec, mbps(kChunk * kIters * 10, Clock::now() - t1)};
}

}  // namespace

int main(int argc, char** argv) {
  g_program = "bench_datapath";
  if (argc == 4 && std::string(argv[1]) == "--serve") return serve(argv[2], argv[3]);
  if (argc == 5 && std::string(argv[1]) == "--view") return view(argv[2], argv[3], argv[4]);
  if (argc == 4 && std::string(argv[1]) == "--pace") return pace(argv[2], argv[3]);
  if (argc == 5 && std::string(argv[1]) == "--pace") return pace(argv[2], argv[3], argv[4]);
  if (argc == 2 && std::string(argv[1]) == "--pong") return pong();
  // Google Benchmark flags that ./dev bench passes on to every program are not ours.
  ::signal(SIGPIPE, SIG_IGN);

  char tmpl[] = "/tmp/kiv-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) die("mkdtemp");
  const fs::path dir = tmpl;
  ::setenv("KIV_HOME", (dir / "home").c_str(), 1);
  const std::string base = fmt::format("kivbench-{}", ::getpid());

  // KIV_BENCH_ONLY groups: throughput, tmux, fanout, readers, sessions, echo, codec and memory.
  std::printf("session data path (one run; the machine may be loaded, so compare ratios, not absolutes)\n");
  if (wanted("throughput") || wanted("tmux") || wanted("fanout")) {
    BrokerProcess bp(dir, base + "-a");

    std::printf("output throughput, %zu MiB of text\n", kThroughputBytes >> 20);
    const double raw = raw_pty_throughput();
    const BrokerRun alone = broker_throughput(bp, 0);
    auto missed = [](const BrokerRun& r, std::size_t of) { return of - std::min(r.bytes, of); };
    row("1 throughput: Brain via broker / raw pty", f1(alone.controller_mbps, "MB/s"), f1(raw, "MB/s"),
        f2(alone.controller_mbps / raw),
        fmt::format(">= 0.9, missed {} B, {:.0f} B per output event", missed(alone, kThroughputBytes),
                    static_cast<double>(alone.bytes) / static_cast<double>(std::max<std::size_t>(alone.frames, 1))));
    if (wanted("tmux")) {
      if (const auto tm = tmux_throughput(dir)) {
        row("1 throughput: Brain via broker / tmux", f1(alone.controller_mbps, "MB/s"), f1(*tm, "MB/s"),
            f2(alone.controller_mbps / *tm), ">= 1.5 (tmux also emulates the screen)");
      } else {
        row("1 throughput: Brain via broker / tmux", "", "no tmux", "", ">= 1.5 (./dev bench installs tmux)");
      }
    }
    if (wanted("fanout")) {
      const BrokerRun one = broker_throughput(bp, 1);
      row("2 fan-out: controller, 1 viewer / alone", f1(one.controller_mbps, "MB/s"),
          f1(alone.controller_mbps, "MB/s"), f2(one.controller_mbps / alone.controller_mbps),
          fmt::format("evicted {}, missed {} B", one.evicted, missed(one, kThroughputBytes)));
      const BrokerRun many = broker_throughput(bp, kViewers);
      row(fmt::format("2 fan-out: controller, {} viewers / alone", kViewers), f1(many.controller_mbps, "MB/s"),
          f1(alone.controller_mbps, "MB/s"), f2(many.controller_mbps / alone.controller_mbps),
          fmt::format(">= 0.8, evicted {}, missed {} B", many.evicted, missed(many, kThroughputBytes)));
      const BrokerRun paced = broker_throughput(bp, kViewers, paced_spec());
      row(fmt::format("2 fan-out paced at {:.0f} MB/s: {} viewers", kPacedRate / 1e6, kViewers),
          f1(paced.controller_mbps, "MB/s"), f1(kPacedRate / 1e6, "MB/s"), f2(paced.controller_mbps * 1e6 / kPacedRate),
          fmt::format("evicted {} (goal 0), missed {} B", paced.evicted, missed(paced, kPacedBytes)));
    }
  }
  if (wanted("readers")) {
    std::printf("many readers: one burst of %zu MiB per session, each read by its own controller\n",
                kReaderBurst >> 20);
    ScaleRun one;
    for (std::size_t n : {1, 4, 16}) {
      const ScaleRun r = broker_scale(dir, fmt::format("{}-r{}", base, n), n, kReaderBurst,
                                      [] { return sh_spec(burst_script(kReaderBurst)); });
      if (n == 1) one = r;
      row(fmt::format("7 readers {:>2}: broker CPU per MB / 1 reader", n), f1(r.cpu_ms_per_mb, "ms/MB"),
          f1(one.cpu_ms_per_mb, "ms/MB"), f2(r.cpu_ms_per_mb / one.cpu_ms_per_mb),
          fmt::format("<= 1.2 (flat); aggregate {:.1f} MB/s, {:.0f} page faults per MB", r.mbps, r.faults_per_mb));
    }
  }
  if (wanted("sessions")) {
    std::printf("busy sessions: each child writes %.0f KB/s in %zu-byte writes, %zu KB in all\n", kBusyRate / 1e3,
                kBusyWrite, kBusyBytes / 1000);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::vector<std::string> pace_args = {"--pace", std::to_string(kBusyBytes), fmt::format("{:.0f}", kBusyRate),
                                                std::to_string(kBusyWrite)};
    for (std::size_t n : {1, 10, 100}) {
      const ScaleRun r = broker_scale(dir, fmt::format("{}-s{}", base, n), n, kBusyBytes, [&] {
        kiv::proto::SpawnReq req = sh_spec("");
        req.program = self;
        req.args = pace_args;
        return req;
      });
      std::string pane = self;
      for (const auto& a : pace_args) pane += " " + a;
      if (const auto t = tmux_scale(dir, n, kBusyBytes, pane)) {
        row(fmt::format("8 sessions {:>3}: broker / tmux CPU per MB", n), f1(r.cpu_ms_per_mb, "ms/MB"),
            f1(t->cpu_ms_per_mb, "ms/MB"), f2(r.cpu_ms_per_mb / t->cpu_ms_per_mb),
            fmt::format("<= 1.0; page faults per MB {:.0f} vs {:.0f}", r.faults_per_mb, t->faults_per_mb));
      } else {
        row(fmt::format("8 sessions {:>3}: broker / tmux CPU per MB", n), f1(r.cpu_ms_per_mb, "ms/MB"), "no tmux", "",
            "<= 1.0 (./dev bench installs tmux)");
      }
    }
  }
  if (wanted("echo")) {
    std::printf("keystroke echo, %d keystrokes on each path in turn, each %lld ms after the one before\n",
                kEchoSamples, static_cast<long long>(kEchoPause.count()));
    RawPtyEcho raw;
    PingPong ping;
    BrokerEcho broker(dir, base + "-e", true);
    BrokerEcho unacked(dir, base + "-en", false);
    std::unique_ptr<TmuxEcho> tmux = TmuxEcho::start(dir);
    // The two broker paths apart, so that neither finds the broker's code warm from the other.
    std::vector<EchoPath*> paths = {&raw.path, &broker.path, &ping.path, &unacked.path};
    if (tmux) paths.push_back(&tmux->path);
    CostCount cost({broker.bp.pid()});
    CostCount unacked_cost({unacked.bp.pid()});
    sample_echoes(paths);
    const Cost broker_cost = cost.since();
    const Cost unacked_broker_cost = unacked_cost.since();
    const Pcts r = percentiles(raw.path.us);
    const Pcts p = percentiles(ping.path.us);
    const Pcts b = percentiles(broker.path.us);
    // Per key: the timing thread's own CPU, and for a broker the broker process's CPU and
    // context switches, which the load moves far less than the times.
    auto show = [](const char* what, const EchoPath& path, const Cost* server = nullptr) {
      const Pcts x = percentiles(path.us);
      std::string cost = fmt::format("client CPU {:.1f} us", path.cpu_us / kEchoSamples);
      if (server) {
        cost += fmt::format(", broker CPU {:.1f} us, {:.1f} switches", static_cast<double>(server->cpu_ns) / 1e3 / kEchoSamples,
                            static_cast<double>(server->switches) / kEchoSamples);
      }
      std::printf("    %-32s p50 %7.1f us  p90 %7.1f us  p99 %7.1f us  per key: %s\n", what, x.p50, x.p90, x.p99,
                  cost.c_str());
    };
    show("raw pty (the tty's own echo)", raw.path);
    show("Unix socket ping-pong, one byte", ping.path);
    if (tmux) show("tmux (its client in a pty)", tmux->path);
    show("broker", broker.path, &broker_cost);
    show("broker, keys not acked", unacked.path, &unacked_broker_cost);
    if (tmux) {
      const Pcts t = percentiles(tmux->path.us);
      row("3 echo p50: broker / tmux", f1(b.p50, "us"), f1(t.p50, "us"), f2(b.p50 / t.p50), "<= 0.5");
    } else {
      row("3 echo p50: broker / tmux", f1(b.p50, "us"), "no tmux", "", "<= 0.5 (./dev bench installs tmux)");
    }
    const double floor50 = r.p50 + p.p50;
    row("3 echo p50: broker / floor", f1(b.p50, "us"), f1(floor50, "us"), f2(b.p50 / floor50),
        "<= 1.5 (floor: raw pty + ping-pong)");
    const double floor99 = r.p99 + p.p99;
    row("3 echo p99: broker / floor", f1(b.p99, "us"), f1(floor99, "us"), f2(b.p99 / floor99), "p99 <= 1000 us");
  }

  std::printf("cross-node attach over QUIC on loopback: bench_attach\n");

  if (wanted("codec")) {
    std::printf("codec, 8 KiB output event\n");
    const auto [codec, copy] = codec_mbps();
    row("5 codec: encode + decode / memcpy", f1(codec, "MB/s"), f1(copy, "MB/s"), f2(codec / copy), "keep (764 MB/s when measured alone)");
  }

  if (wanted("memory")) {
    std::printf("memory\n");
    BrokerProcess bp(dir, base + "-m");
    const std::size_t rss0 = bp.rss();
    std::vector<Brain> holders;
    for (std::size_t i = 0; i < kIdleSessions; ++i) {
      holders.push_back(connect(bp));
      check(holders.back().spawn(sh_spec("exec cat")), "spawn");
    }
    std::this_thread::sleep_for(200ms);
    const std::size_t rss100 = bp.rss();
    const double per = static_cast<double>(rss100 - rss0) / kIdleSessions / 1024.0;
    row(fmt::format("6 memory: idle session ({} sessions)", kIdleSessions), f1(per, "KiB"),
        f1(static_cast<double>(rss0) / 1024.0, "KiB"), "", "keep (70 KiB; baseline: empty broker)");

    // One more session whose ring fills: more output than the ring keeps, read by its spawner.
    constexpr std::size_t kFill = 64u << 20;
    Brain full = connect(bp);
    check(full.spawn(sh_spec(burst_script(kFill) + "; exec cat")), "spawn");
    check(full.input_no_ack(1, "go\r"), "input");
    std::size_t got = 0;
    while (got < kFill) {
      auto ev = check(full.next_event(), "read");
      if (auto* o = ev.get<BrainEvent::Output>()) got += o->data.size();
    }
    std::this_thread::sleep_for(200ms);
    const std::size_t rss_full = bp.rss();
    row("6 memory: session with a full ring", f1(static_cast<double>(rss_full - rss100) / 1048576.0, "MiB"),
        f1(per, "KiB"), "", fmt::format("ring of {} frames", kiv::broker::kDefaultRingCapacity));
  }

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
