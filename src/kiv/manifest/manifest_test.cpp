// Whole manifests: parsing, the cross-table rules, the section tables' defaults and writers,
// round trips through the writer, and copies.
#include "kiv/manifest/manifest.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/manifest/toml.hpp"

namespace kiv::manifest {
namespace {

constexpr std::string_view kHarness = "[adapter]\nname = \"mock\"\nversion = \"1\"\nmin_kiv_core_version = \"0\"\n";
// Leaves [shell] open, so bare keys appended to it, such as `broadcast = "none"`, land in that
// table.
constexpr std::string_view kShell =
    "[adapter]\nname = \"sh\"\nkind = \"shell\"\nversion = \"1\"\nmin_kiv_core_version = \"0\"\n[shell]\nspawn = \"s\"\n";

std::string harness(std::string_view rest) { return std::string(kHarness) + std::string(rest); }
// Root keys written before [adapter], so they stay at the root.
std::string root(std::string_view keys) { return std::string(keys) + std::string(kHarness); }
std::string shell(std::string_view rest) { return std::string(kShell) + std::string(rest); }
std::string adapter(std::string_view name, std::string_view version) {
  return "[adapter]\nname = \"" + std::string(name) + "\"\nversion = \"" + std::string(version) +
         "\"\nmin_kiv_core_version = \"0\"\n";
}

std::string outcome(std::string_view text) {
  auto m = Manifest::parse(text);
  return m ? "ok" : m.error().text();
}

// Reads a document without validating it.
Manifest read_doc(std::string_view text) {
  // Skipping the rules lets tests hold manifests that parse would refuse, such as one with a blank
  // version. EXPECT is used because ASSERT returns without a value and so cannot stand in a
  // function that returns one.
  auto t = toml::parse(text);
  EXPECT_TRUE(t) << t.error().text();
  const toml::Value root(std::move(*t));
  auto m = Manifest::from_toml(root, Road::Document, text);
  EXPECT_TRUE(m) << m.error().text();
  return m ? std::move(*m) : Manifest{};
}

TEST(Manifest, TheMinimalHarnessManifestHasOneRole) {
  auto m = Manifest::parse(
      "[adapter]\nname = \"mock\"\nkind = \"harness\"\nversion = \"1\"\nmin_kiv_core_version = \"0\"\n\n"
      "[session.self]\ncommand = 'grep .'\n");
  ASSERT_TRUE(m) << m.error().text();
  auto roles = Session::declared_roles(m->session);
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_EQ(roles[0].first, "self");
  EXPECT_EQ(*roles[0].second, (SessionRole{"grep .", std::nullopt, std::nullopt, false, {}, {}}));
  EXPECT_EQ(m->adapter.kind, AdapterKind::Harness);
  EXPECT_TRUE(m->hooks.empty() && m->env.empty() && m->hints.empty() && m->profiles.empty());
  EXPECT_FALSE(m->history || m->digest || m->inject || m->message_idle_translation_binary || m->identity ||
               m->update || m->shell);

  // An empty text is valid TOML, so it is the reader that fails, on the missing table. Keys are
  // case-sensitive, which makes `[Adapter]` no match for `adapter`.
  EXPECT_EQ(outcome(""), "manifest parse error: missing field `adapter`\n");
  EXPECT_EQ(outcome("[Adapter]\nname = \"x\"\n"), "manifest parse error: missing field `adapter`\n");
}

// A manifest as long as a document may be still reads; a longer one is refused, saying why.
TEST(Manifest, LongestManifestReadsAndALongerOneIsRefused) {
  std::string text = harness("[strings]\n");
  // Each entry takes 47 bytes plus the digits of its index, 48 for `s0`, which stays below the 64
  // reserved by the loop condition. The text therefore does not pass the limit, and the distinct
  // indexes avoid duplicate keys.
  for (std::size_t i = 0; text.size() + 64 <= toml::kMaxDocument; ++i) {
    text += fmt::format("s{} = \"{}\"\n", i, std::string(40, 'x'));
  }
  // Fewer than 64 bytes are left, and blank lines fill them exactly. The subtraction is unsigned,
  // so it would wrap if the loop had overshot.
  text.append(toml::kMaxDocument - text.size(), '\n');
  ASSERT_EQ(text.size(), toml::kMaxDocument);
  EXPECT_EQ(outcome(text), "ok");
  EXPECT_EQ(outcome(text + "\n"), fmt::format("manifest parse error: document of {} bytes is longer than the {} "
                                               "bytes a TOML document may have\n",
                                               toml::kMaxDocument + 1, toml::kMaxDocument));
}

TEST(Manifest, ValidationReportsTheFirstBrokenRule) {
  struct Case {
    const char* what;
    std::string text;
    std::string expected;
  };
  // The precedence cases hold two faults at once and expect the message of the earlier one:
  // `file_pull` with neither key names `repo`, not `signing_key`. Byte order puts `Zeta` (Z is
  // 0x5A) before `alpha` (a is 0x61), whatever the order in the text. Reordering the rules breaks
  // such cases.
  const Case cases[] = {
      // one manifest per message
      {"blank name", adapter(" \t", "1"), "adapter.name must not be empty"},
      {"blank version", adapter("mock", " "), "adapter 'mock': version must not be empty"},
      {"shell without [shell]", adapter("sh", "1") + "kind = \"shell\"\n", "shell adapter 'sh' is missing its [shell] section"},
      {"harness (absent kind) with [shell]", harness("[shell]\nspawn = \"s\"\n"),
       "harness adapter 'mock' must not declare a [shell] section (set kind = \"shell\")"},
      {"tunnel label without enable", shell("[shell.tunnel]\nprotocol = \"\"\n"),
       "[shell.tunnel]: `protocol` label needs `enable = true` — the label only describes an enabled tunnel's opaque "
       "wire"},
      {"class key without a gate", shell("[shell.capabilities.run]\nclass_key = \"k\"\n"),
       "[shell.capabilities.run]: `class_key` needs a gated `require_approval` (remembered|always) — a class key only "
       "scopes a grant"},
      {"fetcher without fetcher", harness("[history]\nstrategy = \"fetcher\"\n"),
       "[history] strategy = \"fetcher\" requires `fetcher`"},
      {"locate_normalize with one of two", harness("[history]\nstrategy = \"locate_normalize\"\nnormalize_command = \"n\"\n"),
       "[history] strategy = \"locate_normalize\" requires both `locate_template` and `normalize_command`"},
      {"blank extractor", harness("[digest]\nextractor = \"\\u3000\"\nsource = \"s\"\n"),
       "[digest] requires a non-empty `extractor` command"},
      {"digest without a source", harness("[digest]\nextractor = \"x\"\n"),
       "[digest] needs `source` (own-source) or a [history] `locate_template` to read from (a log-less adapter pushes "
       "via `api digest-entry` and declares no [digest])"},
      {"zero window", harness("[digest]\nextractor = \"x\"\nsource = \"s\"\nwindow_turns = 0\n"),
       "[digest] `window_turns` must be greater than 0"},
      {"blank translation binary", harness("[message-idle-translation-binary]\npath = \"  \"\n"),
       "[message-idle-translation-binary] `path` must be non-empty (omit the table entirely for no translation "
       "binary)"},
      {"inject without value", harness("[env.FOO]\ndirection = \"inject\"\n"),
       "[env.FOO] direction = \"inject\" requires a `value`"},
      {"delegated without command", harness("[update]\navenue = \"delegated\"\n"),
       "[update] avenue = \"delegated\" requires `command`"},
      {"file_pull without repo", harness("[update]\navenue = \"file_pull\"\nsigning_key = \"k\"\n"),
       "[update] avenue = \"file_pull\" requires `repo`"},
      {"file_pull without signing key", harness("[update]\navenue = \"file_pull\"\nrepo = \"r\"\n"),
       "[update] avenue = \"file_pull\" requires `signing_key` (adapter content signing)"},
      {"gh_release without repo", harness("[update]\navenue = \"gh_release\"\n"),
       "[update] avenue = \"gh_release\" requires `repo` (the user/repo whose GitHub releases ship updates)"},
      // precedence
      {"name before version", adapter("", ""), "adapter.name must not be empty"},
      {"history before digest", harness("[history]\nstrategy = \"fetcher\"\n[digest]\nextractor = \"x\"\n"),
       "[history] strategy = \"fetcher\" requires `fetcher`"},
      {"digest before update", harness("[digest]\nextractor = \"x\"\nsource = \"s\"\nwindow_turns = 0\n[update]\navenue = \"gh_release\"\n"),
       "[digest] `window_turns` must be greater than 0"},
      {"blank extractor before the source check", harness("[digest]\nextractor = \" \"\n"),
       "[digest] requires a non-empty `extractor` command"},
      {"capabilities in byte order", shell("[shell.capabilities.alpha]\nclass_key = \"k\"\n[shell.capabilities.Zeta]\nclass_key = \"k\"\n"),
       "[shell.capabilities.Zeta]: `class_key` needs a gated `require_approval` (remembered|always) — a class key only "
       "scopes a grant"},
      {"env entries in byte order", harness("[env.b]\ndirection = \"inject\"\n[env.B]\ndirection = \"inject\"\n"),
       "[env.B] direction = \"inject\" requires a `value`"},
      {"repo before signing key", harness("[update]\navenue = \"file_pull\"\n"), "[update] avenue = \"file_pull\" requires `repo`"},
      // the name as written
      {"a name with blanks is shown with them", adapter(" mock ", "\t"), "adapter ' mock ': version must not be empty"},
      {"an ideographic-space name is blank", adapter("\\u3000", "1"), "adapter.name must not be empty"},
  };
  // The prefix shows that a rule refused the text, since a reader fault would start with `manifest
  // parse error: `.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), "manifest invalid: " + c.expected) << c.what;

  // These sit just inside the rules. Empty strings satisfy the rules that only ask for presence
  // (`fetcher`, `value`, `command`), a `locate_template` supplies the digest's source even under
  // `native`, `window_turns = 1` is the smallest value accepted, and a path with blanks around `p`
  // is not blank once trimmed.
  const std::string passing[] = {
      harness("[history]\nstrategy = \"fetcher\"\nfetcher = \"\"\nlocate_template = \"t\"\n[digest]\nextractor = \"x\"\n"),
      harness("[history]\nstrategy = \"native\"\nlocate_template = \"t\"\n[digest]\nextractor = \"x\"\nwindow_turns = 1\n"),
      shell("[shell.tunnel]\nenable = true\nprotocol = \"p\"\n[shell.capabilities.c]\nclass_key = \"k\"\nrequire_approval = \"remembered\"\n"),
      harness("[env.A]\ndirection = \"inject\"\nvalue = \"\"\n[env.B]\ndirection = \"read\"\n"),
      harness("[update]\navenue = \"gh_release\"\nrepo = \"r\"\n"),
      harness("[update]\navenue = \"delegated\"\ncommand = \"\"\n"),
      harness("[message-idle-translation-binary]\npath = \" p \"\n"),
  };
  for (const auto& text : passing) EXPECT_EQ(outcome(text), "ok") << text;
}

TEST(Manifest, ValidatingChangesNothing) {
  // The blank version makes validation fail, and the blanks around the name would reveal a rule
  // that trimmed the stored text instead of a view of it.
  const Manifest m = read_doc(adapter(" mock ", " "));
  const Manifest before = Manifest::clone(m);
  auto first = Manifest::validate(m);
  auto second = Manifest::validate(m);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), second.error());
  EXPECT_EQ(m, before);
}

// The value must be a table: the pointer from get_if is used unchecked. Keys come out in the
// table's own iteration order.
std::vector<std::string> keys_of(const toml::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.get_if<toml::Table>()->entries) out.push_back(k);
  return out;
}

// No document text is handed over, so a reader fault ends in a line with the key path, such as
// `shell.close_timeout_ms`, instead of quoting the source. The cross-table rules do not run.
std::string read_fault(std::string_view text) {
  auto t = toml::parse(text);
  if (!t) return t.error().text();
  const toml::Value root(std::move(*t));
  auto m = Manifest::from_toml(root, Road::Memory);
  return m ? "ok" : m.error().text();
}

TEST(ManifestSections, DefaultsRangesAndWrittenKeys) {
  // With only `spawn` given, the record must equal a default-built Shell with that one field set,
  // which ties the reader's defaults to the member defaults.
  const Manifest only_spawn = read_doc(shell(""));
  ASSERT_TRUE(only_spawn.shell);
  Shell expected;
  expected.spawn = "s";
  EXPECT_EQ(*only_spawn.shell, expected);
  // The three flags are written although they are false, while unset optionals, an empty
  // capabilities map and the default approval and over-cap are left out.
  auto written = write(*only_spawn.shell);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, toml::Value(toml::Table{{{"spawn", toml::Value("s")},
                                               {"ephemeral", toml::Value(false)},
                                               {"persistent", toml::Value(false)},
                                               {"can_shutdown", toml::Value(false)}},
                                              {}}));

  // Capabilities come back in byte order, not in the order of the text, and the writer keeps that
  // order.
  const Manifest caps = read_doc(shell("[shell.capabilities.beta]\n[shell.capabilities.Zeta]\n[shell.capabilities.alpha]\n"));
  std::vector<std::string> names;
  for (const auto& [k, _] : caps.shell->capabilities) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "alpha", "beta"}));
  auto caps_written = write(*caps.shell);
  ASSERT_TRUE(caps_written);
  const toml::Value* cap_table = caps_written->get_if<toml::Table>()->find("capabilities");
  ASSERT_NE(cap_table, nullptr);
  EXPECT_EQ(keys_of(*cap_table), names);
  // An empty capability is still written, as an empty table, because its name would be lost
  // otherwise.
  EXPECT_EQ(*cap_table->get_if<toml::Table>()->find("alpha"), toml::Value(toml::Table{}));

  // `none` is a variant of its own here, so it is written; a broadcast left out is not, as the
  // first table above shows.
  const Manifest none = read_doc(shell("broadcast = \"none\"\n"));
  auto none_written = write(*none.shell);
  ASSERT_TRUE(none_written);
  EXPECT_EQ(*none_written->get_if<toml::Table>()->find("broadcast"), toml::Value("none"));

  const Manifest flags = read_doc(harness("[update]\navenue = \"delegated\"\ncommand = \"c\"\n"));
  auto update_written = write(*flags.update);
  ASSERT_TRUE(update_written);
  // `self_verifies` and `version_check` were not in the text, yet both are written; the absent
  // `repo` and `signing_key` are not.
  EXPECT_EQ(keys_of(*update_written), (std::vector<std::string>{"avenue", "command", "self_verifies", "version_check"}));

  // An empty array stands for an Inject with everything left at its default; the fault list below
  // shows that Shell, Hook and EnvVar refuse the same form.
  EXPECT_EQ(read_doc(root("inject = []\n")).inject, Inject{});
  // This is 2^32 - 1, the largest u32; the first fault below is one more.
  EXPECT_EQ(read_doc(shell("max_instances_per_owner = 4294967295\n")).shell->max_instances_per_owner, 4294967295u);

  const Manifest hooks = read_doc(harness("[hooks.z]\nfires = \"1\"\n[hooks.a]\nfires = \"2\"\n[hooks.m]\nfires = \"3\"\n"));
  names.clear();
  for (const auto& [k, _] : hooks.hooks) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "m", "z"}));

  struct Fault {
    std::string text;
    std::string expected;
  };
  // The last line of an expected text is the path of the key at fault, map keys included, as in
  // `hooks.h` and `env.A`. List positions are not part of it, so a bad entry reports `hints` or
  // `inject.activity` alone. The empty inner array of `hints = [[]]` is refused with length 1, not
  // 0.
  const Fault faults[] = {
      {shell("max_instances_per_owner = 4294967296\n"),
       "invalid value: integer `4294967296`, expected u32\nin `shell.max_instances_per_owner`\n"},
      {shell("max_instances_per_owner = -1\n"), "invalid value: integer `-1`, expected u32\nin `shell.max_instances_per_owner`\n"},
      {shell("close_timeout_ms = -1\n"), "invalid value: integer `-1`, expected u64\nin `shell.close_timeout_ms`\n"},
      {root("shell = []\n"), "invalid length 0, expected struct Shell with 16 elements\nin `shell`\n"},
      {root("hints = [[]]\n"), "invalid length 1, expected struct Hint with 3 elements\nin `hints`\n"},
      {root("hooks = {h = []}\n"), "invalid length 0, expected struct Hook with 3 elements\nin `hooks.h`\n"},
      {harness("[message-idle-translation-binary]\n"), "missing field `path`\nin `message-idle-translation-binary`\n"},
      {root("env = {A = []}\n"), "invalid length 0, expected struct EnvVar with 3 elements\nin `env.A`\n"},
      {root("digest = 5\n"), "invalid type: integer `5`, expected struct Digest\nin `digest`\n"},
      {harness("[inject]\nactivity = [\"pty\", \"ssh\"]\n"),
       "unknown variant `ssh`, expected one of `pty`, `hook`, `relay`, `http`\nin `inject.activity`\n"},
      {root("hints = {text = \"t\"}\n"), "invalid type: map, expected a sequence\nin `hints`\n"},
  };
  for (const auto& f : faults) EXPECT_EQ(read_fault(f.text), f.expected) << f.text;

  Shell big;
  // 1 << 63 is 9223372036854775808, one above the largest i64. It fits the unsigned field but not
  // a TOML integer, so it is set in code rather than read from text. The path has no `shell.`
  // prefix because the write starts at the Shell itself.
  big.close_timeout_ms = std::uint64_t{1} << 63;
  auto too_big = write(big);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().text(), "invalid value: integer `9223372036854775808`, expected i64\nin `close_timeout_ms`\n");
}

// Reads a document, writes the manifest and reads the tree back on the in-memory road.
void expect_round_trip(std::string_view text) {
  // The copy taken before writing shows whether the writer leaves its source alone. The comparison
  // is between records, not texts, so defaults the writer left out count as equal when the reader
  // restores them.
  const Manifest m = read_doc(text);
  const Manifest before = Manifest::clone(m);
  auto tree = Manifest::to_toml(m);
  ASSERT_TRUE(tree) << tree.error().text();
  EXPECT_EQ(m, before);
  auto back = Manifest::from_toml(toml::Value(std::move(*tree)), Road::Memory);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, m) << text;
}

TEST(ManifestSections, EveryTableSurvivesAWriteAndAReadBack) {
  expect_round_trip(kHarness);
  // Zeros, empty strings and repeated list entries must survive: `close_timeout_ms = 0`, `cwd =
  // ""` and `hostable_types = ["a", "a"]` would read back differently if the writer dropped or
  // merged them. The `[profiles]` header after `[profiles.p]` is legal TOML and adds `n` to the
  // same table.
  expect_round_trip(
      "[adapter]\nname = \"full\"\nkind = \"shell\"\nversion = \"2\"\nmin_kiv_core_version = \"0\"\n"
      "hostable_types = [\"a\", \"a\"]\nshortcut_basename = \"\"\nhost_binaries = [\"h\"]\n"
      "[hooks.z]\nfires = \"f\"\nreads = [\"r\"]\ncan_inject = true\n[hooks.a]\nfires = \"\"\n"
      "[session]\ncommune_dir = \"\"\nsignoff_dir = \"d\"\n"
      "[session.self]\ncommand = \"agent {id}\"\ncwd = \"\"\nrecursion_guard_env = \"G\"\ndetach = true\n"
      "env_remove = [\"A\"]\nkeys = [\"k\"]\n[session.notif]\ncommand = \"n\"\n"
      "[env.B]\ndirection = \"read\"\nchannel = \"c\"\n[env.A]\ndirection = \"inject\"\nvalue = \"v\"\n"
      "[history]\nstrategy = \"locate_normalize\"\nfetcher = \"f\"\nlocate_template = \"l\"\nnormalize_command = \"n\"\n"
      "[digest]\nextractor = \"x\"\nsource = \"s\"\nwindow_turns = 3\narg_truncation = 0\nsprint_collapse = false\n"
      "[inject]\nactivity = [\"pty\", \"pty\", \"http\"]\nidle = [\"hook\"]\n"
      "[message-idle-translation-binary]\npath = \"p\"\n"
      "[identity]\nsession_id_source = \"uuid_inject\"\nparent_ancestor_name = \"\"\n"
      "[update]\navenue = \"file_pull\"\ncommand = \"c\"\nrepo = \"r\"\npath_regex = \"x\"\nasset = \"a\"\n"
      "signing_key = \"k\"\nself_verifies = true\nuninstall = \"u\"\n"
      "[shell]\nspawn = \"s\"\nephemeral = true\nbroadcast = \"same-node\"\ncommand_receipt = \"stdin\"\n"
      "pre_close = \"bye\"\nclose_timeout_ms = 0\npersistent = true\nwake_command = \"w\"\ncan_shutdown = true\n"
      "require_approval = \"always\"\nmax_instances_per_owner = 0\nover_cap = \"approve\"\n"
      "[shell.capabilities.c]\nargs = [\"-x\"]\nrequire_approval = \"remembered\"\nclass_key = \"k\"\n"
      "[shell.capabilities.e]\n[shell.sensory]\ntypes = [\"t\"]\n[shell.drive]\ntypes = [\"d\"]\n"
      "[shell.tunnel]\nenable = true\nprotocol = \"\"\n"
      "[profiles.p]\nshell = {over_cap = \"reject\"}\n[profiles]\nn = 5\n"
      "[strings]\nf = 1.5\nd = 1979-05-27T07:32:00Z\nt = {a = [1, [2]]}\n"
      "[[hints]]\ntext = \"t\"\n[[hints]]\nkeywords = [\"k\"]\ntext = \"u\"\nregex = true\n");
  // An empty [session] may vanish in the writing, since the default equals it. An empty [inject]
  // may not: a present but empty optional differs from an absent one.
  expect_round_trip(harness("[session]\n[inject]\n[hooks.h]\nfires = \"f\"\n"));
}

TEST(ManifestWriter, WritesOnlyWhatDoesNotReadBackAsTheDefault) {
  using T = toml::Table;
  using V = toml::Value;
  auto table = [](std::initializer_list<std::pair<const std::string, V>> kv) { return V(T{{kv}, {}}); };
  // `kind` belongs here although the documents omit it: the writer puts it even at its default.
  const V smallest_adapter = table({{"name", V("mock")}, {"kind", V("harness")}, {"version", V("1")},
                                    {"min_kiv_core_version", V("0")}});
  struct Case {
    const char* what;
    std::string text;
    V expected;
  };
  // Expected trees are complete, so an extra key fails a case as surely as a missing one. A role
  // shows the split: `detach` is written as false and a given empty `cwd` stays, while an empty
  // `env_remove` goes.
  const Case cases[] = {
      {"the smallest manifest, kind put although left out", harness("[session.self]\ncommand = 'grep'\n"),
       table({{"adapter", smallest_adapter},
              {"session", table({{"self", table({{"command", V("grep")}, {"detach", V(false)}})}})}})},
      {"an empty [session] and empty maps and lists are left out",
       harness("hostable_types = []\n[session]\n[strings]\n[profiles]\n"), table({{"adapter", smallest_adapter}})},
      {"a role keeps cwd and the guard, drops empty lists",
       harness("[session.resume]\ncommand = 'r'\ncwd = ''\nrecursion_guard_env = 'G'\nenv_remove = []\n"),
       table({{"adapter", smallest_adapter},
              {"session", table({{"resume", table({{"command", V("r")}, {"cwd", V("")},
                                                   {"recursion_guard_env", V("G")}, {"detach", V(false)}})}})}})},
      {"history and identity put their required enumeration",
       harness("[history]\nstrategy = 'native'\n[identity]\nsession_id_source = 'post_spawn'\n"),
       table({{"adapter", smallest_adapter},
              {"history", table({{"strategy", V("native")}})},
              {"identity", table({{"session_id_source", V("post_spawn")}})}})},
  };
  for (const auto& c : cases) {
    auto tree = Manifest::to_toml(read_doc(c.text));
    ASSERT_TRUE(tree) << c.what;
    EXPECT_EQ(V(std::move(*tree)), c.expected) << c.what;
  }
  auto shell_tree = Manifest::to_toml(read_doc(kShell));
  ASSERT_TRUE(shell_tree);
  EXPECT_EQ(*shell_tree->find("adapter")->get_if<T>()->find("kind"), V("shell"));

  // The reader cannot produce the number set below, so it is placed in the record after reading;
  // kShell supplies the [shell] section that the assignment dereferences. A fault in one nested
  // field fails the whole write.
  Manifest big = read_doc(kShell);
  big.shell->close_timeout_ms = std::uint64_t{1} << 63;
  auto too_big = Manifest::to_toml(big);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message, "invalid value: integer `9223372036854775808`, expected i64");
}

TEST(ManifestSections, ACopySharesNothing) {
  const Manifest source = read_doc(shell(
      "require_approval = \"always\"\n[shell.capabilities.a]\nrequire_approval = \"always\"\n[shell.capabilities.b]\n"
      "[profiles.p]\nx = 1\n"));
  Manifest copy = Manifest::clone(source);
  EXPECT_EQ(copy, source);
  // Changes at three depths, a removed map entry, a field inside an entry and a replaced TOML
  // value, would each show in the source if storage were shared.
  copy.shell->capabilities.erase("b");
  copy.shell->capabilities.at("a").require_approval = ShellApproval::None;
  copy.profiles.at("p") = toml::Value(2);
  ASSERT_EQ(source.shell->capabilities.size(), 2u);
  EXPECT_EQ(source.shell->capabilities.at("a").require_approval, ShellApproval::Always);
  EXPECT_EQ(source.profiles.at("p"), toml::Value(toml::Table{{{"x", toml::Value(1)}}, {}}));
}

}  // namespace
}  // namespace kiv::manifest

namespace kiv::manifest {
namespace {

TEST(Manifest, ErrorsDisplayTheirThreeTexts) {
  // A table made only by a deeper header sits at its own key in that header.
  EXPECT_EQ(outcome(std::string(kHarness) + "[shell.tunnel]\nenable = true\n"),
            "manifest parse error: TOML parse error at line 5, column 2\n"
            "  |\n"
            "5 | [shell.tunnel]\n"
            "  |  ^^^^^\n"
            "missing field `spawn`\n");
  // Only the start is compared, which leaves the parser free to word the rest of its text.
  EXPECT_TRUE(outcome("[adapter\n").starts_with("manifest parse error: TOML parse error at line 1"));
  // Built by hand because parse returns only the other two alternatives.
  EXPECT_EQ(ManifestError(ManifestError::UnknownProfile{"fast"}).text(), "unknown adapter profile 'fast'");
}

}  // namespace
}  // namespace kiv::manifest
