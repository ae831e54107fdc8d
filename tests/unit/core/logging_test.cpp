#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "logging/agent_log.h"
#include "logging/logger.h"

namespace mero::log {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("mero-log-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                               "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  TempDir() {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(LogFormat, LineLayout) {
  const auto t = std::chrono::system_clock::from_time_t(1740824430);  // 2025-03-01T10:20:30Z
  EXPECT_EQ(format_line(t, Level::Info, "mero_agent_win", "Handshake complete. Listening for commands...", false),
            "[2025-03-01T10:20:30Z INFO  mero_agent_win] Handshake complete. Listening for commands...\n");
  EXPECT_EQ(format_line(t, Level::Error, "mero_usb::manager", "a\nb", false),
            "[2025-03-01T10:20:30Z ERROR mero_usb::manager] a\n    b\n");
  EXPECT_EQ(format_line(t, Level::Warn, "x", "m", true), "[2025-03-01T10:20:30Z \x1b[33mWARN \x1b[0m x] m\n");
}

struct FilterCase {
  const char* filter;
  Level level;
  const char* target;
  bool written;
};

TEST(LogFilter, Examples) {
  const FilterCase cases[] = {
      {"info", Level::Info, "mero_agent_win", true},
      {"info", Level::Debug, "mero_agent_win", false},
      {"debug", Level::Debug, "mero_usb::usbip", true},
      {"debug", Level::Trace, "mero_usb::usbip", false},
      {"warn", Level::Info, "mero_agent_win", false},
      {"warn", Level::Error, "mero_agent_win", true},
      {"info,mero_usb=trace", Level::Trace, "mero_usb::raw_bridge", true},
      {"info,mero_usb=trace", Level::Debug, "mero_agent_win", false},
      {"info,mero_agent_win::protocol=off", Level::Warn, "mero_agent_win::protocol", false},
      {"info,mero_agent_win::protocol=off", Level::Warn, "mero_agent_win", true},
      {"info,mero_agent_win::protocol=off", Level::Info, "mero_agent_win::local", true},
      // Longest matching target decides, whatever the order.
      {"mero_agent_win::protocol=trace,mero_agent_win=error", Level::Trace, "mero_agent_win::protocol", true},
      {"mero_agent_win::protocol=trace,mero_agent_win=error", Level::Warn, "mero_agent_win::local", false},
      // A target alone enables all its levels; other targets have no directive.
      {"mero_usb", Level::Trace, "mero_usb::manager", true},
      {"mero_usb", Level::Error, "mero_agent_win", false},
      {"WARN", Level::Warn, "x", true},
      {"off", Level::Error, "x", false},
      // A bad directive is ignored, the rest still applies.
      {"info,mero_usb=loud", Level::Info, "mero_usb::manager", true},
      {"info,mero_usb=loud", Level::Debug, "mero_usb::manager", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " / " + c.target);
    const auto f = LogFilter::parse(c.filter, [](const std::string&) {});
    EXPECT_EQ(f.enabled(c.level, c.target), c.written);
  }
}

TEST(LogFilter, WarningsAndMessageRegex) {
  std::vector<std::string> warnings;
  const auto warn = [&](const std::string& w) { warnings.push_back(w); };

  auto f = LogFilter::parse("info,mero_usb=loud,=debug/^Dial", warn);
  EXPECT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(f.message_matches("Dialing out to a:1..."));
  EXPECT_FALSE(f.message_matches("Connected!"));

  warnings.clear();
  f = LogFilter::parse("info/a/b", warn);
  EXPECT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(f.message_matches("anything"));
  EXPECT_TRUE(f.enabled(Level::Info, "x"));

  warnings.clear();
  f = LogFilter::parse("debug/([", warn);
  EXPECT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(f.message_matches("anything"));
  EXPECT_TRUE(f.enabled(Level::Debug, "x"));
}

TEST(AgentLog, WritesInfoButNotDebugByDefault) {
  TempDir dir;
  AgentLogEnvironment env;
  env.local_app_data = dir.path.string();
  init_agent_log(env);
  MERO_LOG_INFO(targets::AGENT, "Dialing out to {}:{}...", "host", 25900);
  MERO_LOG_DEBUG(targets::AGENT, "Keyframe requested");
  MERO_LOG_DEBUG(targets::AGENT, "Ping received, sending pong");
  install(LoggerSetup{});
  const auto text = read_file(dir.path / "Mero" / "agent.log");
  EXPECT_NE(text.find(" INFO  mero_agent_win] Dialing out to host:25900...\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Keyframe"), std::string::npos);
  EXPECT_EQ(text.find("Ping received"), std::string::npos);
}

TEST(AgentLog, DisabledRecordsAreNeverFormatted) {
  TempDir dir;
  AgentLogEnvironment env;
  env.local_app_data = dir.path.string();
  init_agent_log(env);
  int formatted = 0;
  const auto touch = [&] { return ++formatted; };
  MERO_LOG_DEBUG(targets::AGENT, "{}", touch());
  MERO_LOG_INFO(targets::AGENT, "{}", touch());
  install(LoggerSetup{});
  EXPECT_EQ(formatted, 1);
}

TEST(AgentLog, RotationThreshold) {
  for (const std::uintmax_t size : {std::uintmax_t{2'000'000}, std::uintmax_t{2'000'001}}) {
    SCOPED_TRACE(size);
    TempDir dir;
    const auto folder = dir.path / "Mero";
    fs::create_directories(folder);
    std::ofstream(folder / "agent.log.1") << "older";
    {
      std::ofstream out(folder / "agent.log", std::ios::binary);
      out << std::string(size, 'x');
    }
    AgentLogEnvironment env;
    env.local_app_data = dir.path.string();
    init_agent_log(env);
    MERO_LOG_INFO(targets::AGENT, "started");
    install(LoggerSetup{});
    if (size > LOG_ROTATE_BYTES) {
      EXPECT_EQ(fs::file_size(folder / "agent.log.1"), size);
      const auto fresh = read_file(folder / "agent.log");
      EXPECT_EQ(fresh.substr(fresh.size() - 10), "] started\n");
      EXPECT_LT(fresh.size(), 100u);
    } else {
      EXPECT_EQ(read_file(folder / "agent.log.1"), "older");
      EXPECT_GT(fs::file_size(folder / "agent.log"), size);
    }
  }
}

TEST(AgentLog, FolderFallsBackToTemp) {
  AgentLogEnvironment env;
  env.temp_dir = "/tmp/x";
  EXPECT_EQ(agent_log_folder(env), fs::path("/tmp/x/Mero"));
  env.local_app_data = "/home/u/AppData/Local";
  EXPECT_EQ(agent_log_folder(env), fs::path("/home/u/AppData/Local/Mero"));
}

TEST(AgentLog, ColourOnlyWhenForced) {
  EXPECT_EQ(parse_colour_style(std::string("always")), ColourStyle::Always);
  EXPECT_EQ(parse_colour_style(std::string("never")), ColourStyle::Never);
  EXPECT_EQ(parse_colour_style(std::string("Always")), ColourStyle::Auto);
  EXPECT_EQ(parse_colour_style(std::nullopt), ColourStyle::Auto);

  TempDir dir;
  AgentLogEnvironment env;
  env.local_app_data = dir.path.string();
  env.style = "always";
  init_agent_log(env);
  MERO_LOG_WARN(targets::AGENT, "coloured");
  install(LoggerSetup{});
  EXPECT_NE(read_file(dir.path / "Mero" / "agent.log").find("\x1b[33mWARN \x1b[0m"), std::string::npos);
}

TEST(AgentLog, UnwritableFolderFallsBackToStandardError) {
  AgentLogEnvironment env;
  env.local_app_data = "/proc/self/no-such-folder";
  testing::internal::CaptureStderr();
  init_agent_log(env);
  MERO_LOG_ERROR(targets::AGENT, "to stderr");
  install(LoggerSetup{});
  EXPECT_NE(testing::internal::GetCapturedStderr().find("ERROR mero_agent_win] to stderr"), std::string::npos);
}

}  // namespace
}  // namespace mero::log
