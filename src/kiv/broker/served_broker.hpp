#pragma once
// A broker served by its owner: its accept loop on a thread of the handle's own, the broker
// stopped and that thread joined when the handle goes, so whoever brings a node up (a test, a
// scenario, a program that embeds one) leaves no thread, program or socket file behind it.
#include <memory>
#include <thread>
#include <utility>

#include "kiv/broker/broker.hpp"

namespace kiv::broker {

class ServedBroker {
 public:
  ServedBroker() = default;
  explicit ServedBroker(std::shared_ptr<Broker> b) : broker_(std::move(b)) {
    if (broker_) serve_ = std::thread([b = broker_] { (void)b->serve(); });
  }
  ServedBroker(ServedBroker&&) noexcept = default;
  ServedBroker& operator=(ServedBroker&& o) noexcept {
    stop();
    broker_ = std::move(o.broker_);
    serve_ = std::move(o.serve_);
    return *this;
  }
  ~ServedBroker() { stop(); }

  // Stops the broker and joins its accept loop; the handle keeps the broker for inspection.
  void stop() {
    if (broker_) broker_->stop();
    if (serve_.joinable()) serve_.join();
  }

  const std::shared_ptr<Broker>& ptr() const { return broker_; }
  Broker* operator->() const { return broker_.get(); }
  Broker& operator*() const { return *broker_; }
  explicit operator bool() const { return broker_ != nullptr; }

 private:
  std::shared_ptr<Broker> broker_;
  std::thread serve_;
};

}  // namespace kiv::broker
