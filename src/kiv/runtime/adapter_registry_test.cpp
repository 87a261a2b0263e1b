// The adapter registry over temporary roots: listing, records, manifests in both modes, specs and
// local profiles, and the skip line.
#include "kiv/runtime/adapter_registry.hpp"

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kiv/platform/diag.hpp"
#include "kiv/platform/fifo_test.hpp"
#include "kiv/store/testutil_test.hpp"

namespace kiv::runtime {
namespace {

using store::testing::TempDir;
using namespace std::string_literals;

// The manifest leaves out the adapter's kind; the default command "base" is what a spec without a
// profile should yield.
std::string manifest_text(std::string_view name, std::string_view command = "base") {
  return fmt::format(
      "[adapter]\nname = \"{}\"\nversion = \"1\"\nmin_kiv_core_version = \"0\"\n[session.self]\ncommand = \"{}\"\n",
      name, command);
}

std::string record_text(std::string_view name, std::string_view mode = "copy", std::string_view source = "",
                        bool active = true) {
  return fmt::format(
      "name = \"{}\"\nkind = \"harness\"\nmode = \"{}\"\nsource_dir = '{}'\nregistered_at_ms = 1\nactive = {}\n", name,
      mode, source, active);
}

// Each test gets a fresh root below a temporary directory. The root does not exist until something
// is put in it, which lets a test begin with no registry at all.
class Registry : public ::testing::Test {
 protected:
  void put(const fs::path& rel, std::string_view text) {
    const fs::path p = root() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // The manifest goes under manifest_name, not dir, because copy mode looks it up by the record's
  // name. Without a manifest_name only the record is written, for pointer records and for
  // manifests that are absent or custom.
  void adapter(std::string_view dir, std::string_view record, std::string_view manifest_name = {}) {
    put(fs::path(dir) / "record.toml", record);
    if (!manifest_name.empty()) put(fs::path(manifest_name) / "manifest.toml", manifest_text(manifest_name));
  }
  fs::path root() const { return tmp_.path() / "adapters"; }
  std::vector<std::string> names(const std::vector<LoadedAdapter>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.record.name);
    return out;
  }

  TempDir tmp_;
  // Collects the diagnostic lines, so tests can check both the skip lines and their absence.
  diag::Capture lines_;
};

TEST_F(Registry, ListsUsableAdaptersByRecordNameAndLeavesBadRecordsOutSilently) {
  EXPECT_TRUE(list_adapters(root()).empty());  // no adapters directory at all

  // Directory names differ from record names: the record's name orders and places the manifest.
  adapter("1", record_text("c"), "c");
  // Recorded as inactive, yet expected in the listing below like the others.
  adapter("2", record_text("a", "copy", "", false), "a");
  adapter("3", record_text("b"), "b");
  put("plain-file", "x");
  fs::create_directories(root() / "no-record");
  const std::pair<const char*, std::string> bad[] = {
      {"no-time", "name = \"t\"\nkind = \"harness\"\nmode = \"copy\"\nsource_dir = ''\nactive = true\n"},
      {"bad-mode", record_text("m", "link")},
      {"bad-kind", "name = \"k\"\nkind = \"tool\"\nmode = \"copy\"\nsource_dir = ''\nregistered_at_ms = 1\nactive = true\n"},
      {"twice", record_text("w") + "name = \"w\"\n"},
      {"not-toml", "name = "},
      // Names that are not one plain component would read manifests and profiles elsewhere.
      {"empty", record_text("")},
      {"dot", record_text(".")},
      {"dotdot", record_text("..")},
      {"slash", record_text("x/a")},
      {"backslash", record_text("x\\\\a")},
      {"nul", record_text("x\\u0000a")},
  };
  for (const auto& [dir, text] : bad) put(fs::path(dir) / "record.toml", text);
  put("manifest.toml", manifest_text("escaped"));  // what "." would load
  // What the name "x/a" would load. Both decoys are valid manifests, so accepting such a name
  // would add an entry to the listing instead of failing for another reason.
  put("x/a/manifest.toml", manifest_text("escaped"));

  const auto list = list_adapters(root());
  // The directories 2, 3 and 1 come out as a, b and c: the record's name sets the order, not the
  // directory's.
  EXPECT_EQ(names(list), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(list[0].record.active);
  EXPECT_EQ(list[0].manifest.adapter.name, "a");
  // Bad records are dropped before any manifest is attempted, and only a failed manifest writes a
  // line.
  EXPECT_TRUE(lines_.lines().empty());

  // Nothing can lie beneath a plain file, so it reads as not registered rather than as an I/O
  // error.
  EXPECT_EQ(read_adapter_record(root(), "plain-file").error().text(), "adapter not registered: plain-file");
  // The error gives the directory "dotdot", not the refused name "..".
  EXPECT_EQ(read_adapter_record(root(), "dotdot").error().text(), "corrupt adapter record: dotdot");
  EXPECT_EQ(*read_adapter_record(root(), "1"), (AdapterRecord{"c", manifest::AdapterKind::Harness, RecordMode::Copy, "", 1, true}));
}

TEST_F(Registry, RecordsOfEqualNameKeepTheOrderOfTheirDirectories) {
  // Created out of order on purpose. The names are equal, so source_dir carries the directory's
  // name to tell the records apart; no manifest is loaded here, and the sources need not exist.
  for (const char* dir : {"d9", "d1", "d5"}) adapter(dir, record_text("same", "pointer", dir));
  std::vector<std::string> sources;
  for (const auto& r : read_adapter_records(root())) sources.push_back(r.source_dir);
  EXPECT_EQ(sources, (std::vector<std::string>{"d1", "d5", "d9"}));
}

TEST_F(Registry, PointerRecordsFindTheirManifestOrSayWhereItIsMissing) {
  // The source directories lie under the root as well, but they hold no record.toml and so add
  // neither entries nor lines.
  put("src-dir/manifest.toml", manifest_text("in-dir"));
  put("src-file/custom.toml", manifest_text("as-file"));
  fs::create_directories(root() / "empty-src");
  // Not created at all, unlike empty-src, which exists but holds no manifest. The first fails at
  // the source path itself, the second at manifest.toml inside it, and both have to give the same
  // kind of error.
  const fs::path missing = tmp_.path() / "never-extracted";
  adapter("in-dir", record_text("in-dir", "pointer", (root() / "src-dir").string()));
  adapter("as-file", record_text("as-file", "pointer", (root() / "src-file/custom.toml").string()));
  adapter("empty", record_text("empty", "pointer", (root() / "empty-src").string()));
  adapter("gone", record_text("gone", "pointer", missing.string()));

  EXPECT_EQ(names(list_adapters(root())), (std::vector<std::string>{"as-file", "in-dir"}));
  const auto long_text = [](std::string_view name, const fs::path& at) {
    return fmt::format(
        "ADAPTER_SKIP:{} — adapter '{}' is registered as a pointer but its manifest is not present yet at {} — the "
        "adapter's binary/manifest has not been extracted/downloaded. Complete the install (e.g. re-run the installer "
        "or `kiv adapter add`) so the source tree exists, then retry.",
        name, name, at.string());
  };
  // Lines follow the order of the record names. For "empty" the text shows the source directory,
  // not the manifest.toml that was tried inside it.
  EXPECT_EQ(lines_.lines(), (std::vector<std::string>{long_text("empty", root() / "empty-src"), long_text("gone", missing)}));
}

TEST_F(Registry, ManifestsThatDoNotLoadAreSkippedWithTheirError) {
  adapter("blank", record_text("blank"));
  // A name of one space is well-formed TOML, so it is validation, not parsing, that refuses this
  // manifest.
  put("blank/manifest.toml", manifest_text(" "));
  adapter("lost", record_text("lost"));  // copy mode without its manifest
  adapter("ok", record_text("ok"), "ok");
  EXPECT_EQ(names(list_adapters(root())), (std::vector<std::string>{"ok"}));
  const auto lines = lines_.lines();
  ASSERT_EQ(lines.size(), 2u);
  // The prefix stands twice because RegistryError puts its own before the text of the manifest
  // error, which already begins with the same words.
  EXPECT_EQ(lines[0], "ADAPTER_SKIP:blank — manifest invalid: manifest invalid: adapter.name must not be empty");
  // Only the beginning is compared, since the rest is the text of the I/O error.
  EXPECT_THAT(lines[1], ::testing::StartsWith("ADAPTER_SKIP:lost — io: "));
}

// A named pipe where a record, a manifest or a profile belongs is refused as an I/O error at once:
// an archive may carry one, and waiting on it would hang every listing.
TEST_F(Registry, NamedPipesAreRefusedNotWaitedOn) {
  adapter("ff", record_text("ff"));
  adapter("pf", record_text("pf", "pointer", (root() / "src").string()));
  adapter("ok", record_text("ok"), "ok");
  fs::create_directories(root() / "rf");
  fs::create_directories(root() / "src");
  fs::create_directories(root() / "ok/profiles");
  // The order matters: the expectations below pick the pipes by index. They cover a copy-mode
  // manifest, a pointer manifest, a record and a local profile.
  const std::vector<fs::path> fifos = {root() / "ff/manifest.toml", root() / "src/manifest.toml",
                                       root() / "rf/record.toml", root() / "ok/profiles/p.toml"};
  for (const auto& f : fifos) ASSERT_TRUE(platform::testing::make_fifo(f));

  std::vector<LoadedAdapter> loaded;
  std::optional<RegistryResult<Manifest>> profiled;
  // Both calls run under the time limit and leave their results in the variables outside, so that
  // a read that blocks fails the test instead of hanging it.
  ASSERT_TRUE(platform::testing::returns_within(fifos, [&] {
    loaded = list_adapters(root());
    profiled = resolve_adapter_spec(loaded, root(), "ok:p");
  }));
  EXPECT_EQ(names(loaded), (std::vector<std::string>{"ok"}));
  const auto refused = [](const fs::path& p) { return p.string() + ": not a regular file"; };
  // The pipe that stands for a record, fifos[2], leaves no line, because unreadable records are
  // left out silently.
  EXPECT_EQ(lines_.lines(), (std::vector<std::string>{"ADAPTER_SKIP:ff — io: " + refused(fifos[0]),
                                                      "ADAPTER_SKIP:pf — io: " + refused(fifos[1])}));
  ASSERT_FALSE(*profiled);
  // The pipe exists, so the profile passes the metadata check and is refused on reading: an Io
  // error, not "local profile not found".
  EXPECT_EQ(profiled->error().text(), "io: " + refused(fifos[3]));
}

// The skip line carries the record's name and the error's text, both from files: neither may end
// the line or steer the terminal that shows it.
TEST_F(Registry, SkipLinesCarryNoControlCharacters) {
  // TOML decodes the escapes into real ESC bytes. The name is still one plain component, so the
  // record is accepted and its name reaches the skip line.
  adapter("esc", record_text("x\\u001b[31mRED\\u001b[0m"));  // copy mode without its manifest
  adapter("cr", record_text("cr"));
  // The unclosed table header makes parsing fail. The carriage return before the forged text would
  // let it overwrite the start of the line on a terminal if the error quoted it raw.
  put("cr/manifest.toml", manifest_text("cr") + "# note\rADAPTER_OK:forged\n[adapter\n");
  EXPECT_TRUE(list_adapters(root()).empty());
  const auto lines = lines_.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("ADAPTER_SKIP:cr — manifest invalid: "));
  // The ESC byte appears as the four visible characters \x1b.
  EXPECT_THAT(lines[1], ::testing::StartsWith("ADAPTER_SKIP:x\\x1b[31mRED\\x1b[0m — io: "));
  for (const auto& line : lines) {
    // The cast matters where char is signed: the bytes of the dash in each line (E2 80 94) would
    // be negative there and count as control characters.
    EXPECT_TRUE(std::ranges::none_of(line, [](char c) { return static_cast<unsigned char>(c) < 0x20; })) << line;
  }
}

TEST_F(Registry, SpecsResolveShippedThenLocalProfiles) {
  adapter("mock", record_text("mock"));
  // "both" exists here and as a local file, to show which one wins. "a:b" can exist only as a
  // shipped profile, since a local name may not hold a colon.
  put("mock/manifest.toml", manifest_text("mock") +
                                "[profiles.both.session.self]\ncommand = \"shipped\"\n"
                                "[profiles.\"a:b\".session.self]\ncommand = \"colon\"\n");
  put("mock/profiles/loud.toml", "[session.self]\ncommand = \"loud\"\n");
  put("mock/profiles/both.toml", "[session.self]\ncommand = \"local\"\n");
  // The file an empty profile name leads to, as ".toml" is appended to nothing.
  put("mock/profiles/.toml", "[session.self]\ncommand = \"unnamed\"\n");
  put("mock/profiles/broken.toml", "[session.self\n");
  // Well-formed TOML that spoils the manifest once applied, so the error comes from the merged
  // result and not from reading the profile.
  put("mock/profiles/nameless.toml", "[adapter]\nname = \"\"\n");
  // The file exists, so the refusal of "a b" below has to come from the name check and not from a
  // missing file.
  put("mock/profiles/a b.toml", "");
  const auto loaded = list_adapters(root());
  ASSERT_EQ(loaded.size(), 1u);

  struct Case {
    std::string spec;
    std::string outcome;  // the self command, or the error text
  };
  const Case cases[] = {
      {"mock", "base"},
      {"mock:loud", "loud"},
      {"mock:both", "shipped"},
      {"mock:", "unnamed"},
      {"mock:a:b", "colon"},
      {"mock:a:c", "invalid profile name 'a:c' (no ':', path separators, or whitespace)"},
      {"mock:a b", "invalid profile name 'a b' (no ':', path separators, or whitespace)"},
      {"mock:a\u00a0b", "invalid profile name 'a\u00a0b' (no ':', path separators, or whitespace)"},
      {"mock:../x", "invalid profile name '../x' (no ':', path separators, or whitespace)"},
      {"mock:a\0b"s, "invalid profile name 'a\0b' (no ':', path separators, or whitespace)"s},
      {"mock:quiet", "local profile not found: quiet"},
      {"mock:broken", "corrupt adapter record: profiles/broken"},
      {"mock:nameless", "manifest invalid: manifest invalid: adapter.name must not be empty"},
      {"Mock", "adapter not registered: Mock"},
  };
  for (const auto& c : cases) {
    auto m = resolve_adapter_spec(loaded, root(), c.spec);
    // One comparison serves both kinds of case: a resolved manifest gives its command, a failure
    // its text.
    EXPECT_EQ(m ? m->session.self->command : m.error().text(), c.outcome) << c.spec;
  }
  // Without a profile the result equals the listed manifest in full, not just in its command.
  EXPECT_EQ(*resolve_adapter_spec(loaded, root(), "mock"), loaded[0].manifest);
}

TEST(RegistryError, DisplaysItsTenTexts) {
  using E = RegistryError;
  // One case for each alternative of the variant. The first two go through the constructors that
  // take a bare IoError or ManifestError, the others through the one that takes the variant.
  const std::pair<E, std::string_view> cases[] = {
      {E(platform::IoError{platform::IoErrorKind::NotFound, "gone"}), "io: gone"},
      {E(manifest::validation_error("rule")), "manifest invalid: manifest invalid: rule"},
      {E(E::NotRegistered{"a"}), "adapter not registered: a"},
      {E(E::CorruptRecord{"d"}), "corrupt adapter record: d"},
      {E(E::InvalidProfileName{"p q"}), "invalid profile name 'p q' (no ':', path separators, or whitespace)"},
      {E(E::ShadowsShippedProfile{"p"}), "local profile 'p' would shadow a shipped profile of the same name"},
      {E(E::ProfileNotFound{"p"}), "local profile not found: p"},
      {E(E::ProfileIsShipped{"p"}), "profile 'p' is shipped (adapter-owned); only local profiles are editable"},
      {E(E::InvalidStringsPointer{"s"}), "invalid [strings] file pointer: s"},
      {E(E::PointerManifestMissing{"n", "/src"}),
       "adapter 'n' is registered as a pointer but its manifest is not present yet at /src — the adapter's "
       "binary/manifest has not been extracted/downloaded. Complete the install (e.g. re-run the installer or `kiv "
       "adapter add`) so the source tree exists, then retry."},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.text(), text);
}

}  // namespace
}  // namespace kiv::runtime
