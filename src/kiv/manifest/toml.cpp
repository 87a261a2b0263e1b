#include "kiv/manifest/toml.hpp"

#include <cmath>

#include <fmt/format.h>

namespace kiv::manifest::toml {

const Value* Table::find(std::string_view key) const {
  auto it = entries.find(key);
  return it == entries.end() ? nullptr : &it->second;
}

Value* Table::find(std::string_view key) {
  auto it = entries.find(key);
  return it == entries.end() ? nullptr : &it->second;
}

bool operator==(const Table& a, const Table& b) { return a.entries == b.entries; }

bool operator==(const Value& a, const Value& b) {
  const double* x = a.get_if<double>();
  const double* y = b.get_if<double>();
  if (x && y) return *x == *y || (std::isnan(*x) && std::isnan(*y));
  return a.data == b.data;
}

namespace {

std::string join_path(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& k : path) {
    if (!out.empty()) out += '.';
    out += k;
  }
  return out;
}

// Scalar values in `s`: every byte that does not continue a UTF-8 sequence starts one.
std::size_t scalars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string ReadError::text() const {
  if (!position) {
    std::string out = message + "\n";
    if (!path.empty()) out += fmt::format("in `{}`\n", join_path(path));
    return out;
  }
  const std::string line_no = std::to_string(position->line);
  const std::string gutter(line_no.size() + 1, ' ');
  const std::size_t column = position->column == 0 ? 1 : position->column;
  const std::size_t width = scalars(source_line);
  // Carets stop at the end of the line; a fault at the line's end still gets one.
  std::size_t carets = position->length == 0 ? 1 : position->length;
  if (column <= width) carets = std::min(carets, width - column + 1);
  else carets = 1;
  std::string out = fmt::format("TOML parse error at line {}, column {}\n", position->line, column);
  out += fmt::format("{}|\n", gutter);
  out += fmt::format("{} | {}\n", line_no, source_line);
  out += fmt::format("{}|{}{}\n", gutter, std::string(column, ' '), std::string(carets, '^'));
  out += message + "\n";
  return out;
}

ReadError error_at(std::string_view document, const Span& span, std::string message,
                   std::vector<std::string> path) {
  ReadError e{std::move(message), std::nullopt, std::move(path), {}};
  if (!span.known()) return e;
  const std::size_t at = std::min(span.offset, document.size());
  std::size_t begin = at == 0 ? std::string_view::npos : document.rfind('\n', at - 1);
  begin = begin == std::string_view::npos ? 0 : begin + 1;
  std::size_t end = document.find('\n', at);
  if (end == std::string_view::npos) end = document.size();
  std::string_view line = document.substr(begin, end - begin);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  e.source_line = std::string(line);
  e.position = Position{span.line, span.column, span.length == 0 ? 1 : span.length};
  return e;
}

std::expected<Table, ReadError> parse(std::string_view text) {
  (void)text;
  return std::unexpected(ReadError{"TOML reader not built yet", std::nullopt, {}, {}});
}

}  // namespace kiv::manifest::toml
