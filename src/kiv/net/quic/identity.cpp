// The raw-key identity: a node's Ed25519 key as TLS credentials, and the stateless-reset secret
// derived from it.

#include "kiv/net/quic/conn_internal.hpp"

namespace kiv::net::quic {
// Builds the credentials that setup_tls later attaches to a connection's session. Both direct
// factories move the ALPN names into the object first, then let init_common allocate the GnuTLS
// handles and point at those names. create goes on to derive the public id and reset secret from
// the seed and install the key pair, while create_keyless stores an id it is given and installs no
// key. A failure at any step returns an error text, and dropping the half-built object frees what
// Tls already holds.
Identity::Identity() : tls_(std::make_unique<Tls>()) {}
Identity::~Identity() = default;

namespace {

// The datums added here point into the strings of `alpns`, so pass the vector in its final home
// and leave it unchanged afterwards.
std::expected<void, std::string> init_common(Identity::Tls& tls, std::vector<std::string>& alpns) {
  if (!sodium_ready()) return std::unexpected("libsodium failed to initialise");
  if (int rv = gnutls_certificate_allocate_credentials(&tls.cred); rv != 0) {
    return std::unexpected("TLS credentials: " + gnutls_text(rv));
  }
  const char* err = nullptr;
  if (int rv = gnutls_priority_init(&tls.prio, kPriority, &err); rv != 0) {
    return std::unexpected("TLS priorities: " + gnutls_text(rv));
  }
  for (auto& a : alpns) {
    // TLS carries an ALPN name behind a one-byte length, hence 1 to 255 bytes.
    if (a.empty() || a.size() > 255) return std::unexpected(fmt::format("invalid ALPN name \"{}\"", a));
    tls.alpn_datums.push_back(
        gnutls_datum_t{reinterpret_cast<unsigned char*>(a.data()), static_cast<unsigned>(a.size())});
  }
  return {};
}

// HKDF extract with an empty salt, then expand under the label. The result is deterministic, so a
// node restarted with the same key can still produce reset tokens its peers recognise. Reads 32
// bytes of `seed` without checking its length; the caller passes exactly that.
bool derive_reset_secret(std::span<const std::uint8_t> seed, Secret& out) {
  std::array<std::uint8_t, 32> prk{};
  static const std::uint8_t kNoSalt = 0;
  gnutls_datum_t ikm{const_cast<unsigned char*>(seed.data()), 32};
  gnutls_datum_t salt{const_cast<unsigned char*>(&kNoSalt), 0};
  int rv = gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &ikm, &salt, prk.data());
  if (rv == 0) {
    gnutls_datum_t key{prk.data(), static_cast<unsigned>(prk.size())};
    gnutls_datum_t info{reinterpret_cast<unsigned char*>(const_cast<char*>(kResetSecretLabel.data())),
                        static_cast<unsigned>(kResetSecretLabel.size())};
    rv = gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &key, &info, out.data(), out.size());
  }
  sodium_memzero(prk.data(), prk.size());
  return rv == 0;
}

}  // namespace

Secret random_secret() {
  Secret s{};
  if (sodium_ready()) randombytes_buf(s.data(), s.size());
  return s;
}

std::expected<std::shared_ptr<Identity>, std::string> Identity::create(
    std::span<const std::uint8_t> secret_key, std::vector<std::string> alpns) {
  // 32 bytes are the bare seed; 64 are the seed followed by its public key, which is checked below
  // against the one derived.
  if (secret_key.size() != 32 && secret_key.size() != 64) {
    return std::unexpected(fmt::format("secret key must be 32 or 64 bytes, not {}", secret_key.size()));
  }
  std::shared_ptr<Identity> self(new Identity());
  self->alpns_ = std::move(alpns);
  if (auto ok = init_common(*self->tls_, self->alpns_); !ok) return std::unexpected(ok.error());

  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(self->id_.data(), sk.data(), secret_key.data());
  sodium_memzero(sk.data(), sk.size());
  if (secret_key.size() == 64 && sodium_memcmp(secret_key.data() + 32, self->id_.data(), 32) != 0) {
    return std::unexpected("secret key does not match its public key");
  }
  if (!derive_reset_secret(secret_key.first(32), self->tls_->reset_secret)) {
    return std::unexpected("stateless reset secret: key derivation failed");
  }

  gnutls_datum_t x{self->id_.data(), 32};
  gnutls_datum_t k{const_cast<unsigned char*>(secret_key.data()), 32};
  gnutls_privkey_t priv = nullptr;
  gnutls_pubkey_t pub = nullptr;
  // Each step runs only if the previous ones succeeded, so a failure falls through to the clean-up
  // with its code in rv.
  int rv = gnutls_privkey_init(&priv);
  if (rv == 0) rv = gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  if (rv == 0) rv = gnutls_pubkey_init(&pub);
  if (rv == 0) rv = gnutls_pubkey_import_ecc_raw(pub, GNUTLS_ECC_CURVE_ED25519, &x, nullptr);
  if (rv == 0) {
    rv = gnutls_pcert_import_rawpk(&self->tls_->pcert, pub, 0);
    if (rv == 0) pub = nullptr;  // owned by pcert now
  }
  if (rv == 0) {
    rv = gnutls_certificate_set_key(self->tls_->cred, nullptr, 0, &self->tls_->pcert, 1, priv);
    if (rv == 0) priv = nullptr;  // owned by cred now
  }
  // A handle still non-null here was never handed over, so it is ours to free.
  if (pub != nullptr) gnutls_pubkey_deinit(pub);
  if (priv != nullptr) gnutls_privkey_deinit(priv);
  if (rv != 0) return std::unexpected("TLS key: " + gnutls_text(rv));
  return self;
}

std::expected<std::shared_ptr<Identity>, std::string> Identity::create_keyless(
    KeyBytes claimed_id, std::vector<std::string> alpns) {
  std::shared_ptr<Identity> self(new Identity());
  self->alpns_ = std::move(alpns);
  self->id_ = claimed_id;
  if (auto ok = init_common(*self->tls_, self->alpns_); !ok) return std::unexpected(ok.error());
  // With no seed to derive from, the secret is random, and reset tokens differ for each such
  // identity.
  self->tls_->reset_secret = random_secret();
  return self;
}

std::expected<std::shared_ptr<Identity>, std::string> Identity::create_alpnless(
    std::span<const std::uint8_t> secret_key) {
  auto self = create(secret_key, {});
  // The empty list gives init_common nothing to add; clearing the flag makes a client's setup_tls
  // skip ALPN altogether.
  if (self) (*self)->tls_->offer_alpn = false;
  return self;
}

}  // namespace kiv::net::quic
