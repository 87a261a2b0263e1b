/*
 * Runs a child program on a pseudo terminal and lets the session's threads feed, resize, kill and
 * wait for it independently. spawn_pty_child turns a program name into a command, and open splits
 * the new terminal into the reader, writer, child and killer that the surface holds. Both input
 * paths go through write_now_locked under the writer's mutex: one waits for room and repeats, the
 * other returns at once with what was taken. Output is not read here; the reader is handed out a
 * single time to whoever drains it.
 */
#include "kiv/broker/pty_surface.hpp"

#include <fmt/format.h>

#include "kiv/broker/winprog.hpp"

namespace kiv::broker {

std::string SurfaceError::text() const {
  switch (kind_) {
    case Kind::Open: return fmt::format("failed to open a pty: {}", cause_);
    case Kind::Spawn: return fmt::format("failed to spawn a child under the pty: {}", cause_);
    case Kind::Io: return fmt::format("surface i/o failed: {}", cause_);
    // Has no cause to format, so it leaves the switch for the fixed text below.
    case Kind::ReaderTaken: break;
  }
  return "the surface reader was already taken";
}

PtySurface::PtySurface(std::optional<std::uint32_t> pid, std::shared_ptr<LockedWriter> writer,
                       platform::PtyMaster master, platform::PtyChild child, platform::PtyKiller killer,
                       platform::PtyReader reader)
    : pid_(pid),
      writer_(std::move(writer)),
      master_(std::move(master)),
      child_(std::move(child)),
      killer_(std::move(killer)),
      reader_(std::move(reader)) {}

SurfaceResult<std::shared_ptr<PtySurface>> PtySurface::open(const platform::PtyCommand& cmd, PtySize size) {
  auto pair = platform::open_pty(size);
  if (!pair) return std::unexpected(SurfaceError::open(pair.error().text()));
  auto child = pair->slave.spawn(cmd);
  if (!child) return std::unexpected(SurfaceError::spawn(child.error().text()));
  // Only the master stays open here, so the child's exit ends the output.
  { auto slave = std::move(pair->slave); }
  auto reader = pair->master.clone_reader();
  if (!reader) return std::unexpected(SurfaceError::io(reader.error()));
  auto writer = pair->master.take_writer();
  if (!writer) return std::unexpected(SurfaceError::io(writer.error()));
  // The killer and the pid are taken before the child is moved into the surface. A killer apart
  // from the child lets kill() work while wait() sits on the child lock.
  auto killer = child->clone_killer();
  std::uint32_t pid = child->pid();
  return std::make_shared<PtySurface>(pid, std::make_shared<LockedWriter>(std::move(*writer)),
                                      std::move(pair->master), std::move(*child), std::move(killer),
                                      std::move(*reader));
}

platform::IoResult<std::size_t> LockedWriter::write_now_locked(std::span<const std::uint8_t> bytes) {
  if (!replies.empty()) {
    auto n = writer.write_now({reinterpret_cast<const std::uint8_t*>(replies.data()), replies.size()});
    if (!n) {
      replies.clear();
      replies_held.store(false, std::memory_order_relaxed);
      return std::unexpected(n.error());
    }
    // With a 6-byte reply held and room for 4, 4 bytes are erased, 2 stay held and the result is
    // 0, so the caller must offer all its input again.
    replies.erase(0, *n);
    if (!replies.empty()) return 0;
    replies_held.store(false, std::memory_order_relaxed);
  }
  if (bytes.empty()) return 0;
  return writer.write_now(bytes);
}

SurfaceResult<void> PtySurface::write_input(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  for (;;) {
    {
      std::lock_guard lk(writer_->mutex);
      // Resumes where the last slice ended: if 4 of 10 bytes were taken, the next pass offers the
      // remaining 6. Empty input finishes after one pass, even if part of a reply is still held.
      auto n = writer_->write_now_locked(bytes.subspan(done));
      if (!n) return std::unexpected(SurfaceError::io(n.error()));
      done += *n;
      if (done == bytes.size()) {
        if (auto r = writer_->writer.flush(); !r) return std::unexpected(SurfaceError::io(r.error()));
        return {};
      }
    }
    // The console is full: wait for room with the lock released, so the reader can answer a
    // cursor request meanwhile.
    if (auto r = writer_->writer.wait_writable(); !r) return std::unexpected(SurfaceError::io(r.error()));
  }
}

SurfaceResult<std::size_t> PtySurface::try_write_input(std::span<const std::uint8_t> bytes) {
  std::unique_lock lk(writer_->mutex, std::try_to_lock);
  // The caller sees the same 0 as for a full console; either way none of its bytes were taken.
  if (!lk.owns_lock()) return 0;
  auto n = writer_->write_now_locked(bytes);
  if (!n) return std::unexpected(SurfaceError::io(n.error()));
  return *n;
}

SurfaceResult<void> PtySurface::resize(PtySize size) {
  std::lock_guard lk(master_mutex_);
  if (auto r = master_.resize(size); !r) return std::unexpected(SurfaceError::io(r.error()));
  return {};
}

SurfaceResult<platform::PtyReader> PtySurface::take_reader() {
  std::lock_guard lk(reader_mutex_);
  if (!reader_) return std::unexpected(SurfaceError::reader_taken());
  platform::PtyReader r = std::move(*reader_);
  // A moved-from optional still counts as holding a value, so without the reset a second call
  // would hand out an emptied reader.
  reader_.reset();
  return r;
}

void PtySurface::kill() {
  std::lock_guard lk(killer_mutex_);
  (void)killer_.kill();
}

void PtySurface::kill_group() {
  std::lock_guard lk(killer_mutex_);
  (void)killer_.kill_group();
}

void PtySurface::hang_up() {
  {
    // The inner scope drops the master lock before the writer's is taken, so the two are never
    // held together.
    std::lock_guard lk(master_mutex_);
    master_.hang_up();
  }
  // A writer waiting for room wakes on the hang-up and writes no more; the replies held for
  // the console go.
  std::lock_guard lk(writer_->mutex);
  writer_->replies.clear();
  writer_->replies_held.store(false, std::memory_order_relaxed);
}

SurfaceResult<std::uint32_t> PtySurface::wait() {
  // Held until the child exits, so a second waiter queues here; nothing that must act on a live
  // child may take this lock.
  std::lock_guard lk(child_mutex_);
  auto code = child_.wait();
  if (!code) return std::unexpected(SurfaceError::io(code.error()));
  return *code;
}

SurfaceResult<std::shared_ptr<PtySurface>> spawn_pty_child(
    std::string_view program, std::span<const std::string> args, PtySize size,
    const std::optional<std::string>& cwd, std::span<const std::pair<std::string, std::string>> env) {
  ResolvedProgram resolved = resolve_program(program);
  platform::PtyCommand cmd;
  cmd.program = std::move(resolved.program);
  cmd.args = std::move(resolved.args);
  // Arguments from the resolution stay in front: resolved {a} with caller's {b, c} runs the
  // program with a, b, c.
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.cwd = cwd;
  cmd.env.assign(env.begin(), env.end());
  return PtySurface::open(cmd, size);
}

}  // namespace kiv::broker
