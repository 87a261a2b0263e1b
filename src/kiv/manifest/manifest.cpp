/*
 * Turns manifest text into a checked Manifest, or into an error that says which stage refused it.
 * Text becomes a TOML tree, the tree becomes typed records, and only then do the cross-table rules
 * run, so a rule can count on required keys having been read. Syntax faults and reader faults both
 * come out as Parse, broken rules as Validation. Reading a tree directly through from_toml skips
 * the rules, and a caller who needs them must call validate.
 */
#include "kiv/manifest/manifest.hpp"

#include <fmt/format.h>

#include "kiv/store/text.hpp"

namespace kiv::manifest {

// The last line relies on the two tests before it: std::get throws if the variant holds anything
// but UnknownProfile, so a new alternative needs its own branch here.
std::string ManifestError::text() const {
  if (const auto* p = get_if<Parse>()) return "manifest parse error: " + p->error.text();
  if (const auto* v = get_if<Validation>()) return "manifest invalid: " + v->message;
  return fmt::format("unknown adapter profile '{}'", std::get<UnknownProfile>(v_).name);
}

ManifestError validation_error(std::string message) { return ManifestError(ManifestError::Validation{std::move(message)}); }

ReadResult<Manifest> Manifest::from_toml(const toml::Value& root, Road road, std::string_view document) {
  return Codec<Manifest>::read(Node(root, road, document));
}

ReadResult<toml::Table> Manifest::to_toml(const Manifest& m) { return table_to_toml(m); }

std::expected<Manifest, ManifestError> Manifest::parse(std::string_view text) {
  auto doc = toml::parse(text);
  if (!doc) return std::unexpected(ManifestError(ManifestError::Parse{std::move(doc.error())}));
  const toml::Value root(std::move(*doc));
  // The text goes along with the tree so that a reader fault can quote the offending line.
  auto m = from_toml(root, Road::Document, text);
  if (!m) return std::unexpected(ManifestError(ManifestError::Parse{std::move(m.error())}));
  if (auto ok = validate(*m); !ok) return std::unexpected(std::move(ok.error()));
  return std::move(*m);
}

namespace {

// Unicode white space counts too: a name of U+3000 alone is blank.
bool blank(std::string_view s) { return store::trim_white_space(s).empty(); }

// The rules in order; the first message found is the result.
std::optional<std::string> first_broken_rule(const Manifest& m) {
  // Order matters: the name is checked first because later messages quote it.
  const Adapter& a = m.adapter;
  if (blank(a.name)) return "adapter.name must not be empty";
  if (blank(a.version)) return fmt::format("adapter '{}': version must not be empty", a.name);
  if (a.kind == AdapterKind::Shell && !m.shell) {
    return fmt::format("shell adapter '{}' is missing its [shell] section", a.name);
  }
  // Together with the check above, this makes [shell] present exactly when the kind is Shell.
  if (a.kind == AdapterKind::Harness && m.shell) {
    return fmt::format("harness adapter '{}' must not declare a [shell] section (set kind = \"shell\")", a.name);
  }
  if (m.shell) {
    if (m.shell->tunnel.protocol && !m.shell->tunnel.enable) {
      return "[shell.tunnel]: `protocol` label needs `enable = true` — the label only describes an enabled "
             "tunnel's opaque wire";
    }
    // The map iterates in byte order of its keys, so of two bad capabilities `Zeta` is reported
    // before `alpha`.
    for (const auto& [key, cap] : m.shell->capabilities) {
      if (cap.class_key && cap.require_approval == ShellApproval::None) {
        return fmt::format(
            "[shell.capabilities.{}]: `class_key` needs a gated `require_approval` (remembered|always) — a class "
            "key only scopes a grant",
            key);
      }
    }
  }
  if (m.history) {
    const History& h = *m.history;
    // Only presence counts here: `fetcher = ""` passes.
    if (h.strategy == HistoryStrategy::Fetcher && !h.fetcher) return "[history] strategy = \"fetcher\" requires `fetcher`";
    if (h.strategy == HistoryStrategy::LocateNormalize && (!h.locate_template || !h.normalize_command)) {
      return "[history] strategy = \"locate_normalize\" requires both `locate_template` and `normalize_command`";
    }
  }
  if (m.digest) {
    const Digest& d = *m.digest;
    if (blank(d.extractor)) return "[digest] requires a non-empty `extractor` command";
    // The template serves whatever the history strategy is, so `native` with a `locate_template`
    // is enough.
    if (!d.source && !(m.history && m.history->locate_template)) {
      return "[digest] needs `source` (own-source) or a [history] `locate_template` to read from (a log-less "
             "adapter pushes via `api digest-entry` and declares no [digest])";
    }
    if (d.window_turns && *d.window_turns == 0) return "[digest] `window_turns` must be greater than 0";
  }
  if (m.message_idle_translation_binary && blank(m.message_idle_translation_binary->path)) {
    return "[message-idle-translation-binary] `path` must be non-empty (omit the table entirely for no "
           "translation binary)";
  }
  for (const auto& [name, var] : m.env) {
    // A present but empty value passes; a Read entry needs none.
    if (var.direction == EnvDirection::Inject && !var.value) {
      return fmt::format("[env.{}] direction = \"inject\" requires a `value`", name);
    }
  }
  if (m.update) {
    const Update& u = *m.update;
    switch (u.avenue) {
      case UpdateAvenue::Delegated:
        if (!u.command) return "[update] avenue = \"delegated\" requires `command`";
        break;
      case UpdateAvenue::FilePull:
        if (!u.repo) return "[update] avenue = \"file_pull\" requires `repo`";
        if (!u.signing_key) return "[update] avenue = \"file_pull\" requires `signing_key` (adapter content signing)";
        break;
      case UpdateAvenue::GhRelease:
        if (!u.repo) {
          return "[update] avenue = \"gh_release\" requires `repo` (the user/repo whose GitHub releases ship "
                 "updates)";
        }
        break;
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, ManifestError> Manifest::validate(const Manifest& m) {
  if (auto broken = first_broken_rule(m)) return std::unexpected(validation_error(std::move(*broken)));
  return {};
}

}  // namespace kiv::manifest
