#pragma once
// Test helpers shared by the store's database tests: a temporary directory and direct SQL.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "kiv/store/db.hpp"

namespace kiv::store::testing {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kiv-store-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// Opens a plain connection (no set-up) for arranging and inspecting rows.
inline Db raw_db(const std::filesystem::path& file) {
  auto db = Db::open(file);
  if (!db) {
    ADD_FAILURE() << db.error().text();
    std::abort();
  }
  return std::move(*db);
}

inline void sql(Db& db, std::string_view text) {
  auto r = db.exec(text);
  ASSERT_TRUE(r) << text << ": " << r.error().text();
}

// The first column of the first row as text (integers are rendered), or "" when no row.
inline std::string query_one(Db& db, std::string_view text) {
  auto st = db.prepare(text);
  if (!st) return "error: " + st.error().text();
  auto row = st->step();
  if (!row) return "error: " + row.error().text();
  if (!*row) return "";
  if (auto i = st->column_i64(0)) return std::to_string(*i);
  if (auto s = st->column_text(0)) return *s;
  return "null";
}

}  // namespace kiv::store::testing
