#pragma once
// A live session as the broker's table holds it, and the part of its state that the broker core
// reads: who controls and watches it (to list it and to detach a closing connection) and the
// controller delivery cursor. Spawn, the output ring, the subscriber queues and their writer
// threads extend these records.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kiv::proto {
class ConnectionWriter;
}

namespace kiv::broker {

// The subscriber that drives a session.
struct ControllerSlot {
  std::shared_ptr<proto::ConnectionWriter> writer;
  std::optional<std::string> by;  // the origin it gave, if any
};

// One watching subscriber.
struct ViewerSlot {
  std::shared_ptr<proto::ConnectionWriter> writer;
};

// One session's state; every field is guarded by the owning SessionEntry's `mu`.
struct BrokerSession {
  std::uint64_t session_id = 0;
  std::string endpoint;
  std::optional<ControllerSlot> controller;
  std::map<std::uint64_t, ViewerSlot> viewers;
  // Advanced by the controller's writer thread without the session lock.
  std::shared_ptr<std::atomic<std::uint64_t>> resume_cursor = std::make_shared<std::atomic<std::uint64_t>>(0);

  // The controller's origin: none when the slot is empty or the controller gave none.
  std::optional<std::string> controller_by() const {
    return controller ? controller->by : std::nullopt;
  }

  // Removes every subscriber of the connection `writer` identifies: the controller slot is
  // emptied if it holds one, its viewers are dropped. Connections are compared by identity.
  void detach_connection(const proto::ConnectionWriter* writer) {
    if (controller && controller->writer.get() == writer) controller.reset();
    std::erase_if(viewers, [writer](const auto& v) { return v.second.writer.get() == writer; });
  }
};

// A session and the lock that guards it, shared by the table entry and the threads that work
// on the session.
struct LockedSession {
  std::mutex mu;
  BrokerSession state;
};

// The value of the broker's session table.
struct SessionEntry {
  std::string endpoint;
  std::shared_ptr<LockedSession> session;
};

}  // namespace kiv::broker
