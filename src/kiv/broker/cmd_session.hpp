#pragma once
// "spawn", and the two threads every session runs besides its subscribers': the output path
// from the reader into the ring, and the exit waiter.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "kiv/broker/dispatch.hpp"

namespace kiv::broker {

class PtySurface;
class SessionTable;
struct LockedSession;

// How long the exit waiter waits, after the child ended, for the reader to reach the end of
// the console's output, so that the last output is numbered and queued before "exit". A
// grandchild that keeps the terminal open must not hold the exit back for longer.
inline constexpr std::chrono::milliseconds kExitOutputDrain{1000};

// How long the session's first output and its "exit" wait for the "spawned" reply to be
// written. The write waits only on a spawner that does not read; it gets as long as a stalled
// controller, and the reader never waits on it for longer.
inline constexpr std::chrono::milliseconds kSpawnedReplyWait{5000};

// A spawn's answer once the broker is stopping (its table closed): refused before the fork, or
// its child ended at the entry.
inline constexpr std::string_view kSpawnStopping = "spawn failed: the broker is stopping";

// Starts the child in a pty, makes the session with the spawner as its controller (no origin,
// replay from 0), enters it in the table and writes "spawned" ahead of any of the session's
// output and its "exit". The session id is taken only after the child started, so a failed
// spawn uses none.
HandlerResult handle_spawn(Connection& conn, const proto::Envelope& request);

// One chunk read from the console, numbered `seq`. Encodes the frame before taking the session
// lock, which is sound because the session's reader thread is the only caller and counts its
// chunks from 0; a controller reported stalled is dropped under a second lock if no newer one
// was installed in between.
void on_pty_output(LockedSession& session, std::uint64_t seq, std::span<const std::uint8_t> bytes);

// A one-way signal: "spawned" written, or the session's reader thread ended.
class Latch;

// The exit waiter's body: waits for the child, for the "spawned" reply (`replied`, bounded by
// kSpawnedReplyWait), then for the end of its output (`output_end`, bounded by
// kExitOutputDrain), sends "exit" to every subscriber behind what is queued for it ("code" null
// when the wait failed) and removes the session from the table.
void wait_for_exit(std::shared_ptr<PtySurface> pty, std::shared_ptr<LockedSession> session,
                   std::shared_ptr<Latch> replied, std::shared_ptr<Latch> output_end,
                   std::shared_ptr<SessionTable> table, std::uint64_t id);

}  // namespace kiv::broker
