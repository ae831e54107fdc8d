/*
 * Implements the service's session layer on Linux from systemd-logind's state files, the X socket
 * folder and /proc, and forks the agent under the chosen account. active_console_session and
 * query_user_token both call logind_seat_session, and use the X socket folder only when seat0's
 * state file is absent, so the two agree on which display and which user count. The
 * LinuxAgentToken they produce carries uid, gid and display into start_agent. start_agent builds
 * the environment, forks, drops to the account and execs, and a close-on-exec pipe carries any
 * exec failure back to the parent. The LinuxAgentProcess it returns reaps the child and kills its
 * process group on terminate.
 */
#include "platform/linux/service_session_linux.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "platform/host.h"
#include "platform/test_setting.h"

namespace mero::service {
namespace {

// The service's settings an agent it starts must share: the agent log's filter and style, and in
// a test build the moved fixed folders (so that both use the same update request and logs).
constexpr const char* SHARED_ENVIRONMENT[] = {"MERO_LOG", "MERO_LOG_STYLE", "LOCALAPPDATA"};
// Each of these is passed on only when platform::test_setting yields a value for it.
constexpr const char* SHARED_TEST_SETTINGS[] = {"MERO_BRENIX_DIR", "MERO_PROGRAMDATA_DIR", "MERO_RUNTIME_DIR"};

// Formats an errno value as its strerror text followed by the number, e.g. "No such file or
// directory (os error 2)".
std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Each line is split at its first '=', so a value may itself hold '='. Lines without '=' are
// skipped, a later duplicate key overwrites an earlier one, and an unreadable file gives an empty
// map.
std::map<std::string, std::string> read_key_values(const std::filesystem::path& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// Only 1 to 9 ASCII digits are accepted: nine digits reach at most 999999999, which fits in
// uint32_t, so the sum cannot wrap. Signs, spaces and empty text give nullopt.
std::optional<uint32_t> parse_decimal(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value;
}

// ":N" or ":N.S" (a local display); anything else is not one.
std::optional<SessionId> parse_local_display(std::string_view text) {
  if (!text.starts_with(':')) return std::nullopt;
  text.remove_prefix(1);
  // The screen part after the dot is dropped, so ":1.0" gives 1. A remote form such as "host:0"
  // fails the leading-colon test, and ":" alone leaves empty text that parse_decimal rejects.
  if (const auto dot = text.find('.'); dot != std::string_view::npos) text = text.substr(0, dot);
  return parse_decimal(text);
}

// The name becomes a file name under logind's sessions folder, so only letters, digits, '_' and
// '-' pass, up to 64 characters; a value such as "../x" cannot step out of that folder.
bool is_safe_session_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// lstat reports on a symbolic link itself rather than its target, so a link is judged by the user
// who owns the link.
std::optional<uid_t> owner_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

std::filesystem::path x11_socket(const std::filesystem::path& folder, SessionId display) {
  return folder / ("X" + std::to_string(display));
}

// The passwd facts start_agent needs. home and shell keep "/" and "/bin/sh" when the entry leaves
// them empty or there is no entry, and found tells whether getpwuid_r found one.
struct Account {
  std::string name;
  std::string home = "/";
  std::string shell = "/bin/sh";
  gid_t gid = 0;
  bool found = false;
};

// getpwuid_r writes its strings into buffer, so the name, home and shell are copied out before
// buffer is freed on return.
Account account_of(uid_t uid) {
  Account account;
  std::vector<char> buffer(16384);
  passwd entry {};
  passwd* result = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr) {
    account.name = entry.pw_name;
    if (entry.pw_dir != nullptr && *entry.pw_dir != '\0') account.home = entry.pw_dir;
    if (entry.pw_shell != nullptr && *entry.pw_shell != '\0') account.shell = entry.pw_shell;
    account.gid = entry.pw_gid;
    account.found = true;
  }
  return account;
}

std::vector<gid_t> groups_of(const Account& account, gid_t gid) {
  if (!account.found) return {gid};
  // getgrouplist returns -1 when count is too small and stores the count it needs, so the list is
  // resized and asked once more. If that also fails, gid alone is used.
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  if (::getgrouplist(account.name.c_str(), gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(account.name.c_str(), gid, groups.data(), &count) < 0) return {gid};
  }
  groups.resize(static_cast<std::size_t>(count));
  return groups;
}

// reaped_ records that waitpid has collected the child, so no later wait or kill touches a pid
// that may have been reused.
class LinuxAgentProcess final : public AgentProcess {
 public:
  explicit LinuxAgentProcess(pid_t pid) : pid_(pid) {}
  // The non-blocking check collects an agent that has already ended; an agent still running is
  // left running.
  ~LinuxAgentProcess() override { (void)has_exited(); }

  uint32_t pid() const override { return static_cast<uint32_t>(pid_); }

  bool has_exited() override {
    if (reaped_) return true;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // abnormal_ is set for a death by signal or a non-zero exit status, e.g. 127 from a failed
    // exec.
    if (r == pid_) abnormal_ = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    // ECHILD means there is no such child to wait for any more, which counts as reaped.
    if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
    return reaped_;
  }

  bool exited_abnormally() override { return has_exited() && abnormal_; }

  void terminate() override {
    if (reaped_) return;
    // The agent leads a process group of its own: its helpers (downloads) go with it.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    // Blocks until the killed child is collected, retrying when a signal interrupts waitpid.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
  bool abnormal_ = false;
};

// The downcast is valid only for tokens this platform made; every token created in this file is a
// LinuxAgentToken.
const LinuxAgentToken& linux_token(const AgentToken& token) { return static_cast<const LinuxAgentToken&>(token); }

}  // namespace

std::optional<LinuxSessionPlatform::SeatSession> LinuxSessionPlatform::logind_seat_session() const {
  // The existence of seat0's file alone decides that logind is in use. From there on the result is
  // never nullopt, even when later files cannot be read.
  const auto seat_file = paths_.logind / "seats" / "seat0";
  std::error_code ec;
  if (!std::filesystem::exists(seat_file, ec)) return std::nullopt;
  SeatSession seat;
  const auto seat_values = read_key_values(seat_file);
  const auto active = seat_values.find("ACTIVE");
  // Without a usable ACTIVE value the seat is reported with neither display nor user, which
  // callers read as no console.
  if (active == seat_values.end() || !is_safe_session_name(active->second)) return seat;

  const auto session = read_key_values(paths_.logind / "sessions" / active->second);
  if (const auto display = session.find("DISPLAY"); display != session.end()) {
    seat.display = parse_local_display(display->second);
  }
  const auto cls = session.find("CLASS");
  const auto uid_text = session.find("UID");
  // Only a CLASS=user session with a non-zero UID sets user; any other class, or root, leaves it
  // empty.
  if (cls != session.end() && cls->second == "user" && uid_text != session.end()) {
    if (const auto uid = parse_decimal(uid_text->second); uid && *uid != 0) seat.user = static_cast<uid_t>(*uid);
  }
  return seat;
}

SessionId LinuxSessionPlatform::active_console_session() {
  // With logind present its answer is final: a seat without a display gives NO_CONSOLE_SESSION,
  // and the socket folder is not consulted.
  if (const auto seat = logind_seat_session()) return seat->display.value_or(NO_CONSOLE_SESSION);

  std::optional<SessionId> lowest;
  std::error_code ec;
  // A listing error ends the scan quietly. With sockets X0 and X1024 the result is 0. Names like
  // "X" or "X0-lock" fail parse_decimal, and a non-socket file is skipped.
  for (std::filesystem::directory_iterator it(paths_.x11_sockets, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("X")) continue;
    const auto number = parse_decimal(std::string_view(name).substr(1));
    std::error_code type_error;
    if (!number || !it->is_socket(type_error)) continue;
    if (!lowest || *number < *lowest) lowest = number;
  }
  return lowest.value_or(NO_CONSOLE_SESSION);
}

TokenRef LinuxSessionPlatform::query_user_token(SessionId session) {
  std::optional<uid_t> user;
  if (const auto seat = logind_seat_session()) {
    // The logind user is taken only when the requested session is the seat's display; any other
    // session gets no token.
    if (seat->display == session) user = seat->user;
  } else if (const auto owner = owner_of(x11_socket(paths_.x11_sockets, session)); owner && *owner != 0) {
    user = owner;
  }
  if (!user) return nullptr;
  auto token = std::make_unique<LinuxAgentToken>();
  token->uid = *user;
  // gid is 0 when the uid has no passwd entry; start_agent looks the account up again.
  token->gid = account_of(*user).gid;
  token->display = session;
  return token;
}

TokenRef LinuxSessionPlatform::elevated_linked_token(const AgentToken&) { return nullptr; }

Result<TokenRef> LinuxSessionPlatform::primary_user_token(TokenRef user_token) {
  // The user token is used as it is; only a null one fails.
  if (user_token == nullptr) return fail("no token");
  return user_token;
}

Result<TokenRef> LinuxSessionPlatform::own_process_token() {
  auto token = std::make_unique<LinuxAgentToken>();
  // display stays empty until set_token_session sets it.
  token->uid = ::getuid();
  token->gid = ::getgid();
  return TokenRef(std::move(token));
}

Result<TokenRef> LinuxSessionPlatform::primary_system_token(const AgentToken& own_token) {
  // Returns a copy, so setting the copy's display leaves own_token unchanged.
  return TokenRef(std::make_unique<LinuxAgentToken>(linux_token(own_token)));
}

Status LinuxSessionPlatform::set_token_session(AgentToken& token, SessionId session) {
  static_cast<LinuxAgentToken&>(token).display = session;
  return {};
}

std::optional<std::filesystem::path> LinuxSessionPlatform::executable() { return executable_; }

std::optional<std::filesystem::path> LinuxSessionPlatform::x_server_auth_file(SessionId display, uid_t owner) const {
  // Matched only as a whole argument, so ":1" serves display 1 but ":10" or ":1.0" do not.
  const std::string display_arg = ":" + std::to_string(display);
  std::error_code ec;
  // /proc entries with numeric names are processes, and each such folder is owned by the process's
  // user.
  for (std::filesystem::directory_iterator it(paths_.proc, ec), end; !ec && it != end; it.increment(ec)) {
    if (!parse_decimal(it->path().filename().string())) continue;
    // Anybody can start a process with such arguments; only a server run by root or by the
    // display's owner is believed.
    const auto process_owner = owner_of(it->path());
    if (!process_owner || (*process_owner != 0 && *process_owner != owner)) continue;

    std::ifstream in(it->path() / "cmdline", std::ios::binary);
    std::vector<std::string> args;
    // cmdline holds the arguments separated by NUL bytes, and index 0, the program, is skipped.
    // With arguments X, :1, -auth, /some/file, display 1 matches and /some/file is returned if it
    // is a regular file.
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    bool serves_display = false;
    std::optional<std::filesystem::path> auth;
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i] == display_arg) serves_display = true;
      if (args[i] == "-auth" && i + 1 < args.size()) auth = args[i + 1];
    }
    std::error_code exists_error;
    // A server whose -auth file is missing does not end the search; a later process may still
    // match.
    if (serves_display && auth && std::filesystem::is_regular_file(*auth, exists_error)) return auth;
  }
  return std::nullopt;
}

Result<std::unique_ptr<AgentProcess>> LinuxSessionPlatform::start_agent(const AgentToken& token,
                                                                        const std::filesystem::path& exe,
                                                                        AgentDesktop) {
  const LinuxAgentToken& who = linux_token(token);
  const Account account = account_of(who.uid);
  // A non-root uid without an account is refused. Root without an entry still runs, with home "/"
  // and the token's gid.
  if (!account.found && who.uid != 0) return fail("no account for uid " + std::to_string(who.uid) + " (os error 0)");
  const gid_t gid = account.found ? account.gid : who.gid;
  const std::vector<gid_t> groups = groups_of(account, gid);

  // The environment the agent gets: its account's own, the display, and the shared settings.
  std::vector<std::string> environment;
  environment.push_back("HOME=" + account.home);
  environment.push_back("SHELL=" + account.shell);
  if (account.found) {
    environment.push_back("USER=" + account.name);
    environment.push_back("LOGNAME=" + account.name);
  }
  // Root also gets the sbin folders in PATH.
  environment.push_back(who.uid == 0 ? "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
                                     : "PATH=/usr/local/bin:/usr/bin:/bin");
  const std::filesystem::path runtime_dir = "/run/user/" + std::to_string(who.uid);
  std::error_code ec;
  // XDG_RUNTIME_DIR is set only for a non-root user whose runtime folder exists.
  if (who.uid != 0 && std::filesystem::is_directory(runtime_dir, ec)) {
    environment.push_back("XDG_RUNTIME_DIR=" + runtime_dir.string());
  }
  if (who.display) {
    environment.push_back("DISPLAY=:" + std::to_string(*who.display));
    // The X server's own -auth file comes first. A non-root user falls back to ~/.Xauthority, and
    // with neither, XAUTHORITY is left unset.
    auto auth = x_server_auth_file(*who.display, who.uid);
    if (!auth && who.uid != 0) {
      const std::filesystem::path own = std::filesystem::path(account.home) / ".Xauthority";
      if (std::filesystem::is_regular_file(own, ec)) auth = own;
    }
    if (auth) environment.push_back("XAUTHORITY=" + auth->string());
  }
  // Only settings present in the service's environment are copied; apart from these the agent
  // inherits nothing from it.
  for (const char* name : SHARED_ENVIRONMENT) {
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
  for (const char* name : SHARED_TEST_SETTINGS) {
    if (auto value = platform::test_setting(name)) environment.push_back(std::string(name) + "=" + *value);
  }

  // envp, argv and home are all ready before fork because the child may not allocate. envp points
  // into environment's strings, so that vector must not change afterwards.
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string exe_text = exe.string();
  std::vector<char*> argv{exe_text.data(), nullptr};
  const std::string home = account.home;

  // The child reports a failed exec through this pipe; a successful exec closes it.
  int report[2];
  // O_CLOEXEC makes a successful execve close the child's write end, so the parent's read sees end
  // of file instead of an error number.
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  // Credentials change only when the target uid differs from the service's own; otherwise the
  // child execs as it is.
  const bool switch_user = who.uid != ::getuid();

  const pid_t pid = ::fork();
  if (pid < 0) {
    // errno is saved before close can overwrite it.
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail(os_error_text(err));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::close(report[0]);
    ::setsid();
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    // Ignored signals and the blocked mask survive execve, so these five go back to their defaults
    // and the mask is cleared.
    for (const int sig : {SIGTERM, SIGINT, SIGPIPE, SIGCHLD, SIGHUP}) ::sigaction(sig, &defaults, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Standard input becomes /dev/null; if opening it fails, the inherited one stays.
    if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
    int err = 0;
    // setgroups and setgid need root, so they run before setuid gives it up.
    if (switch_user && (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(who.uid) != 0)) {
      err = errno;
    }
    if (err == 0) {
      // A home that cannot be entered falls back to the root folder.
      if (::chdir(home.c_str()) != 0) (void)!::chdir("/");
      ::execve(exe_text.c_str(), argv.data(), envp.data());
      // err now holds execve's error; it is sent through the pipe and the child exits with 127.
      err = errno;
    }
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }

  ::close(report[1]);
  // The parent closed its write end above, so once the child's copy closes at exec the read
  // returns 0.
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // A full int means the child failed before or at exec. It is reaped so no zombie remains, and
  // its error is returned; a read of 0 bytes means execve succeeded.
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(os_error_text(child_error));
  }
  return std::unique_ptr<AgentProcess>(std::make_unique<LinuxAgentProcess>(pid));
}

}  // namespace mero::service
