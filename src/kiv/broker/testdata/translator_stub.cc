// A translation binary for tests. It appends every line it reads to "<argv[0]>.log" and answers
// an "event" record by writing the record's envelope back as its own lines: the test puts the
// key commands it wants into the job text. A line "WAIT-INPUT" in the envelope is not written;
// the rest of the envelope waits until the next "input" record arrives.
//
// The name it runs under picks how it ends: "...exit-after-init" exits after its first record,
// "...ignore-eof" keeps running after its input ends, "...stop-reading" stays up but reads nothing
// after its first record, anything else exits at the end of input. "...leave-helper" first
// leaves a helper holding its pipes, in a session of its own, that writes its pid to
// "<argv[0]>.helper.pid" and waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>

#include "kiv/json/json.hpp"

int main(int, char** argv) {
  const std::string self = argv[0];
  const bool exit_after_init = self.ends_with("exit-after-init");
  const bool ignore_eof = self.ends_with("ignore-eof");
  const bool stop_reading = self.ends_with("stop-reading");
  if (self.ends_with("leave-helper") && ::fork() == 0) {
    ::setsid();
    if (std::FILE* pid = std::fopen((self + ".helper.pid").c_str(), "w")) {
      std::fprintf(pid, "%d\n", static_cast<int>(::getpid()));
      std::fclose(pid);
    }
    for (;;) ::pause();
  }
  std::FILE* log = std::fopen((self + ".log").c_str(), "a");
  std::string pending;  // envelope lines held back until the next "input" record
  std::string line;
  while (std::getline(std::cin, line)) {
    if (log != nullptr) {
      std::fprintf(log, "%s\n", line.c_str());
      std::fflush(log);
    }
    if (exit_after_init) return 0;
    if (stop_reading) {
      // Tells the test whom to wait for: only a kill ends this one.
      if (std::FILE* pid = std::fopen((self + ".pid").c_str(), "w")) {
        std::fprintf(pid, "%d\n", static_cast<int>(::getpid()));
        std::fclose(pid);
      }
      for (;;) ::pause();
    }
    auto v = kiv::json::parse(line);
    if (!v || !v->is_object() || !v->contains("type")) continue;
    const std::string type = (*v)["type"].get<std::string>();
    std::string out;
    if (type == "event") {
      out = (*v)["envelope"].get<std::string>();
    } else if (type == "input") {
      out = std::exchange(pending, {});
    }
    if (auto wait = out.find("WAIT-INPUT\n"); wait != std::string::npos) {
      pending = out.substr(wait + 11);
      out.resize(wait);
    }
    if (!out.empty()) {
      std::cout << out;
      if (out.back() != '\n') std::cout << '\n';
      std::cout.flush();
    }
  }
  if (ignore_eof) {
    for (;;) ::pause();
  }
  return 0;
}
