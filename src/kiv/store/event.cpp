/*
 * Renders EVENT elements through one escaping loop, append_escaped, which both public escape
 * functions and format_event share. Its flag affects line breaks only: attribute values keep them,
 * bodies turn them into br elements.
 */
#include "kiv/store/event.hpp"

namespace kiv::store {
namespace {

// One pass gives the same result as the chained replacements: each input character maps to
// its output independently, except CR LF, which is one break.
void append_escaped(std::string& out, std::string_view s, bool body) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\r':
        if (!body) {
          out += c;
          break;
        }
        // Skipping the LF makes CR LF one break, and the bounds test covers a CR at the very end.
        // CR CR LF LF thus gives three breaks: CR, CR LF, LF.
        if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        out += "<br>";
        break;
      case '\n':
        if (body) {
          out += "<br>";
          break;
        }
        out += c;
        break;
      default: out += c;
    }
  }
}

}  // namespace

std::string escape_attr(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_escaped(out, s, false);
  return out;
}

std::string escape_body(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_escaped(out, s, true);
  return out;
}

std::string format_event(std::string_view type, std::span<const EventAttr> attrs, std::string_view body) {
  std::string out;
  // The fixed markup takes 23 characters, so 32 covers it; attributes and entities may still make
  // the string grow.
  out.reserve(32 + type.size() + body.size());
  out += "<EVENT type=\"";
  append_escaped(out, type, false);
  out += '"';
  for (const auto& [key, value] : attrs) {
    out += ' ';
    out += key;
    out += "=\"";
    append_escaped(out, value, false);
    out += '"';
  }
  out += '>';
  append_escaped(out, body, true);
  out += "</EVENT>";
  return out;
}

}  // namespace kiv::store
