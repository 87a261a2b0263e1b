#include "kiv/broker/translation.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "kiv/broker/input_queue.hpp"
#include "kiv/platform/diag.hpp"
#include "kiv/platform/thread_group.hpp"
#include "kiv/store/epoch.hpp"
#include "kiv/store/text.hpp"

namespace kiv::broker {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kNoForm = "data did not match any variant of untagged enum KeyCmd";
constexpr std::string_view kNoCommit = "no {commit} within INJECT_COMMIT_DEADLINE";
constexpr std::string_view kStdinFailed = "stdin write failed";
// Longer deadlines are clamped so that now + deadline cannot overflow the clock (this is still
// some 34 years).
constexpr std::uint64_t kMaxDeadlineMs = std::uint64_t{1} << 40;
// The pause between exit polls while shutdown waits out its grace.
constexpr std::chrono::milliseconds kExitPoll{20};
// How much of an overlong line its diagnostic shows.
constexpr std::size_t kOverlongShown = 80;
// Line buffer capacity kept between lines.
constexpr std::size_t kKeepLineCapacity = 64 * 1024;

// Length of the Unicode white space character at the start of `s` (0 when there is none).
std::size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  auto b = static_cast<unsigned char>(s[0]);
  if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return 1;
  auto is = [&](std::string_view seq) { return s.starts_with(seq) ? seq.size() : 0; };
  if (auto n = is("\xC2\x85") + is("\xC2\xA0") + is("\xE1\x9A\x80") + is("\xE2\x80\xA8") + is("\xE2\x80\xA9") +
               is("\xE2\x80\xAF") + is("\xE2\x81\x9F") + is("\xE3\x80\x80")) {
    return n;
  }
  // U+2000..U+200A
  if (s.size() >= 3 && b == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A) {
    return 3;
  }
  return 0;
}

// Length of the Unicode white space character at the end of `s`.
std::size_t space_at_back(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::string_view tail = s.substr(s.size() - n);
    if (space_at_front(tail) == n) return n;
  }
  return 0;
}

// Strips Unicode white space at both ends of valid UTF-8.
std::string_view trim_space(std::string_view s) {
  while (std::size_t n = space_at_front(s)) s.remove_prefix(n);
  while (std::size_t n = space_at_back(s)) s.remove_suffix(n);
  return s;
}

std::vector<std::uint8_t> to_bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::optional<std::uint8_t> control_byte(std::string_view rest) {
  if (rest == "space") return 0x00;
  if (rest.size() != 1) return std::nullopt;
  char c = rest[0];
  if (c >= 'a' && c <= 'z') return static_cast<std::uint8_t>(c & 0x1F);
  switch (c) {
    case '?': return 0x7F;
    case '@': return 0x00;
    case '[': return 0x1B;
    case '\\': return 0x1C;
    case ']': return 0x1D;
    case '^': return 0x1E;
    case '_': return 0x1F;
    default: return std::nullopt;
  }
}

// Length of the UTF-8 sequence that starts with `b` (valid input assumed).
std::size_t utf8_len(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xF0) return 4;
  if (b >= 0xE0) return 3;
  return 2;
}

void inject_text(InputQueue& input, std::string_view text) { (void)enqueue_input(input, to_bytes(text)); }

// Jobs still waiting were reported delivered: they go to the console as their raw text. Closing
// the queue first makes every later job fall back to raw injection in its handler.
void hand_waiting_jobs_to_raw(FifoReceiver<std::string>& jobs, InputQueue& input) {
  for (const std::string& job : jobs.close()) inject_text(input, job);
}

void report_bad_line(std::string_view error, std::string_view line) {
  diag::emit("TRANSLATION_BIN_BAD_LINE", fmt::format("{}: {}", diag::escaped(error), diag::escaped(line)));
}

void handle_line(std::string_view line, FifoSender<KeyCmd>& keys, bool& stop) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!store::is_valid_utf8(line)) {
    stop = true;
    return;
  }
  line = trim_space(line);
  if (line.empty()) return;
  auto cmd = parse_key_cmd(line);
  if (!cmd) {
    report_bad_line(cmd.error().text(), line);
    return;
  }
  if (!keys.send(std::move(*cmd))) stop = true;
}

}  // namespace

// ---- line protocol ----------------------------------------------------------------------------

std::string to_line(const ToBinary& r) {
  std::string out;
  std::visit(
      [&](const auto& rec) {
        using R = std::decay_t<decltype(rec)>;
        if constexpr (std::is_same_v<R, ToBinary::Init>) {
          out.reserve(48 + rec.endpoint_id.size() + rec.node.size());
          out += R"({"type":"init","endpoint_id":)";
          json::write_string(out, rec.endpoint_id);
          out += R"(,"node":)";
          json::write_string(out, rec.node);
        } else if constexpr (std::is_same_v<R, ToBinary::Event>) {
          out.reserve(32 + rec.envelope.size() + rec.envelope.size() / 8);
          out += R"({"type":"event","envelope":)";
          json::write_string(out, rec.envelope);
        } else {
          out += R"({"type":"input")";
        }
      },
      r.record);
  out += "}\n";
  return out;
}

json::Result<KeyCmd> parse_key_cmd(std::string_view line) {
  auto v = json::parse(line);
  if (!v) return std::unexpected(std::move(v.error()));
  if (v->is_object()) {
    auto has = [&](const char* k) -> const json::Value* {
      auto it = v->find(k);
      return it == v->end() ? nullptr : &*it;
    };
    if (const auto* k = has("key"); k && k->is_string()) return KeyCmd{KeyCmd::Key{k->get<std::string>()}};
    if (const auto* t = has("text"); t && t->is_string()) return KeyCmd{KeyCmd::Text{t->get<std::string>()}};
    if (const auto* d = has("delay_ms"); d && d->is_number_unsigned()) {
      return KeyCmd{KeyCmd::Delay{d->get<std::uint64_t>()}};
    }
    if (const auto* c = has("commit"); c && c->is_boolean()) return KeyCmd{KeyCmd::Commit{c->get<bool>()}};
  }
  return std::unexpected(json::Error{std::string(kNoForm), std::nullopt});
}

std::optional<std::vector<std::uint8_t>> key_bytes(std::string_view name) {
  struct Named {
    std::string_view name;
    std::string_view bytes;
  };
  static constexpr std::array<Named, 25> kTable{{
      {"enter", "\r"},       {"return", "\r"},        {"cr", "\r"},         {"newline", "\n"},
      {"lf", "\n"},          {"tab", "\t"},           {"esc", "\x1b"},      {"escape", "\x1b"},
      {"backspace", "\x7f"}, {"bs", "\x7f"},          {"space", " "},       {"up", "\x1b[A"},
      {"down", "\x1b[B"},    {"right", "\x1b[C"},     {"left", "\x1b[D"},   {"home", "\x1b[H"},
      {"end", "\x1b[F"},     {"pageup", "\x1b[5~"},   {"pgup", "\x1b[5~"},  {"pagedown", "\x1b[6~"},
      {"pgdn", "\x1b[6~"},   {"delete", "\x1b[3~"},   {"del", "\x1b[3~"},   {"insert", "\x1b[2~"},
      {"ins", "\x1b[2~"},
  }};
  std::string_view trimmed = trim_space(name);
  std::string lower(trimmed);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& row : kTable) {
    if (row.name == lower) return to_bytes(row.bytes);
  }
  std::string_view l = lower;
  for (std::string_view prefix : {std::string_view("ctrl+"), std::string_view("c-")}) {
    if (!l.starts_with(prefix)) continue;
    auto b = control_byte(l.substr(prefix.size()));
    if (!b) return std::nullopt;
    return std::vector<std::uint8_t>{*b};
  }
  if (!trimmed.empty() && store::is_valid_utf8(trimmed) &&
      utf8_len(static_cast<unsigned char>(trimmed[0])) == trimmed.size()) {
    return to_bytes(trimmed);
  }
  return std::nullopt;
}

// ---- commit deadline --------------------------------------------------------------------------

std::chrono::milliseconds parse_inject_commit_deadline(std::optional<std::string_view> value) {
  if (!value) return kDefaultInjectCommitDeadline;
  const auto n = store::parse_decimal(*value, store::PlusSign::Allowed);
  if (!n) return kDefaultInjectCommitDeadline;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*n, kMaxDeadlineMs)));
}

std::chrono::milliseconds inject_commit_deadline() {
  const char* v = std::getenv("KIV_INJECT_COMMIT_DEADLINE_MS");
  if (v == nullptr) return parse_inject_commit_deadline(std::nullopt);
  return parse_inject_commit_deadline(std::string_view(v));
}

// ---- held input -------------------------------------------------------------------------------

void HeldInput::begin() {
  holding_ = true;
  bytes_.clear();
}

HeldInput::Hold HeldInput::hold(std::vector<std::uint8_t>& bytes) {
  if (!holding_) return Hold::NotHolding;
  // A batch put back may have taken the buffer past the bound for a while.
  if (bytes_.size() > kMaxBytes || bytes.size() > kMaxBytes - bytes_.size()) return Hold::Dropped;
  if (bytes_.empty()) {
    bytes_ = std::move(bytes);
  } else {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }
  return Hold::Held;
}

std::optional<std::vector<std::uint8_t>> HeldInput::take_or_stop() {
  if (bytes_.empty()) {
    holding_ = false;
    return std::nullopt;
  }
  return std::exchange(bytes_, {});
}

void HeldInput::put_back(std::vector<std::uint8_t> batch) {
  if (bytes_.empty()) {
    bytes_ = std::move(batch);
  } else {
    bytes_.insert(bytes_.begin(), batch.begin(), batch.end());
  }
}

void HeldInput::drop() {
  holding_ = false;
  bytes_ = {};
}

void release_held_input(LockedHeldInput& held, InputQueue& input) {
  for (;;) {
    std::optional<std::vector<std::uint8_t>> batch;
    {
      std::lock_guard lk(held.m);
      batch = held.held.take_or_stop();
    }
    if (!batch) return;
    // Held input was answered "applied" already: a full queue keeps it held, ahead of what
    // comes meanwhile, until the writer makes room. Only a writer gone loses it.
    if (offer_input_or_keep(input, *batch) != Enqueued::Full) continue;
    {
      std::lock_guard lk(held.m);
      held.held.put_back(std::move(*batch));
    }
    wait_for_input_room(input);
  }
}

// ---- the child --------------------------------------------------------------------------------

TranslationChild::TranslationChild(std::uint32_t pid, platform::ChildProcess child, platform::PipeWriter in,
                                   std::shared_ptr<platform::Wake> down)
    : pid_(pid),
      down_(std::move(down)),
      child_(std::move(child)),
      stdin_(std::make_shared<platform::PipeWriter>(std::move(in))) {}

platform::IoResult<std::shared_ptr<TranslationChild>> TranslationChild::spawn(const std::string& path,
                                                                             FifoSender<KeyCmd> keys) {
  auto down = platform::Wake::make();
  if (!down) return std::unexpected(down.error());
  auto started = platform::spawn_piped(path);
  if (!started) return std::unexpected(started.error());
  // A binary that stops reading must not block whoever writes to it: the notice is dropped,
  // a record waits no longer than its deadline.
  if (auto nb = started->stdin_pipe.set_nonblocking(); !nb) {
    (void)started->process.kill();
    (void)started->process.wait();
    return std::unexpected(nb.error());
  }
  std::uint32_t pid = started->process.pid();
  auto child = std::make_shared<TranslationChild>(pid, std::move(started->process), std::move(started->stdin_pipe),
                                                  *down);
  // It ends by itself at the child's end of output, once nobody takes its commands or once the
  // child is shut down, and it holds nothing of the child but the pipe and the wake.
  if (auto reading = platform::start_thread("kiv-xlate-keys", [out = std::move(started->stdout_pipe),
                                                               keys = std::move(keys), down = *down]() mutable {
        read_key_commands(std::move(out), std::move(keys), down.get());
      });
      !reading) {
    (void)child->shutdown(std::chrono::milliseconds(0));
    return std::unexpected(reading.error());
  }
  return child;
}

platform::IoResult<void> TranslationChild::send_record(const ToBinary& r, Clock::time_point deadline,
                                                       const platform::Wake* stop) {
  const std::string line = to_line(r);
  auto rest = std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
  for (;;) {
    std::shared_ptr<platform::PipeWriter> in;
    {
      std::lock_guard lk(stdin_mu_);
      if (!stdin_) return {};
      if (torn_) return std::unexpected(platform::IoError{platform::IoErrorKind::BrokenPipe, "a record was torn"});
      auto n = stdin_->write_now(rest);
      if (!n) {
        record_open_ = false;
        return std::unexpected(n.error());
      }
      rest = rest.subspan(*n);
      record_open_ = !rest.empty();
      if (rest.empty()) return stdin_->flush();
      in = stdin_;
    }
    auto room = in->wait_writable_until(deadline, stop ? stop : down_.get());
    if (!room || !*room) {
      std::lock_guard lk(stdin_mu_);
      record_open_ = false;
      torn_ = true;
      if (!room) return std::unexpected(room.error());
      return std::unexpected(platform::IoError{platform::IoErrorKind::TimedOut, "the binary stopped reading"});
    }
  }
}

void TranslationChild::send_notice() {
  // Never destroyed: connection threads may still send notices while the process exits.
  static const std::string& kNotice = *new std::string(to_line(ToBinary{ToBinary::Input{}}));
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(kNotice.data()), kNotice.size());
  std::lock_guard lk(stdin_mu_);
  if (!stdin_) return;
  bool written = false;
  if (!record_open_ && !torn_) {
    // Shorter than PIPE_BUF: the pipe takes it whole or not at all.
    auto n = stdin_->write_now(bytes);
    written = n && *n == bytes.size();
  }
  if (written) {
    notice_dropped_ = false;
    return;
  }
  if (!std::exchange(notice_dropped_, true)) {
    diag::emit("TRANSLATION_NOTICE_DROPPED", "the binary is not reading its input; input notices are dropped");
  }
}

void TranslationChild::close_stdin() {
  std::lock_guard lk(stdin_mu_);
  stdin_.reset();
}

ShutdownOutcome TranslationChild::shutdown(std::chrono::milliseconds grace) {
  close_stdin();
  std::lock_guard lk(child_mu_);
  if (!child_) return ShutdownOutcome::AlreadyDown;
  // Whatever the way out, the waits on the child end with it.
  struct SetOnExit {
    platform::Wake& w;
    ~SetOnExit() { w.set(); }
  } set_down{*down_};
  const auto deadline = Clock::now() + grace;
  for (;;) {
    auto done = child_->try_wait();
    if (!done) break;
    if (done->has_value()) {
      child_.reset();
      return ShutdownOutcome::Exited;
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(kExitPoll);
  }
  (void)child_->kill();
  (void)child_->wait();
  child_.reset();
  return ShutdownOutcome::Killed;
}

void read_key_commands(platform::PipeReader out, FifoSender<KeyCmd> keys, const platform::Wake* down) {
  std::array<std::uint8_t, 8192> buf;
  std::string line;
  std::string overlong;  // the start of a line past kMaxKeyCmdLine, kept for its diagnostic
  bool too_long = false;
  bool stop = false;
  while (!stop) {
    auto n = out.read(buf, down);
    if (!n || *n == 0) break;
    std::string_view chunk(reinterpret_cast<const char*>(buf.data()), *n);
    while (!chunk.empty() && !stop) {
      auto nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!too_long && line.size() + part.size() > kMaxKeyCmdLine) {
        too_long = true;
        overlong = line.substr(0, kOverlongShown);
        line.clear();
      }
      if (!too_long) line.append(part);
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (too_long) {
        report_bad_line(fmt::format("line longer than {} bytes", kMaxKeyCmdLine),
                        store::utf8_lossy(overlong) + "...");
        too_long = false;
        overlong.clear();
      } else {
        handle_line(line, keys, stop);
        // Give back what one long line took.
        if (line.capacity() > kKeepLineCapacity) {
          line = std::string();
        } else {
          line.clear();
        }
      }
    }
  }
  // A last line without its line feed still counts, unless the child was shut down.
  if (down && down->is_set()) return;
  if (!stop && !too_long && !line.empty()) handle_line(line, keys, stop);
}

// ---- the handle and the injector --------------------------------------------------------------

void translation_fault(std::atomic<bool>& faulted, TranslationChild& child, std::string_view reason) {
  faulted.store(true, std::memory_order_relaxed);
  diag::emit("TRANSLATION_FAULT", fmt::format("{} \u2014 terminating binary, reverting to raw inject", reason));
  (void)child.shutdown();
}

void run_injector(FifoReceiver<std::string> jobs, FifoReceiver<KeyCmd> keys, std::shared_ptr<InputQueue> input,
                  std::shared_ptr<TranslationChild> child, std::shared_ptr<LockedHeldInput> held,
                  std::shared_ptr<std::atomic<bool>> faulted) {
  const platform::Wake& down = child->down();
  // Shut down from outside (the session ends with the broker): what the job held goes with it.
  auto ended = [&] {
    if (!down.is_set()) return false;
    std::lock_guard lk(held->m);
    held->held.drop();
    return true;
  };
  for (;;) {
    std::optional<std::string> job = jobs.recv();
    if (!job) {
      (void)child->shutdown();
      return;
    }
    if (ended()) return;
    // What the binary wrote between jobs belongs to no job.
    keys.discard();
    {
      std::lock_guard lk(held->m);
      held->held.begin();
    }
    // The event's write counts against the job's deadline: a binary that stopped reading
    // faults like one that never commits, instead of holding the input for ever.
    const auto deadline = Clock::now() + inject_commit_deadline();
    ToBinary event{ToBinary::Event{std::move(*job)}};
    if (!child->send_record(event, deadline)) {
      if (ended()) return;
      release_held_input(*held, *input);
      // The binary never got this job, which was reported delivered: it goes in raw too.
      inject_text(*input, std::get<ToBinary::Event>(event.record).envelope);
      hand_waiting_jobs_to_raw(jobs, *input);
      translation_fault(*faulted, *child, kStdinFailed);
      return;
    }
    bool committed = false;
    while (!committed && !down.is_set()) {
      const auto now = Clock::now();
      if (now >= deadline) break;
      std::optional<KeyCmd> cmd = keys.recv_until(deadline);
      if (!cmd) break;
      std::visit(
          [&](auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, KeyCmd::Key>) {
              if (auto b = key_bytes(c.key)) (void)enqueue_input(*input, std::move(*b));
            } else if constexpr (std::is_same_v<C, KeyCmd::Text>) {
              inject_text(*input, c.text);
            } else if constexpr (std::is_same_v<C, KeyCmd::Delay>) {
              const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
              (void)down.sleep_for(std::min(left, std::chrono::milliseconds(static_cast<std::int64_t>(
                                                      std::min<std::uint64_t>(c.delay_ms, kMaxDeadlineMs)))));
            } else {
              committed = true;
            }
          },
          cmd->form);
    }
    if (ended()) return;
    release_held_input(*held, *input);
    if (!committed) {
      hand_waiting_jobs_to_raw(jobs, *input);
      translation_fault(*faulted, *child, kNoCommit);
      return;
    }
  }
}

std::shared_ptr<TranslationHandle> TranslationHandle::start(std::string_view binary, std::string_view endpoint,
                                                            std::shared_ptr<InputQueue> input,
                                                            const platform::Wake* stop) {
  auto [key_tx, key_rx] = make_fifo<KeyCmd>(kKeyCmdQueueDepth);
  auto child = TranslationChild::spawn(std::string(binary), std::move(key_tx));
  if (!child) {
    diag::emit_line(
        fmt::format("TRANSLATION_SPAWN_FAILED:{}: {} \u2014 degrading to raw inject", diag::escaped(binary),
                    diag::escaped(child.error().text())));
    return nullptr;
  }
  // A binary that cannot take its init still gets its jobs; the first failed one faults it (an
  // init left torn fails every later record).
  (void)(*child)->send_record(ToBinary{ToBinary::Init{std::string(endpoint), store::machine_label().value_or("")}},
                              Clock::now() + inject_commit_deadline(), stop);
  auto held = std::make_shared<LockedHeldInput>();
  auto faulted = std::make_shared<std::atomic<bool>>(false);
  auto [job_tx, job_rx] = make_fifo<std::string>(kJobQueueDepth);
  // It ends by itself once the handle (and so the job queue) is gone, or at a fault.
  if (auto started = platform::start_thread("kiv-injector", [job_rx = std::move(job_rx), key_rx = std::move(key_rx),
                                                             input = std::move(input), c = *child, held,
                                                             faulted]() mutable {
        run_injector(std::move(job_rx), std::move(key_rx), std::move(input), c, held, faulted);
      });
      !started) {
    (*child)->shutdown();
    diag::emit_line(fmt::format("TRANSLATION_SPAWN_FAILED:{}: {} \u2014 degrading to raw inject",
                                diag::escaped(binary), diag::escaped(started.error().text())));
    return nullptr;
  }
  return std::make_shared<TranslationHandle>(std::move(job_tx), std::move(held), std::move(*child), std::move(faulted));
}

void TranslationHandle::end() {
  faulted_->store(true, std::memory_order_relaxed);
  {
    std::lock_guard lk(held_->m);
    held_->held.drop();
  }
  (void)child_->shutdown(std::chrono::milliseconds(0));
  jobs_.close();
}

HeldInput::Hold TranslationHandle::hold(std::vector<std::uint8_t>& bytes, InputQueue& input) {
  HeldInput::Hold held;
  {
    std::lock_guard lk(held_->m);
    held = held_->held.hold(bytes);
  }
  if (held == HeldInput::Hold::Dropped) refuse_input(input);
  return held;
}

}  // namespace kiv::broker
