#pragma once
// Pieces the whole-path benchmark programs share: failing loudly, the printed rows, the
// keystroke-echo loop and its percentiles, and the shell children they spawn.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fmt/core.h>

#include "kiv/broker/brain.hpp"
#include "kiv/platform/io_error.hpp"
#include "kiv/platform/local_socket.hpp"
#include "kiv/proto/msg.hpp"

extern char** environ;

namespace kivbench {

using Clock = std::chrono::steady_clock;

inline constexpr int kEchoSamples = 2000;
inline constexpr int kEchoLine = 64;  // keystrokes before a carriage return empties the line buffer

// Set by each program's main, for its messages.
inline const char* g_program = "bench";

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", g_program, what.c_str());
  std::exit(1);
}

template <class T>
T check(kiv::platform::IoResult<T> r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().text()));
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

inline double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
inline double mbps(std::size_t bytes, Clock::duration d) { return static_cast<double>(bytes) / 1e6 / secs(d); }

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A child that waits for one line, then writes `n` bytes of text and ends.
inline std::string burst_script(std::size_t n) {
  return fmt::format("read x; head -c {} /dev/zero | tr '\\0' a", n);
}

inline kiv::proto::SpawnReq sh_spec(std::string script, std::string endpoint = "bench-perch") {
  kiv::proto::SpawnReq req;
  req.program = "sh";
  req.args = {"-c", std::move(script)};
  req.rows = 24;
  req.cols = 80;
  req.endpoint = std::move(endpoint);
  return req;
}

inline void print_row(const std::string& figure, const std::string& value, const std::string& baseline,
                      const std::string& ratio, const std::string& target) {
  std::printf("  %-44s %14s  vs %14s  ratio %-8s %s\n", figure.c_str(), value.c_str(), baseline.c_str(), ratio.c_str(),
              target.c_str());
  std::fflush(stdout);
}

inline std::string f1(double v, const char* unit) { return fmt::format("{:.1f} {}", v, unit); }
inline std::string f2(double v) { return fmt::format("{:.2f}", v); }

struct Pcts {
  double p50, p90, p99;
};
inline Pcts percentiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))]; };
  return {at(0.50), at(0.90), at(0.99)};
}

// One keystroke's echo: microseconds from writing an 'x' until it is read back.
template <class Write, class ReadSome>
double echo_once(Write&& write, ReadSome&& read_some) {
  std::string got;
  const auto t0 = Clock::now();
  write("x");
  while (got.find('x') == std::string::npos) read_some(got);
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// Ends the line of keystrokes `cat` holds (untimed): a carriage return, then its echo and cat's
// copy read away.
template <class Write, class ReadSome>
void end_echo_line(Write&& write, ReadSome&& read_some) {
  write("\r");
  std::size_t newlines = 0;
  while (newlines < 2) {
    std::string got;
    read_some(got);
    newlines += static_cast<std::size_t>(std::count(got.begin(), got.end(), '\n'));
  }
}

// The tty's echo of one byte, with `cat` on the slave side: every kEchoLine keystrokes a
// carriage return (untimed) ends the line, and its echo and cat's copy are read away.
template <class Write, class ReadSome>
std::vector<double> echo_samples(Write&& write, ReadSome&& read_some, int samples = kEchoSamples) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    us.push_back(echo_once(write, read_some));
    if ((i + 1) % kEchoLine == 0) end_echo_line(write, read_some);
  }
  return us;
}

// KIV_BENCH_ONLY (e.g. "echo,codec") picks a program's groups while working on one figure;
// unset runs all.
inline bool wanted(std::string_view group) {
  const char* only = std::getenv("KIV_BENCH_ONLY");
  return only == nullptr || std::string_view(only).find(group) != std::string_view::npos;
}

// With KIV_BENCH_MARKS set, writes "mark <what> <seconds>" of CLOCK_MONOTONIC to standard error,
// so that a profile recorded with `perf record -k CLOCK_MONOTONIC` can be cut to one figure's
// window (`perf report --time <start>,<end>`).
inline void mark(const char* what) {
  if (std::getenv("KIV_BENCH_MARKS") == nullptr) return;
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  std::fprintf(stderr, "mark %s %ld.%09ld\n", what, static_cast<long>(ts.tv_sec), ts.tv_nsec);
}

// What a path costs some processes, none of which the machine's load moves much: context
// switches (voluntary and not: hand-offs) and CPU time, beside the time their threads spent
// runnable but waiting for a CPU (which is the load). The CPU time is the whole process's
// (its /proc stat keeps the time of threads that have ended), so a figure with threads that
// come and go is not flattered; switches and runnable time are only kept per thread, so those
// two count the threads alive at both looks.
struct Cost {
  std::uint64_t switches = 0;
  // The voluntary ones alone: each is a thread that blocked and was woken again, whatever the
  // load, so a path's wake-ups per event can be compared across runs on a busy machine.
  std::uint64_t sleeps = 0;
  std::uint64_t cpu_ns = 0;
  std::uint64_t runnable_ns = 0;
  std::uint64_t minor_faults = 0;  // the whole process's: pages touched for the first time, mostly
};

// Minor faults and user and system time of a whole process, ended threads included (fields 10,
// 14 and 15 of /proc/<pid>/stat, after the parenthesised command name, which may hold spaces);
// zeros when it cannot be read.
struct ProcessStat {
  std::uint64_t cpu_ns = 0;
  std::uint64_t minor_faults = 0;
};
inline ProcessStat read_process_stat(pid_t pid) {
  ProcessStat out;
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return out;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  std::uint64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 10) out.minor_faults = std::stoull(field);
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  out.cpu_ns = (utime + stime) * 1'000'000'000ull / static_cast<std::uint64_t>(ticks > 0 ? ticks : 100);
  return out;
}

class CostCount {
 public:
  explicit CostCount(std::vector<pid_t> pids) : pids_(std::move(pids)), start_(look()) {}
  // The cost since construction or the last restart.
  Cost since() const {
    const Look now = look();
    Cost c;
    std::uint64_t threads_cpu = 0;
    for (const auto& [tid, cost] : now.threads) {
      auto it = std::find_if(start_.threads.begin(), start_.threads.end(), [&](const auto& s) { return s.first == tid; });
      const Cost was = it == start_.threads.end() ? Cost{} : it->second;
      c.switches += cost.switches - was.switches;
      c.sleeps += cost.sleeps - was.sleeps;
      threads_cpu += cost.cpu_ns - was.cpu_ns;
      c.runnable_ns += cost.runnable_ns - was.runnable_ns;
    }
    // The process figure is in clock ticks (10 ms): for a short window the threads' own exact
    // figures are the closer, and they never exceed the whole unless a tick's rounding hides it.
    c.cpu_ns = std::max(threads_cpu, now.process_cpu_ns - std::min(now.process_cpu_ns, start_.process_cpu_ns));
    c.minor_faults = now.minor_faults - std::min(now.minor_faults, start_.minor_faults);
    return c;
  }
  void restart() { start_ = look(); }

 private:
  struct Look {
    std::uint64_t process_cpu_ns = 0;
    std::uint64_t minor_faults = 0;
    std::vector<std::pair<std::string, Cost>> threads;
  };
  static void process_stat(pid_t pid, Look& out) {
    const ProcessStat st = read_process_stat(pid);
    out.minor_faults += st.minor_faults;
    out.process_cpu_ns += st.cpu_ns;
  }
  Look look() const {
    Look out;
    for (pid_t pid : pids_) {
      process_stat(pid, out);
      std::error_code ec;
      for (const auto& t : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
        Cost c;
        std::ifstream status(t.path() / "status");
        for (std::string line; std::getline(status, line);) {
          if (line.find("ctxt_switches:") == std::string::npos) continue;
          const std::uint64_t n = std::stoull(line.substr(line.find(':') + 1));
          c.switches += n;
          if (line.starts_with("voluntary_")) c.sleeps += n;
        }
        std::ifstream sched(t.path() / "schedstat");
        sched >> c.cpu_ns >> c.runnable_ns;
        out.threads.emplace_back(fmt::format("{}/{}", pid, t.path().filename().string()), c);
      }
    }
    return out;
  }
  std::vector<pid_t> pids_;
  Look start_;
};

// Appends the data of the Brain's next output event, skipping other events.
inline void append_next_output(kiv::broker::Brain& b, std::string& got) {
  for (;;) {
    auto ev = check(b.next_event(), "read");
    if (auto* o = ev.get<kiv::broker::BrainEvent::Output>()) {
      got.append(reinterpret_cast<const char*>(o->data.data()), o->data.size());
      return;
    }
  }
}

// This program re-executed with `args` to serve `endpoint` (a broker, alone or with a network
// host), so its work and the client's are apart; waits until the endpoint answers, and is
// killed when dropped.
class ServeProcess {
 public:
  ServeProcess(std::string endpoint, std::vector<std::string> args) : endpoint_(std::move(endpoint)) {
    using namespace std::chrono_literals;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    args.insert(args.begin(), self);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) die("posix_spawn " + endpoint_);
    const auto deadline = Clock::now() + 10s;
    while (!kiv::broker::Brain::connect(endpoint_, 1)) {
      if (Clock::now() > deadline) die(endpoint_ + " did not come up");
      std::this_thread::sleep_for(5ms);
    }
  }
  ~ServeProcess() {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    // Killed, it leaves its socket file behind.
    if (auto path = kiv::platform::socket_path(endpoint_)) {
      std::error_code ec;
      std::filesystem::remove(*path, ec);
    }
  }
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  const std::string& endpoint() const { return endpoint_; }
  pid_t pid() const { return pid_; }
  // Resident memory, bytes.
  std::size_t rss() const {
    std::ifstream in(fmt::format("/proc/{}/status", pid_));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
  }

 private:
  std::string endpoint_;
  pid_t pid_ = -1;
};

inline kiv::broker::Brain connect(const ServeProcess& p) {
  return check(kiv::broker::Brain::connect(p.endpoint(), 1), "connect");
}

}  // namespace kivbench
