/*
 * Defines from_toml and to_toml for each section record, one macro line per type. Reading goes
 * straight to the type's Codec; writing goes through table_to_toml and so yields a table instead
 * of a general TOML value.
 */
#include "kiv/manifest/sections.hpp"

namespace kiv::manifest {

// Every section table reads and writes through its Schema.
#define KIV_SECTION_TABLE(T)                                                 \
  ReadResult<T> T::from_toml(const Node& n) { return Codec<T>::read(n); } \
  ReadResult<toml::Table> T::to_toml(const T& x) { return table_to_toml(x); }

KIV_SECTION_TABLE(ShellCapability)
KIV_SECTION_TABLE(Sensory)
KIV_SECTION_TABLE(Drive)
KIV_SECTION_TABLE(Tunnel)
KIV_SECTION_TABLE(Shell)
KIV_SECTION_TABLE(Digest)
KIV_SECTION_TABLE(EnvVar)
KIV_SECTION_TABLE(Inject)
KIV_SECTION_TABLE(Update)
KIV_SECTION_TABLE(Hook)
KIV_SECTION_TABLE(Hint)
KIV_SECTION_TABLE(IdleTranslationBinary)

#undef KIV_SECTION_TABLE

}  // namespace kiv::manifest
