#pragma once
// The map from a request kind to its handler, and what a handler gets to work with.
//
// A command family lives in its own cmd_*.cpp with a header declaring its handlers; plugging it
// in is one include and one line per command in the table in dispatch.cpp. Kinds are compared
// byte for byte in table order, first match wins; a kind that is not in the table is answered
// "unknown command kind {}".
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::proto {
class ConnectionWriter;
struct Envelope;
}  // namespace kiv::proto

namespace kiv::broker {

class Broker;

// One connection as its handlers see it: the broker, the connection's writer (its identity is
// the connection's identity) and the bookkeeping the clean-up needs when the connection ends.
// Lives on the connection thread; handlers run one at a time on that thread.
class Connection {
 public:
  Connection(Broker& broker, std::shared_ptr<proto::ConnectionWriter> writer)
      : broker_(broker), writer_(std::move(writer)) {}

  Broker& broker() const { return broker_; }
  proto::ConnectionWriter& writer() const { return *writer_; }
  const std::shared_ptr<proto::ConnectionWriter>& writer_ptr() const { return writer_; }

  // After a successful "spawn" or "subscribe" (busy_controlled included). Never shrinks, and
  // an id may repeat.
  void attach_session(std::uint64_t id) { attached_sessions_.push_back(id); }
  // After a successful "net-stream-subscribe".
  void add_stream(std::uint64_t id) { subscribed_streams_.push_back(id); }
  // After a successful "net-presence-subscribe"; never cleared.
  void set_presence() { presence_ = true; }
  // After a successful "net-dial": the connection this client holds until it ends.
  void add_dial(std::uint64_t conn_id) { dialed_conns_.push_back(conn_id); }

  std::span<const std::uint64_t> attached_sessions() const { return attached_sessions_; }
  std::span<const std::uint64_t> subscribed_streams() const { return subscribed_streams_; }
  bool presence() const { return presence_; }
  std::span<const std::uint64_t> dialed_conns() const { return dialed_conns_; }

 private:
  Broker& broker_;
  std::shared_ptr<proto::ConnectionWriter> writer_;
  std::vector<std::uint64_t> attached_sessions_;
  std::vector<std::uint64_t> subscribed_streams_;
  std::vector<std::uint64_t> dialed_conns_;
  bool presence_ = false;
};

// A handler writes its own reply, if any, and returns nothing or the error text the client gets
// as an "error" event. It reads the request's payload itself.
using HandlerResult = std::expected<void, std::string>;
using Handler = HandlerResult (*)(Connection& conn, const proto::Envelope& request);

struct Command {
  std::string_view kind;
  Handler handler;
};

// The commands this broker serves, in the order kinds are compared.
std::span<const Command> commands();

// Routes one request: runs the first handler whose kind equals the request's, and sends its
// error, or "unknown command kind {}" when none matches, as an "error" event.
void dispatch(Connection& conn, const proto::Envelope& request);

}  // namespace kiv::broker
