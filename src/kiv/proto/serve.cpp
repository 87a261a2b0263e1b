#include "kiv/proto/serve.hpp"

#include <memory>
#include <utility>
#include <vector>

namespace kiv::proto::transport {

std::optional<std::uint64_t> OpenConnections::admit(const Connection& c) {
  std::lock_guard lk(mu_);
  if (closed_ || open_.size() >= cap_) return std::nullopt;
  const std::uint64_t ticket = next_++;
  open_.emplace(ticket, c.shutdown_handle());
  return ticket;
}

void OpenConnections::leave(std::uint64_t ticket) {
  std::lock_guard lk(mu_);
  open_.erase(ticket);
}

void OpenConnections::close() {
  std::vector<ShutdownHandle> shut;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    shut.reserve(open_.size());
    for (const auto& [ticket, h] : open_) shut.push_back(h);
  }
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
