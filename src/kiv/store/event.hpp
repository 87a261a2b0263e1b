#pragma once
// The in-band EVENT record: a one-line markup element that an agent can tell apart from plain
// text, <EVENT type="T" k="v" ...>body</EVENT>, with entities in values and body and every line
// break of the body written as <br>.
#include <string>
#include <string_view>
#include <utility>
#include <span>

namespace kiv::store {

using EventAttr = std::pair<std::string_view, std::string_view>;

// & first, then < > and the double quote. Line breaks are kept.
std::string escape_attr(std::string_view s);
// As escape_attr, then CR LF, a lone CR and a lone LF each become "<br>".
std::string escape_body(std::string_view s);

// Attributes in the caller's order; keys are written as given, unescaped and unchecked.
std::string format_event(std::string_view type, std::span<const EventAttr> attrs, std::string_view body);

}  // namespace kiv::store
