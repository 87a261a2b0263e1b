#include "kiv/broker/reader.hpp"

#include "kiv/broker/subscriber.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "kiv/platform/thread_group.hpp"

namespace kiv::broker {
namespace {

constexpr std::array<std::uint8_t, 4> kCursorRequest{0x1B, '[', '6', 'n'};
constexpr std::array<std::uint8_t, 6> kCursorReply{0x1B, '[', '1', ';', '1', 'R'};
// Replies held while the console's input is full. A child that keeps asking without reading
// its input gets no more than this many; further requests go unanswered.
constexpr std::size_t kMaxHeldReplies = 64;
// A read at least this large reads on for the rest of the chunk; a keystroke's echo or a short
// redraw goes on at once.
constexpr std::size_t kReadOnAfter = 1024;
constexpr std::string_view kReaderThread = "kiv-pty-reader";

}  // namespace

std::size_t dsr_request_count(DsrMatchState& state, std::span<const std::uint8_t> bytes) {
  std::size_t count = 0;
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  while (p < end) {
    if (state == 0) {
      // Only an ESC starts a request: a burst of text is skipped at memchr's pace, not a byte
      // at a time on the reader thread.
      p = static_cast<const std::uint8_t*>(std::memchr(p, kCursorRequest[0], static_cast<std::size_t>(end - p)));
      if (p == nullptr) break;
      state = 1;
      ++p;
      continue;
    }
    const std::uint8_t b = *p++;
    if (b == kCursorRequest[state]) {
      if (++state == kCursorRequest.size()) {
        state = 0;
        ++count;
      }
    } else {
      state = b == kCursorRequest[0] ? 1 : 0;
    }
  }
  return count;
}

void write_cursor_replies(LockedWriter& writer, std::size_t count) {
  std::lock_guard lk(writer.mutex);
  const std::size_t held = writer.replies.size() / kCursorReply.size();
  count = std::min(count, kMaxHeldReplies - std::min(held, kMaxHeldReplies));
  for (std::size_t i = 0; i < count; ++i) writer.replies.append(kCursorReply.begin(), kCursorReply.end());
  if (!writer.replies.empty()) writer.replies_held.store(true, std::memory_order_relaxed);
  (void)writer.write_now_locked({});
  (void)writer.writer.flush();
}

void write_held_replies(LockedWriter& writer) {
  std::lock_guard lk(writer.mutex);
  (void)writer.write_now_locked({});
}

SurfaceResult<PtyReaderHandle> start_pty_reader(PtySurface& pty, ChunkCallback on_chunk) {
  auto reader = pty.take_reader();
  if (!reader) return std::unexpected(reader.error());
  auto started = platform::start_thread(kReaderThread, [reader = std::move(*reader), writer = pty.writer_handle(),
                                                        on_chunk = std::move(on_chunk)]() mutable {
    // The chunk's frame may be written to an idle controller from here, once the callback
    // has released the session lock: one hand-off fewer for a keystroke's echo.
    // Viewers' writers are woken once a burst of output pauses, or every kViewerWakeBatch
    // chunks of a long one, rather than once per chunk each.
    enable_inline_output();
    std::size_t unwoken = 0;
    // A small read (a keystroke's echo) took all there was, and a read that found nothing more
    // says so: the next read waits first, since a try would only find nothing. After a larger
    // read that was not followed by an empty one a burst may go on, and trying first keeps the
    // viewers' wake-ups batched. Waiting is a poll: the descriptor cannot block, as the writer
    // shares it and must not wait.
    bool drained = false;
    auto read = [&](std::span<std::uint8_t> buf) -> platform::IoResult<std::size_t> {
      for (;;) {
        auto n = drained ? platform::IoResult<std::optional<std::size_t>>() : reader.try_read(buf);
        drained = false;
        if (!n) return std::unexpected(n.error());
        if (*n) {
          // A large read means a burst: the console hands out its output a few KiB at a time,
          // so read on while more is there, and a burst leaves as fewer, fuller chunks (and
          // fewer frames and wake-ups downstream). An end or error met here shows at the next
          // read, which meets it again.
          std::size_t got = **n;
          bool found_nothing = false;
          for (std::size_t last = got; got < buf.size() && last >= kReadOnAfter; got += last) {
            auto more = reader.try_read(buf.subspan(got));
            found_nothing = more && !*more;
            if (!more || !*more || **more == 0) break;
            last = **more;
          }
          drained = found_nothing || (got < kReadOnAfter && got < buf.size());
          return got;
        }
        unwoken = 0;
        wake_deferred_writers();
        // A reply the console could not take yet goes out once it has room, also while the
        // child prints nothing (it may be waiting for that very reply).
        if (writer->replies_held.load(std::memory_order_relaxed)) write_held_replies(*writer);
        auto w = writer->replies_held.load(std::memory_order_relaxed) ? reader.wait_readable_or_writable()
                                                                       : reader.wait_readable();
        if (!w) return std::unexpected(w.error());
      }
    };
    pty_reader_loop(read, [&](std::size_t n) { write_cursor_replies(*writer, n); },
                    [&](std::span<const std::uint8_t> chunk) {
                      on_chunk(chunk);
                      flush_inline_output();
                      if (++unwoken >= kViewerWakeBatch) {
                        unwoken = 0;
                        wake_deferred_writers();
                      }
                    });
    wake_deferred_writers();
  });
  if (!started) return std::unexpected(SurfaceError::io(started.error()));
  return PtyReaderHandle();
}

}  // namespace kiv::broker
