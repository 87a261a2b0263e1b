#include "kiv/broker/effect.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <fmt/std.h>

#include "kiv/json/json.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/text.hpp"
namespace kiv::broker {

namespace {

JournalError os_error(std::string_view what, const std::filesystem::path& path, int err) {
  return JournalError{fmt::format("failed to {} effects log {}: {}", what, path.string(), std::strerror(err))};
}

JournalError open_error(const std::filesystem::path& path, const platform::IoError& e) {
  return JournalError{fmt::format("failed to open effects log {}: {}", path.string(), e.text())};
}

// Decodes one UTF-8 sequence at s[i]. Returns its length and code point, or 0 when the bytes
// there are not valid UTF-8 (truncated, overlong, surrogate or above U+10FFFF).
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  std::size_t len;
  char32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_unicode_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Splits a line at runs of Unicode white space. False when the line is not valid UTF-8.
bool split_tokens(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < line.size();) {
    char32_t cp;
    const std::size_t len = decode_utf8(line, i, cp);
    if (len == 0) return false;
    if (is_unicode_space(cp)) {
      if (start != std::string_view::npos) out.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return true;
}

void replay_line(const std::vector<std::string_view>& tokens, Replayed& r) {
  if (tokens.size() < 3) return;
  const bool pending = tokens[0] == "PENDING";
  if (!pending && tokens[0] != "DONE") return;
  const auto sid = store::parse_decimal(tokens[1], store::PlusSign::Allowed);
  const auto op = store::parse_decimal(tokens[2], store::PlusSign::Allowed);
  if (!sid || !op) return;
  const EffectKey key{*sid, *op};
  if (pending) {
    // A done key belongs to the command whose attempt completed it, whatever follows.
    if (r.done.contains(key)) return;
    // A key that completed nothing went to the next command that used it: the latest line
    // names the attempt a "DONE" would complete.
    const auto kind = tokens.size() >= 4 ? effect_kind_from_str(tokens[3]) : std::nullopt;
    if (kind) {
      r.kinds.insert_or_assign(key, *kind);
    } else {
      r.kinds.erase(key);
    }
    if (tokens.size() >= 5) {
      r.commands.insert_or_assign(key, std::string(tokens[4]));
    } else {
      r.commands.erase(key);
    }
    r.pending.insert(key);
    return;
  }
  r.pending.erase(key);
  r.done.insert(key);
}

std::expected<void, JournalError> write_all(const JournalFileOps& ops, int fd, std::string_view data,
                                            const std::filesystem::path& path) {
  while (!data.empty()) {
    const ssize_t n = ops.write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::size_t EffectKeyHash::operator()(const EffectKey& k) const {
  const std::uint64_t in[2] = {k.session_id, k.op_id};
  return static_cast<std::size_t>(json::key_hash({reinterpret_cast<const char*>(in), sizeof in}));
}

std::string_view as_str(EffectKind kind) {
  switch (kind) {
    case EffectKind::Pty: return "pty";
    case EffectKind::Spool: return "spool";
    case EffectKind::Registry: return "registry";
    case EffectKind::NetDial: return "net-dial";
    case EffectKind::NetSend: return "net-send";
  }
  return "pty";
}

std::optional<EffectKind> effect_kind_from_str(std::string_view text) {
  for (auto k : {EffectKind::Pty, EffectKind::Spool, EffectKind::Registry, EffectKind::NetDial,
                 EffectKind::NetSend}) {
    if (as_str(k) == text) return k;
  }
  return std::nullopt;
}

bool is_durable(EffectKind kind) { return kind != EffectKind::Pty; }

std::expected<Replayed, JournalError> EffectJournal::replay(const std::filesystem::path& path) {
  Replayed r;
  auto file = store::open_with_options(path, O_RDONLY);
  if (!file) {
    if (file.error().kind == platform::IoErrorKind::NotFound) return r;
    return std::unexpected(open_error(path, file.error()));
  }
  const int fd = file->fd();
  std::string buf;
  std::vector<std::string_view> tokens;
  std::uint64_t line_no = 0;
  auto take_line = [&](std::string_view line) -> bool {
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!split_tokens(line, tokens)) return false;
    replay_line(tokens, r);
    return true;
  };
  auto bad_utf8 = [&] {
    return JournalError{fmt::format("failed to read effects log {}: line {} is not valid UTF-8", path.string(), line_no)};
  };
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("read", path, errno));
    }
    if (n == 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (!take_line(std::string_view(buf).substr(start, nl - start))) return std::unexpected(bad_utf8());
    }
    r.intact_size += start;
    buf.erase(0, start);
  }
  (void)file->close();
  // What is left in `buf` lacks its line feed: a torn record, never acknowledged. It still has
  // to be valid UTF-8, as every byte of the log does.
  if (!buf.empty()) {
    ++line_no;
    std::string_view rest = buf;
    for (std::size_t i = 0; i < rest.size();) {
      char32_t cp;
      const std::size_t len = decode_utf8(rest, i, cp);
      if (len == 0) return std::unexpected(bad_utf8());
      i += len;
    }
  }
  return r;
}

std::expected<std::shared_ptr<EffectJournal>, JournalError> EffectJournal::open(std::filesystem::path path,
                                                                                 JournalFileOps ops) {
  if (const auto dir = path.parent_path(); !dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      return std::unexpected(
          JournalError{fmt::format("failed to create directory {}: {}", dir.string(), ec.message())});
    }
  }
  auto replayed = replay(path);
  if (!replayed) return std::unexpected(std::move(replayed.error()));

  auto file = store::open_with_options(path, O_RDWR | O_APPEND | O_CREAT, 0600);
  if (!file) return std::unexpected(open_error(path, file.error()));
  const int fd = file->release();

  // A record torn by a crash has no line feed. Replay skipped it; cut it off, or the line feed
  // of the next record would complete it and a later replay would read it as a record.
  if (const off_t size = ::lseek(fd, 0, SEEK_END); size > static_cast<off_t>(replayed->intact_size)) {
    if (::ftruncate(fd, static_cast<off_t>(replayed->intact_size)) != 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(os_error("cut the torn last record of", path, err));
    }
  }
  return std::shared_ptr<EffectJournal>(new EffectJournal(std::move(path), fd, std::move(*replayed), ops));
}

EffectJournal::EffectJournal(std::filesystem::path path, int fd, Replayed replayed, JournalFileOps ops)
    : path_(std::move(path)), fd_(fd), ops_(ops), intact_size_(replayed.intact_size) {
  for (const auto& key : replayed.pending) records_[key].state = State::Pending;
  for (const auto& key : replayed.done) records_[key].state = State::Done;
  for (const auto& [key, kind] : replayed.kinds) {
    if (auto it = records_.find(key); it != records_.end()) it->second.kind = kind;
  }
  for (auto& [key, command] : replayed.commands) {
    if (auto it = records_.find(key); it != records_.end()) it->second.command = std::move(command);
  }
}

EffectJournal::~EffectJournal() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, JournalError> EffectJournal::append_line(std::string_view text) {
  const auto intact = static_cast<off_t>(intact_size_);
  if (cut_owed_) {
    if (ops_.truncate(fd_, intact) != 0) return std::unexpected(os_error("cut the torn record of", path_, errno));
    cut_owed_ = false;
  }
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  // One write per record, so a crash tears at most this record and never joins two.
  if (auto w = write_all(ops_, fd_, line, path_); !w) {
    // Cut off whatever part of the record reached the file, now or before the next record.
    if (ops_.truncate(fd_, intact) != 0) cut_owed_ = true;
    return w;
  }
  intact_size_ += line.size();
  if (::fsync(fd_) != 0) return std::unexpected(os_error("sync", path_, errno));
  return {};
}

void EffectJournal::finish(Record& rec, std::optional<std::string> error) {
  if (!rec.attempt) return;
  rec.attempt->finished = true;
  rec.attempt->error = std::move(error);
  rec.attempt.reset();
  attempt_done_.notify_all();
}

std::expected<bool, JournalError> EffectJournal::apply(std::uint64_t session_id, std::uint64_t op_id,
                                                       EffectKind kind, std::string_view command,
                                                       EffectRef effect) {
  const EffectKey key{session_id, op_id};
  std::unique_lock lock(mu_);
  auto it = records_.find(key);
  // A key whose attempt failed, or that a crash left pending, completed nothing: it is free for
  // whichever command comes next. One completed or running belongs to its command.
  if (it != records_.end() && it->second.state != State::Pending) {
    Record& rec = it->second;
    const bool other_kind = rec.kind && *rec.kind != kind;
    const bool other_command = !rec.command.empty() && !command.empty() && rec.command != command;
    if (other_kind || other_command) {
      const std::string_view owner = rec.command.empty() ? as_str(*rec.kind) : std::string_view(rec.command);
      return std::unexpected(JournalError{fmt::format("operation id {} was already used by {}", op_id, owner)});
    }
    if (rec.state == State::Done) return true;
    if (rec.state == State::Running) {
      // Answer from the attempt in flight rather than running the effect twice.
      if (!rec.attempt) rec.attempt = std::make_shared<Attempt>();
      const auto attempt = rec.attempt;
      ++waiting_;
      attempt_done_.wait(lock, [&] { return attempt->finished; });
      --waiting_;
      if (attempt->error) return std::unexpected(JournalError{*attempt->error});
      return true;
    }
  }

  if (is_durable(kind)) {
    // The command token lets a reopened journal refuse a key reused by another command of the
    // same kind ("net-stream-open" and "net-stream-send" both journal "net-send").
    const std::string line = command.empty()
                                 ? fmt::format("PENDING {} {} {}", session_id, op_id, as_str(kind))
                                 : fmt::format("PENDING {} {} {} {}", session_id, op_id, as_str(kind), command);
    if (auto w = append_line(line); !w) {
      return std::unexpected(std::move(w.error()));
    }
  }
  // The lock was held since the lookup: `it` still says whether the key has a record.
  if (it == records_.end()) it = records_.try_emplace(key).first;
  Record& rec = it->second;
  rec.state = State::Running;
  rec.kind = kind;
  rec.command = std::string(command);
  lock.unlock();

  EffectResult outcome = effect();

  lock.lock();
  // The reference stays valid: records are never erased and rehashing keeps node addresses.
  if (!outcome) {
    rec.state = State::Pending;
    finish(rec, outcome.error());
    return std::unexpected(JournalError{std::move(outcome.error())});
  }
  if (is_durable(kind)) {
    if (auto w = append_line(fmt::format("DONE {} {}", session_id, op_id)); !w) {
      rec.state = State::Pending;
      finish(rec, w.error().message);
      return std::unexpected(std::move(w.error()));
    }
  }
  rec.state = State::Done;
  finish(rec, std::nullopt);
  return false;
}

bool EffectJournal::is_done(EffectKey key) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(key);
  return it != records_.end() && it->second.state == State::Done;
}

std::size_t EffectJournal::waiting_requests() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

bool EffectJournal::is_pending(EffectKey key) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(key);
  return it != records_.end() && it->second.state != State::Done;
}

}  // namespace kiv::broker
