#include "kiv/proto/serve.hpp"

#include <memory>
#include <utility>
#include <vector>

namespace kiv::proto::transport {

namespace {
// How soon a newcomer looks again while the only places it could take wait to be read.
constexpr std::chrono::milliseconds kUnreadRecheck{10};
}  // namespace

std::optional<std::uint64_t> OpenConnections::admit(const Connection& c) {
  std::optional<ShutdownHandle> oldest;
  std::uint64_t ticket = 0;
  {
    std::unique_lock lk(mu_);
    if (at_cap_ == AtCap::CloseOldest) {
      for (;;) {
        if (closed_) return std::nullopt;
        if (leaving_ >= cap_) {
          made_room_.wait(lk);
          continue;
        }
        if (open_.size() < cap_) break;
        // Idle: no request, and nothing the peer sent waits unread. Bytes unread mean a thread
        // about to read them, perhaps the request, so such a place is never taken: the newcomer
        // waits for its thread, which gives no word when it has read, so it looks again soon.
        auto victim = open_.oldest([](const Held& h) { return !h.request && !h.handle.unread(); });
        if (!victim) {
          if (open_.oldest([](const Held& h) { return !h.request; })) {
            made_room_.wait_for(lk, kUnreadRecheck);
            continue;
          }
          victim = open_.oldest([](const Held&) { return true; });
        }
        if (!victim) return std::nullopt;  // a cap of none
        const auto until = open_.get(*victim)->since + grace_;
        const auto now = now_();
        if (now >= until) {
          oldest = std::move(open_.take(*victim)->handle);
          ++leaving_;
          break;
        }
        made_room_.wait_for(lk, until - now);
      }
    } else if (closed_ || open_.size() >= cap_) {
      return std::nullopt;
    }
    ticket = open_.push(Held{c.shutdown_handle(), now_()});
  }
  if (oldest) oldest->shutdown();
  return ticket;
}

void OpenConnections::request_arrived(std::uint64_t ticket) {
  std::lock_guard lk(mu_);
  if (auto* held = open_.get(ticket)) held->request = true;
}

void OpenConnections::leave(std::uint64_t ticket) {
  {
    std::lock_guard lk(mu_);
    if (!open_.erase(ticket)) --leaving_;
  }
  // A place or a thread freed: a newcomer waiting out a grace, or for the threads, goes on.
  made_room_.notify_all();
}

void OpenConnections::close() {
  std::vector<ShutdownHandle> shut;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    shut.reserve(open_.size());
    open_.for_each([&](const Held& h) { shut.push_back(h.handle); });
  }
  made_room_.notify_all();
  for (const auto& h : shut) h.shutdown();
}

bool OpenConnections::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

std::size_t OpenConnections::size() const {
  std::lock_guard lk(mu_);
  return open_.size();
}

platform::IoError serve_connections(const Listener& listener, std::shared_ptr<OpenConnections> open,
                                    platform::ThreadGroup& group, std::string_view thread_name,
                                    std::function<void(Connection, const Place&)> serve_one) {
  auto serve = std::make_shared<const std::function<void(Connection, const Place&)>>(std::move(serve_one));
  for (;;) {
    auto conn = listener.accept();
    if (!conn) {
      if (conn.error().kind == platform::IoErrorKind::Interrupted) continue;
      return std::move(conn.error());
    }
    const auto ticket = open->admit(*conn);
    if (!ticket) continue;  // closed unread as it goes out of scope
    auto started = group.start(thread_name, [serve, open, t = *ticket, c = std::move(*conn)]() mutable {
      (*serve)(std::move(c), Place(*open, t));
      open->leave(t);
    });
    if (!started) open->leave(*ticket);
  }
}

platform::IoError serve_connections(const Listener& listener, std::shared_ptr<OpenConnections> open,
                                    platform::ThreadGroup& group,
                                    std::string_view thread_name, std::function<void(Connection)> serve_one) {
  return serve_connections(listener, std::move(open), group, thread_name,
                           [serve = std::move(serve_one)](Connection c, const Place&) { serve(std::move(c)); });
}

}  // namespace kiv::proto::transport
