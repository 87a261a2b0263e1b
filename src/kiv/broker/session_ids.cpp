/*
 * Keeps a session id counter in a one-number file and hands out ids from it. Opening parses the
 * stored number and seeds both the last id given and the recorded bound with it, so the first take
 * always has to write. Later takes only count up in memory until they pass the bound, then rewrite
 * the file in place through the descriptor held since opening.
 */
#include "kiv/broker/session_ids.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "kiv/store/perch.hpp"
#include "kiv/store/text.hpp"

namespace kiv::broker {

namespace {

using platform::IoError;
using platform::IoErrorKind;

// Twenty digits hold every 64-bit value; the record is always written at this width, so each
// rewrite covers the one before.
constexpr std::size_t kDigits = 20;
constexpr std::size_t kRecordSize = kDigits + 1;

// Empty text counts as 0, but a lone line feed does not: it is stripped after that check, and the
// parser then gets no digits.
std::optional<std::uint64_t> parse_record(std::string_view text) {
  if (text.empty()) return 0;
  if (text.back() == '\n') text.remove_suffix(1);
  if (text.size() > kDigits) return std::nullopt;
  return store::parse_decimal(text);
}

}  // namespace

std::filesystem::path SessionIds::path_beside(const std::filesystem::path& effects_log) {
  std::filesystem::path p = effects_log;
  p += ".session-id";
  return p;
}

platform::IoResult<std::unique_ptr<SessionIds>> SessionIds::open(const std::filesystem::path& path) {
  const std::string context = fmt::format("session id record {}", path.string());
  auto file = store::open_with_options(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!file) return std::unexpected(IoError{file.error().kind, fmt::format("{}: {}", context, file.error().text())});
  platform::Fd fd(file->release());

  // Read one byte past the longest record, so a longer file is seen as one without holding it.
  std::array<char, kRecordSize + 1> buf;
  std::size_t len = 0;
  // A read may return fewer bytes than asked, so this goes on until end of file or a full buffer;
  // 22 bytes read means the file is too long.
  while (len < buf.size()) {
    const ssize_t n = ::pread(fd.get(), buf.data() + len, buf.size() - len, static_cast<off_t>(len));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno, context));
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  const auto last = len > kRecordSize ? std::nullopt : parse_record(std::string_view(buf.data(), len));
  if (!last) return std::unexpected(IoError{IoErrorKind::InvalidData, context + " holds no session id"});
  return std::unique_ptr<SessionIds>(new SessionIds(std::move(fd), path, *last));
}

platform::IoResult<std::uint64_t> SessionIds::take() {
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  std::lock_guard lock(mu_);
  if (last_ == kLast) return std::unexpected(IoError{IoErrorKind::Other, "session ids are exhausted"});
  const std::uint64_t id = last_ + 1;
  if (id > recorded_) {
    // Id 1 records 64, id 65 records 128. The room left is compared by subtraction because the sum
    // could wrap near the maximum: with one id left after this one, the maximum itself is
    // recorded.
    const std::uint64_t upto = kLast - id < kSessionIdBlock - 1 ? kLast : id + (kSessionIdBlock - 1);
    std::array<char, kRecordSize + 1> record;
    fmt::format_to_n(record.data(), record.size(), "{:0{}}\n", upto, kDigits);
    auto failed = [&](int err) {
      return std::unexpected(IoError::from_errno(err, fmt::format("record session id {} in {}", upto, path_.string())));
    };
    for (std::size_t done = 0; done < kRecordSize;) {
      const ssize_t n = ::pwrite(fd_.get(), record.data() + done, kRecordSize - done, static_cast<off_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return failed(errno);
      }
      done += static_cast<std::size_t>(n);
    }
    if (::fdatasync(fd_.get()) != 0) return failed(errno);
    // Raised only once the sync succeeded. After a failure both counters stand unchanged, so the
    // next call tries the same id and writes the whole record again.
    recorded_ = upto;
  }
  last_ = id;
  return id;
}

}  // namespace kiv::broker
