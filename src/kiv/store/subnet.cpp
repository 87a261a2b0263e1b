/*
 * Keeps the subnet list as one value that is loaded whole, edited in memory and written back
 * whole. A load fault stays in the store's guard, and saving asks that guard before it touches the
 * file. Changes from create or retain_subnets reach the disk only through a later save. Path,
 * guard and write failures all come out as Kind::Io carrying the underlying text.
 */
#include "kiv/store/subnet.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "kiv/store/text.hpp"

namespace kiv::store {

namespace {

constexpr std::string_view kSubnetDiagTag = "SUBNET_STORE";
constexpr mode_t kSecretMode = 0600;

SubnetStoreError io_error(std::string text) {
  return SubnetStoreError{SubnetStoreError::Kind::Io, std::move(text)};
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string SubnetStoreError::text() const {
  switch (kind) {
    case Kind::AlreadyExists:
      return fmt::format("subnet already exists: {}", detail);
    case Kind::NotFound:
      return fmt::format("subnet not found: {}", detail);
    case Kind::Io:
      break;
  }
  return fmt::format("subnet store io: {}", detail);
}

std::string seed_to_hex(const SubnetSeed& seed) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(seed.size() * 2, '0');
  for (std::size_t i = 0; i < seed.size(); ++i) {
    // High nibble first: byte 0x0d gives '0' then 'd'.
    out[2 * i] = kDigits[seed[i] >> 4];
    out[2 * i + 1] = kDigits[seed[i] & 0xF];
  }
  return out;
}

std::optional<SubnetSeed> seed_from_hex(std::string_view hex) {
  // Checked before the loop, which then reads hex up to index 39 without further bounds checks.
  if (hex.size() != kSubnetSeedLen * 2) return std::nullopt;
  SubnetSeed seed{};
  for (std::size_t i = 0; i < kSubnetSeedLen; ++i) {
    int hi = hex_digit(hex[2 * i]);
    int lo = hex_digit(hex[2 * i + 1]);
    // The -1 of a non-digit must be caught before the two nibbles are combined.
    if (hi < 0 || lo < 0) return std::nullopt;
    seed[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return seed;
}

std::optional<SubnetSeed> SubnetRecord::seed() const { return seed_from_hex(seed_hex); }

std::string created_now() {
  using namespace std::chrono;
  auto s = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  // A negative count cast to unsigned would become a huge number.
  return s <= 0 ? std::string("0") : u64_to_string(static_cast<std::uint64_t>(s));
}

SubnetStore SubnetStore::load() {
  auto path = subnet_path();
  // No fault is noted; save resolves the path itself and reports the error.
  if (!path) return {};
  return load_from(*path);
}

SubnetStore SubnetStore::load_from(const fs::path& path) {
  auto loaded = load_json_file<SubnetStore>(path);
  // The path goes with the fault so the guard can tell whether a later save targets this same
  // file.
  if (loaded.fault) loaded.value.guard.note(path, std::move(*loaded.fault));
  return std::move(loaded.value);
}

std::expected<void, SubnetStoreError> SubnetStore::save() {
  auto path = subnet_path();
  if (!path) return std::unexpected(io_error(path.error().text()));
  return save_to(*path);
}

std::expected<void, SubnetStoreError> SubnetStore::save_to(const fs::path& path) {
  // Must come before the write, which would otherwise replace damaged bytes not yet moved aside.
  if (auto g = guard.before_save(path, kSubnetDiagTag); !g) {
    return std::unexpected(io_error(g.error().text()));
  }
  if (auto r = save_store_text(path, json::to_pretty(*this), kSecretMode); !r) {
    return std::unexpected(io_error(r.error().text()));
  }
  return {};
}

SubnetRecord* SubnetStore::find(std::string_view name) {
  auto it = std::find_if(subnets.begin(), subnets.end(),
                         [&](const SubnetRecord& r) { return r.name == name; });
  return it == subnets.end() ? nullptr : &*it;
}

const SubnetRecord* SubnetStore::find(std::string_view name) const {
  // The other overload modifies nothing, so the cast only shares the search.
  return const_cast<SubnetStore*>(this)->find(name);
}

// The returned reference points into the vector: a later create may reallocate it and
// retain_subnets may shift or erase the record.
std::expected<std::reference_wrapper<SubnetRecord>, SubnetStoreError> SubnetStore::create(
    std::string_view name, const SubnetSeed& seed, std::uint64_t epoch) {
  if (find(name) != nullptr) {
    return std::unexpected(
        SubnetStoreError{SubnetStoreError::Kind::AlreadyExists, std::string(name)});
  }
  SubnetRecord rec;
  rec.name = std::string(name);
  rec.seed_hex = seed_to_hex(seed);
  rec.epoch = epoch;
  rec.created = created_now();
  return std::ref(subnets.emplace_back(std::move(rec)));
}

void SubnetStore::retain_subnets(const std::function<bool(const SubnetRecord&)>& keep) {
  // Negated because erase_if removes what matches; the kept records stay in order.
  std::erase_if(subnets, [&](const SubnetRecord& r) { return !keep(r); });
}

}  // namespace kiv::store
