#pragma once
// Direct SQL for the store's database tests: arranging rows that other programs would write,
// and reading back what the stores wrote.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "kiv/store/db.hpp"
#include "kiv/store/testutil_test.hpp"

namespace kiv::store::testing {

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
