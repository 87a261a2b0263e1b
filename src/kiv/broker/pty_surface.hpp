#pragma once
// PtySurface: one session's pseudo console with its child, shared by the
// session's threads. Each part used from more than one thread has its own
// lock and no operation holds two, so a blocking call on one part (wait on the
// child, an input write into a full tty) never blocks another (kill, resize).

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/platform/pty.hpp"

namespace kiv::broker {

using platform::PtySize;

class SurfaceError {
 public:
  enum class Kind { Open, Spawn, Io, ReaderTaken };

  static SurfaceError open(std::string cause) { return {Kind::Open, std::move(cause)}; }
  static SurfaceError spawn(std::string cause) { return {Kind::Spawn, std::move(cause)}; }
  static SurfaceError io(const platform::IoError& e) { return {Kind::Io, e.text()}; }
  static SurfaceError reader_taken() { return {Kind::ReaderTaken, {}}; }

  Kind kind() const { return kind_; }
  const std::string& cause() const { return cause_; }
  std::string text() const;

 private:
  SurfaceError(Kind k, std::string c) : kind_(k), cause_(std::move(c)) {}
  Kind kind_;
  std::string cause_;
};

template <class T>
using SurfaceResult = std::expected<T, SurfaceError>;

// The console's input writer, shared by input writes and the output reader's cursor-position
// replies. Nobody waits while holding `mutex`: a writer takes it for one non-blocking slice at a
// time and waits for room without it, so the reader's reply gets in between the slices of a
// long input write instead of waiting (and stopping the output) behind it. A reply the console
// cannot take yet is held in `replies` and goes out ahead of whatever input is written next,
// so input never splits it.
struct LockedWriter {
  std::mutex mutex;
  platform::PtyWriter writer;
  std::string replies;                    // guarded by `mutex`
  std::atomic<bool> replies_held{false};  // `replies` is not empty; read without the lock

  explicit LockedWriter(platform::PtyWriter w) : writer(std::move(w)) {}

  // Writes the held replies, then as much of `bytes` as the console takes now (none while a
  // reply is still held): the count of `bytes` written. A failed write drops the held replies.
  // Expects `mutex` held.
  platform::IoResult<std::size_t> write_now_locked(std::span<const std::uint8_t> bytes);
};

class PtySurface {
 public:
  // Opens a pty of `size` and starts `cmd` on it; everything built so far is
  // released on failure.
  static SurfaceResult<std::shared_ptr<PtySurface>> open(const platform::PtyCommand& cmd, PtySize size);

  // Writes all of `bytes`, then flushes (skipped after a failed write). Waits for room in the
  // console without holding the writer's lock.
  SurfaceResult<void> write_input(std::span<const std::uint8_t> bytes);
  // Writes what the console takes now, without waiting, also not for the writer's lock (0 when
  // a cursor reply or another write holds it): the count written.
  SurfaceResult<std::size_t> try_write_input(std::span<const std::uint8_t> bytes);
  SurfaceResult<void> resize(PtySize size);
  std::optional<std::uint32_t> process_id() const { return pid_; }
  // The output reader; only the first call gets it.
  SurfaceResult<platform::PtyReader> take_reader();
  std::shared_ptr<LockedWriter> writer_handle() const { return writer_; }
  // Never fails, also once the child has exited.
  void kill();
  // The child's whole process group, likewise.
  void kill_group();
  // Hangs the console up for good: the output reader finds the end of the output and input
  // writes fail, so what a program left holding the terminal (a helper in a session of its own)
  // holds no thread of ours; once the reader and the surface are gone the master is closed and
  // the helper finds its terminal hung up.
  void hang_up();
  // Blocks until the child exits, holding the child lock; the exit code.
  SurfaceResult<std::uint32_t> wait();

  PtySurface(std::optional<std::uint32_t> pid, std::shared_ptr<LockedWriter> writer, platform::PtyMaster master,
             platform::PtyChild child, platform::PtyKiller killer, platform::PtyReader reader);
  PtySurface(const PtySurface&) = delete;
  PtySurface& operator=(const PtySurface&) = delete;

 private:
  std::optional<std::uint32_t> pid_;
  std::shared_ptr<LockedWriter> writer_;
  std::mutex master_mutex_;
  platform::PtyMaster master_;
  std::mutex child_mutex_;
  platform::PtyChild child_;
  std::mutex killer_mutex_;
  platform::PtyKiller killer_;
  std::mutex reader_mutex_;
  std::optional<platform::PtyReader> reader_;
};

// Resolves `program`, builds the command (resolved args, then `args`; `cwd`
// when given; `env` pairs over this process's environment) and opens the
// surface. The surface's error comes back unchanged.
SurfaceResult<std::shared_ptr<PtySurface>> spawn_pty_child(
    std::string_view program, std::span<const std::string> args, PtySize size,
    const std::optional<std::string>& cwd, std::span<const std::pair<std::string, std::string>> env);

}  // namespace kiv::broker
