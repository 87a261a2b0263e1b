#pragma once
// Test fixtures for the session code: a connection writer whose bytes a test can read back as
// frames, optionally held shut (a client that does not read) or failing (a closed client).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "kiv/proto/codec.hpp"
#include "kiv/proto/frame.hpp"
#include "kiv/proto/writer.hpp"

namespace kiv::broker::testing {

inline constexpr auto kDeadline = std::chrono::seconds(10);

class CaptureStream final : public proto::ByteWriter {
 public:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::uint8_t> bytes;
    bool open = true;
    bool failing = false;
    int blocked = 0;  // writers waiting at the closed gate
  };

  explicit CaptureStream(std::shared_ptr<State> s) : s_(std::move(s)) {}

  proto::IoResult<std::size_t> write(std::span<const std::uint8_t> buf) override {
    std::unique_lock lk(s_->m);
    ++s_->blocked;
    s_->cv.notify_all();
    s_->cv.wait(lk, [&] { return s_->open || s_->failing; });
    --s_->blocked;
    if (s_->failing) return std::unexpected(proto::IoError{proto::IoErrorKind::BrokenPipe, "closed"});
    s_->bytes.insert(s_->bytes.end(), buf.begin(), buf.end());
    s_->cv.notify_all();
    return buf.size();
  }
  // What a reader thread's inline write uses: all of it at once, or nothing while held shut.
  proto::IoResult<std::size_t> write2_now(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) override {
    std::lock_guard lk(s_->m);
    if (s_->failing) return std::unexpected(proto::IoError{proto::IoErrorKind::BrokenPipe, "closed"});
    if (!s_->open) return 0;
    s_->bytes.insert(s_->bytes.end(), a.begin(), a.end());
    s_->bytes.insert(s_->bytes.end(), b.begin(), b.end());
    s_->cv.notify_all();
    return a.size() + b.size();
  }

 private:
  std::shared_ptr<State> s_;
};

// One subscriber connection as a test sees it.
class Capture {
 public:
  explicit Capture(bool open = true) {
    state_->open = open;
    writer_ = std::make_shared<proto::ConnectionWriter>(std::make_unique<CaptureStream>(state_));
  }

  const std::shared_ptr<proto::ConnectionWriter>& writer() const { return writer_; }

  void open() { set([](CaptureStream::State& s) { s.open = true; }); }
  void fail() { set([](CaptureStream::State& s) { s.failing = true; }); }
  // Waits until a writer is stuck at the closed gate.
  bool wait_blocked() {
    std::unique_lock lk(state_->m);
    return state_->cv.wait_for(lk, kDeadline, [&] { return state_->blocked > 0; });
  }

  // Every whole frame written so far.
  std::vector<proto::Envelope> frames() const {
    std::size_t n = 0;
    return snapshot(n);
  }
  // Waits until `pred(frames())` holds; the frames at that moment either way.
  template <class Pred>
  std::vector<proto::Envelope> wait_until(Pred pred) const {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    for (;;) {
      std::size_t seen = 0;
      auto f = snapshot(seen);
      if (pred(f)) return f;
      std::unique_lock lk(state_->m);
      if (!state_->cv.wait_until(lk, until, [&] { return state_->bytes.size() != seen; })) return f;
    }
  }
  // Waits for at least `n` frames.
  std::vector<proto::Envelope> wait_frames(std::size_t n) const {
    return wait_until([n](const auto& f) { return f.size() >= n; });
  }

 private:
  std::vector<proto::Envelope> snapshot(std::size_t& size) const {
    std::vector<std::uint8_t> copy;
    {
      std::lock_guard lk(state_->m);
      copy = state_->bytes;
    }
    size = copy.size();
    proto::MemoryStream in(std::move(copy));
    std::vector<proto::Envelope> out;
    while (auto f = proto::codec::read_frame(in)) out.push_back(std::move(*f));
    return out;
  }

  template <class F>
  void set(F f) {
    {
      std::lock_guard lk(state_->m);
      f(*state_);
    }
    state_->cv.notify_all();
  }

  std::shared_ptr<CaptureStream::State> state_ = std::make_shared<CaptureStream::State>();
  std::shared_ptr<proto::ConnectionWriter> writer_;
};

}  // namespace kiv::broker::testing
