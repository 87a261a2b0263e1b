#pragma once
// The rendezvous: how a joiner without an address finds a seed holder.
//
// For every 30-second window a seed holder runs a short-lived endpoint whose identity follows
// from the subnet name and the window alone, on "kiv-core/pair-meet/0". A joiner derives the
// identities of the windows before, at and after its own, probes all three at once, and the
// first reply names the holder's node endpoint, where the ceremony runs. Nothing secret goes
// into the derivation: anyone who knows the subnet name can meet; the ceremony's code is what
// authenticates the peer found.
//
// rendezvous value = SHA-256(kRendezvousLabel || u32be(len name) || name || u64be(window))
// meet secret key  = SHA-256(kMeetKeyLabel || rendezvous value)
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "kiv/net/endpoint/endpoint.hpp"
#include "kiv/store/identity.hpp"

namespace kiv::net::pairing {

// Fixed on every node: a change splits the nodes that have it from those that do not.
inline constexpr std::string_view kRendezvousLabel = "kiv-core pairing rendezvous v1";
inline constexpr std::string_view kMeetKeyLabel = "kiv-core pairing meet key v1";

// The longest probe and the longest reply either side takes.
inline constexpr std::size_t kMaxProbeBytes = 4096;
inline constexpr std::size_t kMaxMeetReplyBytes = 4096;
// How long one probe may take, on either side.
inline constexpr std::chrono::milliseconds kProbeLimit{7'000};
// Probers a meet endpoint lets wait while it serves one; more are closed at once. Each waits up
// to a probe limit per prober ahead of it, past its own limit behind a few, so a longer queue
// would only hold the connections (and what their peers buffer on them) of silent probers.
inline constexpr std::size_t kMeetBacklog = 4;

using RendezvousValue = std::array<std::uint8_t, 32>;

namespace rendezvous {

RendezvousValue value(std::string_view subnet, std::uint64_t window);
// The values of window - 1 (window 0 for window 0), window and window + 1.
std::array<RendezvousValue, 3> window_values(std::string_view subnet, std::uint64_t window);

}  // namespace rendezvous

class MeetError {
 public:
  enum class Kind : std::uint8_t { Endpoint = 0, Protocol = 1 };
  static MeetError endpoint(EndpointError e) { return MeetError(std::move(e)); }
  static MeetError protocol(std::string text) { return MeetError(std::move(text)); }
  // The connect to the address a probe returned failed: the holder itself may have refused it.
  static MeetError holder_dial(EndpointError e) {
    MeetError m(std::move(e));
    m.holder_dial_ = true;
    return m;
  }
  // That connect's error; none for every other failure.
  const EndpointError* holder_dial_error() const { return holder_dial_ ? std::get_if<EndpointError>(&v_) : nullptr; }

  Kind kind() const { return std::holds_alternative<EndpointError>(v_) ? Kind::Endpoint : Kind::Protocol; }
  // The carried text: the endpoint error's message, or the protocol text.
  std::string detail() const;
  // "rendezvous meet: {}" or "rendezvous meet protocol error: {}".
  std::string text() const;

 private:
  explicit MeetError(EndpointError e) : v_(std::move(e)) {}
  explicit MeetError(std::string t) : v_(std::move(t)) {}
  std::variant<EndpointError, std::string> v_;
  bool holder_dial_ = false;
};

namespace meet {

using ConnResult = std::expected<std::shared_ptr<Connection>, MeetError>;
using AddrResult = std::expected<EndpointAddr, MeetError>;

store::NodeKey derived_secret(const RendezvousValue& value);
// The meet endpoint's identity for one value.
NodeId derived_id(const RendezvousValue& value);

// Binds the meet endpoint of `subnet` at `window`.
std::expected<std::shared_ptr<Endpoint>, EndpointError> bind_host(asio::io_context& io, std::string_view subnet,
                                                                   std::uint64_t window, RelaySetting relay,
                                                                   bool discovery_off, BindMode bind_mode,
                                                                   std::uint16_t port);

// Serves the next probing connection with `addr`, from its accept to its close within `limit`;
// a connection still open at the limit is closed and fails "probe timed out".
asio::awaitable<std::expected<void, MeetError>> answer_probe(std::shared_ptr<Endpoint> meet_endpoint,
                                                             EndpointAddr addr,
                                                             std::chrono::milliseconds limit = kProbeLimit);

// Probes the three windows around `window` from `node`, each under `limit`, and connects on
// "kiv-core/pair/0" to the first address a probe returns; the other probes are cancelled.
asio::awaitable<ConnResult> find(std::shared_ptr<Endpoint> node, std::string subnet, std::uint64_t window,
                                 std::chrono::milliseconds limit = kProbeLimit);

// One probe of the meet endpoint `candidate`, found by its identity alone.
asio::awaitable<AddrResult> probe(std::shared_ptr<Endpoint> node, NodeId candidate);

}  // namespace meet

}  // namespace kiv::net::pairing
