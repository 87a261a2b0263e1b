#pragma once
// The effect journal: runs a side effect at most once per (session id, operation id) key.
//
// Durable kinds are written ahead to an append-only text log, one record per line:
//   "PENDING <session> <op> <kind>"  forced to disk before the effect runs,
//   "DONE <session> <op>"            forced to disk after it succeeded,
// so a broker bound again to the same log still knows which operations completed. Kind "pty"
// is tracked in memory only.
//
// The state lock is released while an effect runs, so a slow effect (a mesh dial) does not hold
// up other keys. A request for a key whose attempt is still running waits for that attempt and
// answers from its result instead of running the effect a second time. A key belongs to the
// command that first used it; another command reusing it gets an error, not a silent "already
// applied".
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

struct EffectKeyHash {
  std::size_t operator()(const EffectKey& k) const noexcept {
    return std::hash<std::uint64_t>{}(k.session_id * 0x9E3779B97F4A7C15ull ^ k.op_id);
  }
};

using EffectKeySet = std::unordered_set<EffectKey, EffectKeyHash>;

// A journal failure (log I/O, a failed effect, a key owned by another command). The text is
// what a handler quotes after its own prefix.
struct JournalError {
  std::string message;
  const std::string& text() const { return message; }
};

// What a replay of the log found. `kinds` holds the kind of every key whose PENDING line named
// a known kind.
struct Replayed {
  EffectKeySet done;
  EffectKeySet pending;
  std::unordered_map<EffectKey, EffectKind, EffectKeyHash> kinds;
};

// An effect returns nothing on success or the text of its failure.
using EffectResult = std::expected<void, std::string>;
using Effect = std::function<EffectResult()>;

class EffectJournal {
 public:
  // Creates the log's directory when missing, replays an existing log and opens it for
  // appending (creating it). Any failure, an invalid UTF-8 line included, fails the open.
  static std::expected<std::shared_ptr<EffectJournal>, JournalError> open(std::filesystem::path path);

  // Reads the log: a missing file gives empty sets; unreadable or non-UTF-8 content fails.
  static std::expected<Replayed, JournalError> replay(const std::filesystem::path& path);

  // Runs `effect` unless the key is already done. Returns true when it was already applied
  // (the effect did not run), false when this call ran it to success. `command` names the
  // request kind using the key; a key used before by a different command or kind fails
  // without running anything. Takes the journal lock itself; call with no lock held.
  std::expected<bool, JournalError> apply(std::uint64_t session_id, std::uint64_t op_id, EffectKind kind,
                                          std::string_view command, const Effect& effect);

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
    std::string command;             // empty when replayed: the log does not carry it
    std::shared_ptr<Attempt> attempt;  // set while Running
  };

  EffectJournal(std::filesystem::path path, int fd, bool needs_line_feed, Replayed replayed);

  // Appends one record line with its line feed in a single write and forces it to disk.
  // Expects mu_ held.
  std::expected<void, JournalError> append_line(std::string_view text);
  // Ends a running attempt: records its outcome and wakes its waiters. Expects mu_ held.
  void finish(Record& rec, std::optional<std::string> error);

  std::filesystem::path path_;
  mutable std::mutex mu_;
  std::condition_variable attempt_done_;
  std::size_t waiting_ = 0;
  std::unordered_map<EffectKey, Record, EffectKeyHash> records_;
  int fd_ = -1;
  // The log does not end with a line feed (a torn last record): the next append starts with one.
  bool needs_line_feed_ = false;
};

}  // namespace kiv::broker
