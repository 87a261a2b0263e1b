#include "kiv/broker/served_broker.hpp"
#include "kiv/broker/translation.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kiv/broker/broker.hpp"
#include "kiv/platform/diag.hpp"
#include "kiv/broker/input_queue.hpp"
#include "kiv/proto/b64.hpp"
#include "kiv/proto/codec.hpp"
#include "kiv/proto/transport.hpp"
#include "kiv/platform/test_socket_test.hpp"
#include "kiv/platform/bounds_test.hpp"
#include "kiv/platform/stray_test.hpp"

namespace kiv::broker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr auto kTranslationDeadline = platform::generous(10s);

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

const std::string kFaultNoCommit =
    "TRANSLATION_FAULT: no {commit} within INJECT_COMMIT_DEADLINE \u2014 terminating binary, reverting to raw inject";
const std::string kFaultStdin =
    "TRANSLATION_FAULT: stdin write failed \u2014 terminating binary, reverting to raw inject";

// Everything a session's input queue passed on, with a wait for it.
struct Sink {
  std::mutex m;
  std::condition_variable cv;
  std::string out;

  bool wait_for(const std::string& want) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, kTranslationDeadline, [&] { return out.size() >= want.size(); }) && out == want;
  }
  std::string snapshot() {
    std::lock_guard lk(m);
    return out;
  }
};

std::shared_ptr<InputQueue> queue_into(const std::shared_ptr<Sink>& sink) {
  return start_input_queue(
      [sink](std::span<const std::uint8_t> b) {
        {
          std::lock_guard lk(sink->m);
          sink->out.append(reinterpret_cast<const char*>(b.data()), b.size());
        }
        sink->cv.notify_all();
      },
      kDefaultInputQueueDepth, "", {}).value();
}

// Diagnostic lines, with a wait for one.
struct Diags {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> lines;
  diag::ScopedCapture capture{[this](std::string_view l) {
    {
      std::lock_guard lk(m);
      lines.emplace_back(l);
    }
    cv.notify_all();
  }};

  template <class Pred>
  std::optional<std::string> wait_match(Pred pred) {
    std::unique_lock lk(m);
    std::optional<std::string> found;
    cv.wait_for(lk, kTranslationDeadline, [&] {
      for (const auto& l : lines) {
        if (pred(l)) found = l;
      }
      return found.has_value();
    });
    return found;
  }
  bool wait_line(const std::string& want) {
    return wait_match([&](const std::string& l) { return l == want; }).has_value();
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lk(m);
    return lines;
  }
};

// A scratch directory with the stub binary linked under the name that picks its behaviour.
class StubDir {
 public:
  StubDir() {
    char tmpl[] = "/tmp/kiv-translation-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  // A directory that cannot go fails the test, not the process (a throw out of a destructor).
  ~StubDir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    EXPECT_FALSE(ec) << dir_ << ": " << ec.message();
  }

  std::string binary(const std::string& mode) const {
    fs::path p = dir_ / mode;
    if (!fs::exists(p)) fs::create_symlink(KIV_TRANSLATOR_STUB, p);
    return p.string();
  }
  // The records the stub named `mode` has read, once there are at least `n`.
  std::vector<std::string> records(const std::string& mode, std::size_t n) const {
    const auto until = std::chrono::steady_clock::now() + kTranslationDeadline;
    std::vector<std::string> out;
    do {
      out.clear();
      std::ifstream in(dir_ / (mode + ".log"));
      for (std::string l; std::getline(in, l);) out.push_back(l);
      if (out.size() >= n) break;
      // The stub is another process: its log can only be polled.
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < until);
    return out;
  }

 private:
  fs::path dir_;
};

// Sets an environment variable for one test and restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// ---- tables -----------------------------------------------------------------------------------

TEST(KeyBytes, NamesControlKeysAndSingleCharacters) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"enter", "\r"},         {"Enter", "\r"},         {"RETURN", "\r"},       {"cr", "\r"},
      {"newline", "\n"},       {"lf", "\n"},            {"  tab  ", "\t"},      {"esc", "\x1b"},
      {"escape", "\x1b"},      {"backspace", "\x7f"},   {"bs", "\x7f"},         {"space", " "},
      {"up", "\x1b[A"},        {"down", "\x1b[B"},      {"right", "\x1b[C"},    {"left", "\x1b[D"},
      {"home", "\x1b[H"},      {"end", "\x1b[F"},       {"pageup", "\x1b[5~"},  {"pgup", "\x1b[5~"},
      {"pagedown", "\x1b[6~"}, {"pgdn", "\x1b[6~"},     {"delete", "\x1b[3~"},  {"del", "\x1b[3~"},
      {"insert", "\x1b[2~"},   {"ins", "\x1b[2~"},      {"ctrl+c", "\x03"},     {"C-C", "\x03"},
      {"CTRL+c", "\x03"},      {"ctrl+a", "\x01"},      {"c-z", "\x1a"},        {"ctrl+?", "\x7f"},
      {"ctrl+[", "\x1b"},      {"ctrl+\\", "\x1c"},     {"ctrl+]", "\x1d"},     {"ctrl+^", "\x1e"},
      {"ctrl+_", "\x1f"},      {"x", "x"},              {"X", "X"},             {"\xc3\xa9", "\xc3\xa9"},
      {" q ", "q"},            {"ctrl+ab", std::nullopt}, {"ctrl+", std::nullopt}, {"ctrl+1", std::nullopt},
      {"c-", std::nullopt},    {"f13", std::nullopt},   {"", std::nullopt},     {"   ", std::nullopt},
      {"ab", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = key_bytes(c.name);
    if (!c.want) {
      EXPECT_FALSE(got) << "name '" << c.name << "'";
      continue;
    }
    ASSERT_TRUE(got) << "name '" << c.name << "'";
    EXPECT_EQ(std::string(got->begin(), got->end()), *c.want) << "name '" << c.name << "'";
  }
  // Zero bytes do not fit the table's text literals.
  for (std::string_view name : {"ctrl+space", "ctrl+@", "C-SPACE"}) {
    EXPECT_EQ(key_bytes(name), std::vector<std::uint8_t>{0x00}) << name;
  }
}

TEST(KeyCmd, FirstFittingFormWins) {
  struct Case {
    std::string_view line;
    KeyCmd want;
  };
  const Case cases[] = {
      {R"({"key":"Enter"})", {KeyCmd::Key{"Enter"}}},
      {R"({"key":"a","text":"b"})", {KeyCmd::Key{"a"}}},
      {R"({"key":1,"text":"b"})", {KeyCmd::Text{"b"}}},
      {R"({"text":"ls","extra":[1,2]})", {KeyCmd::Text{"ls"}}},
      {R"({"delay_ms":10000})", {KeyCmd::Delay{10000}}},
      {R"({"delay_ms":18446744073709551615})", {KeyCmd::Delay{18446744073709551615ull}}},
      {R"({"commit":true})", {KeyCmd::Commit{true}}},
      {R"({"commit":false})", {KeyCmd::Commit{false}}},
  };
  for (const auto& c : cases) {
    auto got = parse_key_cmd(c.line);
    ASSERT_TRUE(got) << c.line << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.line;
  }
}

TEST(KeyCmd, LinesThatFitNoFormCarryTheReaderText) {
  const std::string no_form = "data did not match any variant of untagged enum KeyCmd";
  for (std::string_view line : {R"({"delay_ms":-5})", R"({"delay_ms":1.5})", R"({"commit":"yes"})", R"({})",
                                R"([{"key":"a"}])", R"("enter")"}) {
    auto got = parse_key_cmd(line);
    ASSERT_FALSE(got) << line;
    EXPECT_EQ(got.error().text(), no_form) << line;
  }
  auto not_json = parse_key_cmd("not json");
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().text(), "expected ident at line 1 column 2");
}

TEST(ToBinary, OneCompactLineTypeFirst) {
  EXPECT_EQ(to_line({ToBinary::Init{"ep-1", "box"}}), "{\"type\":\"init\",\"endpoint_id\":\"ep-1\",\"node\":\"box\"}\n");
  EXPECT_EQ(to_line({ToBinary::Event{"say \"hi\"\n"}}), "{\"type\":\"event\",\"envelope\":\"say \\\"hi\\\"\\n\"}\n");
  EXPECT_EQ(to_line({ToBinary::Input{}}), "{\"type\":\"input\"}\n");
}

TEST(InjectCommitDeadline, ParsesUnsignedMillisecondsElseTheDefault) {
  struct Case {
    std::optional<std::string_view> value;
    std::chrono::milliseconds want;
  };
  const Case cases[] = {
      {std::nullopt, 5000ms}, {"0", 0ms},       {"250", 250ms},   {"+8", 8ms},
      {"", 5000ms},           {"+", 5000ms},    {" 10", 5000ms},  {"10 ", 5000ms},
      {"-5", 5000ms},         {"abc", 5000ms},  {"1.5", 5000ms},  {"18446744073709551616", 5000ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_inject_commit_deadline(c.value), c.want) << c.value.value_or("<unset>");
  }
}

TEST(HeldInput, HoldsOnlyDuringAJobAndHandsOutInOrder) {
  using Hold = HeldInput::Hold;
  HeldInput h;
  auto a = bytes("a");
  EXPECT_EQ(h.hold(a), Hold::NotHolding);
  EXPECT_EQ(a, bytes("a"));  // left to the caller
  h.begin();
  for (auto s : {"b", "c"}) {
    auto v = bytes(s);
    EXPECT_EQ(h.hold(v), Hold::Held);
  }
  EXPECT_EQ(h.take_or_stop(), bytes("bc"));
  EXPECT_TRUE(h.holding());  // still holding until a pass finds nothing
  auto d = bytes("d");
  EXPECT_EQ(h.hold(d), Hold::Held);
  EXPECT_EQ(h.take_or_stop(), bytes("d"));
  EXPECT_EQ(h.take_or_stop(), std::nullopt);
  EXPECT_FALSE(h.holding());
  // A new job starts from an empty buffer.
  h.begin();
  EXPECT_EQ(h.take_or_stop(), std::nullopt);
}

TEST(HeldInput, BytesPastTheBoundAreDropped) {
  HeldInput h;
  h.begin();
  std::vector<std::uint8_t> big(HeldInput::kMaxBytes, 'x');
  EXPECT_EQ(h.hold(big), HeldInput::Hold::Held);
  auto more = bytes("y");
  EXPECT_EQ(h.hold(more), HeldInput::Hold::Dropped);
  auto out = h.take_or_stop();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), HeldInput::kMaxBytes);
  EXPECT_EQ(out->back(), 'x');
  // Too big on its own, also into an empty buffer.
  std::vector<std::uint8_t> huge(HeldInput::kMaxBytes + 1, 'z');
  EXPECT_EQ(h.hold(huge), HeldInput::Hold::Dropped);
  // A batch put back goes first and may leave the buffer past the bound: nothing more is held.
  auto y = bytes("y");
  EXPECT_EQ(h.hold(y), HeldInput::Hold::Held);
  h.put_back(std::move(*out));
  auto z = bytes("z");
  EXPECT_EQ(h.hold(z), HeldInput::Hold::Dropped);
  out = h.take_or_stop();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), HeldInput::kMaxBytes + 1);
  EXPECT_EQ(out->front(), 'x');
  EXPECT_EQ(out->back(), 'y');
}

// ---- the reader -------------------------------------------------------------------------------

// Feeds `text` to read_key_commands through a real pipe; the commands it queued.
std::vector<KeyCmd> read_through_pipe(const std::string& text) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  auto [tx, rx] = make_fifo<KeyCmd>(kKeyCmdQueueDepth);
  std::thread reader([out = platform::PipeReader(platform::PtyFd(fds[0])), tx = std::move(tx)]() mutable {
    read_key_commands(std::move(out), std::move(tx));
  });
  std::thread writer([&] {
    std::string_view rest = text;
    while (!rest.empty()) {
      ssize_t n = ::write(fds[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fds[1]);
  });
  std::vector<KeyCmd> out;
  while (auto c = rx.recv()) out.push_back(std::move(*c));
  writer.join();
  reader.join();
  return out;
}

TEST(ReadKeyCommands, SplitsTrimsAndSkipsBadLines) {
  Diags diags;
  std::string overlong = "{\"text\":\"" + std::string(kMaxKeyCmdLine, 'z') + "\"}";
  auto got = read_through_pipe("  {\"key\":\"tab\"}\r\n\n \t\nnot json\n{\"delay_ms\":-1}\n" + overlong +
                               "\n\xe3\x80\x80{\"commit\":true}\n{\"text\":\"last\"}");
  EXPECT_EQ(got, (std::vector<KeyCmd>{{KeyCmd::Key{"tab"}}, {KeyCmd::Commit{true}}, {KeyCmd::Text{"last"}}}));
  auto lines = diags.snapshot();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "TRANSLATION_BIN_BAD_LINE: expected ident at line 1 column 2: not json");
  EXPECT_EQ(lines[1],
            "TRANSLATION_BIN_BAD_LINE: data did not match any variant of untagged enum KeyCmd: {\"delay_ms\":-1}");
  EXPECT_TRUE(lines[2].starts_with("TRANSLATION_BIN_BAD_LINE: line longer than 1048576 bytes: {\"text\":\"zzz"))
      << lines[2];
}

TEST(ReadKeyCommands, ALineThatIsNotUtf8EndsTheReader) {
  EXPECT_EQ(read_through_pipe("{\"key\":\"a\"}\n\xff\xfe\n{\"key\":\"b\"}\n"), (std::vector<KeyCmd>{{KeyCmd::Key{"a"}}}));
}

// ---- the child --------------------------------------------------------------------------------

bool alive(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

TEST(TranslationChild, ShutdownWaitsForExitOrKillsAfterTheGrace) {
  StubDir dir;
  struct Case {
    std::string mode;
    std::chrono::milliseconds grace;
    ShutdownOutcome want;
  };
  // The grace is cut short for the child that never ends, and left long for the one that does.
  for (const Case& c : {Case{"plain", 10000ms, ShutdownOutcome::Exited}, Case{"ignore-eof", 50ms, ShutdownOutcome::Killed}}) {
    auto [tx, rx] = make_fifo<KeyCmd>(kKeyCmdQueueDepth);
    auto child = TranslationChild::spawn(dir.binary(c.mode), std::move(tx));
    ASSERT_TRUE(child) << child.error().text();
    ASSERT_TRUE((*child)->send_record({ToBinary::Input{}}, std::chrono::steady_clock::now() + kTranslationDeadline));
    ASSERT_EQ(dir.records(c.mode, 1).size(), 1u);  // up and reading
    EXPECT_EQ((*child)->shutdown(c.grace), c.want) << c.mode;
    EXPECT_FALSE(alive(*(*child)->pid())) << c.mode;
    EXPECT_EQ((*child)->shutdown(c.grace), ShutdownOutcome::AlreadyDown);
    // Stdin is closed: a record is not written, and that is not an error.
    EXPECT_TRUE((*child)->send_record({ToBinary::Input{}}, std::chrono::steady_clock::now() + kTranslationDeadline));
    // The reader saw the end of output.
    EXPECT_EQ(rx.recv(), std::nullopt);
  }
}

// ---- the injector -----------------------------------------------------------------------------

// Drops the handle and waits until its binary is gone: the injector lets go of the child once it
// has shut it down (and reaped it), and nothing signals that, so it is polled against the
// deadline.
bool drop_and_wait_gone(std::shared_ptr<TranslationHandle>& handle) {
  const std::optional<std::uint32_t> pid = handle->child()->pid();
  std::weak_ptr<TranslationChild> child = handle->child();
  handle.reset();
  const auto until = std::chrono::steady_clock::now() + kTranslationDeadline;
  while (!child.expired() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  return child.expired() && !(pid && alive(*pid));
}

struct Translated {
  StubDir dir;
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  std::shared_ptr<InputQueue> input = queue_into(sink);
  std::shared_ptr<TranslationHandle> handle;

  explicit Translated(const std::string& mode = "stub") {
    handle = TranslationHandle::start(dir.binary(mode), "ep-1", input);
  }
  // The binary may still be writing its log in `dir`, which goes next.
  ~Translated() {
    if (handle) {
      EXPECT_TRUE(drop_and_wait_gone(handle));
    }
  }
};

TEST(Injector, KeysOfAJobReachTheQueueAndInputTypedDuringItFollows) {
  ScopedEnv label("COMPUTERNAME", " box ");
  Diags diags;
  Translated t;
  ASSERT_TRUE(t.handle);
  EXPECT_FALSE(t.handle->faulted());
  auto idle = bytes("before");
  EXPECT_FALSE(t.handle->hold_if_busy(idle, *t.input));

  ASSERT_TRUE(t.handle->submit_job("{\"key\":\"Enter\"}\n{\"text\":\"ls\"}\nWAIT-INPUT\n{\"commit\":true}"));
  ASSERT_TRUE(t.sink->wait_for("\rls"));
  for (auto s : {"ty", "ped"}) {
    auto typed = bytes(s);
    EXPECT_TRUE(t.handle->hold_if_busy(typed, *t.input));
  }
  // The notice makes the stub send its commit.
  t.handle->send_notice();
  EXPECT_TRUE(t.sink->wait_for("\rlstyped"));

  EXPECT_EQ(t.dir.records("stub", 3),
            (std::vector<std::string>{R"({"type":"init","endpoint_id":"ep-1","node":"box"})",
                                      R"({"type":"event","envelope":"{\"key\":\"Enter\"}\n{\"text\":\"ls\"}\nWAIT-INPUT\n{\"commit\":true}"})",
                                      R"({"type":"input"})"}));
  EXPECT_FALSE(t.handle->faulted());
  for (const auto& l : diags.snapshot()) EXPECT_FALSE(l.starts_with("TRANSLATION_FAULT")) << l;
}

// Input held past its bound is lost like input a full queue refuses, and shows the same way.
TEST(Injector, InputHeldPastTheBoundRaisesBackPressure) {
  Translated t;
  ASSERT_TRUE(t.handle);
  ASSERT_TRUE(t.handle->submit_job("{\"text\":\"go\"}\nWAIT-INPUT\n{\"commit\":true}"));
  ASSERT_TRUE(t.sink->wait_for("go"));  // the job runs: input is held from here
  auto typed = bytes("a");
  ASSERT_TRUE(t.handle->hold_if_busy(typed, *t.input));
  std::vector<std::uint8_t> big(HeldInput::kMaxBytes, 'x');
  EXPECT_TRUE(t.handle->hold_if_busy(big, *t.input));
  EXPECT_TRUE(t.input->backpressure());
  // The commit releases what was held, and the accepted chunk clears the mark.
  t.handle->send_notice();
  EXPECT_TRUE(t.sink->wait_for("goa"));
  // The mark is cleared just after the chunk was handed on.
  const auto until = std::chrono::steady_clock::now() + kTranslationDeadline;
  while (t.input->backpressure() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_FALSE(t.input->backpressure());
}

// Held input was answered "applied" when it was held: a queue that is full when the job ends
// must not cost it. It goes in as the queue drains, once, ahead of input held meanwhile.
TEST(Injector, HeldInputThatMeetsAFullQueueWaitsForRoom) {
  StubDir dir;
  auto sink = std::make_shared<Sink>();
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();  // the writer thread may outlive the test
  // One chunk deep, behind a console that takes nothing until the gate opens.
  auto input = start_input_queue(
      [gate, sink](std::span<const std::uint8_t> b) {
        {
          std::lock_guard lk(sink->m);
          sink->out.append(reinterpret_cast<const char*>(b.data()), b.size());
        }
        sink->cv.notify_all();
        std::unique_lock lk(gate->m);
        gate->cv.wait(lk, [&] { return gate->open; });
      },
      1, "", {}).value();
  auto handle = TranslationHandle::start(dir.binary("stub"), "ep-1", input);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(handle->submit_job("{\"text\":\"go\"}\nWAIT-INPUT\n{\"commit\":true}"));
  ASSERT_TRUE(sink->wait_for("go"));  // the writer is stuck in it; the job holds input from here
  for (auto s : {"a", "b"}) {
    auto typed = bytes(s);
    ASSERT_TRUE(handle->hold_if_busy(typed, *input));
  }
  ASSERT_TRUE(enqueue_input(*input, bytes("Q")));  // the queue is full now
  handle->send_notice();                           // the commit releases "ab" into the full queue
  const auto until = std::chrono::steady_clock::now() + kTranslationDeadline;
  while (!input->backpressure() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(input->backpressure());
  auto later = bytes("c");
  EXPECT_TRUE(handle->hold_if_busy(later, *input));  // still held behind "ab"
  {
    std::lock_guard lk(gate->m);
    gate->open = true;
  }
  gate->cv.notify_all();
  EXPECT_TRUE(sink->wait_for("goQabc")) << sink->snapshot();
  EXPECT_TRUE(drop_and_wait_gone(handle));
}

TEST(Injector, CommitFalseEndsAJobAndKeysBetweenJobsAreDiscarded) {
  Diags diags;
  Translated t;
  ASSERT_TRUE(t.handle);
  // After its commit the stub goes on writing; the bad line's report shows STALE was read.
  ASSERT_TRUE(t.handle->submit_job("{\"text\":\"a\"}\n{\"commit\":false}\n{\"text\":\"STALE\"}\nnot json"));
  ASSERT_TRUE(diags.wait_match([](const std::string& l) { return l.ends_with(": not json"); }));
  ASSERT_TRUE(t.handle->submit_job("{\"text\":\"b\"}\n{\"commit\":true}"));
  EXPECT_TRUE(t.sink->wait_for("ab"));
  EXPECT_FALSE(t.handle->faulted());
}

TEST(Injector, MissedCommitFaultsToRawAndWaitingJobsAreInjectedRaw) {
  ScopedEnv deadline("KIV_INJECT_COMMIT_DEADLINE_MS", "300");
  Diags diags;
  Translated t;
  ASSERT_TRUE(t.handle);
  // The stub answers an empty job with nothing; the second job waits behind it until the fault.
  ASSERT_TRUE(t.handle->submit_job(""));
  ASSERT_TRUE(t.handle->submit_job("second job"));
  ASSERT_TRUE(diags.wait_line(kFaultNoCommit));
  EXPECT_TRUE(t.sink->wait_for("second job"));
  EXPECT_TRUE(t.handle->faulted());
  EXPECT_FALSE(t.handle->submit_job("third"));
  auto typed = bytes("x");
  EXPECT_FALSE(t.handle->hold_if_busy(typed, *t.input));
}

TEST(Injector, ZeroDeadlineOrADelayPastItFaults) {
  struct Case {
    const char* deadline;
    std::string job;
  };
  for (const Case& c : {Case{"0", "{\"commit\":true}"}, Case{"100", "{\"delay_ms\":100000}\n{\"commit\":true}"}}) {
    ScopedEnv deadline("KIV_INJECT_COMMIT_DEADLINE_MS", c.deadline);
    Diags diags;
    Translated t;
    ASSERT_TRUE(t.handle);
    ASSERT_TRUE(t.handle->submit_job(c.job));
    // For the delay: well before it would be over.
    EXPECT_TRUE(diags.wait_line(kFaultNoCommit)) << c.deadline;
    EXPECT_TRUE(t.handle->faulted());
  }
}

TEST(Injector, BinaryGoneBetweenJobsFaultsTheNextJob) {
  Diags diags;
  Translated t("exit-after-init");
  ASSERT_TRUE(t.handle);
  ASSERT_EQ(t.dir.records("exit-after-init", 1).size(), 1u);
  ASSERT_TRUE(t.handle->submit_job("job"));
  auto fault = diags.wait_match([](const std::string& l) { return l.starts_with("TRANSLATION_FAULT"); });
  ASSERT_TRUE(fault);
  EXPECT_TRUE(*fault == kFaultNoCommit || *fault == kFaultStdin) << *fault;
  // A job the binary never received still reaches the console.
  if (*fault == kFaultStdin) {
    EXPECT_TRUE(t.sink->wait_for("job"));
  }
  EXPECT_TRUE(t.handle->faulted());
}

TEST(Injector, BinaryThatCannotStartDegradesAtOnce) {
  Diags diags;
  auto sink = std::make_shared<Sink>();
  auto h = TranslationHandle::start("/nonexistent/kiv-translator", "ep-1", queue_into(sink));
  EXPECT_FALSE(h);
  EXPECT_EQ(diags.snapshot(), (std::vector<std::string>{"TRANSLATION_SPAWN_FAILED:/nonexistent/kiv-translator: No such "
                                                        "file or directory (os error 2) \u2014 degrading to raw inject"}));
}

TEST(Injector, DroppingTheHandleShutsTheBinaryDown) {
  Translated t("stub");
  ASSERT_TRUE(t.handle);
  EXPECT_TRUE(drop_and_wait_gone(t.handle));
}


// ---- through a broker -------------------------------------------------------------------------

class TranslatedSession : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = platform::testing::test_socket_name("kivt");
    home_ = fs::temp_directory_path() / name_;
    fs::create_directories(home_);
    auto b = Broker::bind(name_, home_ / "effects.log", nullptr, kDefaultRingCapacity, nullptr);
    ASSERT_TRUE(b) << b.error().text();
    broker_ = *b;
    served_ = ServedBroker(broker_);
  }
  void TearDown() override {
    // Its sessions' programs and binaries end before their directory goes.
    served_.stop();
    fs::remove_all(home_);
  }

  proto::transport::Connection connect() {
    auto c = proto::transport::connect(name_);
    EXPECT_TRUE(c);
    // Bounds every read, so a missing frame fails the test instead of hanging it.
    EXPECT_TRUE(c->set_read_bound(platform::generous(std::chrono::seconds(10))));
    EXPECT_TRUE(proto::transport::send_hello(*c, proto::Role::Brain));
    return std::move(*c);
  }
  static void send(proto::transport::Connection& c, std::string_view kind, json::Value payload) {
    ASSERT_TRUE(proto::codec::write_frame(c, proto::Envelope::make(kind, std::move(payload))));
  }
  static proto::Envelope next(proto::transport::Connection& c) {
    auto f = proto::codec::read_frame(c);
    EXPECT_TRUE(f) << (f ? "" : f.error().text());
    return f ? std::move(*f) : proto::Envelope{};
  }
  // Spawns `cat` at endpoint "ep-t" with `binary`; `c` becomes its controller.
  std::uint64_t spawn(proto::transport::Connection& c, const std::string& binary) {
    send(c, "spawn",
         json::Value{{"program", "cat"}, {"rows", 24}, {"cols", 80}, {"endpoint", "ep-t"},
                     {"translation_binary", binary}});
    auto reply = next(c);
    EXPECT_EQ(reply.kind, "spawned") << json::dump_compact(reply.payload);
    return reply.payload.value("session_id", std::uint64_t{0});
  }
  static void endpoint_input(proto::transport::Connection& c, std::string_view text) {
    send(c, "endpoint-input", json::Value{{"endpoint", "ep-t"}, {"data_b64", proto::encode_b64(as_bytes(text))}});
    auto reply = next(c);
    EXPECT_EQ(reply.kind, "endpoint-injected");
    EXPECT_EQ(reply.payload, (json::Value{{"endpoint", "ep-t"}, {"delivered", true}}));
  }
  static std::size_t count(const std::string& hay, std::string_view needle) {
    std::size_t n = 0;
    for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
  }
  // Reads the controller's output until it holds `needle` `times` times; what was read.
  std::string output_until(proto::transport::Connection& c, std::string_view needle, std::size_t times = 1) {
    while (count(out_, needle) < times) {
      auto f = proto::codec::read_frame(c);
      if (!f) break;
      if (f->kind != "output") continue;
      auto b = proto::decode_b64(f->payload.value("data_b64", std::string()));
      if (b) out_.append(b->begin(), b->end());
    }
    return out_;
  }
  static std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }

  StubDir dir_;
  std::string name_;
  fs::path home_;
  std::shared_ptr<Broker> broker_;
  ServedBroker served_;
  std::string out_;
};

TEST_F(TranslatedSession, EndpointInputBecomesKeysAndTypedInputWaitsForTheCommit) {
  proto::transport::Connection owner = connect();
  proto::transport::Connection client = connect();
  const std::uint64_t id = spawn(owner, dir_.binary("stub"));
  endpoint_input(client, "{\"key\":\"Enter\"}\n{\"text\":\"ls\"}\nWAIT-INPUT\n{\"text\":\"-la\"}\n{\"commit\":true}");
  EXPECT_THAT(output_until(owner, "ls"), ::testing::HasSubstr("\r\nls"));  // the tty echoes Enter as CR LF
  // The input's notice lets the stub finish its job; the typed bytes come only after it.
  send(client, "input", json::Value{{"session_id", id}, {"data_b64", proto::encode_b64(as_bytes("typed"))}});
  // cat's own empty line may land anywhere among the echoes; the order of the echoes is the test.
  std::string echoed = output_until(owner, "typed");
  std::erase_if(echoed, [](char ch) { return ch == '\r' || ch == '\n'; });
  EXPECT_THAT(echoed, ::testing::HasSubstr("ls-latyped"));
  EXPECT_EQ(dir_.records("stub", 3).at(2), R"({"type":"input"})");
}

// A repeated operation id announces the input to the binary again, as every input is, and its
// bytes reach the console once.
TEST_F(TranslatedSession, ARepeatedInputIsAnnouncedAgainAndDeliveredOnce) {
  proto::transport::Connection owner = connect();
  proto::transport::Connection client = connect();
  const std::uint64_t id = spawn(owner, dir_.binary("stub"));
  const json::Value dup{{"session_id", id}, {"op_id", 5}, {"ack", true}, {"data_b64", proto::encode_b64(as_bytes("dup\r"))}};
  for (const bool applied_now : {true, false}) {
    send(client, "input", dup);
    EXPECT_EQ(next(client).payload.value("applied_now", !applied_now), applied_now);
  }
  const auto read = dir_.records("stub", 3);  // the init, then a notice for each
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[1], R"({"type":"input"})");
  EXPECT_EQ(read[2], R"({"type":"input"})");
  send(client, "input", json::Value{{"session_id", id}, {"data_b64", proto::encode_b64(as_bytes("end\r"))}});
  // The tty echoes each line before cat prints it: cat's "end", the second, comes after all
  // that went before it. Each delivery is two copies, its echo and cat's.
  output_until(owner, "end", 2);
  EXPECT_EQ(count(out_, "dup"), 2u) << out_;
}

// An acknowledged input is "applied" only once it is on its way to the console: input that a
// job would hold past the held bound is refused with an error, and its key can be tried again.
TEST_F(TranslatedSession, AckedInputPastTheHeldBoundIsRefusedNotApplied) {
  // The job pauses for an hour: held input is sent in megabytes, slow under a sanitizer, and the
  // pause must outlast it. The stop ends it.
  ScopedEnv deadline("KIV_INJECT_COMMIT_DEADLINE_MS", "7200000");
  Diags diags;
  proto::transport::Connection owner = connect();
  proto::transport::Connection client = connect();
  const std::uint64_t id = spawn(owner, dir_.binary("stub"));
  endpoint_input(client, "{\"text\":\"go\"}\n{\"delay_ms\":3600000}\n{\"commit\":true}");
  output_until(owner, "go");  // the job runs: input is held from here
  auto acked_input = [&](std::uint64_t op, std::size_t n) {
    const std::string data(n, 'x');
    send(client, "input",
         json::Value{{"session_id", id}, {"op_id", op}, {"ack", true}, {"data_b64", proto::encode_b64(as_bytes(data))}});
    return next(client);
  };
  const std::size_t most = HeldInput::kMaxBytes / 2 + 1;
  auto first = acked_input(1, most);
  EXPECT_EQ(first.kind, "applied") << json::dump_compact(first.payload);
  auto second = acked_input(2, most);
  EXPECT_EQ(second.kind, "error");
  EXPECT_EQ(second.payload.value("message", std::string()), "input enqueue failed: the session's input queue is full");

  // The stop ends the job in its pause and drops what it held, at once.
  served_.stop();
  EXPECT_EQ(broker_->thread_count(), 0u);
  for (const auto& l : diags.snapshot()) EXPECT_FALSE(l.starts_with("BROKER_STOP")) << l;
}

// A binary whose helper kept its pipes (a child it left in a session of its own) holds no stop:
// the reader of the binary's output ends with the binary.
TEST_F(TranslatedSession, AHelperHoldingTheBinarysPipesHoldsNoStop) {
  Diags diags;
  const std::string binary = dir_.binary("leave-helper");
  platform::testing::StrayHelper stray(binary + ".helper.pid");
  proto::transport::Connection owner = connect();
  spawn(owner, binary);
  const auto until = std::chrono::steady_clock::now() + kTranslationDeadline;
  while (!stray.started() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(stray.started());

  served_.stop();
  EXPECT_EQ(broker_->thread_count(), 0u);
  for (const auto& l : diags.snapshot()) EXPECT_FALSE(l.starts_with("BROKER_STOP")) << l;
}

TEST_F(TranslatedSession, MissedCommitRevertsTheSessionToRawInjection) {
  ScopedEnv deadline("KIV_INJECT_COMMIT_DEADLINE_MS", "0");
  Diags diags;
  proto::transport::Connection owner = connect();
  proto::transport::Connection client = connect();
  const std::uint64_t id = spawn(owner, dir_.binary("stub"));
  endpoint_input(client, "{\"text\":\"never\"}\n{\"commit\":true}");
  ASSERT_TRUE(diags.wait_line(kFaultNoCommit));
  endpoint_input(client, "raw!");
  EXPECT_TRUE(diags.wait_line("ENDPOINT_INJECT:ep-t (4 bytes, idle-direct \u2014 activity not yet gated)"));
  send(client, "input", json::Value{{"session_id", id}, {"data_b64", proto::encode_b64(as_bytes("typed"))}});
  EXPECT_THAT(output_until(owner, "typed"), ::testing::HasSubstr("raw!typed"));
  // No notice reached the binary after the fault.
  for (const auto& r : dir_.records("stub", 2)) EXPECT_NE(r, R"({"type":"input"})");
}

// A binary that stops reading: its notices are dropped instead of blocking the connection (and,
// through the stdin lock, every other one), and the next job's event faults at its deadline.
TEST_F(TranslatedSession, BinaryThatStopsReadingBlocksNobody) {
  ScopedEnv deadline("KIV_INJECT_COMMIT_DEADLINE_MS", "300");
  Diags diags;
  proto::transport::Connection owner = connect();
  proto::transport::Connection client = connect();
  const std::uint64_t id = spawn(owner, dir_.binary("stop-reading"));
  ASSERT_EQ(dir_.records("stop-reading", 1).size(), 1u);  // init read, then nothing
  // The owner reads its echoes all along: a controller that stops reading for the stall time is
  // dropped by design, and a slow (sanitized) run of the flood can take that long.
  // The marker is cat's own line: the tty echoes the control character as "^A", so only cat's
  // output holds it raw, and cat prints it only after every line typed before it. (The echo of
  // a plain marker could be split by cat's output of the lines still ahead of it.)
  constexpr std::string_view kSynced = "\x01sync\r\n";
  std::thread drain([&] { output_until(owner, kSynced); });
  // Far more notices than the pipe holds.
  const json::Value typed{{"session_id", id}, {"data_b64", proto::encode_b64(as_bytes("k\r"))}};
  for (int i = 0; i < 8000; ++i) send(client, "input", typed);
  send(client, "sessions", nullptr);
  proto::Envelope reply;
  do reply = next(client);
  while (reply.kind == "output" || reply.kind == "applied");
  EXPECT_EQ(reply.kind, "sessions-reply");
  send(client, "input", json::Value{{"session_id", id}, {"data_b64", proto::encode_b64(as_bytes("\x01sync\r"))}});
  drain.join();
  ASSERT_THAT(out_, ::testing::HasSubstr(kSynced));
  EXPECT_TRUE(diags.wait_line("TRANSLATION_NOTICE_DROPPED: the binary is not reading its input; input notices are "
                              "dropped"));

  // The job's event does not fit either: the job goes in raw once its deadline has passed.
  endpoint_input(client, "job!");
  ASSERT_TRUE(diags.wait_line(kFaultStdin));
  EXPECT_THAT(output_until(owner, "job!"), ::testing::HasSubstr("job!"));
  send(client, "input", json::Value{{"session_id", id}, {"data_b64", proto::encode_b64(as_bytes("after"))}});
  EXPECT_THAT(output_until(owner, "after"), ::testing::HasSubstr("job!after"));
  std::size_t dropped = 0;
  for (const auto& l : diags.snapshot()) dropped += l.starts_with("TRANSLATION_NOTICE_DROPPED");
  EXPECT_EQ(dropped, 1u);

  // The fault's shutdown kills the binary after its grace; nothing signals that, so it is
  // polled against the deadline (an orphan would hold the test's output open).
  int pid = 0;
  std::ifstream(dir_.binary("stop-reading") + ".pid") >> pid;
  ASSERT_GT(pid, 0);
  const auto until = std::chrono::steady_clock::now() + kTranslationDeadline;
  while (alive(static_cast<std::uint32_t>(pid)) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(alive(static_cast<std::uint32_t>(pid)));
}

TEST_F(TranslatedSession, BinaryThatCannotStartLeavesAWorkingSession) {
  Diags diags;
  proto::transport::Connection owner = connect();
  proto::transport::Connection client = connect();
  spawn(owner, "/nonexistent/kiv-translator");
  EXPECT_TRUE(diags.wait_line("TRANSLATION_SPAWN_FAILED:/nonexistent/kiv-translator: No such file or directory (os "
                              "error 2) \u2014 degrading to raw inject"));
  endpoint_input(client, "hello");
  EXPECT_THAT(output_until(owner, "hello"), ::testing::HasSubstr("hello"));
}

}  // namespace
}  // namespace kiv::broker
