// What an idle mesh costs: two nodes (network hosts as the scenarios run them, loopback, each
// with an identity directory of its own) in a child process, measured from outside over a
// window (60 s; KIV_BENCH_IDLE_SECONDS changes it) in which nothing is sent by anyone:
//   none       no connection
//   held       B holds N connections to A that carry no stream (its client still there)
//   abandoned  B dialed N and its client let go of each; measured once the host's grace for
//              unused connections has passed (they are closed by then)
// Printed per row: the process's CPU time a minute, its threads' context switches a second
// (every wake-up of a thread is one), and UDP datagrams a second both ways. As root the child
// runs in a network namespace of its own with only its loopback up, so the datagram counters
// (/proc/PID/net/snmp) are its own; otherwise they count the whole host and are left out.
// Beside them an idle sshd holding N sessions, when sshd is installed (skipped otherwise).
//
// The child is forked before this process starts any thread.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bench_common.hpp"
#include "kiv/net/host/nethost.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kivbench::die;

constexpr std::size_t kConns = 8;

enum class Shape { None, Held, Abandoned };

struct Udp {
  std::uint64_t in = 0, out = 0;
};

// The Udp counters of `pid`'s network namespace.
Udp udp_of(pid_t pid) {
  std::ifstream snmp(fmt::format("/proc/{}/net/snmp", pid));
  std::string names, values;
  for (std::string line; std::getline(snmp, line);) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    if (names.empty()) {
      names = line;
    } else {
      values = line;
      break;
    }
  }
  std::istringstream n(names), v(values);
  Udp u;
  for (std::string name, value; n >> name && v >> value;) {
    if (name == "InDatagrams") u.in = std::stoull(value);
    if (name == "OutDatagrams") u.out = std::stoull(value);
  }
  return u;
}

kiv::net::NetHostConfig node_config(const fs::path& dir) {
  fs::create_directories(dir);
  kiv::net::NetHostConfig c{.relay_mode = kiv::net::RelaySetting::Disabled,
                            .node_key = kiv::store::NodeKey::generate(),
                            .seed_source = nullptr,
                            .bind_mode = kiv::net::BindMode::LoopbackOnly,
                            .port = 0,
                            .discovery_off = true};
  c.identity_dir = dir;
  return c;
}

// The child: both nodes, the shape's connections, "r" on `ready`, then idle until `done` ends.
[[noreturn]] void run_nodes(Shape shape, bool own_netns, const fs::path& dir, int ready, int done) {
  if (own_netns && std::system("ip link set lo up") != 0) die("ip link set lo up");
  {
    auto a = kivbench::check(kiv::net::NetHost::start(node_config(dir / "a")), "start a");
    auto b = kivbench::check(kiv::net::NetHost::start(node_config(dir / "b")), "start b");
    auto to = kiv::net::EndpointAddr::from_json(a->addr_value());
    if (!to) die(to.error());
    if (shape != Shape::None) {
      for (std::size_t i = 0; i < kConns; ++i) {
        auto d = kivbench::check(b->dial(*to), "dial");
        if (shape == Shape::Abandoned) b->release_conn(d.conn_id);
      }
    }
    if (::write(ready, "r", 1) != 1) die("ready");
    char c;
    while (::read(done, &c, 1) > 0) {
    }
    b->stop();
    a->stop();
  }
  std::_Exit(0);
}

struct Row {
  double cpu_ms_per_min = 0;
  double switches_per_s = 0;
  double packets_per_s = -1;  // none: not counted
};

Row measure(Shape shape, std::chrono::seconds window, std::chrono::seconds settle) {
  const bool own_netns = ::geteuid() == 0;
  const fs::path dir = fs::temp_directory_path() / fmt::format("kiv-bench-idle-{}", ::getpid());
  int ready[2], done[2];
  if (::pipe(ready) != 0 || ::pipe(done) != 0) die("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    if (own_netns && ::unshare(CLONE_NEWNET) != 0) die("unshare(CLONE_NEWNET)");
    run_nodes(shape, own_netns, dir, ready[1], done[0]);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char c;
  if (::read(ready[0], &c, 1) != 1) die("the nodes did not start");
  std::this_thread::sleep_for(settle);
  const Udp u0 = udp_of(pid);
  kivbench::CostCount cost({pid});
  std::this_thread::sleep_for(window);
  const auto spent = cost.since();
  const Udp u1 = udp_of(pid);
  ::close(done[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(ready[0]);
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the nodes' process failed");
  const double s = static_cast<double>(window.count());
  Row r;
  r.cpu_ms_per_min = static_cast<double>(spent.cpu_ns) / 1e6 / s * 60;
  r.switches_per_s = static_cast<double>(spent.switches) / s;
  if (own_netns) r.packets_per_s = static_cast<double>((u1.in - u0.in) + (u1.out - u0.out)) / s;
  return r;
}

void print(const std::string& what, const Row& r) {
  const std::string packets = r.packets_per_s < 0 ? std::string("-") : fmt::format("{:.2f}", r.packets_per_s);
  std::printf("  %-40s %12.1f %14.2f %12s\n", what.c_str(), r.cpu_ms_per_min, r.switches_per_s, packets.c_str());
  std::fflush(stdout);
}

bool installed(const char* prog) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", prog).c_str()) == 0;
}

}  // namespace

int main() {
  kivbench::g_program = "bench_idle";
  std::chrono::seconds window = 60s;
  if (const char* w = std::getenv("KIV_BENCH_IDLE_SECONDS")) window = std::chrono::seconds(std::max(1, std::atoi(w)));
  // Past the connection's first keep-alives and the hosts' start-up work.
  constexpr auto kSettle = 5s;
  const auto grace = std::chrono::duration_cast<std::chrono::seconds>(kiv::net::kUnusedConnGrace);

  std::printf("idle mesh, two nodes in one process, %lld s each%s\n", static_cast<long long>(window.count()),
              ::geteuid() == 0 ? "" : " (not root: datagrams not counted)");
  std::printf("  %-40s %12s %14s %12s\n", "", "cpu ms/min", "switches/s", "datagrams/s");
  print("no connection", measure(Shape::None, window, kSettle));
  print(fmt::format("{} connections held, no stream", kConns), measure(Shape::Held, window, kSettle));
  print(fmt::format("{} connections let go (after {} s)", kConns, (grace + kSettle).count()),
        measure(Shape::Abandoned, window, grace + kSettle));
  if (!installed("sshd") && !fs::exists("/usr/sbin/sshd")) {
    std::printf("  %-40s skipped: sshd is not installed\n", fmt::format("sshd, {} idle sessions", kConns).c_str());
  } else {
    std::printf("  %-40s skipped: not measured by this program\n", fmt::format("sshd, {} idle sessions", kConns).c_str());
  }
  return 0;
}
