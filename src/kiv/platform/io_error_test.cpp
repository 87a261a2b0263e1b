/*
 * Checks the display text of errors built by hand and from errno, and the kind chosen for a sample
 * of errno values.
 */
#include "kiv/platform/io_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace kiv::platform {
namespace {

TEST(IoError, TextIsMessageOrKindText) {
  EXPECT_EQ((IoError{IoErrorKind::UnexpectedEof, ""}).text(), "unexpected end of file");
  EXPECT_EQ((IoError{IoErrorKind::WriteZero, ""}).text(), "write zero");
  EXPECT_EQ((IoError{IoErrorKind::InvalidData, "frame too large: 5 bytes"}).text(), "frame too large: 5 bytes");
}

TEST(IoError, FromErrnoKeepsKindAndCode) {
  struct Case {
    int err;
    IoErrorKind kind;
  };
  // EIO has no case of its own in the mapping, so it covers the fallback to Other.
  for (auto [err, kind] : {Case{EINTR, IoErrorKind::Interrupted}, Case{EPIPE, IoErrorKind::BrokenPipe},
                           Case{ENOENT, IoErrorKind::NotFound}, Case{EACCES, IoErrorKind::PermissionDenied},
                           Case{EADDRINUSE, IoErrorKind::AddrInUse}, Case{EIO, IoErrorKind::Other}}) {
    EXPECT_EQ(IoError::from_errno(err).kind, kind) << err;
  }
  // The exact strings rely on Linux's errno numbers and the C library's untranslated messages;
  // without a context there is no leading colon.
  EXPECT_EQ(IoError::from_errno(ENOENT, "open x").text(), "open x: No such file or directory (os error 2)");
  EXPECT_EQ(IoError::from_errno(EPIPE).text(), "Broken pipe (os error 32)");
}

}  // namespace
}  // namespace kiv::platform
