// The Linux session layer of the service: which display is the console, who owns it, and the
// agent processes it starts, on fixture folders standing in for /tmp/.X11-unix, /proc and logind.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/linux/service_session_linux.h"
#include "service/service_setup.h"
#include "updater/install_binary.h"
#include "update_fixtures.h"

namespace mero::service {
namespace {

using namespace std::chrono_literals;

// Binding a Unix socket leaves a socket file at the path after the descriptor is closed, and that
// file is all the display scan looks at. The zeroed address keeps the copied path terminated even
// when strncpy truncates it.
void make_socket(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  ::close(fd);
}

// The cmdline file holds each argument followed by a NUL byte, as in /proc. Ownership is set on
// the process folder by chown, and the assert fails the test if that is not permitted.
void make_process(const std::filesystem::path& proc, int pid, const std::vector<std::string>& args, uid_t owner = 0) {
  const auto dir = proc / std::to_string(pid);
  std::filesystem::create_directories(dir);
  std::string cmdline;
  for (const auto& a : args) cmdline += a + '\0';
  test::write_text(dir / "cmdline", cmdline);
  ASSERT_EQ(::chown(dir.c_str(), owner, owner), 0);
}

// Polls up to 500 times, 10 ms apart (about five seconds), before reporting that the process is
// still running.
bool wait_exited(AgentProcess& process) {
  for (int i = 0; i < 500; ++i) {
    if (process.has_exited()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class LinuxSessions : public ::testing::Test {
 protected:
  // The logind folder is not created here. Without a call to logind() no seat file exists, and the
  // socket scan decides.
  LinuxSessions() {
    paths_.x11_sockets = dir_ / "X11-unix";
    paths_.proc = dir_ / "proc";
    paths_.logind = dir_ / "systemd";
    std::filesystem::create_directories(paths_.x11_sockets);
    std::filesystem::create_directories(paths_.proc);
  }

  // seat0's ACTIVE line names the session file written beside it. Each call overwrites both files.
  void logind(const std::string& seat, const std::string& session_name, const std::string& session) {
    std::filesystem::create_directories(paths_.logind / "seats");
    std::filesystem::create_directories(paths_.logind / "sessions");
    test::write_text(paths_.logind / "seats" / "seat0", seat);
    test::write_text(paths_.logind / "sessions" / session_name, session);
  }

  // query_user_token returns nullptr when no user is found. Otherwise its base token is cast to
  // the Linux type to read the uid.
  std::optional<uid_t> user_of(SessionId session) {
    LinuxSessionPlatform platform(paths_);
    auto token = platform.query_user_token(session);
    if (!token) return std::nullopt;
    return static_cast<LinuxAgentToken&>(*token).uid;
  }

  test::TempDir dir_;
  LinuxDisplayPaths paths_;
};

// Only sockets named X followed by digits count. The regular file X1, Xabc and X-3 are all
// ignored, and the lower of X5 and X2 gives display 2.
TEST_F(LinuxSessions, ConsoleIsTheLowestLocalDisplaySocket) {
  LinuxSessionPlatform platform(paths_);
  EXPECT_EQ(platform.active_console_session(), NO_CONSOLE_SESSION);
  test::write_text(paths_.x11_sockets / "X1", "");  // not a socket
  make_socket(paths_.x11_sockets / "Xabc");
  make_socket(paths_.x11_sockets / "X-3");
  EXPECT_EQ(platform.active_console_session(), NO_CONSOLE_SESSION);
  make_socket(paths_.x11_sockets / "X5");
  make_socket(paths_.x11_sockets / "X2");
  EXPECT_EQ(platform.active_console_session(), 2u);

  LinuxDisplayPaths missing = paths_;
  missing.x11_sockets = dir_ / "none";
  // A missing socket folder means no console, not an error.
  EXPECT_EQ(LinuxSessionPlatform(missing).active_console_session(), NO_CONSOLE_SESSION);
}

TEST_F(LinuxSessions, DisplayOwnerIsTheSignedInUser) {
  make_socket(paths_.x11_sockets / "X2");
  EXPECT_EQ(user_of(2), std::nullopt);  // root's display: nobody signed in
  // Once the socket belongs to uid 65534, that account is reported as the signed-in user.
  ASSERT_EQ(::chown((paths_.x11_sockets / "X2").c_str(), 65534, 65534), 0);
  EXPECT_EQ(user_of(2), 65534u);
  EXPECT_EQ(user_of(3), std::nullopt);
}

TEST_F(LinuxSessions, LogindSeatDecides) {
  struct Case {
    const char* name;
    std::string seat, session;
    SessionId console;
    std::optional<uid_t> user;
  };
  // Expectations of the seat cases: a greeter gives a display but no user; ":4.0" gives display 4;
  // uid 0 gives no user; a tty or a remote display gives no console; a missing ACTIVE gives no
  // console; an ACTIVE value containing a path is refused and not followed.
  const std::vector<Case> cases = {
      {"greeter", "ACTIVE=c1\nACTIVE_UID=116\n", "CLASS=greeter\nUID=116\nDISPLAY=:1\n", 1, std::nullopt},
      {"user", "ACTIVE=c1\n", "TYPE=x11\nCLASS=user\nUID=1000\nDISPLAY=:0\n", 0, 1000},
      {"screen number", "ACTIVE=c1\n", "CLASS=user\nUID=1000\nDISPLAY=:4.0\n", 4, 1000},
      {"root", "ACTIVE=c1\n", "CLASS=user\nUID=0\nDISPLAY=:0\n", 0, std::nullopt},
      {"text console", "ACTIVE=c1\n", "TYPE=tty\nCLASS=user\nUID=1000\n", NO_CONSOLE_SESSION, std::nullopt},
      {"remote display", "ACTIVE=c1\n", "CLASS=user\nUID=1000\nDISPLAY=host:0\n", NO_CONSOLE_SESSION, std::nullopt},
      {"nobody on the seat", "NAME=seat0\n", "", NO_CONSOLE_SESSION, std::nullopt},
      {"path in the session name", "ACTIVE=../seats/seat0\n", "", NO_CONSOLE_SESSION, std::nullopt},
  };
  // The socket owned by 4242 would give console 0 with that user. Cases where logind reports
  // nothing give NO_CONSOLE_SESSION anyway, so the seat files replace the socket scan once they
  // exist.
  make_socket(paths_.x11_sockets / "X0");  // logind's answer wins over the sockets
  ASSERT_EQ(::chown((paths_.x11_sockets / "X0").c_str(), 4242, 4242), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logind(c.seat, "c1", c.session);
    LinuxSessionPlatform platform(paths_);
    EXPECT_EQ(platform.active_console_session(), c.console);
    // The user is only asked for when a console display was found.
    if (c.console != NO_CONSOLE_SESSION) {
      EXPECT_EQ(user_of(c.console), c.user);
    }
  }
}

TEST_F(LinuxSessions, AuthorityFileOfTheDisplaysServer) {
  const auto auth = dir_ / "serverauth";
  test::write_text(auth, "cookie");
  // Process 77 serves :2 with an authority file that does not exist. Process 123, owned by 4242,
  // serves :1 with a real file. Process 124, owned by 5000, claims :1 with another file. The
  // "self" folder has no cmdline.
  make_process(paths_.proc, 77, {"/usr/bin/Xvfb", ":2", "-auth", (dir_ / "other").string()});
  make_process(paths_.proc, 123, {"/usr/lib/xorg/Xorg", "-nolisten", "tcp", ":1", "-auth", auth.string()}, 4242);
  make_process(paths_.proc, 124, {"/home/mallory/fake", ":1", "-auth", "/etc/shadow"}, 5000);
  std::filesystem::create_directories(paths_.proc / "self");

  LinuxSessionPlatform platform(paths_);
  // For display 1 only the server process owned by the given uid is believed. Process 124's claim
  // counts for neither 4242 nor 0.
  EXPECT_EQ(platform.x_server_auth_file(1, 4242), auth);    // the owner's own server
  EXPECT_EQ(platform.x_server_auth_file(1, 0), std::nullopt);  // another user's server is not believed
  // Process 77 matches owner 0, but its authority file is missing, so no file is returned.
  EXPECT_EQ(platform.x_server_auth_file(2, 0), std::nullopt);  // its file does not exist
  EXPECT_EQ(platform.x_server_auth_file(3, 0), std::nullopt);
}

class LinuxAgentStart : public LinuxSessions {
 protected:
  LinuxAgentStart() {
    out_ = dir_ / "out";
    std::filesystem::create_directories(out_);
    // Both folders are opened to all accounts, so an agent started as uid 65534 can still write
    // its output there.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
    std::filesystem::permissions(out_, std::filesystem::perms::all);
    script_ = dir_ / "agent.sh";
    // The script writes its environment, then appends its numeric uid, so the output's last line
    // tells which account ran it.
    test::write_text(script_, "#!/bin/sh\nenv > " + (out_ / "env").string() + "\nid -u >> " + (out_ / "env").string() + "\n");
    std::filesystem::permissions(script_, std::filesystem::perms(0755));
  }

  // Starts the script on the user desktop, waits for it to end and returns what it wrote. Returns
  // an empty string if the start failed.
  std::string run(const AgentToken& token) {
    LinuxSessionPlatform platform(paths_);
    auto process = platform.start_agent(token, script_, AgentDesktop::User);
    EXPECT_TRUE(process.ok()) << process.error();
    if (!process) return {};
    EXPECT_GT((*process)->pid(), 0u);
    EXPECT_TRUE(wait_exited(**process));
    return test::read_text(out_ / "env");
  }

  std::filesystem::path out_, script_;
};

TEST_F(LinuxAgentStart, AsRootOnTheDisplayWithItsAuthority) {
  const auto auth = dir_ / "serverauth";
  test::write_text(auth, "cookie");
  make_process(paths_.proc, 50, {"Xorg", ":9", "-auth", auth.string()});
  ::setenv("MERO_BRENIX_DIR", "/srv/brenix", 1);
  ::setenv("MERO_UNRELATED_SETTING", "x", 1);

  LinuxSessionPlatform platform(paths_);
  auto own = platform.own_process_token();
  // A root token is moved to session 9, so the agent gets DISPLAY :9 and the authority file of
  // root's server process 50.
  auto token = platform.primary_system_token(**own);
  ASSERT_TRUE(platform.set_token_session(**token, 9).ok());
  const std::string env = run(**token);
  ::unsetenv("MERO_BRENIX_DIR");
  ::unsetenv("MERO_UNRELATED_SETTING");

  EXPECT_NE(env.find("DISPLAY=:9\n"), std::string::npos) << env;
  EXPECT_NE(env.find("XAUTHORITY=" + auth.string() + "\n"), std::string::npos) << env;
  EXPECT_NE(env.find("MERO_BRENIX_DIR=/srv/brenix\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("MERO_UNRELATED_SETTING"), std::string::npos) << env;
  // The last line is the uid, and 0 shows the agent ran as root.
  EXPECT_TRUE(env.ends_with("\n0\n")) << env;
}

TEST_F(LinuxAgentStart, AsTheDisplaysOwner) {
  // The token comes from the socket owner. No server process for :3 exists in the fake /proc, so
  // no XAUTHORITY is set.
  make_socket(paths_.x11_sockets / "X3");
  ASSERT_EQ(::chown((paths_.x11_sockets / "X3").c_str(), 65534, 65534), 0);
  LinuxSessionPlatform platform(paths_);
  auto token = platform.query_user_token(3);
  ASSERT_NE(token, nullptr);
  const std::string env = run(*token);
  EXPECT_NE(env.find("DISPLAY=:3\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("XAUTHORITY="), std::string::npos) << env;
  EXPECT_TRUE(env.ends_with("\n65534\n")) << env;
}

TEST_F(LinuxAgentStart, TerminateAndStartFailures) {
  // exec keeps the process alive on sleep until it is terminated.
  test::write_text(script_, "#!/bin/sh\nexec sleep 30\n");
  LinuxSessionPlatform platform(paths_);
  auto own = platform.own_process_token();
  auto process = platform.start_agent(**own, script_, AgentDesktop::SignIn);
  ASSERT_TRUE(process.ok()) << process.error();
  EXPECT_FALSE((*process)->has_exited());
  (*process)->terminate();
  // has_exited is already true right after terminate returns.
  EXPECT_TRUE((*process)->has_exited());
  (*process)->terminate();  // harmless once it has ended

  // A missing program and a script without execute permission both fail at start, each with the
  // system's error text.
  auto missing = platform.start_agent(**own, dir_ / "missing", AgentDesktop::SignIn);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  std::filesystem::permissions(script_, std::filesystem::perms(0644));
  auto not_executable = platform.start_agent(**own, script_, AgentDesktop::SignIn);
  ASSERT_FALSE(not_executable.ok());
  EXPECT_EQ(not_executable.error(), "Permission denied (os error 13)");
}

TEST_F(LinuxAgentStart, RelaunchAfterASwapStartsTheNewBuild) {
  // A swap renames the running file to ".old", and from then on the system reports the service's
  // own executable under that name. The service took its path once at start, so every relaunch
  // starts the newest build and every later install lands on the original path.
  const auto exe = dir_ / "mero-agent";
  // Each build script records its own name when run, so the output shows which build was started.
  const auto build = [this](const std::string& name) {
    return "#!/bin/sh\necho " + name + " > " + (out_ / "build").string() + "\n";
  };
  test::write_text(exe, build("A"));
  std::filesystem::permissions(exe, std::filesystem::perms(0755));

  LinuxSessionPlatform platform(paths_, exe);
  updater::FileSystemSwapFiles files(exe);
  std::string next;
  // The download writes the current contents of next to the destination, and the last callback
  // accepts any bytes.
  const updater::SwapTools tools{
      &files,
      [&next](const std::string&, const std::filesystem::path& dest, std::stop_token) -> Status {
        test::write_text(dest, next);
        return {};
      },
      [](std::span<const uint8_t>) -> Status { return {}; }};
  // No expected hash is set, so the download is not compared against one.
  updater::SwapOptions options;
  options.url = "https://dl.example/downloads/mero-agent-win.exe";

  for (const std::string name : {"B", "C"}) {
    SCOPED_TRACE(name);
    next = build(name);
    // The script swapped in can be started right away because the new build takes the running
    // file's permissions.
    ASSERT_TRUE(updater::install_binary(options, tools).ok());
    auto own = platform.own_process_token();
    ASSERT_TRUE(own.ok());
    const auto path = platform.executable();
    ASSERT_EQ(path, exe);
    auto process = platform.start_agent(**own, *path, AgentDesktop::SignIn);
    ASSERT_TRUE(process.ok()) << process.error();
    ASSERT_TRUE(wait_exited(**process));
    EXPECT_EQ(test::read_text(out_ / "build"), name + "\n");
  }
  // After swaps to B and then C, the .old holds B and not A. The second swap replaced the first
  // .old.
  EXPECT_EQ(test::read_text(updater::old_binary_path(exe)), build("B"));
  // No .old.old exists, so every swap worked on the original path and not on a renamed one.
  EXPECT_FALSE(std::filesystem::exists(updater::old_binary_path(updater::old_binary_path(exe))));
}

// The service's folders on Linux: a link is not used, and a data folder of another account (not
// root, not the service's own) is moved aside whole.
TEST(LinuxServiceSetup, LinksAreRefusedAndForeignFoldersMovedAside) {
  test::TempDir dir;
  auto setup = make_platform_service_setup();
  // A missing folder is created and accepted.
  EXPECT_TRUE(setup->use_folder(dir.path() / "brenix"));  // made when missing
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "brenix"));
  std::filesystem::create_directory_symlink(dir.path() / "brenix", dir.path() / "linked");
  EXPECT_EQ(setup->use_folder(dir.path() / "linked").error(), "it is a link (symbolic link)");

  const auto data = dir.path() / "mero";
  std::filesystem::create_directory(data);
  test::write_text(data / "planted", "x");
  // A folder owned by the running account is left in place.
  const auto own = setup->set_aside_if_foreign(data, dir.path() / "aside");
  ASSERT_TRUE(own) << own.error();
  EXPECT_FALSE(own->moved);
  // Making a folder owned by another account needs root, so the rest is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "making a folder of another account needs root";
  ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
  const auto foreign = setup->set_aside_if_foreign(data, dir.path() / "aside");
  ASSERT_TRUE(foreign) << foreign.error();
  EXPECT_TRUE(foreign->moved);
  // The owner of a moved folder is reported as "uid" followed by its number.
  EXPECT_EQ(foreign->owner, "uid 65534");
  EXPECT_FALSE(std::filesystem::exists(data));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "aside" / "planted"));
  // Never over something already there.
  std::filesystem::create_directory(data);
  ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
  // With "aside" already present, moving the foreign folder fails instead of replacing it.
  EXPECT_FALSE(setup->set_aside_if_foreign(data, dir.path() / "aside"));
}

}  // namespace
}  // namespace mero::service
