#pragma once
// The I/O error shared by every byte stream of the system: local sockets, ptys, files.
//
// `kind` is what callers branch on; `message` is the display text. An error made from a kind
// alone shows the kind's own text ("unexpected end of file"), one made from errno shows the
// system's text with its code, and protocol faults carry their own text as the message.
#include <expected>
#include <string>
#include <string_view>

namespace kiv::platform {

enum class IoErrorKind {
  UnexpectedEof,
  InvalidData,
  WriteZero,
  Interrupted,
  BrokenPipe,
  ConnectionReset,
  ConnectionRefused,
  NotFound,
  PermissionDenied,
  AddrInUse,
  AlreadyExists,
  TimedOut,
  WouldBlock,
  InvalidInput,
  Other,
};

// The kind's own display text, e.g. "unexpected end of file".
std::string_view kind_text(IoErrorKind kind);

// The kind that an errno value maps to (Other when none fits).
IoErrorKind kind_from_errno(int err);

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;  // empty: the kind's own text is shown

  // The display text: `message`, or the kind's text when there is none.
  std::string text() const;

  // "<context>: <strerror> (os error N)", or without the context prefix when it is empty.
  static IoError from_errno(int err, std::string_view context = {});
};

template <class T>
using IoResult = std::expected<T, IoError>;

}  // namespace kiv::platform
