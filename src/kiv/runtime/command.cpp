/*
 * Turns a one-line command template into an argument list, and words runtime errors and durations
 * as text. expand_command_template splits with tokenize_template first and then runs
 * substitute_keys over each token, so blanks or quotes inside a value cannot change the argument
 * count. Splitting and the shortening of an unclosed key both step by whole UTF-8 sequences, so
 * neither cuts a well-formed character apart. The first key that fails ends the work and comes
 * back as a RuntimeError.
 */
#include "kiv/runtime/command.hpp"

#include <fmt/format.h>

#include "kiv/store/text.hpp"

namespace kiv::runtime {

namespace {

constexpr std::size_t kUnclosedKeyChars = 16;  // of an unclosed placeholder, the key shows this many

// Gathers the call operators of several lambdas into one object, so std::visit picks the lambda by
// the alternative held; an alternative without a matching lambda fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// Length of the UTF-8 sequence led by byte b (1 for a stray byte, so scanning always moves).
std::size_t seq_len(unsigned char b) {
  if (b >= 0xf0 && b <= 0xf4) return 4;
  // Continuation bytes, 0xc0 and 0xc1 (overlong forms only) and bytes above 0xf4 (past U+10FFFF)
  // all come out as 1.
  if (b >= 0xe0) return b <= 0xef ? 3 : 1;
  if (b >= 0xc2) return 2;
  return 1;
}

// The scalar value of the sequence at s[i] of length n (well-formed assumed; else the byte).
char32_t decode(std::string_view s, std::size_t i, std::size_t n) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (n == 1) return b(0);
  // The mask keeps the payload bits of the lead byte. For e3 80 80, n is 3 and the mask 0x0f, so c
  // starts as 3 and two shifts by six give U+3000.
  char32_t c = b(0) & (0x7f >> n);
  for (std::size_t k = 1; k < n; ++k) c = c << 6 | (b(k) & 0x3f);
  return c;
}

// The first `count` scalar values of s (all of it when shorter).
std::string_view first_chars(std::string_view s, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < count && i < s.size(); ++k) {
    std::size_t n = seq_len(static_cast<unsigned char>(s[i]));
    // A sequence cut off by the end of s must not carry i past its size.
    i += std::min(n, s.size() - i);
  }
  return s.substr(0, i);
}

}  // namespace

std::string duration_text(std::chrono::nanoseconds d) {
  // A negative duration counts as zero and reads "0ns".
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
  auto with_fraction = [](std::uint64_t whole, std::uint64_t frac, int digits, std::string_view unit) {
    if (frac == 0) return fmt::format("{}{}", whole, unit);
    // Padding to the full width keeps leading zeros: 1'000'000'001 ns has frac 1, written
    // "000000001". As frac is not zero here, the trimming loop stops at a digit before f runs
    // empty.
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (f.back() == '0') f.pop_back();
    return fmt::format("{}.{}{}", whole, f, unit);
  };
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "\xc2\xb5s");
  return fmt::format("{}ns", ns);
}

std::string RuntimeError::text() const {
  return std::visit(
      Overload{
          [](const MissingSubstitution& e) {
            return fmt::format("no value for substitution key {{{}}} in command: {}", e.key, e.command);
          },
          [](const EmptyCommand&) { return std::string("command template produced an empty command"); },
          [](const NoSessionRole& e) { return fmt::format("manifest declares no [session.{}] role", e.role); },
          [](const Spawn& e) { return fmt::format("failed to spawn session: {}", e.error.text()); },
          [](const Timeout& e) {
            return fmt::format("bounded invocation timed out after {} (killed): {}", duration_text(e.after), e.command);
          },
      },
      error);
}

std::vector<std::string> tokenize_template(std::string_view tmpl) {
  std::vector<std::string> out;
  std::string current;
  bool quoting = false, started = false;
  for (std::size_t i = 0; i < tmpl.size();) {
    std::size_t n = std::min(seq_len(static_cast<unsigned char>(tmpl[i])), tmpl.size() - i);
    if (!store::is_valid_utf8(tmpl.substr(i, n))) n = 1;  // a stray byte is an ordinary character
    const char32_t c = n == 1 ? static_cast<unsigned char>(tmpl[i]) : decode(tmpl, i, n);
    if (c == U'"') {
      quoting = !quoting;
      // The quote itself starts a token, which is how "" yields an empty one.
      started = true;
    } else if (!quoting && store::is_white_space(c)) {
      if (started) out.push_back(std::move(current));
      // A moved-from string has unspecified content, so it is cleared before the next token.
      current.clear();
      started = false;
    } else {
      current.append(tmpl.substr(i, n));
      started = true;
    }
    i += n;
  }
  if (started) out.push_back(std::move(current));
  return out;
}

RuntimeResult<std::string> substitute_keys(std::string_view text, const SubstitutionMap& map) {
  auto missing = [&](std::string_view key) {
    return std::unexpected(RuntimeError{RuntimeError::MissingSubstitution{std::string(key), std::string(text)}});
  };
  std::string out;
  std::string_view rest = text;
  for (;;) {
    const auto open = rest.find('{');
    if (open == std::string_view::npos) {
      out.append(rest);
      return out;
    }
    out.append(rest.substr(0, open));
    const std::string_view tail = rest.substr(open + 1);
    const auto close = tail.find('}');
    if (close == std::string_view::npos) return missing(first_chars(tail, kUnclosedKeyChars));
    const std::string_view key = tail.substr(0, close);
    const auto it = map.find(key);
    if (it == map.end()) return missing(key);
    out.append(it->second);
    // Scanning resumes behind the closing brace in the template, never in the appended value. A
    // closing brace with no opener is copied as text.
    rest = tail.substr(close + 1);
  }
}

RuntimeResult<std::vector<std::string>> expand_command_template(std::string_view tmpl, const SubstitutionMap& map) {
  auto tokens = tokenize_template(tmpl);
  for (auto& t : tokens) {
    auto filled = substitute_keys(t, map);
    if (!filled) {
      // MissingSubstitution is the only error substitute_keys returns, so this get cannot throw.
      // It named just the token, which the whole template now replaces.
      auto& m = std::get<RuntimeError::MissingSubstitution>(filled.error().error);
      m.command = std::string(tmpl);
      return std::unexpected(std::move(filled.error()));
    }
    t = std::move(*filled);
  }
  return tokens;
}

}  // namespace kiv::runtime
