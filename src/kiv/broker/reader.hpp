#pragma once
// The session's output reader: reads the console in chunks of at most 8192
// bytes into one reused buffer, answers every cursor-position request
// (ESC [ 6 n) itself with ESC "[1;1R" before handing the chunk on, and passes
// every chunk unchanged to the broker's callback.
//
// Programs that ask for the cursor position block until they get an answer;
// nothing upstream would give one, so the reader does, always row 1 column 1.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "kiv/broker/pty_surface.hpp"

namespace kiv::broker {

// One read of the console's output.
inline constexpr std::size_t kPtyReadChunk = 8192;

// How many leading bytes of ESC [ 6 n the output has matched so far (0..3).
using DsrMatchState = std::uint8_t;

// Counts the requests that complete within `bytes`, carrying a partial match
// in `state` to the next call.
std::size_t dsr_request_count(DsrMatchState& state, std::span<const std::uint8_t> bytes);

// Writes one ESC "[1;1R" per request under the writer's lock, without waiting, and flushes
// once. What the console cannot take now is held and written first by the next writer (or
// by write_held_replies). Errors are ignored: a reply that cannot be written must not end the
// reader.
void write_cursor_replies(LockedWriter& writer, std::size_t count);
// Writes the held replies as far as the console takes them now.
void write_held_replies(LockedWriter& writer);

// Called on the reader thread with each chunk (never empty, at most
// kPtyReadChunk bytes). The bytes live only for the call.
using ChunkCallback = std::function<void(std::span<const std::uint8_t>)>;

// The loop body, over any source: `read(span)` gives an expected byte count
// (0 = end), `reply(count)` answers `count` requests. Ends on end of output or
// a read error, without calling `on_chunk` for it.
template <class Read, class Reply, class OnChunk>
void pty_reader_loop(Read&& read, Reply&& reply, OnChunk&& on_chunk) {
  std::uint8_t buf[kPtyReadChunk];
  DsrMatchState state = 0;
  for (;;) {
    auto n = read(std::span<std::uint8_t>(buf, sizeof buf));
    if (!n || *n == 0) return;
    std::span<const std::uint8_t> chunk(buf, *n);
    if (std::size_t requests = dsr_request_count(state, chunk); requests > 0) reply(requests);
    on_chunk(chunk);
  }
}

// A started reader thread. The thread ends by itself at the end of output; it is a member of
// its starter's thread group, whose owner joins it (platform/thread_group.hpp).
class PtyReaderHandle {};

// Takes the surface's reader (failing when it was taken before) and starts
// the reader thread ("kiv-pty-reader") over it.
SurfaceResult<PtyReaderHandle> start_pty_reader(PtySurface& pty, ChunkCallback on_chunk);

}  // namespace kiv::broker
