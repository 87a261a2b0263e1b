/*
 * Checks shell records against a real temporary directory: writing and reading them, listing,
 * lookup by name or alias, and removal. The fixture fixes the owner to "alpha" and turns shell
 * names into paths, so the tests can place broken or foreign entries beside good ones. Several
 * cases guard the limits of a lookup, since whatever it finds is what removal deletes.
 */
#include "kiv/store/shellinfo.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "kiv/store/testutil_test.hpp"

namespace kiv::store {
namespace {

using testing::TempDir;

// Only alias and status vary; the other fields match the owner used by the fixture and the JSON
// text expected below.
ShellInfo shell(std::optional<std::string> alias = std::nullopt, std::string status = "online") {
  return ShellInfo{"Shell", "alpha", "bash:login", std::move(status), std::move(alias)};
}

class Shells : public ::testing::Test {
 protected:
  fs::path dir(std::string_view name) const { return shell_dir(tmp.path(), "alpha", name); }
  // Reads the names back through list_shells, so it shows only what passes its filters, in its
  // order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& [n, info] : list_shells(tmp.path(), "alpha")) out.push_back(n);
    return out;
  }
  TempDir tmp;
};

TEST_F(Shells, WriteCreatesTheDirectoryAndRoundTrips) {
  ASSERT_TRUE(write_shell_info(dir("web"), shell()));
  // An unset alias leaves no key in the file, not even a null.
  EXPECT_EQ(read_to_string(info_file(dir("web"))).value(),
            "{\n  \"type\": \"Shell\",\n  \"owner\": \"alpha\",\n  \"adapter_name\": \"bash:login\",\n"
            "  \"status\": \"online\"\n}");
  EXPECT_EQ(read_shell_info(dir("web")), shell());
  ASSERT_TRUE(write_shell_info(dir("web"), shell("w", "offline")));
  EXPECT_EQ(read_shell_info(dir("web")), shell("w", "offline"));

  // Extra keys read and are dropped on the next write; the array form reads too.
  ASSERT_TRUE(write_file(info_file(dir("web")),
                         R"({"status":"online","x":1,"type":"Shell","owner":"o","adapter_name":"a"})"));
  auto info = read_shell_info(dir("web"));
  ASSERT_TRUE(info);
  ASSERT_TRUE(write_shell_info(dir("web"), *info));
  EXPECT_EQ(read_to_string(info_file(dir("web"))).value().find("\"x\""), std::string::npos);
  // The array gives the fields in schema order. It has four elements for five fields, which works
  // because alias comes last and is optional.
  ASSERT_TRUE(write_file(info_file(dir("web")), R"(["Shell","o","a","online"])"));
  EXPECT_TRUE(read_shell_info(dir("web")));
}

TEST_F(Shells, ListSortsByBytesAndSkipsWhatIsNotAShell) {
  // No shells directory has been made yet, and that must list as empty.
  EXPECT_TRUE(list_shells(tmp.path(), "alpha").empty());
  for (auto n : {"web", "Api", "db"}) ASSERT_TRUE(write_shell_info(dir(n), shell()));
  ASSERT_TRUE(create_dir_all(dir("b")));  // no record
  auto other = shell();
  // The record is complete and parses, so its type alone has to keep it out of the list.
  other.type = "Agent";
  ASSERT_TRUE(write_shell_info(dir("c"), other));
  ASSERT_TRUE(write_file(dir("d"), "file"));
  ASSERT_TRUE(create_dir_all(dir("e")));
  ASSERT_TRUE(write_file(info_file(dir("e")), "{not json"));
  // The link leads to a valid shell, which would show up a second time, as "link", if links were
  // followed.
  ASSERT_EQ(::symlink(dir("web").c_str(), dir("link").c_str()), 0);
  // Byte order puts upper case first, so "Api" comes before "db", although "web" was written
  // first.
  EXPECT_EQ(names(), (std::vector<std::string>{"Api", "db", "web"}));
}

TEST_F(Shells, FindByNameThenAlias) {
  ASSERT_TRUE(write_shell_info(dir("db"), shell("primary")));
  ASSERT_TRUE(write_shell_info(dir("zz"), shell("primary")));
  ASSERT_TRUE(write_shell_info(dir("web"), shell()));

  auto by_name = find_shell(tmp.path(), "alpha", "web");
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->first, "web");
  auto by_alias = find_shell(tmp.path(), "alpha", "primary");
  ASSERT_TRUE(by_alias);
  EXPECT_EQ(by_alias->first, "db");  // the first by name of two with the alias

  // A directory whose record does not read falls back to the alias search.
  ASSERT_TRUE(create_dir_all(dir("primary")));
  // An empty object is valid JSON but lacks the required fields, so it counts as damaged and not
  // as a failed read.
  ASSERT_TRUE(write_file(info_file(dir("primary")), "{}"));
  EXPECT_EQ(find_shell(tmp.path(), "alpha", "primary")->first, "db");
  EXPECT_FALSE(find_shell(tmp.path(), "alpha", "nope"));
  EXPECT_FALSE(find_shell(tmp.path(), "beta", "web"));
}

TEST_F(Shells, RemoveTheFoundDirectory) {
  ASSERT_TRUE(write_shell_info(dir("db"), shell("primary")));
  // The argument is an alias, and the result names the directory that was removed.
  auto r = remove_shell(tmp.path(), "alpha", "primary");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "db");
  EXPECT_FALSE(path_exists(dir("db")));

  auto missing = remove_shell(tmp.path(), "alpha", "we\"b");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), R"(NotFound("we\"b"))");
  EXPECT_EQ(remove_shell(tmp.path(), "nobody", "web").error().text(), R"(NotFound("web"))");
}

TEST_F(Shells, ANameThatLeavesTheShellsDirectoryIsNoShell) {
  // A record outside the shells directory must not be found (and so removed) by a crafted name.
  auto outside = tmp.path() / "alpha";
  // This record sits in the parent of the shells directory, exactly where ".." and "../../alpha"
  // lead. It is a valid shell record, so only the check on the name keeps it from being found.
  ASSERT_TRUE(write_shell_info(outside, shell()));
  ASSERT_TRUE(write_shell_info(dir("web"), shell()));
  for (auto name : {"..", "../..", "../../alpha", "/", "."}) {
    EXPECT_FALSE(find_shell(tmp.path(), "alpha", name)) << name;
    EXPECT_FALSE(remove_shell(tmp.path(), "alpha", name)) << name;
  }
  // Both records must outlive all the attempts, which shows that the refused removals deleted
  // nothing.
  EXPECT_TRUE(read_shell_info(outside));
  EXPECT_TRUE(read_shell_info(dir("web")));
}

}  // namespace
}  // namespace kiv::store
