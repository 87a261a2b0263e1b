#pragma once
// Role launching: a manifest's session role turned into a process and started launched (only
// its pid kept), spawned (the child handed over), or run under a time limit with its output.
//
// A bounded run starts the child as the leader of its own process group and bounds the whole
// call, not only the wait for the child: at the limit the group is killed, so a grandchild
// that kept a pipe open cannot hold the caller past it. Processes that left the group are not
// touched. Launched and dropped spawned children are handed to a reaper: they run on and
// leave no zombie.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kiv/manifest/manifest.hpp"
#include "kiv/platform/child.hpp"
#include "kiv/runtime/command.hpp"

namespace kiv::runtime {

// Windows' CREATE_NO_WINDOW, kept in the command as the system builds it; Linux has no use
// for it.
inline constexpr std::uint32_t kCreateNoWindow = 0x08000000;

// Polls of a bounded run: how often the child's exit is checked.
inline constexpr std::chrono::milliseconds kBoundedPoll{20};
// Each captured stream keeps at most this much; the rest is read and dropped (and the output
// says so), so a child cannot make us hold more, nor block on a full pipe.
inline constexpr std::size_t kMaxCapturedBytes = 64u << 20;

// The process a role becomes. The child inherits the caller's environment, less `env_remove`,
// then with `env_set`.
struct ProcessCommand {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::vector<std::string> env_remove;
  std::vector<std::pair<std::string, std::string>> env_set;
  std::uint32_t creation_flags = 0;
  bool operator==(const ProcessCommand&) const = default;
};

struct RoleOutput {
  std::vector<std::uint8_t> stdout_bytes;
  std::vector<std::uint8_t> stderr_bytes;
  std::optional<std::int32_t> code;  // present whenever the child has exited
  // The stream wrote more than kMaxCapturedBytes: its bytes are the first kMaxCapturedBytes.
  bool stdout_cut = false;
  bool stderr_cut = false;
};

// A started role's child. Dropping it leaves the child running (handed to a reaper).
class SpawnedRole {
 public:
  explicit SpawnedRole(platform::ChildProcess child) : pid_(child.pid()), child_(std::move(child)) {}
  SpawnedRole(SpawnedRole&& o) noexcept : pid_(o.pid_), child_(std::exchange(o.child_, std::nullopt)) {}
  SpawnedRole& operator=(SpawnedRole&& o) noexcept {
    release();
    pid_ = o.pid_;
    child_ = std::exchange(o.child_, std::nullopt);
    return *this;
  }
  ~SpawnedRole();

  std::uint32_t pid() const { return pid_; }
  platform::ChildProcess& child() { return *child_; }
  // Gives the child up to a reaper now.
  void release();

 private:
  std::uint32_t pid_;
  std::optional<platform::ChildProcess> child_;
};

namespace session {
// The role that the manifest's `session` table declares under exactly `name`, or NoSessionRole.
RuntimeResult<const manifest::SessionRole*> role(const manifest::Manifest& m, std::string_view name);
}  // namespace session

// The program as found in `dir`: dir/program when that is a regular file, else dir/program.exe
// when the program has no extension and that is one, else the program text unchanged (then the
// usual PATH search finds it). A directory never counts.
std::filesystem::path resolve_role_program(const std::string& program, const std::filesystem::path& dir);

// One child started with piped output, and the text a Timeout names. Bounded by `limit` in
// all: returns the output and exit code once the child has exited and both pipes ended; at the
// limit kills the child's group and returns Timeout when the child still ran, else the output
// read by then. The child must lead its own process group.
RuntimeResult<RoleOutput> bounded_invocation(platform::SpawnedChild child, std::chrono::nanoseconds limit,
                                             const std::string& command_text);

class RoleLauncher {
 public:
  virtual ~RoleLauncher() = default;
  virtual RuntimeResult<std::uint32_t> launch_role(std::string_view role, const SubstitutionMap& map) = 0;
  virtual RuntimeResult<SpawnedRole> spawn_role(std::string_view role, const SubstitutionMap& map) = 0;
  virtual RuntimeResult<RoleOutput> run_role_bounded(std::string_view role, const SubstitutionMap& map,
                                                     std::chrono::nanoseconds limit,
                                                     std::optional<std::string> input) = 0;
  RuntimeResult<RoleOutput> run_role_bounded_no_input(std::string_view role, const SubstitutionMap& map,
                                                      std::chrono::nanoseconds limit) {
    return run_role_bounded(role, map, limit, std::nullopt);
  }
};

// An adapter's roles, from its own copy of the manifest. Without `adapter_dir` every program
// starts by the name or path its template gives.
class AdapterRuntime final : public RoleLauncher {
 public:
  explicit AdapterRuntime(manifest::Manifest m) : manifest_(std::move(m)) {}
  AdapterRuntime(manifest::Manifest m, const std::filesystem::path& adapter_dir) : manifest_(std::move(m)) {
    adapter_dir_.emplace(adapter_dir);
  }

  const manifest::Manifest& manifest() const { return manifest_; }
  const std::optional<std::filesystem::path>& adapter_dir() const { return adapter_dir_; }

  RuntimeResult<std::uint32_t> launch_role(std::string_view role, const SubstitutionMap& map) override;
  RuntimeResult<SpawnedRole> spawn_role(std::string_view role, const SubstitutionMap& map) override;
  RuntimeResult<RoleOutput> run_role_bounded(std::string_view role, const SubstitutionMap& map,
                                             std::chrono::nanoseconds limit,
                                             std::optional<std::string> input) override;

 private:
  manifest::Manifest manifest_;
  std::optional<std::filesystem::path> adapter_dir_;
};

// The command of `role` with `map`: the expanded template (program first; through
// resolve_role_program when the runtime has an adapter directory), the substituted `cwd`,
// `env_remove`, then `recursion_guard_env` set to "1", and kCreateNoWindow.
RuntimeResult<ProcessCommand> build_role_command(const AdapterRuntime& runtime, const manifest::SessionRole& role,
                                                 const SubstitutionMap& map);

}  // namespace kiv::runtime
