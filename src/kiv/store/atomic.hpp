#pragma once
// Whole-file replacement: write the content to a temporary file beside the target, then rename
// it over the target, so a reader sees either the whole old or the whole new file.
//
// Each call uses its own temporary name, "<target>.<pid>.<n>.tmp", created exclusively: two
// writers of one target never share (and truncate) one temporary file. The temporary file is
// removed on every failure, and each write first removes the temporary files of its target
// left by writers whose process is gone (a crash between create and rename). There is no fsync: the promise is to concurrent readers, not across
// a power loss.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "kiv/store/perch.hpp"

namespace kiv::store {

// Renames tried per write before the last error is returned.
inline constexpr std::uint32_t kRenameAttempts = 10;

// Pause after the n-th failure (n from 1): min(2 n, 50) ms.
std::chrono::milliseconds retry_backoff(std::uint32_t n);

// Worth another rename: the kind is permission denied (a reader on another system may still hold
// the target without delete sharing). Classified by kind, never by raw code.
bool is_transient_rename_error(const IoError& e);

using IoStep = std::function<IoResult<void>()>;
using Sleeper = std::function<void(std::chrono::milliseconds)>;

// Runs `step` up to `attempts` times, sleeping retry_backoff(k) after the k-th transient
// failure; a non-transient failure, or the last one, is returned. `sleep` defaults to a real
// sleep of the calling thread.
IoResult<void> retry_io(std::uint32_t attempts, const IoStep& step, const Sleeper& sleep = {});

IoResult<void> rename_with_retry(const fs::path& from, const fs::path& to,
                                 const Sleeper& sleep = {});

// Replaces `target` with `bytes`. `mode` is the new file's permission bits (before the umask);
// pass 0600 for secrets. The target's directory must exist. Errors come back unchanged.
IoResult<void> write_atomic(const fs::path& target, std::string_view bytes,
                            std::optional<mode_t> mode = std::nullopt);

// Creates `target` with `bytes` only when it does not exist: a complete temporary file (synced,
// so a crash never leaves an empty one) linked in with link(2). True when this call created it,
// false when a file was already there (another process published first; read that one back).
IoResult<bool> publish_exclusive(const fs::path& target, std::string_view bytes, mode_t mode = 0666);

}  // namespace kiv::store
