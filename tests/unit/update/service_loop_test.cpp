// The service loop on a fake session layer: which agent runs where after each change of the
// console, every reason and launch line, the stop and the installed update; and the service log.
#include <gtest/gtest.h>

#include <set>

#include "platform/host.h"
#include "service/service_log.h"
#include "service/service_loop.h"
#include "support/fake_clock.h"
#include "swap_fixture.h"
#include "update_fixtures.h"
#include "updater/sha256.h"

namespace mero::service {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

struct FakeToken final : AgentToken {
  explicit FakeToken(std::string n) : name(std::move(n)) {}
  std::string name;
};

struct ProcessState {
  uint32_t pid = 0;
  std::string token;
  AgentDesktop desktop = AgentDesktop::User;
  bool exited = false;
  int exit_code = 0;
  bool terminated = false;
};

class FakeProcess final : public AgentProcess {
 public:
  explicit FakeProcess(std::shared_ptr<ProcessState> state) : state_(std::move(state)) {}
  uint32_t pid() const override { return state_->pid; }
  bool has_exited() override { return state_->exited || state_->terminated; }
  bool exited_abnormally() override { return state_->exited && !state_->terminated && state_->exit_code != 0; }
  void terminate() override { state_->terminated = true; }

 private:
  std::shared_ptr<ProcessState> state_;
};

class FakePlatform final : public SessionPlatform {
 public:
  SessionId console = NO_CONSOLE_SESSION;
  std::set<SessionId> signed_in;
  bool elevated_admin = false;
  bool fail_user_token = false, fail_own_token = false, fail_system_token = false, fail_set_session = false;
  std::optional<std::string> fail_start;
  bool no_executable = false;
  std::vector<std::shared_ptr<ProcessState>> processes;
  Names* events = nullptr;

  SessionId active_console_session() override {
    if (events) events->push_back("session query");
    return console;
  }
  TokenRef query_user_token(SessionId session) override {
    if (!signed_in.count(session)) return nullptr;
    return std::make_unique<FakeToken>("user@" + std::to_string(session));
  }
  TokenRef elevated_linked_token(const AgentToken& token) override {
    if (!elevated_admin) return nullptr;
    return std::make_unique<FakeToken>("full " + static_cast<const FakeToken&>(token).name);
  }
  Result<TokenRef> primary_user_token(TokenRef token) override {
    if (fail_user_token) return fail("denied");
    return TokenRef(std::make_unique<FakeToken>("primary " + static_cast<FakeToken&>(*token).name));
  }
  Result<TokenRef> own_process_token() override {
    if (fail_own_token) return fail("denied");
    return TokenRef(std::make_unique<FakeToken>("service"));
  }
  Result<TokenRef> primary_system_token(const AgentToken&) override {
    if (fail_system_token) return fail("denied");
    return TokenRef(std::make_unique<FakeToken>("system"));
  }
  Status set_token_session(AgentToken& token, SessionId session) override {
    if (fail_set_session) return fail("denied");
    static_cast<FakeToken&>(token).name += "@" + std::to_string(session);
    return {};
  }
  std::optional<std::filesystem::path> executable() override {
    if (no_executable) return std::nullopt;
    return std::filesystem::path("/opt/mero/mero-agent");
  }
  Result<std::unique_ptr<AgentProcess>> start_agent(const AgentToken& token, const std::filesystem::path&,
                                                    AgentDesktop desktop) override {
    if (fail_start) return fail(*fail_start);
    auto state = std::make_shared<ProcessState>();
    state->pid = 100 + static_cast<uint32_t>(processes.size());
    state->token = static_cast<const FakeToken&>(token).name;
    state->desktop = desktop;
    processes.push_back(state);
    return std::unique_ptr<AgentProcess>(std::make_unique<FakeProcess>(state));
  }

  ProcessState& last() { return *processes.back(); }
};

// Waits on the fake clock; before pass i returns, step i of the script changes the world, and
// when the script is done a stop is requested.
class ScriptedStop final : public StopEvent {
 public:
  ScriptedStop(test::FakeClock& clock, std::vector<std::function<void()>> steps) : clock_(clock), steps_(std::move(steps)) {}
  bool wait(std::chrono::milliseconds timeout) override {
    clock_.sleep_for(timeout);
    if (next_ == steps_.size()) return true;
    steps_[next_++]();
    return false;
  }

 private:
  test::FakeClock& clock_;
  std::vector<std::function<void()>> steps_;
  std::size_t next_ = 0;
};

struct Service {
  FakePlatform platform;
  test::FakeClock clock;
  Names log;
  std::function<bool()> update_request = [] { return false; };

  // Runs the service through the steps; returns its exit status. The log is split by step.
  int run(std::vector<std::function<void()>> steps) {
    ScriptedStop stop(clock, std::move(steps));
    return run_service(platform, stop, update_request, [this](std::string_view line) { log.emplace_back(line); });
  }
};

TEST(ServiceLoop, SignInMovesTheAgentFromTheSignInDesktopToTheUser) {
  Service s;
  s.platform.console = 1;
  const int status = s.run({
      [] {},                                         // nobody signed in
      [] {},                                         // nothing changes
      [&] { s.platform.signed_in.insert(1); },       // the user signs in on the console
      [] {},
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(s.log, (Names{"service started", "agent started pid=100 session=1 as=SYSTEM/winlogon",
                          "restarting agent: user logged in (session 1)", "agent started pid=101 session=1 as=user",
                          "service stopped"}));
  ASSERT_EQ(s.platform.processes.size(), 2u);
  EXPECT_EQ(s.platform.processes[0]->token, "system@1");
  EXPECT_EQ(s.platform.processes[0]->desktop, AgentDesktop::SignIn);
  EXPECT_TRUE(s.platform.processes[0]->terminated);
  EXPECT_EQ(s.platform.processes[1]->token, "primary user@1");
  EXPECT_EQ(s.platform.processes[1]->desktop, AgentDesktop::User);
  EXPECT_TRUE(s.platform.processes[1]->terminated);  // the stop ends the agent too
  EXPECT_EQ(s.clock.sleeps(), std::vector<std::chrono::milliseconds>(5, 2000ms));
}

TEST(ServiceLoop, RestartReasons) {
  struct Case {
    const char* name;
    std::function<void(FakePlatform&)> before;  // the world when the first agent starts
    std::function<void(FakePlatform&)> change;  // what happens before the next pass
    Names lines;                                // what that pass logs
  };
  const std::vector<Case> cases = {
      {"user agent, session switch", [](FakePlatform& p) { p.console = 1; p.signed_in = {1, 2}; },
       [](FakePlatform& p) { p.console = 2; },
       {"restarting agent: console session changed (session 2)", "agent started pid=101 session=2 as=user"}},
      {"user agent exits", [](FakePlatform& p) { p.console = 1; p.signed_in = {1}; },
       [](FakePlatform& p) { p.last().exited = true; },
       {"restarting agent: agent exited (session 1)", "agent started pid=101 session=1 as=user"}},
      {"user agent, no console session", [](FakePlatform& p) { p.console = 1; p.signed_in = {1}; },
       [](FakePlatform& p) { p.console = NO_CONSOLE_SESSION; },
       {"restarting agent: console session changed (session 4294967295)"}},
      {"system agent exits, nobody signed in", [](FakePlatform& p) { p.console = 1; },
       [](FakePlatform& p) { p.last().exited = true; },
       {"restarting agent: agent exited (session 1)", "agent started pid=101 session=1 as=SYSTEM/winlogon"}},
      {"system agent, session switch, nobody signed in", [](FakePlatform& p) { p.console = 1; },
       [](FakePlatform& p) { p.console = 3; },
       {"restarting agent: console session changed (session 3)", "agent started pid=101 session=3 as=SYSTEM/winlogon"}},
      {"system agent, switch to a signed-in session", [](FakePlatform& p) { p.console = 1; },
       [](FakePlatform& p) { p.console = 2; p.signed_in = {2}; },
       {"restarting agent: console session changed (session 2)", "agent started pid=101 session=2 as=user"}},
      {"system agent exits as the user signs in", [](FakePlatform& p) { p.console = 1; },
       [](FakePlatform& p) { p.signed_in = {1}; p.last().exited = true; },
       {"restarting agent: agent exited (session 1)", "agent started pid=101 session=1 as=user"}},
      {"system agent, no console session", [](FakePlatform& p) { p.console = 1; },
       [](FakePlatform& p) { p.console = NO_CONSOLE_SESSION; },
       {"restarting agent: console session changed (session 4294967295)"}},
      {"user agent, nothing changes", [](FakePlatform& p) { p.console = 1; p.signed_in = {1}; }, [](FakePlatform&) {}, {}},
      {"system agent, nothing changes", [](FakePlatform& p) { p.console = 1; }, [](FakePlatform&) {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    std::size_t before_change = 0;
    s.run({[&] { c.before(s.platform); }, [&] {
             before_change = s.log.size();
             c.change(s.platform);
           }});
    ASSERT_GE(s.log.size(), before_change + 1);
    const Names pass(s.log.begin() + static_cast<long>(before_change), s.log.end() - 1);
    EXPECT_EQ(pass, c.lines);
    EXPECT_EQ(s.log.back(), "service stopped");
    EXPECT_TRUE(s.platform.processes.front()->terminated);
  }
}

TEST(ServiceLoop, NoConsoleSessionMeansNoAgentUntilOneReturns) {
  Service s;
  s.run({[] {}, [] {}, [&] { s.platform.console = 7; }});
  EXPECT_EQ(s.log, (Names{"service started", "agent started pid=100 session=7 as=SYSTEM/winlogon", "service stopped"}));
}

TEST(ServiceLoop, AnAgentThatKeepsExitingIsStartedInEveryPass) {
  Service s;
  s.platform.console = 1;
  s.platform.signed_in = {1};
  const auto exit_now = [&] { s.platform.last().exited = true; };
  s.run({[] {}, exit_now, exit_now, exit_now});
  EXPECT_EQ(s.log, (Names{"service started", "agent started pid=100 session=1 as=user",
                          "restarting agent: agent exited (session 1)", "agent started pid=101 session=1 as=user",
                          "restarting agent: agent exited (session 1)", "agent started pid=102 session=1 as=user",
                          "restarting agent: agent exited (session 1)", "agent started pid=103 session=1 as=user",
                          "service stopped"}));
  EXPECT_EQ(s.clock.sleeps(), std::vector<std::chrono::milliseconds>(5, 2000ms));  // no back-off
}

TEST(ServiceLoop, LaunchFailuresAreLoggedAndRetriedEveryPass) {
  struct Case {
    const char* name;
    std::function<void(FakePlatform&)> arrange;
    std::string line;  // empty: no line
  };
  const std::vector<Case> cases = {
      {"no executable", [](FakePlatform& p) { p.no_executable = true; }, ""},
      {"user token", [](FakePlatform& p) { p.signed_in = {1}; p.fail_user_token = true; }, "DuplicateTokenEx(user) failed"},
      {"own token", [](FakePlatform& p) { p.fail_own_token = true; }, "OpenProcessToken failed"},
      {"system token", [](FakePlatform& p) { p.fail_system_token = true; }, "DuplicateTokenEx(system) failed"},
      {"session of the token", [](FakePlatform& p) { p.fail_set_session = true; }, "SetTokenInformation(TokenSessionId) failed"},
      {"process", [](FakePlatform& p) { p.fail_start = "Access is denied. (os error 5)"; },
       "CreateProcessAsUser failed: Access is denied. (os error 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    s.platform.console = 1;
    c.arrange(s.platform);
    s.run({[] {}, [] {}});
    Names expected{"service started"};
    if (!c.line.empty()) expected.insert(expected.end(), {c.line, c.line});
    expected.push_back("service stopped");
    EXPECT_EQ(s.log, expected);
    EXPECT_TRUE(s.platform.processes.empty());
  }
}

TEST(ServiceLoop, ElevatedAdministratorGetsTheFullToken) {
  Service s;
  s.platform.console = 2;
  s.platform.signed_in = {2};
  s.platform.elevated_admin = true;
  s.run({[] {}});
  EXPECT_EQ(s.log, (Names{"service started", "using the signed-in administrator's full token",
                          "agent started pid=100 session=2 as=user", "service stopped"}));
  EXPECT_EQ(s.platform.last().token, "primary full user@2");
}

TEST(ServiceLoop, InstalledUpdateEndsTheAgentAndTheServiceWithCode3) {
  Service s;
  Names events;
  s.platform.events = &events;
  s.platform.console = 1;
  int requests = 0;
  s.update_request = [&] {
    events.push_back("update request");
    return ++requests == 2;
  };
  const int status = s.run({[] {}, [] {}, [] {}});
  EXPECT_EQ(status, UPDATE_INSTALLED_EXIT_CODE);
  EXPECT_EQ(status, 3);
  EXPECT_EQ(events, (Names{"update request", "session query", "update request"}));  // requests come first
  EXPECT_EQ(s.log, (Names{"service started", "agent started pid=100 session=1 as=SYSTEM/winlogon"}));
  EXPECT_TRUE(s.platform.last().terminated);
}

TEST(ServiceLoop, ReplacedProgramEndsTheAgentAndTheServiceWithCode3) {
  // The agent swapped in a new build itself: the service, still on the old one, makes way.
  Service s;
  s.platform.console = 1;
  s.platform.signed_in = {1};
  int checks = 0;
  ScriptedStop stop(s.clock, {[] {}, [] {}, [] {}, [] {}});
  const int status = run_service(
      s.platform, stop, [] { return false; }, [&](std::string_view line) { s.log.emplace_back(line); },
      [&] { return ++checks == 3; }, [&] { s.log.emplace_back("after start"); });
  EXPECT_EQ(status, UPDATE_INSTALLED_EXIT_CODE);
  EXPECT_EQ(s.log, (Names{"service started", "after start", "agent started pid=100 session=1 as=user",
                          "program replaced; restarting"}));
  EXPECT_TRUE(s.platform.last().terminated);
  EXPECT_EQ(s.platform.processes.size(), 1u);
}

TEST(ServiceLoop, ProgramFileIdentityFollowsTheFileNotTheName) {
  // What the service compares in every pass: the file at its program's path.
  test::TempDir dir;
  const auto exe = dir / "mero-agent";
  test::write_text(exe, "build 1");
  const auto started = platform::file_identity(exe);
  ASSERT_TRUE(started);
  EXPECT_EQ(platform::file_identity(exe), started);
  test::write_text(exe, "build 1, rewritten in place");
  EXPECT_EQ(platform::file_identity(exe), started);
  // The swap: the running file moves aside, a new one takes its name.
  std::filesystem::rename(exe, dir / "mero-agent.old");
  EXPECT_EQ(platform::file_identity(dir / "mero-agent.old"), started);
  EXPECT_FALSE(platform::file_identity(exe));
  test::write_text(exe, "build 2");
  ASSERT_TRUE(platform::file_identity(exe));
  EXPECT_NE(*platform::file_identity(exe), *started);
}

// A service restarted into a new build (exe) with the replaced one beside it (exe.old).
struct Trial {
  Service s;
  test::SwapFixture f;
  UpdateTrial trial{f.files, f.exe, s.clock, [this](std::string_view line) { s.log.emplace_back(line); }, 10s};

  std::vector<uint8_t> trial_build = test::elf_image(updater::MIN_BINARY_SIZE + 5);
  std::vector<uint8_t> previous_build = test::elf_image(updater::MIN_BINARY_SIZE + 6);

  Trial() {
    test::write_file(f.exe, trial_build);
    test::write_file(f.old_exe, previous_build);
    s.platform.console = 1;
    s.platform.signed_in = {1};
  }
  int run(std::vector<std::function<void()>> steps) {
    ScriptedStop stop(s.clock, std::move(steps));
    return run_service(s.platform, stop, [] { return false; }, [this](std::string_view line) { s.log.emplace_back(line); },
                       {}, {}, {}, &trial);
  }
  std::function<void()> agent_ends(int code) {
    return [this, code] {
      s.platform.last().exited = true;
      s.platform.last().exit_code = code;
    };
  }
  std::filesystem::path marker() const { return updater::trial_marker_path(f.exe); }
};

TEST(UpdateTrial, ANewBuildWhoseAgentKeepsFailingIsRolledBackAndNotTakenAgain) {
  Trial t;
  const auto& trial_build = t.trial_build;
  const auto& previous_build = t.previous_build;
  bool marked_during_trial = false;
  const int status = t.run({[] {}, t.agent_ends(1), [&] { marked_during_trial = std::filesystem::exists(t.marker()); },
                            t.agent_ends(0),  // a clean exit (turned away by the guard) is no failure
                            t.agent_ends(-1073741819), t.agent_ends(1), [] {}});
  EXPECT_EQ(status, UPDATE_INSTALLED_EXIT_CODE) << "the previous build's service takes over";
  EXPECT_TRUE(marked_during_trial);
  EXPECT_EQ(t.s.log.front(), "service started");
  EXPECT_EQ(t.s.log[1], "new build on trial");
  EXPECT_EQ(t.s.log.back(),
            "update rolled back: the new build's agent ended abnormally 3 times; previous build restored");
  EXPECT_EQ(t.s.platform.processes.size(), 4u);
  EXPECT_EQ(test::read_bytes(t.f.exe), previous_build);
  EXPECT_EQ(test::read_bytes(updater::failed_binary_path(t.f.exe)), trial_build);
  EXPECT_EQ(test::read_text(updater::rolled_back_record_path(t.f.exe)), updater::sha256_hex(trial_build));
  EXPECT_FALSE(std::filesystem::exists(t.marker()));
  EXPECT_FALSE(std::filesystem::exists(t.f.old_exe));

  // The previous build's service clears the failed build away; its agent may delete nothing more.
  UpdateTrial next(t.f.files, t.f.exe, t.s.clock, [](std::string_view) {});
  next.start();
  EXPECT_FALSE(next.active());
  EXPECT_EQ(t.f.folder(), (Names{"mero-agent", "mero-agent.rolled-back"}));

  // The same build offered again is refused before the swap; another one is installed.
  t.f.new_build = trial_build;
  auto options = updater::SwapOptions{};
  options.url = "https://dl.example/downloads/mero-agent-win.exe";
  auto again = updater::install_binary(options, t.f.tools());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "this build was rolled back on this PC: " + updater::sha256_hex(trial_build));
  EXPECT_EQ(test::read_bytes(t.f.exe), previous_build);
  t.f.new_build = test::elf_image(updater::MIN_BINARY_SIZE + 9);
  EXPECT_TRUE(updater::install_binary(options, t.f.tools()).ok());
  EXPECT_EQ(test::read_bytes(t.f.exe), t.f.new_build);
}

TEST(UpdateTrial, AnAgentThatRunsLongEnoughIsAcceptedAndLaterFailuresRollNothingBack) {
  Trial t;
  const auto running_build = t.trial_build;
  std::vector<std::function<void()>> steps{[] {}};
  steps.push_back(t.agent_ends(1));  // one failure, then a run of 10 s (5 passes of 2 s)
  for (int i = 0; i < 6; ++i) steps.push_back([] {});
  for (int i = 0; i < 3; ++i) steps.push_back(t.agent_ends(1));
  EXPECT_EQ(t.run(steps), 0);
  EXPECT_NE(std::find(t.s.log.begin(), t.s.log.end(), "new build accepted; the replaced build is removed"), t.s.log.end());
  EXPECT_EQ(t.s.log.back(), "service stopped");
  EXPECT_EQ(t.f.folder(), Names{"mero-agent"});
  EXPECT_EQ(test::read_bytes(t.f.exe), running_build);
}

TEST(UpdateTrial, ServiceStartWithoutAReplacedBuildIsNoTrial) {
  // What a roll-back or an interrupted trial left is cleared; nothing else is touched.
  test::SwapFixture f;
  test::write_text(updater::trial_marker_path(f.exe), "");
  test::write_text(updater::failed_binary_path(f.exe), "failed build");
  test::write_text(updater::rolled_back_record_path(f.exe), std::string(64, 'a'));
  Names log;
  UpdateTrial trial(f.files, f.exe, f.clock, [&](std::string_view line) { log.emplace_back(line); });
  trial.start();
  EXPECT_FALSE(trial.active());
  EXPECT_FALSE(trial.agent_ended(true));
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(f.folder(), (Names{"mero-agent", "mero-agent.rolled-back"}));
}

TEST(ServiceLog, NeverWritesThroughALink) {
  // A link planted in the log's place (before the folder was the service's alone) loses its
  // name; what it pointed to is untouched.
  test::TempDir dir;
  test::FakeClock clock;
  clock.set_unix_seconds(9);
  const auto target = dir / "system-file";
  ServiceLog log(service_log_path(dir.path()), clock);
#ifdef _WIN32
  // (Symbolic links on Windows are made through the Windows API: the Windows layer's file tests.)
  for (const bool hard : {true}) {
#else
  for (const bool hard : {false, true}) {
#endif
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    test::write_text(target, "precious");
    std::filesystem::remove(log.path());
    if (hard) {
      std::filesystem::create_hard_link(target, log.path());
    } else {
      std::filesystem::create_symlink(target, log.path());
    }
    log.write("line");
    EXPECT_EQ(test::read_text(target), "precious");
    EXPECT_FALSE(std::filesystem::is_symlink(log.path()));
    EXPECT_EQ(std::filesystem::hard_link_count(log.path()), 1u);
    EXPECT_EQ(test::read_text(log.path()), "[9] line\n");
  }
}

TEST(ServiceLog, LinesAndTheSizeLimit) {
  test::TempDir dir;
  test::FakeClock clock;
  clock.set_unix_seconds(1'700'000'123);
  ServiceLog log(service_log_path(dir.path()), clock);
  EXPECT_EQ(log.path(), dir / "mero-service.log");

  log.write("service started");
  log.write("update failed: x");
  EXPECT_EQ(test::read_text(log.path()), "[1700000123] service started\n[1700000123] update failed: x\n");

  clock.set_unix_seconds(-5);
  log.write("early");
  EXPECT_TRUE(test::read_text(log.path()).ends_with("[0] early\n"));

  // Exactly at the limit the file is kept; one byte over and it starts afresh.
  clock.set_unix_seconds(7);
  test::write_text(log.path(), std::string(SERVICE_LOG_LIMIT, 'x'));
  log.write("kept");
  EXPECT_EQ(std::filesystem::file_size(log.path()), SERVICE_LOG_LIMIT + 9);
  test::write_text(log.path(), std::string(SERVICE_LOG_LIMIT + 1, 'x'));
  log.write("fresh");
  EXPECT_EQ(test::read_text(log.path()), "[7] fresh\n");

  ServiceLog nowhere(dir / "missing" / "mero-service.log", clock);
  nowhere.write("dropped");  // no folder: the line is dropped
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
}  // namespace mero::service
