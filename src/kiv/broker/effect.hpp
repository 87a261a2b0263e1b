#pragma once
// The effect journal: runs a side effect at most once per (session id, operation id) key.
//
// Durable kinds are written ahead to an append-only text log, one record per line:
//   "PENDING <session> <op> <kind> <command>"  forced to disk before the effect runs,
//   "DONE <session> <op>"                      forced to disk after it succeeded,
// so a broker bound again to the same log still knows which operations completed, and which
// command owns each key. Readers ignore tokens past the ones they know, so a log without the
// command token reads as before. Kind "pty" is tracked in memory only.
//
// Each record goes out with its line feed in one write, so a last line without one is a record
// torn by a crash: replay skips it and open cuts it off before appending (a lost "DONE" only
// lets the effect run again, as a crash just before it would have). A write that stops part way
// is cut back to the size after the last whole record; while that cut fails, every append fails
// too, so no later record completes the fragment ("DONE 0 12" of "DONE 0 123" read as op 12).
//
// The state lock is released while an effect runs, so a slow effect (a mesh dial) does not hold
// up other keys. A request for a key whose attempt is still running waits for that attempt and
// answers from its result instead of running the effect a second time. A key that completed,
// or whose attempt is running, belongs to its command; another command reusing it gets an
// error, not a silent "already applied". A key that completed nothing (its attempt failed, or a
// crash left it pending) takes the next command that uses it, the same or another.
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

namespace kiv::broker {

enum class EffectKind : std::uint8_t { Pty = 0, Spool = 1, Registry = 2, NetDial = 3, NetSend = 4 };

// The kind's text in the log: "pty", "spool", "registry", "net-dial", "net-send".
std::string_view as_str(EffectKind kind);
std::optional<EffectKind> effect_kind_from_str(std::string_view text);
// Durable kinds are written to the log; "pty" is not.
bool is_durable(EffectKind kind);

struct EffectKey {
  std::uint64_t session_id = 0;
  std::uint64_t op_id = 0;
  bool operator==(const EffectKey&) const = default;
};

// Keyed once per process: clients choose operation ids, and must not be able to aim them all at
// one bucket. Deliberately not noexcept: libstdc++ then keeps each node's hash, so the keyed hash
// runs once per key, not again at every node a lookup passes and at every rehash.
struct EffectKeyHash {
  std::size_t operator()(const EffectKey& k) const;
};

using EffectKeySet = std::unordered_set<EffectKey, EffectKeyHash>;

// A journal failure (log I/O, a failed effect, a key owned by another command). The text is
// what a handler quotes after its own prefix.
struct JournalError {
  std::string message;
  const std::string& text() const { return message; }
};

// What a replay of the log found. `kinds` holds the kind of every key whose PENDING line named
// a known kind, `commands` the command of every key whose PENDING line named one.
struct Replayed {
  EffectKeySet done;
  EffectKeySet pending;
  std::unordered_map<EffectKey, EffectKind, EffectKeyHash> kinds;
  std::unordered_map<EffectKey, std::string, EffectKeyHash> commands;
  // Bytes up to and including the last line feed: what follows is a torn record.
  std::uint64_t intact_size = 0;
};

// An effect returns nothing on success or the text of its failure.
using EffectResult = std::expected<void, std::string>;
using Effect = std::function<EffectResult()>;

// An effect borrowed for one apply call, so that a caller's lambda is neither copied nor
// allocated for (a keystroke's input is one apply).
class EffectRef {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, EffectRef> && std::is_invocable_r_v<EffectResult, F&>)
  EffectRef(F&& f)  // NOLINT: implicit, as a std::function parameter was
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o) -> EffectResult { return (*static_cast<std::remove_reference_t<F>*>(o))(); }) {}
  EffectResult operator()() const { return call_(obj_); }

 private:
  void* obj_;
  EffectResult (*call_)(void*);
};

// The calls an append makes on the log; a test replaces them to fail a write part way or a cut.
struct JournalFileOps {
  ssize_t (*write)(int fd, const void* data, std::size_t size) = ::write;
  int (*truncate)(int fd, off_t size) = ::ftruncate;
};

class EffectJournal {
 public:
  // Creates the log's directory when missing, replays an existing log and opens it for
  // appending (creating it). Any failure, an invalid UTF-8 line included, fails the open.
  static std::expected<std::shared_ptr<EffectJournal>, JournalError> open(std::filesystem::path path,
                                                                          JournalFileOps ops = {});

  // Reads the log: a missing file gives empty sets; unreadable or non-UTF-8 content fails. A
  // last line without its line feed is torn and skipped.
  static std::expected<Replayed, JournalError> replay(const std::filesystem::path& path);

  // Runs `effect` unless the key is already done. Returns true when it was already applied
  // (the effect did not run), false when this call ran it to success. `command` names the
  // request kind using the key (one token, no white space); a key completed or running under a
  // different command or kind fails without running anything. Takes the journal lock itself; call with no
  // lock held.
  std::expected<bool, JournalError> apply(std::uint64_t session_id, std::uint64_t op_id, EffectKind kind,
                                          std::string_view command, EffectRef effect);

  const std::filesystem::path& path() const { return path_; }
  bool is_done(EffectKey key) const;
  bool is_pending(EffectKey key) const;
  // Requests now waiting for another request's attempt at the same key.
  std::size_t waiting_requests() const;

  ~EffectJournal();
  EffectJournal(const EffectJournal&) = delete;
  EffectJournal& operator=(const EffectJournal&) = delete;

 private:
  // The outcome of one running attempt, shared with requests that wait for it.
  struct Attempt {
    bool finished = false;
    std::optional<std::string> error;
  };
  enum class State : std::uint8_t { Pending, Running, Done };
  struct Record {
    State state = State::Pending;
    std::optional<EffectKind> kind;  // unknown for a replayed key without a kind token
    std::string command;             // empty when replayed from a log line without it
    // Made by the first request that waits for the running attempt; most never meet one.
    std::shared_ptr<Attempt> attempt;
  };

  EffectJournal(std::filesystem::path path, int fd, Replayed replayed, JournalFileOps ops);

  // Appends one record line with its line feed in a single write and forces it to disk. A
  // failed write is cut back to intact_size_; a cut still owed is made first, and while it
  // fails the append fails without writing. Expects mu_ held.
  std::expected<void, JournalError> append_line(std::string_view text);
  // Ends a running attempt: records its outcome for its waiters, if any, and wakes them.
  // Expects mu_ held.
  void finish(Record& rec, std::optional<std::string> error);

  std::filesystem::path path_;
  mutable std::mutex mu_;
  std::condition_variable attempt_done_;
  std::size_t waiting_ = 0;
  std::unordered_map<EffectKey, Record, EffectKeyHash> records_;
  int fd_ = -1;
  JournalFileOps ops_;
  // The log's size after its last whole record; guarded by mu_, as is cut_owed_.
  std::uint64_t intact_size_ = 0;
  // A failed write left a fragment past intact_size_ that could not be cut off yet.
  bool cut_owed_ = false;
};

}  // namespace kiv::broker
