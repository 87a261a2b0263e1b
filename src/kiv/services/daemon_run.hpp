#pragma once
// The daemon's own start-up, kept minimal: what "daemon run --detached" runs.
//
// One daemon per home: it holds an exclusive flock on <home>/daemon.pid for its whole life (a
// second daemon of the home logs DAEMON_ALREADY_RUNNING with the holder's pid and exits 0). Its
// standard error is appended to <home>/daemon.log. It serves a broker without a network host on
// broker_socket_name() with <home>/effects.log, the drive and tunnel hubs (one line per clear
// request: "DRIVE_CLEAR: owner/shell", "TUNNEL_CLEAR: owner/shell") and, bound last so that an
// answer means the rest is up, the seed socket answering a connection's "ping" with "pong" (one
// each; every connection of the sockets lives for a bounded time from its accept). SIGTERM (or
// SIGINT) stops the hubs and the broker (its sessions' programs end with their process groups),
// joins every thread they started, removes the socket files and the pid file and returns.
namespace kiv::services {

// Runs the daemon; returns the process's exit status: 0 after a stop signal or when another
// daemon holds the home, 1 when start-up fails.
int daemon_run();

}  // namespace kiv::services
