#include "kiv/proto/serve.hpp"

#include <memory>
#include <utility>
#include <vector>

namespace kiv::proto::transport {

std::optional<std::uint64_t> OpenConnections::admit(const Connection& c) {
  std::optional<ShutdownHandle> oldest;
  std::uint64_t ticket = 0;
  {
    std::unique_lock lk(mu_);
    if (at_cap_ == AtCap::CloseOldest) {
      made_room_.wait(lk, [&] { return closed_ || leaving_ < cap_; });
      if (closed_) return std::nullopt;
      oldest = open_.make_room(cap_);
      if (oldest) ++leaving_;
    } else if (closed_ || open_.size() >= cap_) {
      return std::nullopt;
    }
    ticket = open_.push(c.shutdown_handle());
  }
  if (oldest) oldest->shutdown();
  return ticket;
}

void OpenConnections::leave(std::uint64_t ticket) {
  std::lock_guard lk(mu_);
  if (open_.erase(ticket)) return;
  --leaving_;
  made_room_.notify_all();
}

void OpenConnections::close() {
  std::vector<ShutdownHandle> shut;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    shut.reserve(open_.size());
    open_.for_each([&](const ShutdownHandle& h) { shut.push_back(h); });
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
                                    platform::ThreadGroup& group,
                                    std::string_view thread_name, std::function<void(Connection)> serve_one) {
  auto serve = std::make_shared<const std::function<void(Connection)>>(std::move(serve_one));
  for (;;) {
    auto conn = listener.accept();
    if (!conn) {
      if (conn.error().kind == platform::IoErrorKind::Interrupted) continue;
      return std::move(conn.error());
    }
    const auto ticket = open->admit(*conn);
    if (!ticket) continue;  // closed unread as it goes out of scope
    auto started = group.start(thread_name, [serve, open, t = *ticket, c = std::move(*conn)]() mutable {
      (*serve)(std::move(c));
      open->leave(t);
    });
    if (!started) open->leave(*ticket);
  }
}

}  // namespace kiv::proto::transport
