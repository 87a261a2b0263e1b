#pragma once
// The console children the scenarios spawn, as POSIX programs.
//
// Each stands in for a small console program that echoes the lines typed to it; keeping the
// commands here lets the scenarios say "the echo child" without caring how it is spelled.
// The pty's line discipline is cooked, so a carriage return typed to a child ends its line.
#include <string>
#include <string_view>
#include <vector>

#include "kiv/proto/msg.hpp"

namespace kiv::scenarios::children {

// Prints back every non-empty line that reaches its input.
inline proto::SpawnReq echo() {
  return proto::SpawnReq{"grep", {"."}, 24, 80, "", std::nullopt, {}, std::nullopt};
}

// The echo child as an adapter manifest's command template; rendered, it is echo()'s program
// and argument.
inline constexpr std::string_view echo_command = "grep .";

// Prints its working directory, then echoes like the echo child.
inline proto::SpawnReq cwd_printer(std::string cwd) {
  return proto::SpawnReq{"sh", {"-c", "pwd -P; exec grep ."}, 24, 80, "", std::move(cwd), {}, std::nullopt};
}

// Prints TICK0 .. TICK39, one a line, then echoes like the echo child.
inline proto::SpawnReq burst(std::string endpoint) {
  return proto::SpawnReq{"sh",
                         {"-c", "i=0; while [ $i -lt 40 ]; do echo TICK$i; i=$((i+1)); done; exec grep ."},
                         24,
                         80,
                         std::move(endpoint),
                         std::nullopt,
                         {},
                         std::nullopt};
}

}  // namespace kiv::scenarios::children
