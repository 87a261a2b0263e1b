#include "kiv/runtime/launch.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "kiv/platform/deadline.hpp"
#include "kiv/platform/thread_group.hpp"

namespace kiv::runtime {

namespace {

namespace fs = std::filesystem;

// At the limit, when the child itself has ended, the group members just killed close their
// pipe ends as they go: this long is given for the drains to see the end before we take what
// was read.
constexpr std::chrono::milliseconds kKilledGroupGrace{50};

RuntimeError spawn_error(platform::IoError e) { return RuntimeError{RuntimeError::Spawn{std::move(e)}}; }

// What the two drain threads of one run share with the caller.
struct Drains {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::uint8_t> out[2];
  bool cut[2] = {false, false};
  int done = 0;
};

// Reads one pipe to its end into its buffer. After a Timeout nobody waits for it here: it ends by
// itself when the last writer of the pipe goes, and its starter's thread group joins it. Fails
// when no thread can read the pipe.
platform::IoResult<void> start_drain(const std::shared_ptr<Drains>& d, int index,
                                     std::optional<platform::PipeReader> pipe) {
  if (!pipe) {
    std::lock_guard lk(d->mu);
    ++d->done;
    return {};
  }
  auto started = platform::start_thread("kiv-drain", [d, index, pipe = std::move(*pipe)]() mutable {
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = pipe.read(buf);
      if (!n || *n == 0) break;
      std::lock_guard lk(d->mu);
      auto& out = d->out[index];
      const std::size_t keep = std::min(*n, kMaxCapturedBytes - std::min(kMaxCapturedBytes, out.size()));
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(keep));
      if (keep < *n) d->cut[index] = true;
    }
    std::lock_guard lk(d->mu);
    ++d->done;
    d->cv.notify_all();
  });
  return started;
}

// A run that cannot go as asked ends its child, and what it started in its group, at once.
RuntimeError end_run(platform::ChildProcess& proc, std::string_view what, const platform::IoError& e) {
  (void)proc.kill_group();
  (void)proc.wait();
  return spawn_error(platform::IoError{e.kind, fmt::format("cannot {}: {}", what, e.text())});
}

RoleOutput take_output(Drains& d, std::uint32_t code) {
  std::lock_guard lk(d.mu);
  return RoleOutput{std::move(d.out[0]), std::move(d.out[1]), static_cast<std::int32_t>(code), d.cut[0], d.cut[1]};
}

platform::SpawnOptions options_of(const ProcessCommand& cmd) {
  platform::SpawnOptions o;
  o.env_remove = cmd.env_remove;
  o.env_set = cmd.env_set;
  o.cwd = cmd.cwd;
  return o;
}

}  // namespace

SpawnedRole::~SpawnedRole() { release(); }

void SpawnedRole::release() {
  if (!child_) return;
  child_->release();
  child_.reset();
}

namespace session {
RuntimeResult<const manifest::SessionRole*> role(const manifest::Manifest& m, std::string_view name) {
  for (const auto& [key, r] : manifest::Session::declared_roles(m.session)) {
    if (key == name) return r;
  }
  return std::unexpected(RuntimeError{RuntimeError::NoSessionRole{std::string(name)}});
}
}  // namespace session

fs::path resolve_role_program(const std::string& program, const fs::path& dir) {
  std::error_code ec;
  const fs::path joined = dir / program;
  if (fs::is_regular_file(joined, ec)) return joined;
  const std::string last = fs::path(program).filename().string();
  if (last.find('.', 1) == std::string::npos) {
    const fs::path exe = dir / (program + ".exe");
    if (fs::is_regular_file(exe, ec)) return exe;
  }
  return fs::path(program);
}

RuntimeResult<ProcessCommand> build_role_command(const AdapterRuntime& runtime, const manifest::SessionRole& role,
                                                 const SubstitutionMap& map) {
  auto tokens = expand_command_template(role.command, map);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  if (tokens->empty()) return std::unexpected(RuntimeError{RuntimeError::EmptyCommand{}});
  ProcessCommand cmd;
  cmd.program = std::move(tokens->front());
  if (runtime.adapter_dir()) cmd.program = resolve_role_program(cmd.program, *runtime.adapter_dir()).string();
  cmd.args.assign(std::make_move_iterator(tokens->begin() + 1), std::make_move_iterator(tokens->end()));
  if (role.cwd) {
    auto cwd = substitute_keys(*role.cwd, map);
    if (!cwd) return std::unexpected(std::move(cwd.error()));
    cmd.cwd = std::move(*cwd);
  }
  cmd.env_remove = role.env_remove;
  // Set after the removals, so it holds even when env_remove names it too.
  if (role.recursion_guard_env) cmd.env_set.emplace_back(*role.recursion_guard_env, "1");
  cmd.creation_flags = kCreateNoWindow;
  return cmd;
}

RuntimeResult<RoleOutput> bounded_invocation(platform::SpawnedChild child, std::chrono::nanoseconds limit,
                                             const std::string& command_text) {
  auto drains = std::make_shared<Drains>();
  auto& proc = child.process;
  // Output nobody reads would be lost, and the run answered as if the role had printed nothing.
  for (auto [index, pipe] : {std::pair{0, &child.stdout_pipe}, std::pair{1, &child.stderr_pipe}}) {
    if (auto d = start_drain(drains, index, std::move(*pipe)); !d) {
      return std::unexpected(end_run(proc, "read the role's output", d.error()));
    }
  }
  const auto deadline = platform::deadline_after<std::chrono::steady_clock>(std::chrono::steady_clock::now(), limit);
  for (;;) {
    auto exited = proc.has_exited();
    if (!exited) {
      auto e = std::move(exited.error());
      proc.release();  // neither killed nor waited for: it runs on
      return std::unexpected(spawn_error(std::move(e)));
    }
    bool drained;
    {
      std::lock_guard lk(drains->mu);
      drained = drains->done == 2;
    }
    if (*exited && drained) return take_output(*drains, proc.wait().value_or(0));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      (void)proc.kill_group();
      if (!*exited) {
        (void)proc.wait();
        return std::unexpected(RuntimeError{RuntimeError::Timeout{limit, command_text}});
      }
      {
        std::unique_lock lk(drains->mu);
        drains->cv.wait_for(lk, kKilledGroupGrace, [&] { return drains->done == 2; });
      }
      return take_output(*drains, proc.wait().value_or(0));
    }
    const auto wake = std::min(now + kBoundedPoll, deadline);
    std::unique_lock lk(drains->mu);
    if (drains->done == 2) {
      lk.unlock();
      std::this_thread::sleep_until(wake);
    } else {
      drains->cv.wait_until(lk, wake, [&] { return drains->done == 2; });
    }
  }
}

RuntimeResult<SpawnedRole> AdapterRuntime::spawn_role(std::string_view role, const SubstitutionMap& map) {
  auto r = session::role(manifest_, role);
  if (!r) return std::unexpected(std::move(r.error()));
  auto cmd = build_role_command(*this, **r, map);
  if (!cmd) return std::unexpected(std::move(cmd.error()));
  auto o = options_of(*cmd);
  o.stdin_mode = o.stdout_mode = o.stderr_mode = platform::Stdio::Null;
  auto child = platform::spawn_child(cmd->program, cmd->args, o);
  if (!child) return std::unexpected(spawn_error(std::move(child.error())));
  return SpawnedRole(std::move(child->process));
}

RuntimeResult<std::uint32_t> AdapterRuntime::launch_role(std::string_view role, const SubstitutionMap& map) {
  auto spawned = spawn_role(role, map);
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  const std::uint32_t pid = spawned->pid();
  spawned->release();
  return pid;
}

RuntimeResult<RoleOutput> AdapterRuntime::run_role_bounded(std::string_view role, const SubstitutionMap& map,
                                                           std::chrono::nanoseconds limit,
                                                           std::optional<std::string> input) {
  auto r = session::role(manifest_, role);
  if (!r) return std::unexpected(std::move(r.error()));
  auto cmd = build_role_command(*this, **r, map);
  if (!cmd) return std::unexpected(std::move(cmd.error()));
  auto o = options_of(*cmd);
  o.stdin_mode = input ? platform::Stdio::Piped : platform::Stdio::Null;
  o.stdout_mode = o.stderr_mode = platform::Stdio::Piped;
  o.own_process_group = true;
  // The text a Timeout names: the whole command filled, not split.
  auto text = substitute_keys((*r)->command, map);
  if (!text) return std::unexpected(std::move(text.error()));
  auto child = platform::spawn_child(cmd->program, cmd->args, o);
  if (!child) return std::unexpected(spawn_error(std::move(child.error())));
  if (input) {
    // Writes the input, then closes the pipe so the child sees end of input. Nobody here waits
    // for it, and a write error (the child gone) only ends it.
    auto fed = platform::start_thread("kiv-feed", [pipe = std::move(*child->stdin_pipe), data = std::move(*input)]() mutable {
      (void)pipe.write_all({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
    });
    child->stdin_pipe.reset();
    // A role that never gets its input would run on a request it was not given.
    if (!fed) return std::unexpected(end_run(child->process, "give the role its input", fed.error()));
  }
  return bounded_invocation(std::move(*child), limit, *text);
}

}  // namespace kiv::runtime
