#pragma once
// What an attaching party asks for: to watch, to control, or to take control from another origin.
#include <array>
#include <string_view>
#include <utility>

#include "kiv/json/record.hpp"

namespace kiv::proto {

enum class AttachIntent { Viewer, Control, Take };

// The intent a subscribe or attach request has when it names none.
constexpr AttachIntent attach_intent_default() { return AttachIntent::Control; }

constexpr std::string_view attach_intent_text(AttachIntent i) {
  switch (i) {
    case AttachIntent::Viewer: return "viewer";
    case AttachIntent::Control: return "control";
    case AttachIntent::Take: return "take";
  }
  return "control";
}

}  // namespace kiv::proto

// Written as the bare text; read from the exact text or {"text": null}.
template <>
struct kiv::json::EnumSchema<kiv::proto::AttachIntent> {
  static constexpr std::string_view name = "AttachIntent";
  static constexpr std::array<std::pair<kiv::proto::AttachIntent, std::string_view>, 3> values{{
      {kiv::proto::AttachIntent::Viewer, "viewer"},
      {kiv::proto::AttachIntent::Control, "control"},
      {kiv::proto::AttachIntent::Take, "take"},
  }};
};
