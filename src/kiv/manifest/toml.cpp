/*
 * Reads TOML text into a Table of Values and renders faults with the source line and carets
 * beneath it. `parse` refuses an oversized document, then a Reader checks the text as UTF-8 and
 * walks it with the cursor `p_`, building a tree of Nodes that remember how each table arose.
 * `to_value` then moves that tree into the final Table. Parsing methods return false once an error
 * is stored in `err_`, and `run` hands that error back, so a false must be passed straight up.
 * Columns and lengths count Unicode scalar values, not bytes. Nesting levels are capped because
 * reading and conversion both recurse.
 */
#include "kiv/manifest/toml.hpp"

#include <charconv>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "kiv/store/text.hpp"

namespace kiv::manifest::toml {

const Value* Table::find(std::string_view key) const {
  auto it = entries.find(key);
  return it == entries.end() ? nullptr : &it->second;
}

Value* Table::find(std::string_view key) {
  auto it = entries.find(key);
  return it == entries.end() ? nullptr : &it->second;
}

// Only the entries count: `order`, the sequence in which keys were written, is ignored, so the
// same keys written in another order compare equal.
bool operator==(const Table& a, const Table& b) { return a.entries == b.entries; }

// Spans are ignored, so equal values from different places in a document match. Two NaNs count as
// equal here, against the usual floating point rule; otherwise a table holding `nan` would differ
// from its own copy.
bool operator==(const Value& a, const Value& b) {
  const double* x = a.get_if<double>();
  const double* y = b.get_if<double>();
  if (x && y) return *x == *y || (std::isnan(*x) && std::isnan(*y));
  return a.data == b.data;
}

namespace {

// The parts are joined without quoting, so a key that itself contains a dot looks like two parts.
// Use the result for messages, not for splitting again.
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
  // Without a position there is no line to draw, so only the message and, if known, the key path
  // are given.
  if (!position) {
    std::string out = message + "\n";
    if (!path.empty()) out += fmt::format("in `{}`\n", join_path(path));
    return out;
  }
  const std::string line_no = std::to_string(position->line);
  // One blank wider than the line number, which puts the `|` of the empty rows under the `|` of
  // the source row.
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
  // The source row has one blank after its `|`, so `column` blanks put the first caret under that
  // column: column 1 gets one blank.
  out += fmt::format("{}|{}{}\n", gutter, std::string(column, ' '), std::string(carets, '^'));
  out += message + "\n";
  return out;
}

ReadError error_at(std::string_view document, const Span& span, std::string message,
                   std::vector<std::string> path) {
  // A span that is not known gives an error without position or source line; `text` then falls
  // back to its short form.
  ReadError e{std::move(message), std::nullopt, std::move(path), {}};
  if (!span.known()) return e;
  const std::size_t at = std::min(span.offset, document.size());
  // The search starts before `at`, so a fault on a line end belongs to the line it ends. For "a =
  // 1\nb =" and offset 9, the feed at 5 is found, begin becomes 6 and the line is "b =". Offset 0
  // has nothing before it and would wrap round, hence the special case.
  std::size_t begin = at == 0 ? std::string_view::npos : document.rfind('\n', at - 1);
  begin = begin == std::string_view::npos ? 0 : begin + 1;
  std::size_t end = document.find('\n', at);
  if (end == std::string_view::npos) end = document.size();
  std::string_view line = document.substr(begin, end - begin);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // A byte order mark takes no column in `locate`, so it must leave the shown line as well or the
  // carets would be shifted.
  if (begin == 0 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  e.source_line = std::string(line);
  e.position = Position{span.line, span.column, span.length == 0 ? 1 : span.length};
  return e;
}

namespace {

bool is_bare(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The character must already have passed is_hex. Setting bit 0x20 lowers a letter, so 'F' and 'f'
// both give 15.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
// Control characters TOML allows nowhere but as tab (and as line ends, handled apart).
bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

// Takes a Unicode scalar value; unicode_escape has refused surrogates and anything above 0x10FFFF
// before calling. For example 0x20AC falls in the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// `m` must be 1 to 12, as it indexes the array. February has 29 days in 2000 but 28 in 1900, which
// divides by 100 and not by 400.
int days_in(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// The reader's own tree while a document is read: it knows how each table came to be, which
// the duplicate-key rules need. Closed values (scalars, static arrays, inline tables) are
// finished `Value`s at once.
struct Node {
  enum class Type { Table, TableArray, Leaf };
  // Implicit: made on the way to a header's table; Header: [x] or an element of [[x]];
  // Dotted: made by a dotted key.
  enum class Def { Implicit, Header, Dotted };

  Type type = Type::Table;
  Def def = Def::Header;
  Span span;
  // Nodes are held by pointer, so a Node* such as the current table in `document` stays valid
  // while maps and vectors around it grow.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> kids;
  // The keys as first written. Each insertion into `kids` must push here too, since the map itself
  // sorts by name.
  std::vector<Key> order;
  std::vector<std::unique_ptr<Node>> elements;  // TableArray
  Value leaf;
};

// Empties the node as it goes, so it may be called once per tree. A leaf keeps the span `value`
// gave it; tables and arrays take the node's.
Value to_value(Node& n) {
  if (n.type == Node::Type::Leaf) return std::move(n.leaf);
  Value v;
  if (n.type == Node::Type::TableArray) {
    Array a;
    a.reserve(n.elements.size());
    for (auto& e : n.elements) a.push_back(to_value(*e));
    v = Value(std::move(a));
  } else {
    Table t;
    // `kids` is walked in sorted order, so the end is the right hint for each insertion.
    for (auto& [k, kid] : n.kids) t.entries.emplace_hint(t.entries.end(), k, to_value(*kid));
    t.order = std::move(n.order);
    v = Value(std::move(t));
  }
  v.span = n.span;
  return v;
}

struct KeyPart {
  std::string name;
  Span span;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  std::expected<Table, ReadError> run() {
    // The whole text is checked before anything is parsed; string_char relies on this when it
    // takes a character's length from its first byte alone.
    if (const std::size_t bad = store::utf8_fault(s_); bad != std::string_view::npos) {
      p_ = bad;
      fail_here("invalid UTF-8");
      return std::unexpected(std::move(*err_));
    }
    if (s_.starts_with("\xEF\xBB\xBF")) {
      // The mark's three bytes are skipped and count as no column, so the first key after it is at
      // column 1.
      p_ = 3;
      at_ = Loc{3, 1, 1, 0};
    }
    Node root;
    if (!document(root)) return std::unexpected(std::move(*err_));
    // The root is made as a table and stays one, so get_if finds it; the Table is moved out before
    // the temporary Value ends.
    return std::move(*to_value(root).get_if<Table>());
  }

 private:
  // A cursor position in the four forms errors need: byte offset, line, column and scalar count.
  // Subtracting two `index` values gives a span's length.
  struct Loc {
    std::size_t off = 0;
    std::size_t line = 1;
    std::size_t column = 1;
    std::size_t index = 0;  // scalar values before `off`
  };

  // Line and column of `off`. Asked in rising order, so the whole reading counts each byte once.
  Loc locate(std::size_t off) {
    // The cache only moves forward; a request for an earlier offset starts again from the
    // beginning of the text.
    if (off < at_.off) at_ = s_.starts_with("\xEF\xBB\xBF") ? Loc{3, 1, 1, 0} : Loc{};
    for (; at_.off < off; ++at_.off) {
      const auto c = static_cast<unsigned char>(s_[at_.off]);
      // Continuation bytes add no column: in "é = 1" the `=` is at byte 3 but at column 3, since
      // the first letter takes two bytes and one column.
      if ((c & 0xC0) == 0x80) continue;
      ++at_.index;
      if (c == '\n') {
        ++at_.line;
        at_.column = 1;
      } else {
        ++at_.column;
      }
    }
    return at_;
  }
  Loc mark() { return locate(p_); }
  // The span runs from `m` to the cursor, so call it before skipping blanks that should not be
  // underlined.
  Span span_from(const Loc& m) {
    const Loc end = locate(p_);
    return Span{m.off, m.line, m.column, end.index - m.index};
  }
  Span span_here(std::size_t length = 1) {
    const Loc m = mark();
    return Span{m.off, m.line, m.column, length};
  }

  // Keeps only the first error, and returns false so that callers can write `return fail(...)`.
  bool fail(const Span& span, std::string message, std::vector<std::string> path = {}) {
    if (!err_) err_ = error_at(s_, span, std::move(message), std::move(path));
    return false;
  }
  bool fail_here(std::string message) { return fail(span_here(), std::move(message)); }
  // `table` is the path of the table holding the key. A second `b` in `a` gives "duplicate key `b`
  // in table `a`" with the error path a, b.
  bool duplicate(const KeyPart& key, std::vector<std::string> table) {
    std::string message =
        table.empty() ? fmt::format("duplicate key `{}` in document root", key.name)
                      : fmt::format("duplicate key `{}` in table `{}`", key.name, join_path(table));
    table.push_back(key.name);
    return fail(key.span, std::move(message), std::move(table));
  }
  bool too_deep(const Span& span) { return fail(span, "recursion limit exceeded"); }

  bool eof() const { return p_ >= s_.size(); }
  // Past the end this gives '\0', which matches none of the grammar's characters, so scanning
  // loops stop there without their own bounds check. A real NUL in the text reads the same, so
  // code that must tell them apart asks `eof`.
  char peek(std::size_t ahead = 0) const {
    return p_ + ahead < s_.size() ? s_[p_ + ahead] : '\0';
  }
  // A carriage return counts only together with its line feed; alone it is left to fail as a
  // control character or in line_end.
  bool at_newline() const { return peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }
  void skip_ws() {
    while (peek() == ' ' || peek() == '\t') ++p_;
  }
  bool newline() {
    if (peek() == '\n') {
      ++p_;
      return true;
    }
    if (peek() == '\r' && peek(1) == '\n') {
      p_ += 2;
      return true;
    }
    return false;
  }
  // Without a `#` this succeeds and reads nothing. The line end is left unread because line_end
  // and skip_array_space consume it themselves.
  bool comment() {
    if (peek() != '#') return true;
    ++p_;
    while (!eof() && !at_newline()) {
      const auto c = static_cast<unsigned char>(s_[p_]);
      if (is_control(c)) return fail_here("control character in comment");
      ++p_;
    }
    return true;
  }
  // The end of an expression: blanks, a comment, then a line end or the end of the text.
  bool line_end() {
    skip_ws();
    if (!comment()) return false;
    if (eof() || newline()) return true;
    return fail_here(peek() == '\r' ? "carriage return without line feed"
                                    : "expected a newline after the expression");
  }
  // Blanks, comments and line ends inside an array.
  bool skip_array_space() {
    for (;;) {
      skip_ws();
      if (!comment()) return false;
      if (!newline()) return true;
    }
  }

  bool document(Node& root) {
    // `current`, `path` and `level` describe one table and change together in `header`; key lines
    // go into that table until the next header. The root is level 1.
    Node* current = &root;
    std::vector<std::string> path;
    std::size_t level = 1;
    for (;;) {
      skip_ws();
      if (eof()) return true;
      if (newline()) continue;
      const char c = peek();
      if (c == '#') {
        if (!line_end()) return false;
      } else if (c == '[') {
        if (!header(root, current, path, level) || !line_end()) return false;
      } else {
        if (!keyval(*current, path, level) || !line_end()) return false;
      }
    }
  }

  // Reads a dotted key into its parts. Blanks around the dots and after the key are skipped, so
  // the caller finds `=` or `]` right under the cursor. Bare digits are fine: `1.2 = 0` has the
  // parts "1" and "2". A multi-line string is not a key: its first two quotes read as an empty
  // name and the third then fails in the caller.
  bool key(std::vector<KeyPart>& parts) {
    for (;;) {
      skip_ws();
      const Loc m = mark();
      std::string name;
      const char c = peek();
      if (c == '"') {
        if (!basic_string(name)) return false;
      } else if (c == '\'') {
        if (!literal_string(name)) return false;
      } else if (is_bare(c)) {
        const std::size_t begin = p_;
        while (is_bare(peek())) ++p_;
        name.assign(s_.substr(begin, p_ - begin));
      } else {
        return fail_here(eof() || at_newline() ? "expected a key" : "invalid key");
      }
      // The span is taken before the blanks after the part are skipped, so carets cover the name
      // alone.
      parts.push_back({std::move(name), span_from(m)});
      skip_ws();
      if (peek() != '.') return true;
      ++p_;
    }
  }

  // The key must be absent from `parent`. If it were there, `emplace` would keep the old node and
  // destroy the new one, leaving the returned pointer dangling and the name twice in `order`.
  static Node* add_table(Node& parent, const KeyPart& k, Node::Def def, const Span& span) {
    auto node = std::make_unique<Node>();
    node->def = def;
    node->span = span;
    Node* raw = node.get();
    parent.kids.emplace(k.name, std::move(node));
    parent.order.push_back(Key{k.name, k.span});
    return raw;
  }

  bool header(Node& root, Node*& current, std::vector<std::string>& path, std::size_t& level) {
    const Loc m = mark();
    // The two brackets must touch; in `[ [a]]` the second one is read as an invalid key.
    const bool array = peek(1) == '[';
    p_ += array ? 2 : 1;
    std::vector<KeyPart> keys;
    if (!key(keys)) return false;
    if (peek() != ']' || (array && peek(1) != ']'))
      return fail_here(array ? "expected `]]` to close the table array header"
                             : "expected `]` to close the table header");
    p_ += array ? 2 : 1;
    const Span span = span_from(m);

    Node* t = &root;
    std::size_t depth = 1;  // of `t`; an element of a table array sits below its array
    std::vector<std::string> at;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const KeyPart& k = keys[i];
      const bool last = i + 1 == keys.size();
      auto it = t->kids.find(k.name);
      // Whether this step enters a table array, existing or about to be made. Such a step costs
      // two levels, the array and its element: from the root at 1, `[[a]]` puts its element at 3
      // and a later `[a.b]` puts b at 4.
      const bool into_array = it != t->kids.end() ? it->second->type == Node::Type::TableArray
                                                  : last && array;
      depth += into_array ? 2 : 1;
      if (depth > kMaxDepth - 1) return too_deep(k.span);
      if (!last) {
        if (it == t->kids.end()) {
          t = add_table(*t, k, Node::Def::Implicit, k.span);
        } else if (it->second->type == Node::Type::Table) {
          t = it->second.get();
        } else if (it->second->type == Node::Type::TableArray) {
          // A path through a table array means its latest element, so `[a.b]` after two `[[a]]`
          // belongs to the second. The list is never empty, as its first element is added in the
          // same call that makes it.
          t = it->second->elements.back().get();
        } else {
          // The name already holds a leaf. Static arrays and inline tables are leaves too, so a
          // header cannot extend them.
          return duplicate(k, at);
        }
        at.push_back(k.name);
        continue;
      }
      if (array) {
        Node* list;
        if (it == t->kids.end()) {
          list = add_table(*t, k, Node::Def::Header, span);
          list->type = Node::Type::TableArray;
        } else if (it->second->type == Node::Type::TableArray) {
          list = it->second.get();
        } else {
          return duplicate(k, at);
        }
        auto element = std::make_unique<Node>();
        element->span = span;
        list->elements.push_back(std::move(element));
        t = list->elements.back().get();
      } else if (it == t->kids.end()) {
        // Of existing tables, only one that merely lay on the way to another header may be opened
        // by its own header, and only once: after `[a.b]`, `[a]` is accepted and turns `a` into
        // Header, so a second `[a]` is a duplicate.
        t = add_table(*t, k, Node::Def::Header, span);
      } else if (it->second->type == Node::Type::Table && it->second->def == Node::Def::Implicit) {
        t = it->second.get();
        t->def = Node::Def::Header;
        t->span = span;
      } else {
        return duplicate(k, at);
      }
      at.push_back(k.name);
    }
    current = t;
    path = std::move(at);
    level = depth;
    return true;
  }

  // `keys = value` into table `t` (at `path`, on nesting level `level`).
  bool keyval(Node& t, const std::vector<std::string>& path, std::size_t level) {
    std::vector<KeyPart> keys;
    if (!key(keys)) return false;
    if (peek() != '=') return fail_here("expected `=` after the key");
    ++p_;
    skip_ws();

    Node* into = &t;
    std::vector<std::string> at = path;
    // All parts but the last name tables, made or reused here. One opened by its own header is
    // closed to dotted keys: with `[a.b]`, then `[a]` and `b.c = 1`, the result is a duplicate key
    // `b` in table `a`.
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
      const KeyPart& k = keys[i];
      if (level + i + 1 > kMaxDepth - 1) return too_deep(k.span);
      auto it = into->kids.find(k.name);
      if (it == into->kids.end()) {
        into = add_table(*into, k, Node::Def::Dotted, k.span);
      } else if (it->second->type == Node::Type::Table && it->second->def != Node::Def::Header) {
        into = it->second.get();
        into->def = Node::Def::Dotted;
      } else {
        return duplicate(k, at);
      }
      at.push_back(k.name);
    }
    const KeyPart& k = keys.back();
    // Checked before the value is read, so a repeated key is reported as such even when its value
    // is faulty as well.
    if (into->kids.contains(k.name)) return duplicate(k, at);
    at.push_back(k.name);
    Value v;
    // A key of n parts puts its value n levels below the table: in the root, `a.b = []` opens its
    // array on level 3.
    if (!value(v, at, level + keys.size())) return false;
    auto leaf = std::make_unique<Node>();
    leaf->type = Node::Type::Leaf;
    leaf->leaf = std::move(v);
    into->kids.emplace(k.name, std::move(leaf));
    into->order.push_back(Key{k.name, k.span});
    return true;
  }

  // A value; containers it opens sit on `level`, and `path` names it for inline tables' errors.
  bool value(Value& out, const std::vector<std::string>& path, std::size_t level) {
    const Loc m = mark();
    const char c = peek();
    bool ok;
    if (c == '"') {
      std::string s;
      // Three quotes must be tested first, because a plain string would take the first two as an
      // empty string.
      ok = peek(1) == '"' && peek(2) == '"' ? ml_basic_string(s) : basic_string(s);
      out = Value(std::move(s));
    } else if (c == '\'') {
      std::string s;
      ok = peek(1) == '\'' && peek(2) == '\'' ? ml_literal_string(s) : literal_string(s);
      out = Value(std::move(s));
    } else if (c == '[') {
      ok = array(out, path, level);
    } else if (c == '{') {
      // Only the prefix is compared: `trueish` reads as true, and the letters left over make the
      // caller fail, for example in line_end.
      ok = inline_table(out, path, level);
    } else if (s_.substr(p_).starts_with("true")) {
      p_ += 4;
      out = Value(true);
      ok = true;
    } else if (s_.substr(p_).starts_with("false")) {
      p_ += 5;
      out = Value(false);
      ok = true;
    } else if (is_digit(c) || c == '+' || c == '-' || c == 'i' || c == 'n') {
      ok = number_or_date(out);
    } else {
      return fail_here(eof() || at_newline() ? "expected a value" : "invalid value");
    }
    if (!ok) return false;
    // Set last, since the branches above assign a whole new Value to `out` and would overwrite an
    // earlier span.
    out.span = span_from(m);
    return true;
  }

  bool array(Value& out, const std::vector<std::string>& path, std::size_t level) {
    // Checked before the bracket is consumed, so the error points at it, and before going deeper,
    // which bounds the recursion between `value`, `array` and `inline_table`.
    if (level > kMaxDepth - 1) return too_deep(span_here());
    ++p_;
    Array items;
    for (;;) {
      if (!skip_array_space()) return false;
      // Also reached after a comma, so a trailing comma is accepted, as is an empty array.
      if (peek() == ']') break;
      Value v;
      if (!value(v, path, level + 1)) return false;
      items.push_back(std::move(v));
      if (!skip_array_space()) return false;
      if (peek() == ',') {
        ++p_;
        continue;
      }
      if (peek() == ']') break;
      return fail_here("expected `,` or `]` in the array");
    }
    ++p_;
    out = Value(std::move(items));
    return true;
  }

  bool inline_table(Value& out, const std::vector<std::string>& path, std::size_t level) {
    if (level > kMaxDepth - 1) return too_deep(span_here());
    ++p_;
    // A fresh Node lets `keyval` apply the same dotted-key and duplicate rules inside the braces.
    // Afterwards it becomes a finished Value, which nothing later in the document can add to.
    Node t;
    skip_ws();
    if (peek() != '}') {
      for (;;) {
        if (!keyval(t, path, level)) return false;
        // Only blanks are skipped, not line ends or comments, so an inline table stays on one line
        // except inside a multi-line string or array among its values.
        skip_ws();
        if (peek() == '}') break;
        if (peek() != ',') return fail_here("expected `,` or `}` in the inline table");
        ++p_;
        skip_ws();
        if (peek() == '}') return fail_here("trailing comma in an inline table");
      }
    }
    ++p_;
    out = to_value(t);
    return true;
  }

  // \uXXXX and \UXXXXXXXX after the backslash and the letter.
  bool unicode_escape(std::string& out, std::size_t digits, const Loc& m) {
    std::uint32_t cp = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      if (!is_hex(peek())) return fail_here("invalid unicode escape");
      // At most eight hex digits are read, which just fill 32 bits, so this cannot overflow.
      cp = cp * 16 + static_cast<std::uint32_t>(hex_value(peek()));
      ++p_;
    }
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      return fail(span_from(m), "escape is not a Unicode scalar value");
    append_utf8(out, cp);
    return true;
  }

  // One escape of a basic string, the backslash under `p_`.
  bool escape(std::string& out) {
    const Loc m = mark();
    ++p_;
    const char c = peek();
    ++p_;
    switch (c) {
      case 'b': out += '\b'; return true;
      case 't': out += '\t'; return true;
      case 'n': out += '\n'; return true;
      case 'f': out += '\f'; return true;
      case 'r': out += '\r'; return true;
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case 'u': return unicode_escape(out, 4, m);
      case 'U': return unicode_escape(out, 8, m);
      default:
        --p_;
        return fail(Span{m.off, m.line, m.column, 2}, "invalid escape sequence");
    }
  }

  // Copies one UTF-8 character (already checked) or fails on a control character.
  bool string_char(std::string& out, const char* what) {
    const auto c = static_cast<unsigned char>(peek());
    if (is_control(c)) return fail_here(fmt::format("control character in {}", what));
    // Length from the first byte: 0xC3 gives 2. It holds only because `run` has checked the text
    // and the cursor is always at the start of a character here.
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    out.append(s_.substr(p_, len));
    p_ += len;
    return true;
  }

  bool basic_string(std::string& out) {
    const Loc m = mark();
    ++p_;
    for (;;) {
      // A line end stops the string with an error, so the span covers just the open part of that
      // line.
      if (eof() || at_newline()) return fail(span_from(m), "unterminated string");
      const char c = peek();
      if (c == '"') break;
      if (c == '\\') {
        if (!escape(out)) return false;
      } else if (!string_char(out, "a string")) {
        return false;
      }
    }
    ++p_;
    return true;
  }

  bool literal_string(std::string& out) {
    const Loc m = mark();
    ++p_;
    for (;;) {
      if (eof() || at_newline()) return fail(span_from(m), "unterminated string");
      if (peek() == '\'') break;
      if (!string_char(out, "a string")) return false;
    }
    ++p_;
    return true;
  }

  // The closing run of a multi-line string: three quotes, of which up to two more belong to
  // the text. True when the string ended.
  bool closing(std::string& out, char quote) {
    // Counting stops at five, the longest closing run. Four quotes give one quote of text and the
    // end, five give two; fewer than three return false, and the caller then copies a single quote
    // and goes on.
    std::size_t run = 0;
    while (run < 5 && peek(run) == quote) ++run;
    if (run < 3) return false;
    out.append(run - 3, quote);
    p_ += run;
    return true;
  }

  bool ml_basic_string(std::string& out) {
    const Loc m = mark();
    p_ += 3;
    // A line end directly after the opening quotes is not part of the text.
    newline();
    for (;;) {
      if (eof()) return fail(span_from(m), "unterminated multi-line string");
      const char c = peek();
      if (c == '"' && closing(out, '"')) return true;
      // Must come before string_char, which refuses line ends as control characters. Both forms of
      // line end are stored as a single '\n'.
      if (newline()) {
        out += '\n';
      } else if (c == '\\') {
        // A backslash ending a line drops every blank and line end up to the next text.
        std::size_t q = p_ + 1;
        while (q < s_.size() && (s_[q] == ' ' || s_[q] == '\t')) ++q;
        // Blanks may stand between the backslash and the line end. If something else follows them,
        // the cursor has not moved and `escape` judges the backslash.
        if (q < s_.size() && (s_[q] == '\n' || (s_[q] == '\r' && q + 1 < s_.size() && s_[q + 1] == '\n'))) {
          p_ = q;
          for (;;) {
            skip_ws();
            if (!newline()) break;
          }
        } else if (!escape(out)) {
          return false;
        }
      } else if (c == '"') {
        out += c;
        ++p_;
      } else if (!string_char(out, "a string")) {
        return false;
      }
    }
  }

  bool ml_literal_string(std::string& out) {
    const Loc m = mark();
    p_ += 3;
    newline();
    for (;;) {
      if (eof()) return fail(span_from(m), "unterminated multi-line string");
      const char c = peek();
      if (c == '\'' && closing(out, '\'')) return true;
      if (newline()) {
        out += '\n';
      } else if (c == '\'') {
        out += c;
        ++p_;
      } else if (!string_char(out, "a string")) {
        return false;
      }
    }
  }

  // `n` digits at `p_` as a number, or -1.
  int digits(std::size_t at, std::size_t n) const {
    // `at` is an absolute offset and the cursor stays put, so callers can look ahead at fixed
    // places. They ask for at most four digits, so `v` cannot overflow; -1 keeps "not digits"
    // apart from a true zero.
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = at + i < s_.size() ? s_[at + i] : '\0';
      if (!is_digit(c)) return -1;
      v = v * 10 + (c - '0');
    }
    return v;
  }

  bool number_or_date(Value& out) {
    // Dates and times must be tried before numbers, whose token would also take in the digits and
    // dashes of `2024-01-02`. A signed value fails both tests and goes to `number`.
    if (digits(p_, 4) >= 0 && peek(4) == '-') return date_time(out);
    if (digits(p_, 2) >= 0 && peek(2) == ':') {
      LocalTime t;
      if (!time(t)) return false;
      out = Value(t);
      return true;
    }
    return number(out);
  }

  bool time(LocalTime& t) {
    const Loc m = mark();
    // Fixed places in HH:MM:SS: digits at 0, 3 and 6, colons at 2 and 5. Seconds are required and
    // stop at 59, so `:60` is refused.
    const int h = digits(p_, 2), mi = digits(p_ + 3, 2), sec = digits(p_ + 6, 2);
    if (h < 0 || peek(2) != ':' || mi < 0 || peek(5) != ':' || sec < 0) {
      p_ = std::min(p_ + 2, s_.size());
      return fail(span_from(m), "invalid time");
    }
    p_ += 8;
    if (h > 23 || mi > 59 || sec > 59) return fail(span_from(m), "invalid time");
    t = LocalTime{h, mi, sec, 0};
    if (peek() == '.') {
      ++p_;
      if (!is_digit(peek())) return fail_here("expected digits after the decimal point");
      // The first fraction digit is worth 10^8 nanoseconds, so `.5` gives 500000000. After nine
      // digits the scale is 0 and further digits are read but dropped, not rounded.
      std::uint32_t scale = 100000000;
      while (is_digit(peek())) {
        t.nanosecond += static_cast<std::uint32_t>(peek() - '0') * scale;
        scale /= 10;
        ++p_;
      }
    }
    return true;
  }

  bool date_time(Value& out) {
    const Loc m = mark();
    // Fixed places in YYYY-MM-DD. The year needs no test, because number_or_date has already seen
    // its four digits and the first dash.
    const int y = digits(p_, 4), mo = digits(p_ + 5, 2), d = digits(p_ + 8, 2);
    if (mo < 0 || peek(7) != '-' || d < 0) {
      p_ += 4;
      return fail(span_from(m), "invalid date");
    }
    p_ += 10;
    // The month is tested before days_in is called, which would otherwise index outside its array.
    if (mo < 1 || mo > 12 || d < 1 || d > days_in(y, mo)) return fail(span_from(m), "invalid date");
    const LocalDate date{y, mo, d};
    const char sep = peek();
    // A blank joins date and time only if two digits and a colon follow, so `2024-01-02 # note`
    // stays a plain date and the comment is left for line_end.
    if (!(sep == 'T' || sep == 't' || (sep == ' ' && digits(p_ + 1, 2) >= 0 && peek(3) == ':'))) {
      out = Value(date);
      return true;
    }
    ++p_;
    LocalTime t;
    if (!time(t)) return false;
    const char z = peek();
    if (z == 'Z' || z == 'z') {
      ++p_;
      out = Value(OffsetDateTime{date, t, 0});
      return true;
    }
    if (z == '+' || z == '-') {
      const Loc om = mark();
      const int oh = digits(p_ + 1, 2), omi = digits(p_ + 4, 2);
      if (oh < 0 || peek(3) != ':' || omi < 0 || oh > 23 || omi > 59) {
        ++p_;
        return fail(span_from(om), "invalid time offset");
      }
      p_ += 6;
      const int minutes = oh * 60 + omi;
      // The offset is kept in signed minutes: `-05:30` gives -(5 * 60 + 30) = -330, and `Z` gives
      // 0.
      out = Value(OffsetDateTime{date, t, z == '-' ? -minutes : minutes});
      return true;
    }
    out = Value(LocalDateTime{date, t});
    return true;
  }

  // Digits with single underscores between them; `ok_digit` says which characters are digits.
  template <class F>
  static bool digit_run(std::string_view s, F ok_digit, std::string& out) {
    // With a digit at both ends, s[i + 1] below is always in range when s[i] is an underscore.
    // Digits are appended to `out` without clearing it, which lets `number` build up a float's
    // text piece by piece.
    if (s.empty() || !ok_digit(s.front()) || !ok_digit(s.back())) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '_') {
        if (!ok_digit(s[i + 1])) return false;
      } else if (!ok_digit(s[i])) {
        return false;
      } else {
        out += s[i];
      }
    }
    return true;
  }

  bool number(Value& out) {
    const Loc m = mark();
    const std::size_t begin = p_;
    while (is_bare(peek()) || peek() == '+' || peek() == '.') ++p_;
    // The token takes in letters and signs too, so `12abc` is reported as one invalid number with
    // carets under all of it.
    const std::string_view tok = s_.substr(begin, p_ - begin);
    const Span span = span_from(m);
    std::string_view body = tok;
    const bool negative = !body.empty() && body.front() == '-';
    const bool signed_ = !body.empty() && (body.front() == '-' || body.front() == '+');
    if (signed_) body.remove_prefix(1);

    if (body == "inf" || body == "nan") {
      const double v = body == "inf" ? std::numeric_limits<double>::infinity()
                                     : std::numeric_limits<double>::quiet_NaN();
      out = Value(negative ? -v : v);
      return true;
    }
    const auto invalid = [&] { return fail(span, "invalid number"); };
    // Prefixed integers take no sign: `+0x1` falls through to the decimal path and fails at the
    // `x`.
    if (!signed_ && body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
      const int base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
      std::string ds;
      const auto ok = [base](char c) {
        return base == 16 ? is_hex(c) : c >= '0' && c < static_cast<char>('0' + base);
      };
      if (!digit_run(body.substr(2), ok, ds)) return invalid();
      std::uint64_t v = 0;
      for (char c : ds) {
        const auto d = static_cast<std::uint64_t>(hex_value(c));
        // Asks whether v * base + d would pass INT64_MAX without computing it, so the sum below
        // cannot wrap.
        if (v > (static_cast<std::uint64_t>(INT64_MAX) - d) / static_cast<std::uint64_t>(base))
          return fail(span, "integer out of range");
        v = v * static_cast<std::uint64_t>(base) + d;
      }
      out = Value(static_cast<std::int64_t>(v));
      return true;
    }

    // Decimal: an integer part without leading zeros, then a fraction and/or an exponent.
    std::size_t int_end = 0;
    while (int_end < body.size() && (is_digit(body[int_end]) || body[int_end] == '_')) ++int_end;
    std::string ds;
    if (!digit_run(body.substr(0, int_end), is_digit, ds)) return invalid();
    // The underscores are already gone from `ds`, so `0_1` is caught here as well. An exponent is
    // not tested this way: `1e05` is valid.
    if (ds.size() > 1 && ds[0] == '0') return fail(span, "leading zero in a number");
    if (int_end == body.size()) {
      std::uint64_t v = 0;
      // A negative number may reach one further: `-9223372036854775808` is accepted, while the
      // same digits without the sign are out of range.
      const std::uint64_t limit = static_cast<std::uint64_t>(INT64_MAX) + (negative ? 1 : 0);
      for (char c : ds) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (limit - d) / 10) return fail(span, "integer out of range");
        v = v * 10 + d;
      }
      // Negated while unsigned, which is defined even for 2^63, the magnitude of the smallest
      // integer; negating it as a signed value would overflow.
      out = Value(negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v));
      return true;
    }
    // The text for from_chars, rebuilt without underscores. A leading `+` is left out because
    // from_chars does not accept one.
    std::string f(negative ? "-" : "");
    f += ds;
    std::size_t i = int_end;
    if (body[i] == '.') {
      std::size_t e = i + 1;
      while (e < body.size() && (is_digit(body[e]) || body[e] == '_')) ++e;
      f += '.';
      // At least one digit is needed after the point, so `1.` is refused; `.5` never gets this
      // far, since `value` does not start a number at a point.
      if (!digit_run(body.substr(i + 1, e - i - 1), is_digit, f)) return invalid();
      i = e;
    }
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
      f += 'e';
      ++i;
      if (i < body.size() && (body[i] == '+' || body[i] == '-')) f += body[i++];
      if (!digit_run(body.substr(i), is_digit, f)) return invalid();
      i = body.size();
    }
    if (i != body.size()) return invalid();
    double v = 0;
    const auto [ptr, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
    // from_chars reports too large and too small alike and leaves `v` untouched, so strtod is
    // asked which it was: 1e400 becomes infinite and is refused, 1e-400 becomes 0 and is kept.
    if (ec == std::errc::result_out_of_range) {
      // Underflow reads as the nearest (sub)normal or zero; overflow is refused.
      v = std::strtod(f.c_str(), nullptr);
      if (std::isinf(v)) return fail(span, "floating point number out of range");
    } else if (ec != std::errc() || ptr != f.data() + f.size()) {
      return invalid();
    }
    out = Value(v);
    return true;
  }

  std::string_view s_;
  std::size_t p_ = 0;
  Loc at_;
  // Set by `fail` and moved out by `run`, so a Reader serves for one reading.
  std::optional<ReadError> err_;
};

}  // namespace

std::expected<Table, ReadError> parse(std::string_view text) {
  // Tested before any reading, so the error has no position and `text` prints the message alone.
  if (text.size() > kMaxDocument) {
    return std::unexpected(ReadError{
        fmt::format("document of {} bytes is longer than the {} bytes a TOML document may have", text.size(), kMaxDocument),
        std::nullopt, {}, {}});
  }
  return Reader(text).run();
}

}  // namespace kiv::manifest::toml
