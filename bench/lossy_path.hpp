#pragma once
// A real path between two hosts on this machine: network namespaces A and B, each with one veth
// end, the other ends on two bridges in a third namespace W that joins them through
// vde_switch and vde-wirefilter (the delay: this kernel has no netem), and an nftables rule on
// each host's input hook that drops a share of the peer's UDP at random. Built as root and torn
// down by the process that built it, also when it dies through `die` or a signal.
//
// Everything it makes carries the prefix "kiv74-<pid>" and lives inside its own namespaces;
// its addresses are 10.74.0.1 (A) and 10.74.0.2 (B), and nothing is routed beyond them.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "bench_common.hpp"

namespace kivbench {

class LossyPath {
 public:
  static constexpr const char* kAddrA = "10.74.0.1";
  static constexpr const char* kAddrB = "10.74.0.2";

  // `delay` each way, in ms, with `jitter` ms either side.
  LossyPath(const std::filesystem::path& dir, int delay, int jitter)
      : prefix_(fmt::format("kiv74-{}", ::getpid())), dir_(dir / "path") {
    if (::geteuid() != 0) die("the lossy path needs root");
    std::filesystem::create_directories(dir_);
    live_ = this;
    std::atexit([] {
      if (live_ != nullptr) live_->tear_down();
    });
    for (int s : {SIGINT, SIGTERM, SIGHUP}) ::signal(s, [](int) { std::exit(1); });

    for (const std::string& ns : {a(), b(), w()}) {
      sh(fmt::format("ip netns add {}", ns));
      made_.push_back(ns);
      sh(fmt::format("ip -n {} link set lo up", ns));
      // No IPv6: its link-local chatter would only be noise on the path.
      sh(fmt::format("ip netns exec {} sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1", ns));
    }
    for (auto [ns, addr, peer, side] : {std::tuple{a(), kAddrA, kAddrB, "a"}, std::tuple{b(), kAddrB, kAddrA, "b"}}) {
      sh(fmt::format("ip -n {0} link add v{1} type veth peer name v{1}w && ip -n {0} link set v{1} netns {2}", w(), side, ns));
      sh(fmt::format("ip -n {} addr add {}/24 dev v{} && ip -n {} link set v{} up", ns, addr, side, ns, side));
      sh(fmt::format("ip -n {0} tuntap add dev tap{1} mode tap && ip -n {0} link add br{1} type bridge", w(), side));
      sh(fmt::format("ip -n {0} link set v{1}w master br{1} && ip -n {0} link set tap{1} master br{1}", w(), side));
      sh(fmt::format("for d in v{1}w tap{1} br{1}; do ip -n {0} link set $d up || exit 1; done", w(), side));
      sh(fmt::format("ip netns exec {} nft add table inet kiv74 && ip netns exec {} nft add chain inet kiv74 input "
                     "'{{ type filter hook input priority 0; }}'",
                     ns, ns));
      peers_.emplace_back(ns, peer);
    }
    // Tap a on a hub, and the filter between the hub and tap b: the delay in both directions.
    sh(fmt::format("ip netns exec {} vde_switch --daemon --hub --tap tapa --sock {} </dev/null >{} 2>&1", w(),
                   (dir_ / "switch").string(), (dir_ / "switch.log").string()));
    sh(fmt::format("ip netns exec {} setsid -f sh -c 'sleep infinity | wirefilter -v {}:tap://tapb -d {}+{}' "
                   "</dev/null >{} 2>&1",
                   w(), (dir_ / "switch").string(), delay, jitter, (dir_ / "wirefilter.log").string()));
  }
  ~LossyPath() { tear_down(); }
  LossyPath(const LossyPath&) = delete;
  LossyPath& operator=(const LossyPath&) = delete;

  std::string a() const { return prefix_ + "-a"; }
  std::string b() const { return prefix_ + "-b"; }

  // Drops `permille` of the peer's UDP at random on each host's input (0: none).
  void set_loss(int permille) {
    for (const auto& [ns, peer] : peers_) {
      sh(fmt::format("ip netns exec {} nft flush chain inet kiv74 input", ns));
      if (permille == 0) continue;
      sh(fmt::format("ip netns exec {} nft add rule inet kiv74 input ip saddr {} meta l4proto udp "
                     "numgen random mod 1000 '<' {} drop",
                     ns, peer, permille));
    }
  }

  // Moves the calling thread (before it starts any other) into namespace `ns`.
  static void enter(const std::string& ns) {
    const int fd = ::open(fmt::format("/run/netns/{}", ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) die(fmt::format("setns {}", ns));
    ::close(fd);
  }

 private:
  std::string w() const { return prefix_ + "-w"; }

  // Bounded, as every step here is: a tool that hangs fails the run instead.
  static int run(const std::string& cmd) {
    std::string t = "timeout", ten = "10", sh = "sh", c = "-c", script = cmd;
    char* argv[] = {t.data(), ten.data(), sh.data(), c.data(), script.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "timeout", nullptr, nullptr, argv, environ) != 0) return -1;
    int st = 0;
    if (::waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  static void sh(const std::string& cmd) {
    if (run(cmd) != 0) die(fmt::format("failed: {}", cmd));
  }

  // The switch and the filter are the only processes in W. The nodes in A and B are this
  // program's children, ended before this runs or, after `die`, as this process exits; a
  // namespace whose name is gone ends with its last process, and takes its devices with it.
  void tear_down() {
    if (live_ != this) return;
    live_ = nullptr;
    if (std::ranges::find(made_, w()) != made_.end()) {
      (void)run(fmt::format("for p in $(ip netns pids {}); do kill $p; done", w()));
    }
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      (void)run(fmt::format("ip netns del {}", *it));
    }
    made_.clear();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static inline LossyPath* live_ = nullptr;
  std::string prefix_;
  std::filesystem::path dir_;
  std::vector<std::string> made_;
  std::vector<std::pair<std::string, std::string>> peers_;
};

}  // namespace kivbench
