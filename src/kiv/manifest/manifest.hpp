#pragma once
// An adapter's manifest: the root record of `manifest.toml`, its one error type, parsing and the
// cross-table rules.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/manifest/enums.hpp"
#include "kiv/manifest/schema.hpp"
#include "kiv/manifest/sections.hpp"
#include "kiv/manifest/tables.hpp"
#include "kiv/manifest/toml.hpp"

namespace kiv::manifest {

// The error of manifest reading, validation and profile application.
class ManifestError {
 public:
  struct Parse {
    ReadError error;  // the reader's error, kept whole
    bool operator==(const Parse&) const = default;
  };
  struct Validation {
    std::string message;
    bool operator==(const Validation&) const = default;
  };
  struct UnknownProfile {
    std::string name;
    bool operator==(const UnknownProfile&) const = default;
  };
  using Variant = std::variant<Parse, Validation, UnknownProfile>;

  ManifestError(Variant v) : v_(std::move(v)) {}

  const Variant& variant() const { return v_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  // "manifest parse error: {}" (the reader's text, which ends in a line feed),
  // "manifest invalid: {}", "unknown adapter profile '{}'".
  std::string text() const;
  bool operator==(const ManifestError&) const = default;

 private:
  Variant v_;
};

// The one constructor through which a broken rule is reported.
ManifestError validation_error(std::string message);

struct Manifest {
  Adapter adapter;
  std::map<std::string, Hook> hooks;
  Session session;
  std::map<std::string, EnvVar> env;
  std::optional<History> history;
  std::optional<Digest> digest;
  std::optional<Inject> inject;
  std::optional<IdleTranslationBinary> message_idle_translation_binary;
  std::optional<Identity> identity;
  std::optional<Update> update;
  std::optional<Shell> shell;
  std::map<std::string, toml::Value> profiles;
  toml::Table strings;
  std::vector<Hint> hints;

  // Reads the whole manifest from the tree that holds it: a parsed document's root (with the
  // document's text) or a table built in memory. The road is the caller's word.
  static ReadResult<Manifest> from_toml(const toml::Value& root, Road road, std::string_view document = {});
  // Reads `manifest.toml` text and validates it.
  static std::expected<Manifest, ManifestError> parse(std::string_view text);
  // The cross-table rules in order; the first that fails is the error. Changes nothing.
  static std::expected<void, ManifestError> validate(const Manifest& m);
  // The manifest as a TOML value tree (a table), root keys in declared order, every value the
  // readers accept and nothing left out that would not read back the same. The only fault is an
  // unsigned number beyond i64 placed in memory. Changes nothing.
  static ReadResult<toml::Table> to_toml(const Manifest& m);
  // A deep copy: no storage is shared.
  static Manifest clone(const Manifest& m) { return m; }

  bool operator==(const Manifest&) const = default;
};

template <>
struct Schema<Manifest> {
  using R = Manifest;
  static constexpr std::string_view name = "Manifest";
  static bool strings_empty(const toml::Table& t) { return t.entries.empty(); }
  static constexpr auto fields = std::make_tuple(  //
      required("adapter", &R::adapter),            //
      defaulted("hooks", &R::hooks).omit_when_empty(),
      defaulted("session", &R::session, &Session::default_value).skip_when(&Session::is_empty),
      defaulted("env", &R::env).omit_when_empty(),  //
      optional("history", &R::history),             //
      optional("digest", &R::digest),               //
      optional("inject", &R::inject),               //
      optional("message-idle-translation-binary", &R::message_idle_translation_binary),
      optional("identity", &R::identity),  //
      optional("update", &R::update),      //
      optional("shell", &R::shell),        //
      defaulted("profiles", &R::profiles).omit_when_empty(),
      defaulted("strings", &R::strings).skip_when(&strings_empty),
      defaulted("hints", &R::hints).omit_when_empty());
};

}  // namespace kiv::manifest
