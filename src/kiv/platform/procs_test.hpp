#pragma once
// The processes of this machine as /proc shows them, for tests that look for a program's
// children or process group.
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kiv::platform::testing {

struct ProcStat {
  pid_t pid = 0;
  char state = 0;  // 'Z': ended but not reaped yet
  pid_t ppid = 0;
  pid_t pgrp = 0;
};

// Every process /proc lists now; one that ends while it is read is left out.
inline std::vector<ProcStat> processes() {
  std::vector<ProcStat> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // "pid (comm) state ppid pgrp ...": the command may hold anything, so read on from its last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    ProcStat p;
    if (!(rest >> p.state >> p.ppid >> p.pgrp)) continue;
    p.pid = std::stoi(name);
    out.push_back(p);
  }
  return out;
}

}  // namespace kiv::platform::testing
