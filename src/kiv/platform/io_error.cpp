/*
 * Turns errno values and error kinds into the category callers branch on and the text they show.
 * from_errno joins the system's wording, the number and any context into a message and classifies
 * the code through kind_from_errno; text() later returns that message, or kind_text when it is
 * empty. Nothing here reads errno itself, so the value must be passed in before another call
 * overwrites it.
 */
#include "kiv/platform/io_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kiv::platform {

std::string_view kind_text(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::UnexpectedEof: return "unexpected end of file";
    case IoErrorKind::InvalidData: return "invalid data";
    case IoErrorKind::WriteZero: return "write zero";
    case IoErrorKind::Interrupted: return "operation interrupted";
    case IoErrorKind::BrokenPipe: return "broken pipe";
    case IoErrorKind::ConnectionReset: return "connection reset";
    case IoErrorKind::ConnectionRefused: return "connection refused";
    case IoErrorKind::NotFound: return "entity not found";
    case IoErrorKind::PermissionDenied: return "permission denied";
    case IoErrorKind::AddrInUse: return "address in use";
    case IoErrorKind::AlreadyExists: return "entity already exists";
    case IoErrorKind::TimedOut: return "timed out";
    case IoErrorKind::WouldBlock: return "operation would block";
    case IoErrorKind::InvalidInput: return "invalid input parameter";
    // With no default label, a compiler's switch warning can point out a newly added kind that has
    // no text here.
    case IoErrorKind::Other: break;
  }
  return "other error";
}

IoErrorKind kind_from_errno(int err) {
  switch (err) {
    case EINTR: return IoErrorKind::Interrupted;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    // On Linux EWOULDBLOCK has the same value, so a second case label for it would not compile.
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINVAL:
    case ENAMETOOLONG: return IoErrorKind::InvalidInput;
    default: return IoErrorKind::Other;
  }
}

std::string IoError::text() const {
  if (message.empty()) return std::string(kind_text(kind));
  return message;
}

IoError IoError::from_errno(int err, std::string_view context) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* what = strerror_r(err, buf, sizeof buf);
  // The number stays in the text because several codes share one kind: EACCES and EPERM both
  // become PermissionDenied.
  std::string msg = context.empty() ? fmt::format("{} (os error {})", what, err)
                                    : fmt::format("{}: {} (os error {})", context, what, err);
  return IoError{kind_from_errno(err), std::move(msg)};
}

}  // namespace kiv::platform
