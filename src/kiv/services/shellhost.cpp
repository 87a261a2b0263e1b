#include "kiv/services/shellhost.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <thread>

#include <fmt/format.h>
#include <sodium.h>

#include "kiv/broker/attach.hpp"
#include "kiv/broker/brain.hpp"
#include "kiv/platform/deadline.hpp"
#include "kiv/runtime/command.hpp"
#include "kiv/services/launch_ladder.hpp"
#include "kiv/services/shellchan.hpp"
#include "kiv/services/sockets.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/store/event.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/shellinfo.hpp"
#include "kiv/store/spool.hpp"
#include "kiv/store/text.hpp"

namespace kiv::services {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Pid files hold a number and a line end; a token file 32 digits. Anything longer is not ours.
constexpr std::size_t kSmallFileMax = 4096;

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Reads at most kSmallFileMax bytes of `fd`; none on an error or a longer file.
std::optional<std::string> read_small_fd(int fd) {
  std::string out(kSmallFileMax + 1, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kSmallFileMax) return std::nullopt;
  out.resize(got);
  return out;
}

struct SmallFile {
  std::string text;
  std::chrono::system_clock::time_point written;
};

std::optional<SmallFile> read_small_file(const fs::path& file) {
  auto f = store::open_with_options(file, O_RDONLY | O_NOFOLLOW);
  if (!f) return std::nullopt;
  struct stat st {};
  if (::fstat(f->fd(), &st) != 0) return std::nullopt;
  auto text = read_small_fd(f->fd());
  if (!text) return std::nullopt;
  const auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return SmallFile{std::move(*text), std::chrono::system_clock::time_point(
                                         std::chrono::duration_cast<std::chrono::system_clock::duration>(since))};
}

// A file of /proc, read whole; none when it cannot be.
std::optional<std::string> read_proc(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto text = read_small_fd(fd);
  ::close(fd);
  return text;
}

// This boot's id: what tells a pid of this boot from the same number before a reboot.
const std::optional<std::string>& boot_id() {
  static const std::optional<std::string> id = []() -> std::optional<std::string> {
    auto text = read_proc("/proc/sys/kernel/random/boot_id");
    if (!text || trim(*text).empty()) return std::nullopt;
    return std::string(trim(*text));
  }();
  return id;
}

// When the process started, in clock ticks since boot; none when it is gone, a zombie, or cannot
// be read. No clock step changes it.
std::optional<std::uint64_t> start_ticks(std::uint32_t pid) {
  auto text = read_proc(fmt::format("/proc/{}/stat", pid));
  if (!text) return std::nullopt;
  // The command name sits in parentheses and may hold anything: fields resume after the last ')'.
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  // Fields from the state (3rd) on; the start time is the 22nd.
  std::string_view state, start;
  for (int field = 3; field <= 22; ++field) {
    const auto b = rest.find_first_not_of(' ');
    if (b == std::string_view::npos) return std::nullopt;
    rest = rest.substr(b);
    const auto e = rest.find(' ');
    const std::string_view tok = rest.substr(0, e);
    if (field == 3) state = tok;
    if (field == 22) start = tok;
    rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e);
  }
  if (state == "Z" || state == "X" || state == "x") return std::nullopt;
  return store::parse_decimal(start);
}

std::chrono::nanoseconds since_epoch(const timespec& ts) {
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

using WallTime = std::chrono::system_clock::time_point;

// The boot as the wall clock has it now: now less the time since boot. A step of the wall clock
// moves it by as much; nothing else does.
std::optional<WallTime> boot_base() {
  timespec real{}, boot{};
  if (::clock_gettime(CLOCK_REALTIME, &real) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return std::nullopt;
  return WallTime(std::chrono::duration_cast<WallTime::duration>(since_epoch(real) - since_epoch(boot)));
}

std::optional<std::chrono::nanoseconds> ticks_since_boot(std::uint64_t ticks) {
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return std::nullopt;
  const auto per = static_cast<std::uint64_t>(hz);
  return std::chrono::seconds(static_cast<std::int64_t>(ticks / per)) +
         std::chrono::nanoseconds(static_cast<std::int64_t>(ticks % per) * 1'000'000'000LL / hz);
}

// "<pid> <boot id> <start ticks> <boot base>": the start "-" for a process already gone when it
// was written; the base (the boot's wall-clock time then, in nanoseconds since the epoch) may be
// missing.
std::optional<PidIdentity> parse_identity(std::string_view text, std::uint32_t pid) {
  std::array<std::string_view, 4> f{};
  std::size_t n = 0;
  for (text = trim(text); !text.empty() && n < f.size(); ++n) {
    const auto e = text.find(' ');
    f[n] = text.substr(0, e);
    text = e == std::string_view::npos ? std::string_view{} : text.substr(e + 1);
  }
  if (n < 3 || !text.empty()) return std::nullopt;
  if (store::parse_decimal<std::uint32_t>(f[0]) != pid || f[1].empty()) return std::nullopt;
  PidIdentity id{std::string(f[1]), std::nullopt, std::nullopt};
  if (f[2] != "-") {
    id.start_ticks = store::parse_decimal(f[2]);
    if (!id.start_ticks) return std::nullopt;
  }
  if (n == 4) {
    const auto ns = store::parse_decimal(f[3]);
    if (!ns || *ns > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    id.boot_base = WallTime(std::chrono::duration_cast<WallTime::duration>(
        std::chrono::nanoseconds(static_cast<std::int64_t>(*ns))));
  }
  return id;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  out.pop_back();
  return out;
}

void sodium_ready() {
  // Idempotent and thread-safe; a library that cannot start leaves us without random bytes.
  if (sodium_init() < 0) std::abort();
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

std::optional<std::string> refuse_names(std::string_view owner, std::string_view shell) {
  for (const auto name : {owner, shell}) {
    if (!store::is_plain_name(name)) return fmt::format("not a plain name: '{}'", name);
  }
  return std::nullopt;
}

ShellResult<void> record_pid(const fs::path& dir, std::uint32_t pid) {
  if (auto w = write_pid_file(dir / kShellPidFile, pid); !w) {
    return std::unexpected(fmt::format("record pid: {}", w.error().text()));
  }
  return {};
}

}  // namespace

// ---- pid files ------------------------------------------------------------------------------

namespace {

fs::path identity_file(const fs::path& pid_file) {
  fs::path p = pid_file;
  return p.replace_extension(kIdentityExtension);
}

}  // namespace

IoResult<void> write_pid_file(const fs::path& file, std::uint32_t pid) {
  const fs::path ident = identity_file(file);
  // The identity first: a reader that meets the new pid beside the old identity counts nothing.
  if (const auto& boot = boot_id(); boot && pid != 0) {
    const auto ticks = start_ticks(pid);
    std::string text = fmt::format("{} {} {}", pid, *boot, ticks ? std::to_string(*ticks) : "-");
    if (const auto base = boot_base(); base && base->time_since_epoch().count() >= 0) {
      fmt::format_to(std::back_inserter(text), " {}",
                     std::chrono::duration_cast<std::chrono::nanoseconds>(base->time_since_epoch()).count());
    }
    text += '\n';
    if (auto w = store::write_atomic(ident, text); !w) return w;
  } else {
    remove_quietly(ident);
  }
  return store::write_file(file, std::to_string(pid));
}

std::optional<PidRecord> read_pid_file(const fs::path& file) {
  auto f = read_small_file(file);
  if (!f) return std::nullopt;
  const std::string_view t = trim(f->text);
  const auto pid = store::parse_decimal<std::uint32_t>(t);
  if (!pid || *pid == 0) return std::nullopt;
  PidRecord rec{*pid, f->written, std::nullopt};
  if (auto ident = read_small_file(identity_file(file))) rec.identity = parse_identity(ident->text, *pid);
  return rec;
}

bool pid_record_alive(const PidRecord& rec, std::optional<std::chrono::system_clock::time_point> then_base) {
  if (rec.pid == 0 || rec.pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  const auto ticks = start_ticks(rec.pid);
  if (!ticks) return false;
  if (rec.identity) return rec.identity->boot_id == boot_id() && rec.identity->start_ticks == ticks;
  // A pid file without its identity (an older launch's, or a waker's own): the process must have
  // started before the file was written. Its start is on the boot's timeline, the write on the
  // wall clock's: the boot's wall-clock time joins them, taken as the clock reads now or as it
  // read at `then_base`, so that one step of the clock between then and now spares nobody.
  const auto after_boot = ticks_since_boot(*ticks);
  if (!after_boot) return false;
  const auto started_by = [&](std::optional<WallTime> base) {
    return base && *base + std::chrono::duration_cast<WallTime::duration>(*after_boot) <= rec.written + kPidFileSlack;
  };
  return started_by(boot_base()) || started_by(then_base);
}

void kill_process_tree(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return;
  const auto p = static_cast<pid_t>(pid);
  if (p == ::getpid() || p == ::getpgrp()) return;
  // The group is the shell's own (it leads its session): a group of that id exists only while
  // its leader's pid is held, so it can be nobody else's.
  (void)::kill(-p, SIGKILL);
  (void)::kill(p, SIGKILL);
}

void kill_shell_process(const fs::path& shell_dir) {
  if (auto rec = read_pid_file(shell_dir / kShellPidFile); rec && pid_record_alive(*rec)) kill_process_tree(rec->pid);
}

namespace {

// The boot base the launch recorded beside shell.pid, when it is of this boot.
std::optional<WallTime> launch_boot_base(const fs::path& shell_dir) {
  const auto rec = read_pid_file(shell_dir / kShellPidFile);
  if (!rec || !rec->identity || rec->identity->boot_id != boot_id()) return std::nullopt;
  return rec->identity->boot_base;
}

// Whether the process `rec` names has gone, looked at kClosePoll apart, kGoneChecks waits at most.
bool gone_within_checks(const PidRecord& rec, std::optional<WallTime> base = std::nullopt) {
  for (int i = 0; i < kGoneChecks; ++i) {
    if (!pid_record_alive(rec, base)) return true;
    std::this_thread::sleep_for(kClosePoll);
  }
  return !pid_record_alive(rec, base);
}

}  // namespace

void stop_waker(const fs::path& shell_dir) {
  const auto file = shell_dir / kWakerPidFile;
  if (auto rec = read_pid_file(file)) {
    // The waker was started after the launch, so the launch's boot base places its file's write
    // as well as the clock of now does, and better when the clock was stepped since.
    const auto base = launch_boot_base(shell_dir);
    if (pid_record_alive(*rec, base)) {
      kill_process_tree(rec->pid);
      // Still there: the file is all that names it, for the next stop to try again.
      if (!gone_within_checks(*rec, base)) return;
    }
  }
  remove_quietly(file);
  remove_quietly(identity_file(file));
}

void clear_waker_gaveup(const fs::path& shell_dir) { remove_quietly(shell_dir / kWakerGaveUpFile); }

// ---- link token and the close line ----------------------------------------------------------

std::string new_link_token() {
  sodium_ready();
  std::array<std::uint8_t, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return hex(bytes);
}

std::optional<std::string> read_link_token(const fs::path& shell_dir) {
  auto f = read_small_file(shell_dir / kLinkTokenFile);
  if (!f) return std::nullopt;
  const std::string_view t = trim(f->text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::array<std::uint8_t, 32> link_mac_key(std::string_view token) {
  sodium_ready();
  std::array<std::uint8_t, 32> key{};
  crypto_hash_sha256(key.data(), reinterpret_cast<const unsigned char*>(token.data()), token.size());
  return key;
}

std::string hmac_hex(std::span<const std::uint8_t> key, std::string_view message) {
  sodium_ready();
  crypto_auth_hmacsha256_state st;
  std::array<std::uint8_t, crypto_auth_hmacsha256_BYTES> mac{};
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  crypto_auth_hmacsha256_final(&st, mac.data());
  sodium_memzero(&st, sizeof st);
  return hex(mac);
}

std::string sign_line(std::span<const std::uint8_t> key, std::string_view message) {
  return fmt::format("{} {}", hmac_hex(key, message), message);
}

std::string shell_close_record(std::string_view owner, std::string_view text) {
  const store::EventAttr attrs[] = {{"from", owner}};
  return store::format_event("shell_close", attrs, text);
}

ShellResult<void> queue_in_shell_spool(const fs::path& root, std::string_view owner, std::string_view shell,
                                       std::string_view line) {
  if (auto r = store::spool_enqueue(store::shell_dir(root, owner, shell), "", line); !r) {
    return std::unexpected(r.error().text());
  }
  return {};
}

// ---- launch, close, reconcile ---------------------------------------------------------------

std::optional<manifest::Shell> resolve_shell_adapter(const std::vector<runtime::LoadedAdapter>& adapters,
                                                     const fs::path& adapters_dir, std::string_view spec) {
  auto m = runtime::resolve_adapter_spec(adapters, adapters_dir, spec);
  if (!m || m->adapter.kind != manifest::AdapterKind::Shell || !m->shell) return std::nullopt;
  return std::move(*m->shell);
}

ShellResult<std::vector<std::string>> prepare_shell_command(const fs::path& root, std::string_view owner,
                                                            std::string_view shell, std::string_view adapter_name,
                                                            const manifest::Shell& table) {
  if (auto bad = refuse_names(owner, shell)) return std::unexpected(std::move(*bad));
  const auto dir = store::shell_dir(root, owner, shell);
  stop_waker(dir);
  clear_waker_gaveup(dir);
  std::string token = new_link_token();
  // A secret: its own file, created 0600, swapped in whole.
  if (auto w = store::write_atomic(dir / kLinkTokenFile, token, 0600); !w) {
    return std::unexpected(fmt::format("park token: {}", w.error().text()));
  }
  const runtime::SubstitutionMap keys{
      {"id", std::string(shell)}, {"adapter_name", std::string(adapter_name)}, {"link_token", std::move(token)}};
  auto argv = runtime::expand_command_template(table.spawn, keys);
  if (!argv) return std::unexpected(argv.error().text());
  if (argv->empty()) return std::unexpected(std::string("empty spawn command"));
  return std::move(*argv);
}

ShellResult<std::uint32_t> spawn_shell_in_broker(std::string_view broker_socket, const fs::path& root,
                                                 std::string_view owner, std::string_view shell,
                                                 std::string_view adapter_name, const manifest::Shell& table) {
  auto argv = prepare_shell_command(root, owner, shell, adapter_name, table);
  if (!argv) return std::unexpected(std::move(argv.error()));
  auto brain = broker::Brain::connect(broker_socket, broker::now_unix_ms());
  if (!brain) return std::unexpected(fmt::format("broker connect: {}", brain.error().text()));
  proto::SpawnReq req;
  req.program = argv->front();
  req.args.assign(std::make_move_iterator(argv->begin() + 1), std::make_move_iterator(argv->end()));
  req.rows = kShellRows;
  req.cols = kShellCols;
  req.endpoint = shell_address(owner, shell);
  auto spawned = brain->spawn_session(req);
  if (!spawned) return std::unexpected(fmt::format("broker spawn: {}", spawned.error().text()));
  const std::uint32_t pid = spawned->pid.value_or(0);
  if (auto r = record_pid(store::shell_dir(root, owner, shell), pid); !r) return std::unexpected(std::move(r.error()));
  return pid;
}

ShellResult<std::uint32_t> launch_shell(const DaemonPlatform& platform, const fs::path& root, std::string_view owner,
                                        std::string_view shell, std::string_view adapter_name,
                                        const manifest::Shell& table) {
  using manifest::CommandReceipt;
  if (table.command_receipt == CommandReceipt::Http) return std::unexpected(std::string(kHttpRefused));
  if (table.command_receipt == CommandReceipt::Stdin) {
    if (auto r = ensure_daemon(platform); !r) return std::unexpected(fmt::format("daemon start: {}", r.error().text()));
    return spawn_shell_in_broker(broker_socket_name(), root, owner, shell, adapter_name, table);
  }
  auto argv = prepare_shell_command(root, owner, shell, adapter_name, table);
  if (!argv) return std::unexpected(std::move(argv.error()));
  const std::string program = argv->front();
  const std::vector<std::string> args(argv->begin() + 1, argv->end());
  auto pid = spawn_with_breakaway_fallback(program, args);
  if (!pid) return std::unexpected(fmt::format("spawn {}: {}", program, pid.error().text()));
  if (auto r = record_pid(store::shell_dir(root, owner, shell), *pid); !r) return std::unexpected(std::move(r.error()));
  return *pid;
}

ShellResult<std::uint32_t> launch_shell(const fs::path& root, std::string_view owner, std::string_view shell,
                                        std::string_view adapter_name, const manifest::Shell& table) {
  return launch_shell(DaemonPlatform::system(), root, owner, shell, adapter_name, table);
}

ShellResult<bool> close_shell(const DaemonPlatform& platform, const fs::path& root, std::string_view owner,
                              std::string_view shell, const std::optional<manifest::Shell>& table) {
  if (auto bad = refuse_names(owner, shell)) return std::unexpected(std::move(*bad));
  const auto dir = store::shell_dir(root, owner, shell);
  const auto rec = read_pid_file(dir / kShellPidFile);

  if (rec && pid_record_alive(*rec)) {
    // The close goes on without the line: the kill below ends the shell either way.
    if (table && table->pre_close) {
      if (auto token = read_link_token(dir)) {
        const auto key = link_mac_key(*token);
        sodium_memzero(token->data(), token->size());
        (void)queue_in_shell_spool(root, owner, shell, sign_line(key, shell_close_record(owner, *table->pre_close)));
      }
    }
    // A stdin shell reads its spool only through its session: feed it now, before the wait.
    if (table && table->command_receipt == manifest::CommandReceipt::Stdin) {
      (void)run_shell_channel(platform, root, owner, shell);
    }
    // Any value the manifest may give: one past what the clock can add waits for the exit alone.
    const std::uint64_t grace = table ? table->close_timeout_ms.value_or(0) : 0;
    const auto deadline = platform::deadline_after<Clock>(
        Clock::now(), std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(grace, INT64_MAX))));
    while (Clock::now() < deadline && pid_record_alive(*rec)) std::this_thread::sleep_for(kClosePoll);
  }

  kill_shell_process(dir);
  stop_waker(dir);
  if (rec) (void)gone_within_checks(*rec);
  remove_quietly(dir / kShellPidFile);
  remove_quietly(identity_file(dir / kShellPidFile));
  remove_quietly(dir / kLinkTokenFile);
  (void)send_drive_clear(drive_socket_name(), owner, shell);
  (void)send_tunnel_clear(tunnel_socket_name(), owner, shell);

  if (table && table->ephemeral) {
    if (auto r = store::remove_shell(root, owner, shell); !r) {
      return std::unexpected(fmt::format("ephemeral teardown: {}", r.error().text()));
    }
    return false;
  }
  auto info = store::read_shell_info(dir);
  if (!info) return std::unexpected(fmt::format("{}: shell record unreadable at close", shell));
  info->status = "offline";
  if (auto w = store::write_shell_info(dir, *info); !w) {
    return std::unexpected(fmt::format("flip offline: {}", w.error().text()));
  }
  return true;
}

ShellResult<bool> close_shell(const fs::path& root, std::string_view owner, std::string_view shell,
                              const std::optional<manifest::Shell>& table) {
  return close_shell(DaemonPlatform::system(), root, owner, shell, table);
}

std::vector<std::string> reconcile_shells(const DaemonPlatform& platform, const fs::path& root, std::string_view owner,
                                          const std::vector<runtime::LoadedAdapter>& adapters,
                                          const fs::path& adapters_dir, bool going_down, bool going_up) {
  std::vector<std::string> warnings;
  for (auto& [name, info] : store::list_shells(root, owner)) {
    const auto table = resolve_shell_adapter(adapters, adapters_dir, info.adapter_name);
    if (going_down && info.status == "online") {
      if (auto r = close_shell(platform, root, owner, name, table); !r) {
        warnings.push_back(fmt::format("{}: close: {}", name, r.error()));
      }
      continue;
    }
    if (!going_up || info.status != "offline" || !table || !table->persistent) continue;
    if (auto r = launch_shell(platform, root, owner, name, info.adapter_name, *table); !r) {
      warnings.push_back(fmt::format("{}: relaunch: {}", name, r.error()));
      continue;
    }
    // Online from here on, so the next suspension closes what this wake started.
    info.status = "online";
    if (auto w = store::write_shell_info(store::shell_dir(root, owner, name), info); !w) {
      warnings.push_back(fmt::format("{}: relaunch: record online: {}", name, w.error().text()));
    }
  }
  return warnings;
}

std::vector<std::string> reconcile_shells(const fs::path& root, std::string_view owner,
                                          const std::vector<runtime::LoadedAdapter>& adapters,
                                          const fs::path& adapters_dir, bool going_down, bool going_up) {
  return reconcile_shells(DaemonPlatform::system(), root, owner, adapters, adapters_dir, going_down, going_up);
}

}  // namespace kiv::services
