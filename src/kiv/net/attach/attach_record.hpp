#pragma once
// The records of an attach stream: one JSON object per line, tagged by "kind".
//
// The attaching side sends one "request" first, then "input" and "resize" whenever it likes;
// the serving side answers with "output" and "size" and ends with "exit" or "displaced" (or
// just finishes its half). Line framing is ndjson.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "kiv/proto/attach_intent.hpp"

namespace kiv::net {

// One type for both pipes: the subscribe request's `intent` is the same value.
using proto::AttachIntent;

struct AttachRecord {
  struct Request {
    std::uint64_t session_id = 0;
    std::uint64_t from_seq = 0;
    AttachIntent intent = AttachIntent::Control;
    bool operator==(const Request&) const = default;
  };
  struct Output {
    std::uint64_t seq = 0;
    std::string data_b64;  // not decoded by the line reader
    bool operator==(const Output&) const = default;
  };
  struct Input {
    std::string data_b64;
    std::uint64_t op_id = 0;
    bool operator==(const Input&) const = default;
  };
  struct Resize {
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
    bool operator==(const Resize&) const = default;
  };
  struct Size {
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
    bool operator==(const Size&) const = default;
  };
  struct Exit {
    std::optional<std::int32_t> code;  // none: the broker learnt no code
    bool operator==(const Exit&) const = default;
  };
  struct Displaced {
    std::string by;
    bool operator==(const Displaced&) const = default;
  };
  using Variant = std::variant<Request, Output, Input, Resize, Size, Exit, Displaced>;

  Variant v;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&v);
  }
  template <class T>
  T* get() {
    return std::get_if<T>(&v);
  }
  // "request", "output", "input", "resize", "size", "exit" or "displaced".
  std::string_view kind() const;
  bool operator==(const AttachRecord&) const = default;
};

// The "kind" texts, in variant order.
inline constexpr std::string_view kAttachKinds[] = {"request", "output", "input", "resize",
                                                    "size",    "exit",   "displaced"};

inline std::string_view AttachRecord::kind() const { return kAttachKinds[v.index()]; }

}  // namespace kiv::net
