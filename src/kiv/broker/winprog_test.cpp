/*
 * Checks the program search in two ways: against a table of Windows-style inputs with a fake file
 * check, and against real files in a temporary directory. Table cases compare the result and,
 * where a case asks for it, the exact sequence of candidates probed, which pins precedence as well
 * as the outcome. The last test changes the process's PATH and PATHEXT and puts them back at its
 * end.
 */
#include "kiv/broker/winprog.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kiv::broker {
namespace {

using Strings = std::vector<std::string>;

// One row of the search table; files is the full set of paths the fake check reports as existing.
struct SearchCase {
  const char* label;
  std::string name;
  std::optional<std::string> path;
  std::optional<std::string> pathext;
  std::set<std::string> files;
  ResolvedProgram want;
  // nullopt leaves the probes uncompared, while an empty list demands that none took place.
  std::optional<Strings> want_checks;  // the candidates looked at, in order
};

TEST(ResolveProgram, WindowsStyleSearch) {
  // With two directories and the four default suffixes, a miss costs 2 x 4 suffixed probes and
  // then 2 plain ones: the ten strings of the first row.
  const SearchCase cases[] = {
      {"not found: every dir x ext, then the plain names",
       "tool", "C:\\a;C:\\b", std::nullopt, {}, {"tool", {}},
       Strings{"C:\\a\\tool.COM", "C:\\a\\tool.EXE", "C:\\a\\tool.BAT", "C:\\a\\tool.CMD",
               "C:\\b\\tool.COM", "C:\\b\\tool.EXE", "C:\\b\\tool.BAT", "C:\\b\\tool.CMD",
               "C:\\a\\tool", "C:\\b\\tool"}},
      {"named extension: no check at all", "tool.cmd", "C:\\a", std::nullopt, {},
       {"cmd.exe", {"/d", "/c", "tool.cmd"}}, Strings{}},
      {"bat class", "x\\run.bat", "C:\\a", std::nullopt, {}, {"cmd.exe", {"/d", "/c", "x\\run.bat"}}, Strings{}},
      {"class is case-sensitive", "tool.CMD", "C:\\a", std::nullopt, {}, {"tool.CMD", {}}, Strings{}},
      {"ps1 class", "script.ps1", std::nullopt, std::nullopt, {},
       {"powershell.exe", {"-NoProfile", "-File", "script.ps1"}}, Strings{}},
      {"trailing dot is an empty extension", "tool.", "C:\\a", std::nullopt, {}, {"tool.", {}}, Strings{}},
      {"dot-a-dot-b has extension b", ".a.b", "C:\\a", std::nullopt, {}, {".a.b", {}}, Strings{}},
      {"leading-dot name has no extension", ".profile", "C:\\a", ".X", {"C:\\a\\.profile.X"},
       {"C:\\a\\.profile.X", {}}, std::nullopt},
      {"default .BAT hit runs the file itself", "tool", "C:\\a;C:\\b", std::nullopt, {"C:\\b\\tool.BAT"},
       {"C:\\b\\tool.BAT", {}}, std::nullopt},
      {"lower-case PATHEXT hit runs under cmd.exe", "tool", "C:\\a", ".cmd", {"C:\\a\\tool.cmd"},
       {"cmd.exe", {"/d", "/c", "C:\\a\\tool.cmd"}}, std::nullopt},
      {"dir loop is outer, ext loop inner", "tool", "C:\\a;C:\\b", std::nullopt,
       {"C:\\a\\tool.CMD", "C:\\b\\tool.COM"}, {"C:\\a\\tool.CMD", {}}, std::nullopt},
      {"any ext hit beats a plain file earlier on PATH", "tool", "C:\\a;C:\\b", std::nullopt,
       {"C:\\a\\tool", "C:\\b\\tool.EXE"}, {"C:\\b\\tool.EXE", {}}, std::nullopt},
      {"plain file found last", "tool", "C:\\a;C:\\b", std::nullopt, {"C:\\b\\tool"}, {"C:\\b\\tool", {}},
       std::nullopt},
      {"directory part: searched only there", "sub\\tool", "C:\\a", std::nullopt, {"C:\\a\\tool.EXE"},
       {"sub\\tool", {}},
       Strings{"sub\\tool.COM", "sub\\tool.EXE", "sub\\tool.BAT", "sub\\tool.CMD", "sub\\tool"}},
      {"directory part: the name itself", "sub/tool", "C:\\a", std::nullopt, {"sub/tool"}, {"sub/tool", {}},
       std::nullopt},
      {"quoted entry keeps its separator, empty entry is the bare name", "tool", "\"C:\\x;y\";;D:\\",
       ".E", {}, {"tool", {}},
       Strings{"C:\\x;y\\tool.E", "tool.E", "D:\\tool.E", "C:\\x;y\\tool", "tool", "D:\\tool"}},
      {"PATHEXT trimmed, blanks dropped, dot added", "tool", "C:\\a", " .exe ; \t ;cmd", {}, {"tool", {}},
       Strings{"C:\\a\\tool.exe", "C:\\a\\tool.cmd", "C:\\a\\tool"}},
      {"PATHEXT trimmed of any Unicode white space", "tool", "C:\\a", "\u3000.sh\u3000;\u00a0\u2028;\u0085ps1",
       {}, {"tool", {}}, Strings{"C:\\a\\tool.sh", "C:\\a\\tool.ps1", "C:\\a\\tool"}},
      {"PATHEXT not UTF-8 falls back to the default", "tool", "C:\\a", "\xff.X", {"C:\\a\\tool.EXE"},
       {"C:\\a\\tool.EXE", {}}, std::nullopt},
      {"a name under the root is searched in the root", "/tool", "C:\\a", ".E", {}, {"/tool", {}},
       Strings{"/tool.E", "/tool"}},
      {"no PATH, no directory part: nothing to search", "tool", std::nullopt, std::nullopt, {"tool"},
       {"tool", {}}, Strings{}},
  };
  for (const auto& c : cases) {
    Strings checks;
    // Each candidate is recorded before it is answered, so misses appear in the list too, in call
    // order.
    FileCheck is_file = [&](const std::string& cand) {
      checks.push_back(cand);
      return c.files.contains(cand);
    };
    auto got = search_program(c.name, c.path, c.pathext, kWindowsPathRules, is_file);
    EXPECT_EQ(got.program, c.want.program) << c.label;
    EXPECT_EQ(got.args, c.want.args) << c.label;
    if (c.want_checks) {
      EXPECT_EQ(checks, *c.want_checks) << c.label;
    }
  }
}

TEST(ResolveProgram, PathextList) {
  EXPECT_EQ(pathext_list(std::nullopt), (Strings{".COM", ".EXE", ".BAT", ".CMD"}));
  EXPECT_EQ(pathext_list(".a;.a;B"), (Strings{".a", ".a", ".B"})) << "duplicates and case kept";
  EXPECT_EQ(pathext_list(""), Strings{});
}

// Over a real temporary PATH with the ':' rule, as the broker runs it.
TEST(ResolveProgram, PosixPathSearch) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's directory.
  fs::path root = fs::temp_directory_path() / fmt::format("kiv-winprog-{}", ::getpid());
  fs::create_directories(root / "a" / "kivtool");  // a directory of that name is skipped
  fs::create_directories(root / "b");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // search. No execute bit is set, since the file check asks only for an existing non-directory.
  std::ofstream(root / "b" / "kivtool") << "#!/bin/sh\n";
  // The upper-case suffix matches the default list but not the "cmd" class, so the file is
  // expected as the program, without arguments.
  std::ofstream(root / "b" / "kivrun.CMD") << "";

  const char* old_path = std::getenv("PATH");
  // Copied now, because setenv may invalidate the pointer that getenv returned.
  std::string saved = old_path ? old_path : "";
  const char* old_ext = std::getenv("PATHEXT");
  // An optional keeps an unset PATHEXT apart from an empty one, so the restore below sets it only
  // if it existed.
  std::optional<std::string> saved_ext = old_ext ? std::optional<std::string>(old_ext) : std::nullopt;
  ::setenv("PATH", fmt::format("{}:{}", (root / "a").string(), (root / "b").string()).c_str(), 1);
  ::unsetenv("PATHEXT");

  std::string b = (root / "b").string();
  // Eight suffixed candidates miss first; then a/kivtool is rejected as a directory and b/kivtool
  // is taken.
  EXPECT_EQ(resolve_program("kivtool"), (ResolvedProgram{b + "/kivtool", {}}));
  EXPECT_EQ(resolve_program("kivrun"), (ResolvedProgram{b + "/kivrun.CMD", {}}));
  EXPECT_EQ(resolve_program(b + "/kivtool"), (ResolvedProgram{b + "/kivtool", {}}));
  EXPECT_EQ(resolve_program("kiv-absent"), (ResolvedProgram{"kiv-absent", {}}));

  ::setenv("PATH", saved.c_str(), 1);
  if (saved_ext) ::setenv("PATHEXT", saved_ext->c_str(), 1);
  // EXPECT failures do not leave the test, so the restore and this removal still run after one.
  fs::remove_all(root);
}

}  // namespace
}  // namespace kiv::broker
