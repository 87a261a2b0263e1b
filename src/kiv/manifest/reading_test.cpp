// The reading rules on both roads: what each fault reads like, where it sits, and which fault
// wins when a table holds several.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "kiv/manifest/manifest.hpp"
#include "kiv/manifest/toml.hpp"

namespace kiv::manifest {
namespace {

// A valid [adapter] on one line, for cases about other tables.
constexpr std::string_view kAdapterLine = "adapter = {name = \"m\", version = \"1\", min_kiv_core_version = \"0\"}\n";

// Syntax errors from the parser and faults from the reader leave through the same error type, so
// callers handle one result. The text is passed on either road. With Road::Memory the tree still
// comes from a parsed document, which checks that the road argument alone, not the origin of the
// tree, picks the error form.
ReadResult<Manifest> read_doc(std::string_view doc, Road road) {
  auto t = toml::parse(doc);
  if (!t) return std::unexpected(t.error());
  // The parsed table is wrapped in a fresh Value to serve as the root. The root has no place in
  // the text, which is why a fault at the root, as in the empty document case, prints its message
  // without an excerpt.
  const toml::Value root(std::move(*t));
  return Manifest::from_toml(root, road, doc);
}

// Folds success and failure into one string, so a table row can expect either with the same
// comparison. A fault is rendered in full, including the excerpt or the key path line.
std::string outcome(std::string_view doc, Road road) {
  auto m = read_doc(doc, road);
  return m ? "ok" : m.error().text();
}

// One row of the fault table. `what` takes no part in the comparison and is only printed when the
// row fails.
struct Case {
  const char* what;
  std::string doc;
  Road road;
  std::string expected;  // the rendered error, or "ok"
};

std::string with_adapter(std::string_view rest) { return std::string(kAdapterLine) + std::string(rest); }

// Texts are compared whole, so the gutter spacing, the number of carets and the final newline all
// count. Several documents appear once per road to show the same fault with a place and with a key
// path.
TEST(ManifestReading, FaultsReadAsTheirTextsAtTheirPlaces) {
  const Road D = Road::Document;
  const Road M = Road::Memory;
  // Columns count from 1 and the carets cover the value: in `adapter = "mock"` ten characters
  // precede the value, giving column 11 and six carets. For the array form, the reported length is
  // the zero-based position of the first required value that is absent, not the size of the array.
  // `["mock"]` fills name at 0, kind defaults at 1, and version is missing at 2, hence "invalid
  // length 2". An eighth element exceeds the seven fields, which is a fault only in memory.
  const Case cases[] = {
      {"adapter as a string", "adapter = \"mock\"\n", D,
       "TOML parse error at line 1, column 11\n"
       "  |\n"
       "1 | adapter = \"mock\"\n"
       "  |           ^^^^^^\n"
       "invalid type: string \"mock\", expected struct Adapter\n"},
      {"adapter as a string, in memory", "adapter = \"mock\"\n", M,
       "invalid type: string \"mock\", expected struct Adapter\nin `adapter`\n"},
      {"adapter as an empty array", "adapter = []\n", D,
       "TOML parse error at line 1, column 11\n"
       "  |\n"
       "1 | adapter = []\n"
       "  |           ^^\n"
       "invalid length 0, expected struct Adapter with 7 elements\n"},
      {"adapter of one string: kind defaults, version is missing", "adapter = [\"mock\"]\n", M,
       "invalid length 2, expected struct Adapter with 7 elements\nin `adapter`\n"},
      {"adapter of three strings", "adapter = [\"mock\", \"harness\", \"1\"]\n", M,
       "invalid length 3, expected struct Adapter with 7 elements\nin `adapter`\n"},
      {"[adapter] without name sits at its header", "[adapter]\nversion = \"1\"\nmin_kiv_core_version = \"0\"\n", D,
       "TOML parse error at line 1, column 1\n"
       "  |\n"
       "1 | [adapter]\n"
       "  | ^^^^^^^^^\n"
       "missing field `name`\n"},
      {"missing name names the table in memory", "[adapter]\nversion = \"1\"\n", M,
       "missing field `name`\nin `adapter`\n"},
      {"an eight-element adapter reads from a document",
       "adapter = [\"mock\", \"harness\", \"1\", \"0\", [], \"s\", [], 8]\n", D, "ok"},
      {"an eight-element adapter fails in memory", "adapter = [\"mock\", \"harness\", \"1\", \"0\", [], \"s\", [], 8]\n", M,
       "invalid length 8, expected fewer elements in array\nin `adapter`\n"},
      {"kind names no variant", "[adapter]\nname = \"m\"\nkind = \"Harness\"\n", D,
       "TOML parse error at line 3, column 8\n"
       "  |\n"
       "3 | kind = \"Harness\"\n"
       "  |        ^^^^^^^^^\n"
       "unknown variant `Harness`, expected `harness` or `shell`\n"},
      {"enum table form with an empty table", "adapter = {name = \"m\", kind = {shell = {}}, version = \"1\", min_kiv_core_version = \"0\"}\n",
       D, "ok"},
      {"enum table form with a value", "adapter = {name = \"m\", kind = {shell = 1}}\n", D,
       "TOML parse error at line 1, column 40\n"
       "  |\n"
       "1 | adapter = {name = \"m\", kind = {shell = 1}}\n"
       "  |                                        ^\n"
       "expected table, found integer\n"},
      {"enum table form with a value, in memory", "adapter = {name = \"m\", kind = {shell = 1}}\n", M,
       "expected table, found integer\nin `adapter.kind.shell`\n"},
      {"enum table form without entries", "adapter = {name = \"m\", kind = {}}\n", D,
       "TOML parse error at line 1, column 31\n"
       "  |\n"
       "1 | adapter = {name = \"m\", kind = {}}\n"
       "  |                               ^^\n"
       "wanted exactly 1 element, found 0 elements\n"},
      {"enum table form with two entries", "adapter = {name = \"m\", kind = {shell = {}, harness = {}}}\n", M,
       "wanted exactly 1 element, more than 1 element\nin `adapter.kind`\n"},
      {"enum given a flag", "adapter = {name = \"m\", kind = true}\n", D,
       "TOML parse error at line 1, column 31\n"
       "  |\n"
       "1 | adapter = {name = \"m\", kind = true}\n"
       "  |                               ^^^^\n"
       "wanted string or table\n"},
      {"enum given a flag, in memory", "adapter = {name = \"m\", kind = true}\n", M,
       "invalid type: unit variant, expected string only\nin `adapter.kind`\n"},
      {"a list given a table", "adapter = {name = \"m\", hostable_types = {}}\n", D,
       "TOML parse error at line 1, column 41\n"
       "  |\n"
       "1 | adapter = {name = \"m\", hostable_types = {}}\n"
       "  |                                         ^^\n"
       "invalid type: map, expected a sequence\n"},
      {"a map given an array", with_adapter("hooks = []\n"), M, "invalid type: sequence, expected a map\nin `hooks`\n"},
      {"a flag given a text", with_adapter("[session.self]\ncommand = \"a\"\ndetach = \"yes\"\n"), D,
       "TOML parse error at line 4, column 10\n"
       "  |\n"
       "4 | detach = \"yes\"\n"
       "  |          ^^^^^\n"
       "invalid type: string \"yes\", expected a boolean\n"},
      {"a list of texts holding a number", with_adapter("[session.self]\ncommand = \"a\"\nenv_remove = [\"A\", 5]\n"),
       D,
       "TOML parse error at line 4, column 20\n"
       "  |\n"
       "4 | env_remove = [\"A\", 5]\n"
       "  |                    ^\n"
       "invalid type: integer `5`, expected a string\n"},
      {"the same, in memory: no list positions", with_adapter("[session.self]\ncommand = \"a\"\nenv_remove = [\"A\", 5]\n"),
       M, "invalid type: integer `5`, expected a string\nin `session.self.env_remove`\n"},
      {"a role as an empty array", with_adapter("session = {self = []}\n"), M,
       "invalid length 0, expected struct SessionRole with 6 elements\nin `session.self`\n"},
      {"a date-time for a role reads as a table without keys", with_adapter("[session]\nself = 1979-05-27\n"), D,
       "TOML parse error at line 3, column 8\n"
       "  |\n"
       "3 | self = 1979-05-27\n"
       "  |        ^^^^^^^^^^\n"
       "missing field `command`\n"},
      {"a date-time for a text is a type fault", with_adapter("[session]\ncommune_dir = 1979-05-27\n"), M,
       "invalid type: datetime, expected a string\nin `session.commune_dir`\n"},
      {"a float for a text", with_adapter("[session]\ncommune_dir = 1.5\n"), M,
       "invalid type: floating point `1.5`, expected a string\nin `session.commune_dir`\n"},
      {"an empty document misses adapter, nowhere", "", D, "missing field `adapter`\n"},
      {"a type fault before a missing key of the same table", "[adapter]\nkind = 5\n", M,
       "invalid type: unit variant, expected string only\nin `adapter.kind`\n"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.doc, c.road), c.expected) << c.what;
}

// Keys are taken in first-appearance order from a document and in byte order in memory, so the
// same tree reports a different first fault on each road.
TEST(ManifestReading, TheRoadDecidesWhichFaultComesFirst) {
  // Holds two faults: `self` lacks its command, and `commune_dir` has the wrong type. The unknown
  // key `x` is in neither expected text, because undeclared keys are passed over.
  const std::string doc = with_adapter("[session.self]\nx = 1\n[session]\ncommune_dir = 5\n");
  EXPECT_EQ(outcome(doc, Road::Document),
            "TOML parse error at line 2, column 1\n"
            "  |\n"
            "2 | [session.self]\n"
            "  | ^^^^^^^^^^^^^^\n"
            "missing field `command`\n");
  // In byte order "commune_dir" sorts before "self", so the type fault is met first.
  EXPECT_EQ(outcome(doc, Road::Memory), "invalid type: integer `5`, expected a string\nin `session.commune_dir`\n");
}

// Positions follow the declared field order, so reordering a table's fields changes what an array
// means and breaks these expectations.
TEST(ManifestReading, ArrayFormsFillFieldsByPosition) {
  // The adapter gives four of its seven values, stopping right after the last required one; the
  // role gives all six of its values.
  auto m = read_doc(
      "adapter = [\"mock\", \"shell\", \"1\", \"0\"]\n"
      "session = {self = [\"agent\", \"work\", \"GUARD\", true, [\"A\", \"B\"], [\"k\"]]}\n",
      Road::Memory);
  // Fatal on failure, because the lines below dereference the result.
  ASSERT_TRUE(m) << m.error().text();
  // The three values past the end of the array settle to an empty list, an absent optional and
  // another empty list.
  EXPECT_EQ(m->adapter, (Adapter{"mock", AdapterKind::Shell, "1", "0", {}, std::nullopt, {}}));
  EXPECT_EQ(m->session.self, (SessionRole{"agent", "work", "GUARD", true, {"A", "B"}, {"k"}}));

  // Only the first value of a role is required: one element is enough, and the other five take
  // their defaults, with the flag false.
  auto one = read_doc(with_adapter("session = {self = [\"agent\"]}\n"), Road::Document);
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(one->session.self, (SessionRole{"agent", std::nullopt, std::nullopt, false, {}, {}}));
}

// The headers are written in exactly the reverse of the expected order, and the expected order is
// not alphabetical either, so neither document order nor byte order could pass.
TEST(ManifestReading, DeclaredRolesKeepTheirFixedOrder) {
  std::string doc(kAdapterLine);
  for (const char* role : {"notif", "signoff", "echo_commune", "psyche_resume", "psyche_init", "resume", "self"}) {
    // Each role's command is its own key, which lets the loop below detect a name paired with the
    // wrong role.
    doc += "[session." + std::string(role) + "]\ncommand = \"" + role + "\"\n";
  }
  auto m = read_doc(doc, Road::Document);
  ASSERT_TRUE(m) << m.error().text();
  std::vector<std::string> names;
  for (const auto& [name, role] : Session::declared_roles(m->session)) {
    EXPECT_EQ(role->command, name);
    names.emplace_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"self", "resume", "psyche_init", "psyche_resume", "echo_commune",
                                             "signoff", "notif"}));
  // A default session declares no role, so the list is empty rather than holding blank entries.
  EXPECT_TRUE(Session::declared_roles(Session::default_value()).empty());
}

TEST(ManifestEnums, TextsRoundTripAndRanksOrderStrictness) {
  // Writes an enumerator as text and reads it back through the generic reader, with E deduced from
  // the argument. A failed read yields false, since `back` is tested before it is dereferenced.
  auto round_trip = [](auto e) {
    using E = decltype(e);
    const toml::Value v(std::string(to_text(e)));
    auto back = read<E>(v, Road::Memory);
    return back && *back == e;
  };
  for (auto e : {Broadcast::Subnet, Broadcast::SameNode, Broadcast::None}) EXPECT_TRUE(round_trip(e));
  for (auto e : {InjectMethod::Pty, InjectMethod::Hook, InjectMethod::Relay, InjectMethod::Http}) EXPECT_TRUE(round_trip(e));
  EXPECT_TRUE(round_trip(UpdateAvenue::GhRelease));
  EXPECT_TRUE(round_trip(SessionIdSource::UuidInject));
  EXPECT_TRUE(round_trip(HistoryStrategy::LocateNormalize));
  // The round trip would pass with any consistent spelling, so this pins the actual text, with its
  // hyphen.
  EXPECT_EQ(to_text(Broadcast::SameNode), "same-node");

  // An underscore in place of the hyphen is not accepted. Three variants are listed with "one of",
  // where the two of the adapter kind are joined by "or". Only `message` is compared, so no path
  // line is involved.
  auto unknown = read<Broadcast>(toml::Value("same_node"), Road::Memory);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "unknown variant `same_node`, expected one of `subnet`, `same-node`, `none`");

  // Checking neighbouring pairs is enough to fix the order of all three: None, then Remembered,
  // then Always.
  EXPECT_LT(rank(ShellApproval::None), rank(ShellApproval::Remembered));
  EXPECT_LT(rank(ShellApproval::Remembered), rank(ShellApproval::Always));
  EXPECT_LT(rank(OverCap::Approve), rank(OverCap::Reject));
  // Display names are capitalised and separate from the manifest texts: `kind = "Harness"` is
  // refused in the fault table above.
  EXPECT_EQ(display_name(ShellApproval::Always), "Always");
  EXPECT_EQ(display_name(OverCap::Approve), "Approve");
  EXPECT_EQ(display_name(AdapterKind::Shell), "Shell");
  EXPECT_EQ(validation_error("x").text(), "manifest invalid: x");
}

}  // namespace
}  // namespace kiv::manifest
