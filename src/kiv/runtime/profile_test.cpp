// Profiles laid over manifests: merging, reading back, the rules and the consent floor.
#include "kiv/runtime/profile.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kiv::runtime {
namespace {

// Names no kind and is read as a harness, which the cases that bring in a [shell] section depend
// on.
constexpr std::string_view kHarness =
    "[adapter]\nname = \"mock\"\nversion = \"1\"\nmin_kiv_core_version = \"0\"\nhostable_types = [\"a\", \"b\"]\n"
    "[session.self]\ncommand = \"base\"\ncwd = \"/w\"\n";
// Ends inside the [shell] table, so that keys appended by shell() land there. Keep [shell] last.
constexpr std::string_view kShell =
    "[adapter]\nname = \"sh\"\nkind = \"shell\"\nversion = \"1\"\nmin_kiv_core_version = \"0\"\n[shell]\nspawn = \"s\"\n";

// A failed parse is recorded and an empty manifest returned, so the test goes on to its own checks
// instead of reading a value that is not there.
Manifest parsed(std::string_view text) {
  auto m = Manifest::parse(text);
  EXPECT_TRUE(m) << m.error().text();
  return m ? std::move(*m) : Manifest{};
}

toml::Value doc(std::string_view text) {
  auto t = toml::parse(text);
  EXPECT_TRUE(t) << t.error().text();
  return t ? toml::Value(std::move(*t)) : toml::Value();
}

// The shell manifest with `keys` added to its [shell] table. `keys` may also open tables of its
// own, as the capability cases do, but then plain [shell] keys have to come before them.
std::string shell(std::string_view keys) { return std::string(kShell) + std::string(keys); }

TEST(Profile, SplitsASpecAtItsFirstColon) {
  // An empty adapter name and blanks around the colon are kept as they are; the split judges
  // nothing.
  const std::pair<std::string_view, AdapterSpec> cases[] = {
      {"mock", {"mock", std::nullopt}},
      {"mock:", {"mock", ""}},
      {"mock:loud", {"mock", "loud"}},
      {"mock:a:b", {"mock", "a:b"}},
      {":p", {"", "p"}},
      {" mock : p", {" mock ", " p"}},
  };
  for (const auto& [spec, expected] : cases) EXPECT_EQ(split_adapter_spec(spec), expected) << spec;
}

TEST(Profile, MergeChangesExactlyTheKeysTheOverlayNames) {
  const toml::Value base = doc("a = 1\nlist = [1, 2]\n[t]\nx = 1\ny = 2\n[t.deep]\nz = 1\n");
  // Covers each pairing at once: a number replaced by a table, a list by a shorter list, a new
  // key, and tables merged on two levels. `x` and `z` appear only in the base and must survive.
  const toml::Value overlay = doc("list = [3]\na = {b = 1}\nnew = \"n\"\n[t]\ny = 20\n[t.deep]\nw = 2\n");
  // The expected text names its keys in another order than the merge leaves them, so the
  // comparison has to disregard key order.
  EXPECT_EQ(merge_tables(base, overlay),
            doc("list = [3]\nnew = \"n\"\n[a]\nb = 1\n[t]\nx = 1\ny = 20\n[t.deep]\nz = 1\nw = 2\n"));
  // The rule also holds at the root: a plain value as overlay replaces the entire document, while
  // an empty table, two lines below, changes nothing.
  EXPECT_EQ(merge_tables(base, toml::Value(5)), toml::Value(5));
  EXPECT_EQ(merge_tables(doc("t = {x = 1}\n"), doc("t = 5\n")), doc("t = 5\n"));
  EXPECT_EQ(merge_tables(base, toml::Value(toml::Table{})), base);
}

TEST(Profile, AppliedProfilesReadBackAsTheMergedManifest) {
  struct Case {
    const char* what;
    std::string base;
    std::string profile;
    std::string expected;  // the manifest the result must equal
  };
  // In the over_cap case the expected text has no over_cap at all: "reject" is what the reader
  // fills in, so the two manifests are equal. The capability case works the same way with "none",
  // and going there from "always" shows that the floor ignores capabilities.
  const Case cases[] = {
      {"an empty profile gives the base", std::string(kHarness), "", std::string(kHarness)},
      {"a command-only profile keeps the base's cwd", std::string(kHarness), "[session.self]\ncommand = \"loud\"\n",
       "[adapter]\nname = \"mock\"\nversion = \"1\"\nmin_kiv_core_version = \"0\"\nhostable_types = [\"a\", \"b\"]\n"
       "[session.self]\ncommand = \"loud\"\ncwd = \"/w\"\n"},
      {"a list replaces", std::string(kHarness), "[adapter]\nhostable_types = [\"c\"]\n",
       "[adapter]\nname = \"mock\"\nversion = \"1\"\nmin_kiv_core_version = \"0\"\nhostable_types = [\"c\"]\n"
       "[session.self]\ncommand = \"base\"\ncwd = \"/w\"\n"},
      {"approval tightened", shell(""), "[shell]\nrequire_approval = \"always\"\n",
       shell("require_approval = \"always\"\n")},
      {"over_cap tightened", shell("over_cap = \"approve\"\n"), "[shell]\nover_cap = \"reject\"\n", shell("")},
      {"equal values pass", shell("require_approval = \"remembered\"\n"), "[shell]\nrequire_approval = \"remembered\"\n",
       shell("require_approval = \"remembered\"\n")},
      {"capability approvals are not floored",
       shell("[shell.capabilities.c]\nrequire_approval = \"always\"\n"),
       "[shell.capabilities.c]\nrequire_approval = \"none\"\n", shell("[shell.capabilities.c]\n")},
  };
  for (const auto& c : cases) {
    const Manifest base = parsed(c.base);
    // Taken before the call, to prove afterwards that applying a profile left its base alone.
    const Manifest before = Manifest::clone(base);
    auto r = apply_profile(base, doc(c.profile));
    ASSERT_TRUE(r) << c.what << ": " << r.error().text();
    // The expected manifest is parsed from text while the result was read from a value tree, so
    // this also checks that both ways of reading agree.
    EXPECT_EQ(*r, parsed(c.expected)) << c.what;
    EXPECT_EQ(base, before) << c.what;
  }
}

TEST(Profile, RefusalsCarryTheirErrors) {
  struct Case {
    const char* what;
    std::string base;
    std::string profile;
    std::string expected;
  };
  // The cases fail at different stages: wrong types and missing fields while the merged tree is
  // read, an empty name at validation, loosened settings at the floor. A [shell] without `spawn`
  // on a harness breaks two rules and reports the missing field, because reading comes before
  // validation.
  const Case cases[] = {
      {"approval loosened", shell("require_approval = \"always\"\n"), "[shell]\nrequire_approval = \"none\"\n",
       "manifest invalid: profile loosens a consent floor: require_approval None is laxer than parent Always "
       "(tighten-only)"},
      {"over_cap loosened", shell(""), "[shell]\nover_cap = \"approve\"\n",
       "manifest invalid: profile loosens a consent floor: over_cap Approve is laxer than parent Reject (tighten-only)"},
      {"both loosened report the approval", shell("require_approval = \"remembered\"\n"),
       "[shell]\nrequire_approval = \"none\"\nover_cap = \"approve\"\n",
       "manifest invalid: profile loosens a consent floor: require_approval None is laxer than parent Remembered "
       "(tighten-only)"},
      {"a text for a flag", std::string(kHarness), "[session.self]\ndetach = \"yes\"\n",
       "manifest parse error: invalid type: string \"yes\", expected a boolean\nin `session.self.detach`\n"},
      {"an emptied name", std::string(kHarness), "[adapter]\nname = \"\"\n", "manifest invalid: adapter.name must not be empty"},
      {"a [shell] brought to a harness without spawn", std::string(kHarness), "[shell]\npersistent = true\n",
       "manifest parse error: missing field `spawn`\nin `shell`\n"},
      {"a [shell] brought to a harness", std::string(kHarness), "[shell]\nspawn = \"s\"\n",
       "manifest invalid: harness adapter 'mock' must not declare a [shell] section (set kind = \"shell\")"},
  };
  for (const auto& c : cases) {
    auto r = apply_profile(parsed(c.base), doc(c.profile));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.expected) << c.what;
  }
}

TEST(Profile, ShippedProfilesAreLookedUpByExactName) {
  // `list` and `num` are stored without complaint although no profile can be made of them; they
  // are refused only when applied. `loud` names a single key three tables deep.
  const Manifest m = parsed(std::string(kHarness) +
                            "[profiles]\nlist = [{name = \"x\"}]\nnum = 5\n[profiles.loud.session.self]\ncommand = \"loud\"\n");
  auto loud = apply_shipped_profile(m, "loud");
  ASSERT_TRUE(loud) << loud.error().text();
  EXPECT_EQ(loud->session.self->command, "loud");
  // The profile does not mention cwd, so it comes from the base. The profiles table is carried
  // over in the same way, and the result can have a profile applied again.
  EXPECT_EQ(loud->session.self->cwd, "/w");
  EXPECT_EQ(loud->profiles, m.profiles);

  // Not a table: read back it would be a root array, so it is refused as the root's type.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"list", "manifest parse error: invalid type: sequence, expected struct Manifest\n"},
      {"num", "manifest parse error: invalid type: integer `5`, expected struct Manifest\n"},
      {"Loud", "unknown adapter profile 'Loud'"},
  };
  // "Loud" differs from the stored "loud" only in case and must not be found.
  for (const auto& [name, expected] : refused) {
    auto r = apply_shipped_profile(m, name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().text(), expected) << name;
  }
}

TEST(Profile, ABaseThatCannotBeWrittenIsAValidationFault) {
  Manifest big = parsed(kShell);
  // 2^63 is one above the largest signed 64-bit integer, 9223372036854775807. It is set on the
  // field directly because a TOML integer of that size could not be read in.
  big.shell->close_timeout_ms = std::uint64_t{1} << 63;
  // The empty profile adds nothing, so the failure can come only from writing the base.
  auto r = apply_profile(big, toml::Value(toml::Table{}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "manifest invalid: profile base serialize failed: invalid value: integer `9223372036854775808`, expected i64");
}

}  // namespace
}  // namespace kiv::runtime
