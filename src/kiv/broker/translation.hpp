#pragma once
// A session's translation binary and its input injector.
//
// The binary is a plain child spoken to in JSON lines: `ToBinary` records on its stdin, `KeyCmd`
// records back on its stdout, read by a reader thread onto a key command queue. Text delivered
// to the session's endpoint becomes a job: the injector thread sends it as an "event" record and
// turns the key commands that come back into chunks on the session's input queue until the
// binary commits or the commit deadline passes. Client input that arrives during a job is held
// and released after it, so typed bytes never interleave with injected keys.
//
// A binary that cannot be written to or misses a commit is shut down, and the session stays in
// raw injection for good: `faulted` is set once and never cleared. Jobs still waiting when that
// happens were already reported delivered, so they are injected raw rather than dropped.
//
// A session that ends with the broker's stop ends its translation at once (TranslationHandle::
// end): the binary is killed, and the job under way, the jobs waiting and the held input are
// dropped with the session. A shut-down child's wake ends every wait on it (the injector's
// pause, a record waiting for room, the reader of its output), whatever a helper of the binary
// does with the pipes.
//
// Locks: the held input, the child's stdin and the child slot each have their own, no two are
// held at once, and none is held while queueing input.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/json/json.hpp"
#include "kiv/platform/child.hpp"
#include "kiv/platform/io_error.hpp"

namespace kiv::broker {

class InputQueue;

// ---- queues -----------------------------------------------------------------------------------

// A first-in first-out queue between one sending handle and one receiving handle. Dropping the
// sender closes it (the receiver drains what is left, then sees the end); dropping or closing
// the receiver makes every later send fail. `capacity` bounds the items waiting.
template <class T>
struct FifoState {
  std::mutex m;
  std::condition_variable items;
  std::condition_variable space;
  std::deque<T> q;
  std::size_t capacity;
  bool sender_gone = false;
  bool receiver_gone = false;

  explicit FifoState(std::size_t cap) : capacity(cap) {}
};

template <class T>
class FifoSender {
 public:
  // Closes the queue, as dropping the sender does; the receiver still drains what was sent.
  void close() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->m);
      s_->sender_gone = true;
    }
    s_->items.notify_all();
  }

  explicit FifoSender(std::shared_ptr<FifoState<T>> s) : s_(std::move(s)) {}
  FifoSender(FifoSender&&) noexcept = default;
  FifoSender& operator=(FifoSender&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  ~FifoSender() { close(); }

  // Waits for room; false when the receiver has gone.
  bool send(T item) {
    {
      std::unique_lock lk(s_->m);
      s_->space.wait(lk, [&] { return s_->receiver_gone || s_->q.size() < s_->capacity; });
      if (s_->receiver_gone) return false;
      s_->q.push_back(std::move(item));
    }
    s_->items.notify_one();
    return true;
  }
  // Never waits; false when the receiver has gone or the queue is full.
  bool try_send(T item) {
    {
      std::lock_guard lk(s_->m);
      if (s_->receiver_gone || s_->q.size() >= s_->capacity) return false;
      s_->q.push_back(std::move(item));
    }
    s_->items.notify_one();
    return true;
  }

 private:
  std::shared_ptr<FifoState<T>> s_;
};

template <class T>
class FifoReceiver {
 public:
  explicit FifoReceiver(std::shared_ptr<FifoState<T>> s) : s_(std::move(s)) {}
  FifoReceiver(FifoReceiver&&) noexcept = default;
  FifoReceiver& operator=(FifoReceiver&&) = delete;
  ~FifoReceiver() {
    if (s_) (void)close();
  }

  // The next item; nullopt once the sender has gone and nothing is left.
  std::optional<T> recv() {
    std::unique_lock lk(s_->m);
    s_->items.wait(lk, [&] { return s_->sender_gone || !s_->q.empty(); });
    return pop(lk);
  }
  // As recv, but also nullopt when nothing arrives before `deadline`.
  std::optional<T> recv_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(s_->m);
    if (!s_->items.wait_until(lk, deadline, [&] { return s_->sender_gone || !s_->q.empty(); })) return std::nullopt;
    return pop(lk);
  }
  // Drops every item waiting now.
  void discard() {
    std::deque<T> old;
    {
      std::lock_guard lk(s_->m);
      old.swap(s_->q);
    }
    s_->space.notify_all();
  }
  // Refuses every later send and hands out what was waiting.
  std::deque<T> close() {
    std::deque<T> left;
    {
      std::lock_guard lk(s_->m);
      s_->receiver_gone = true;
      left.swap(s_->q);
    }
    s_->space.notify_all();
    return left;
  }

 private:
  std::optional<T> pop(std::unique_lock<std::mutex>& lk) {
    if (s_->q.empty()) return std::nullopt;
    T item = std::move(s_->q.front());
    s_->q.pop_front();
    lk.unlock();
    s_->space.notify_one();
    return item;
  }
  std::shared_ptr<FifoState<T>> s_;
};

template <class T>
std::pair<FifoSender<T>, FifoReceiver<T>> make_fifo(std::size_t capacity) {
  auto s = std::make_shared<FifoState<T>>(capacity);
  return {FifoSender<T>(s), FifoReceiver<T>(s)};
}

// ---- line protocol ----------------------------------------------------------------------------

// A record to the binary: one compact JSON object per line, "type" first.
struct ToBinary {
  struct Init {
    std::string endpoint_id;
    std::string node;  // the machine label, empty when there is none
  };
  struct Event {
    std::string envelope;  // the job's text
  };
  struct Input {};

  std::variant<Init, Event, Input> record;
};

// The record's line, line feed included.
std::string to_line(const ToBinary& r);

// A key command from the binary: the first form whose member is present with the right type, in
// this order; other members are ignored.
struct KeyCmd {
  struct Key {
    std::string key;
    bool operator==(const Key&) const = default;
  };
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Delay {
    std::uint64_t delay_ms = 0;
    bool operator==(const Delay&) const = default;
  };
  struct Commit {
    bool commit = false;  // true and false both end the job
    bool operator==(const Commit&) const = default;
  };

  std::variant<Key, Text, Delay, Commit> form;
  bool operator==(const KeyCmd&) const = default;
};

// One trimmed, non-empty line as a KeyCmd: the JSON reader's error for text that is not JSON,
// "data did not match any variant of untagged enum KeyCmd" for JSON that fits no form.
json::Result<KeyCmd> parse_key_cmd(std::string_view line);

// The bytes a key name stands for, or nullopt (an unknown name is skipped by the injector).
std::optional<std::vector<std::uint8_t>> key_bytes(std::string_view name);

// ---- commit deadline --------------------------------------------------------------------------

inline constexpr std::chrono::milliseconds kDefaultInjectCommitDeadline{5000};

// The deadline for a value of KIV_INJECT_COMMIT_DEADLINE_MS (nullopt: unset): an unsigned decimal
// number of milliseconds with at most one leading "+", no blanks; anything else is the default.
std::chrono::milliseconds parse_inject_commit_deadline(std::optional<std::string_view> value);
// Reads KIV_INJECT_COMMIT_DEADLINE_MS now.
std::chrono::milliseconds inject_commit_deadline();

// ---- held input -------------------------------------------------------------------------------

// Input held back while a job runs. Callers hold `LockedHeldInput::m` around every call.
class HeldInput {
 public:
  // Held bytes beyond this are dropped, as a chunk that finds a full input queue is (and marked
  // the same way): a client typing through a long job must not grow the broker without limit.
  static constexpr std::size_t kMaxBytes = std::size_t{16} << 20;

  // Starts holding with an empty buffer.
  void begin();
  enum class Hold : std::uint8_t { NotHolding, Held, Dropped };
  // When holding: the bytes are now held, or dropped when they would take the buffer past
  // kMaxBytes; NotHolding, changing nothing, otherwise. Moves out of `bytes` when the buffer was
  // empty, else copies them.
  Hold hold(std::vector<std::uint8_t>& bytes);
  // Stops holding and answers nothing when the buffer is empty; otherwise hands out the whole
  // buffer and keeps holding.
  std::optional<std::vector<std::uint8_t>> take_or_stop();
  // Returns a batch that take_or_stop handed out, ahead of what was held since; holding goes on.
  void put_back(std::vector<std::uint8_t> batch);
  // Stops holding and drops what is held.
  void drop();

  bool holding() const { return holding_; }

 private:
  std::vector<std::uint8_t> bytes_;
  bool holding_ = false;
};

struct LockedHeldInput {
  std::mutex m;
  HeldInput held;
};

// Queues held input until none is left and holding stops; input held while a batch is queued is
// taken by the next pass, so it all reaches the queue in arrival order. A batch the full queue
// refuses is put back and waits for room: it was acknowledged, so it is never dropped. Takes
// `held.m` per pass, never while queueing or waiting.
void release_held_input(LockedHeldInput& held, InputQueue& input);

// ---- the child --------------------------------------------------------------------------------

// The key command queue's bound: a binary that writes faster than the injector executes waits on
// its pipe instead of growing the broker.
inline constexpr std::size_t kKeyCmdQueueDepth = 4096;
// A longer line from the binary is dropped with a bad-line diagnostic.
inline constexpr std::size_t kMaxKeyCmdLine = std::size_t{1} << 20;
// How long shutdown waits for the child to exit after closing its stdin.
inline constexpr std::chrono::milliseconds kShutdownGrace{500};

enum class ShutdownOutcome { AlreadyDown, Exited, Killed };

class TranslationChild {
 public:
  // Starts `path` with no arguments, stdin and stdout piped, stderr inherited, and a reader
  // thread (in the starter's thread group) that parses its stdout onto `keys`.
  static platform::IoResult<std::shared_ptr<TranslationChild>> spawn(const std::string& path, FifoSender<KeyCmd> keys);

  std::optional<std::uint32_t> pid() const { return pid_; }

  // Writes the record as one line and flushes, waiting for room in the pipe until `deadline`.
  // The stdin lock is held for each non-blocking write, never while waiting; records are written
  // by one thread at a time (the starter for "init", then the injector). A record that misses
  // the deadline is left torn, and every later record fails at once: the binary can no longer
  // read a whole line. Succeeds writing nothing once stdin is closed. The wait ends at the
  // child's shutdown, or at `stop` when given (before anyone else holds the child to shut it).
  platform::IoResult<void> send_record(const ToBinary& r, std::chrono::steady_clock::time_point deadline,
                                       const platform::Wake* stop = nullptr);
  // The bare "input" notice, written only when the pipe takes it whole at once and no record is
  // part-written; otherwise it is dropped, with one diagnostic per run of drops. Never waits.
  void send_notice();
  // Closes the child's stdin; no effect the second time.
  void close_stdin();
  // Closes stdin, waits up to `grace` for the child to exit, kills and reaps it otherwise, then
  // sets the wake. Holds the child slot for the whole time; later calls find it empty.
  ShutdownOutcome shutdown(std::chrono::milliseconds grace = kShutdownGrace);
  // Set once the child has been shut down: every wait on it ends.
  const platform::Wake& down() const { return *down_; }

  TranslationChild(std::uint32_t pid, platform::ChildProcess child, platform::PipeWriter in,
                   std::shared_ptr<platform::Wake> down);

 private:
  std::optional<std::uint32_t> pid_;
  std::shared_ptr<platform::Wake> down_;
  std::mutex child_mu_;
  std::optional<platform::ChildProcess> child_;
  std::mutex stdin_mu_;
  // Shared with a record's writer while it waits for room without the lock.
  std::shared_ptr<platform::PipeWriter> stdin_;
  bool record_open_ = false;     // a record is part-written: nothing else may go in between
  bool torn_ = false;            // a record missed its deadline part-written
  bool notice_dropped_ = false;  // the last notice was dropped (its diagnostic was written)
};

// Body of the reader thread: 8192-byte reads, lines split at line feeds (a carriage return before
// one dropped), each trimmed, empty ones skipped, bad ones reported and skipped. Ends at the end
// of output, a read error, a line that is not UTF-8, once `keys` has no receiver, or once
// `down` (when given) is set.
void read_key_commands(platform::PipeReader out, FifoSender<KeyCmd> keys, const platform::Wake* down = nullptr);

// ---- the handle and the injector --------------------------------------------------------------

// Jobs the injector takes before endpoint input falls back to raw injection.
inline constexpr std::size_t kJobQueueDepth = 4096;

// Sets `faulted`, reports the reason, shuts the child down; in this order.
void translation_fault(std::atomic<bool>& faulted, TranslationChild& child, std::string_view reason);

// The injector's loop; see the top of this file. Ends at a fault or once `jobs` closes (the
// handle is gone), shutting the child down either way, or at once when the child was shut
// down from outside (TranslationHandle::end), dropping the held input.
void run_injector(FifoReceiver<std::string> jobs, FifoReceiver<KeyCmd> keys, std::shared_ptr<InputQueue> input,
                  std::shared_ptr<TranslationChild> child, std::shared_ptr<LockedHeldInput> held,
                  std::shared_ptr<std::atomic<bool>> faulted);

// A session's translation, kept in its table entry for its whole life.
class TranslationHandle {
 public:
  // Starts `binary` for the session at `endpoint`, sends it "init" and starts the injector over
  // `input`. Null, after the TRANSLATION_SPAWN_FAILED line, when the binary cannot be started.
  // The init's wait for room ends early once `stop` (when given) is set, as at its deadline.
  static std::shared_ptr<TranslationHandle> start(std::string_view binary, std::string_view endpoint,
                                                  std::shared_ptr<InputQueue> input,
                                                  const platform::Wake* stop = nullptr);

  // Relaxed: a record may still reach the child just before a fault shows.
  bool faulted() const { return faulted_->load(std::memory_order_relaxed); }
  // True when a job runs: the bytes are held (moved out of `bytes` or copied) and must not be
  // queued by the caller. Bytes past the held bound are dropped as a full queue drops them,
  // raising `input`'s back-pressure mark.
  bool hold_if_busy(std::vector<std::uint8_t>& bytes, InputQueue& input) {
    return hold(bytes, input) != HeldInput::Hold::NotHolding;
  }
  // The same, telling held bytes from dropped ones.
  HeldInput::Hold hold(std::vector<std::uint8_t>& bytes, InputQueue& input);
  // The input handler's bare "input" notice; never waits.
  void send_notice() { child_->send_notice(); }
  // Hands a job to the injector; false when it takes no more (after a fault, or with
  // kJobQueueDepth jobs waiting): the caller then queues the bytes raw.
  bool submit_job(std::string text) { return jobs_.try_send(std::move(text)); }
  // Ends the translation at once, for a session that ends with the broker: no more jobs or
  // notices, the held input dropped, the binary killed and reaped, the injector woken.
  void end();

  const std::shared_ptr<TranslationChild>& child() const { return child_; }

  TranslationHandle(FifoSender<std::string> jobs, std::shared_ptr<LockedHeldInput> held,
                    std::shared_ptr<TranslationChild> child, std::shared_ptr<std::atomic<bool>> faulted)
      : jobs_(std::move(jobs)), held_(std::move(held)), child_(std::move(child)), faulted_(std::move(faulted)) {}

 private:
  FifoSender<std::string> jobs_;
  std::shared_ptr<LockedHeldInput> held_;
  std::shared_ptr<TranslationChild> child_;
  std::shared_ptr<std::atomic<bool>> faulted_;
};

}  // namespace kiv::broker
