#pragma once
// Seed proof: two nodes on a fresh mesh connection show each other that they hold the same
// subnet seed without sending it.
//
// mesh key = HKDF-SHA-256(ikm = seed, no salt, info = kMeshKeyLabel || u32 len(subnet) || subnet
//            || u64 epoch), 32 bytes.
// proof    = HMAC-SHA-256(mesh key, kProofLabel || role text || u32 len(subnet) || subnet
//            || u64 epoch || dialer key || acceptor key || dialer nonce || acceptor nonce).
// Integers are big-endian. The role text makes a dialer's proof useless as an acceptor's, and the
// keys and nonces of both sides bind the proof to one connection.
//
// Messages travel in frames: u32 body length, then the body. Everything here is pure except the
// two frame operations, which read from and write to a QUIC stream.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/net/endpoint/endpoint.hpp"

namespace kiv::net {

namespace seedproof {

inline constexpr std::size_t MK_LEN = 32;
// Fixed labels, the same on every node: 19 and 26 ASCII bytes.
inline constexpr std::string_view kMeshKeyLabel = "kiv-core mesh key 1";
inline constexpr std::string_view kProofLabel = "kiv-core seed proof v1 mac";
static_assert(kMeshKeyLabel.size() == 19 && kProofLabel.size() == 26);

// The largest frame body any read in the exchange accepts.
inline constexpr std::size_t kMaxFrame = 65536;

using Key32 = std::array<std::uint8_t, 32>;
using MeshKey = std::array<std::uint8_t, MK_LEN>;

enum class SeedProofRole : std::uint8_t { Dialer = 0, Acceptor = 1 };
std::string_view role_text(SeedProofRole role);  // "dialer" or "acceptor"

// Everything a proof binds for one seed of one subnet on one connection. Keys and nonces are
// ordered by role, so both nodes build the same context.
struct ProofContext {
  std::string subnet;
  std::uint64_t epoch = 0;
  Key32 dialer_key{};
  Key32 acceptor_key{};
  Key32 dialer_nonce{};
  Key32 acceptor_nonce{};
  MeshKey mesh_key{};
};

struct ProofEntry {
  std::uint64_t epoch = 0;
  Key32 proof{};
  friend bool operator==(const ProofEntry&, const ProofEntry&) = default;
};

MeshKey mesh_key(std::span<const std::uint8_t> seed, std::string_view subnet, std::uint64_t epoch);
Key32 proof(const ProofContext& ctx, const MeshKey& key, SeedProofRole role);
// True only when `received` is exactly the proof for ctx, key and role; compared in constant time.
bool verify_proof(const ProofContext& ctx, const MeshKey& key, SeedProofRole role,
                  std::span<const std::uint8_t> received);

// HKDF-SHA-256 (RFC 5869) with the default salt; `out` at most 32 bytes.
void hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

}  // namespace seedproof

// One message of the proof exchange; its first byte is the kind.
struct SeedProofMessage {
  struct Nonce {  // kind 0: part of the format, never sent by the exchange
    seedproof::Key32 value{};
    friend bool operator==(const Nonce&, const Nonce&) = default;
  };
  struct Proof {  // kind 1: part of the format, never sent by the exchange
    seedproof::Key32 value{};
    friend bool operator==(const Proof&, const Proof&) = default;
  };
  struct Offer {  // kind 2
    seedproof::Key32 nonce{};
    std::vector<std::string> subnets;
    friend bool operator==(const Offer&, const Offer&) = default;
  };
  struct Proofs {  // kind 3
    std::vector<seedproof::ProofEntry> entries;
    friend bool operator==(const Proofs&, const Proofs&) = default;
  };

  std::variant<Nonce, Proof, Offer, Proofs> body;

  std::uint8_t kind() const { return static_cast<std::uint8_t>(body.index()); }
  std::vector<std::uint8_t> encode() const;
  // Absent for every malformed input.
  static std::optional<SeedProofMessage> decode(std::span<const std::uint8_t> bytes);

  friend bool operator==(const SeedProofMessage&, const SeedProofMessage&) = default;
};

namespace seedproofx {

// Bodies of length 1..max; anything else, or a stream that fails or ends early, gives absent.
// A refused length is detected from the header alone: no body byte is read.
std::optional<std::uint32_t> frame_length(std::span<const std::uint8_t, 4> header, std::size_t max);
std::vector<std::uint8_t> encode_frame(std::span<const std::uint8_t> body);

// void(std::optional<std::vector<std::uint8_t>>). Neither operation finishes the stream.
template <class Token>
auto read_frame(const std::shared_ptr<Stream>& stream, std::size_t max, Token&& token);
// void(bool): true once the whole frame is queued on the stream.
template <class Token>
auto write_frame(const std::shared_ptr<Stream>& stream, std::span<const std::uint8_t> body, Token&& token);

namespace detail {
void read_frame_impl(std::shared_ptr<Stream> stream, std::size_t max,
                     net::detail::Completion<std::optional<std::vector<std::uint8_t>>> done);
void write_frame_impl(std::shared_ptr<Stream> stream, std::vector<std::uint8_t> frame,
                      net::detail::Completion<bool> done);
}  // namespace detail

template <class Token>
auto read_frame(const std::shared_ptr<Stream>& stream, std::size_t max, Token&& token) {
  using Result = std::optional<std::vector<std::uint8_t>>;
  return asio::async_initiate<Token, void(Result)>(
      [](auto handler, std::shared_ptr<Stream> s, std::size_t max) {
        auto ex = s->connection()->endpoint()->executor();
        detail::read_frame_impl(std::move(s), max, net::detail::make_completion<Result>(std::move(handler), ex));
      },
      token, stream, max);
}

template <class Token>
auto write_frame(const std::shared_ptr<Stream>& stream, std::span<const std::uint8_t> body, Token&& token) {
  return asio::async_initiate<Token, void(bool)>(
      [](auto handler, std::shared_ptr<Stream> s, std::vector<std::uint8_t> frame) {
        auto ex = s->connection()->endpoint()->executor();
        detail::write_frame_impl(std::move(s), std::move(frame), net::detail::make_completion<bool>(std::move(handler), ex));
      },
      token, stream, encode_frame(body));
}

}  // namespace seedproofx

}  // namespace kiv::net
