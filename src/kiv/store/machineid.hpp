#pragma once
// The stable machine id: SHA-256 of "kiv-machine-id:" and a raw id, as 64 lower-case hex digits.
//
// The raw id is the system's machine id (/etc/machine-id) when it can be read, else a random id
// kept in identity/machine-id. That file is created only when it is missing or blank: a file
// that exists but fails to read (no access, a passing I/O error, bytes that are not UTF-8) is
// left alone and gives no id, because replacing it would change the machine's id for good.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kiv/store/perch.hpp"

namespace kiv::store {

inline constexpr std::string_view kMachineIdPrefix = "kiv-machine-id:";
inline constexpr std::string_view kMachineIdFile = "machine-id";
inline constexpr std::string_view kSystemMachineIdPath = "/etc/machine-id";

std::string hex_encode_lower(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string hash_machine_id(std::string_view raw);

// The system's machine id from `source`, trimmed; none when it cannot be read, is too long
// (128 bytes or more) or is blank. Ill-formed UTF-8 is replaced by U+FFFD.
std::optional<std::string> registry_machine_guid(const fs::path& source = fs::path(kSystemMachineIdPath));

// The id kept in `file`, creating it (a fresh random id) when it is missing or blank.
IoResult<std::string> persisted_machine_id_at(const fs::path& file);
// The same for home/identity/machine-id; none on any failure.
std::optional<std::string> persisted_machine_id();

// The system source first; the persisted id only when that gives none.
std::optional<std::string> stable_machine_id(const fs::path& system_source = fs::path(kSystemMachineIdPath));

}  // namespace kiv::store
