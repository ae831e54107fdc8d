/*
 * Tests the agent's logging: the layout of a line, the filter that picks which records are
 * written, and the log file set up by init_agent_log with its rotation, folder choice, colour and
 * standard-error fallback. It also tests the RepeatedWarning that thins out a retry loop's
 * warnings, and RotatingLogFile on its own. The agent tests call init_agent_log, log through the
 * MERO_LOG_ macros, which take no logger, and end with install(LoggerSetup{}) to replace that
 * shared logger. RepeatedWarning runs against a fake clock and a log capture, so its output can be
 * compared message by message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "logging/agent_log.h"
#include "logging/logger.h"
#include "logging/repeated_warning.h"
#include "logging/rotating_log_file.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace mero::log {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  // The random seed and the test name keep the folders of separate runs and tests apart.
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
  // The level is padded to five characters, so INFO is followed by two spaces and ERROR by one.
  EXPECT_EQ(format_line(t, Level::Info, "mero_agent_win", "Handshake complete. Listening for commands...", false),
            "[2025-03-01T10:20:30Z INFO  mero_agent_win] Handshake complete. Listening for commands...\n");
  // Each line after the first in a message is indented by four spaces.
  EXPECT_EQ(format_line(t, Level::Error, "mero_usb::manager", "a\nb", false),
            "[2025-03-01T10:20:30Z ERROR mero_usb::manager] a\n    b\n");
  // With colour on, the padded level sits between the ANSI escape for yellow and the reset.
  EXPECT_EQ(format_line(t, Level::Warn, "x", "m", true), "[2025-03-01T10:20:30Z \x1b[33mWARN \x1b[0m x] m\n");
}

struct FilterCase {
  const char* filter;
  Level level;
  const char* target;
  bool written;
};

// Directives are separated by commas: a bare level is the default for every target, target=level
// covers targets starting with that name, and level names are read regardless of case.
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
    // Warnings about bad directives are dropped here; the next test counts them.
    const auto f = LogFilter::parse(c.filter, [](const std::string&) {});
    EXPECT_EQ(f.enabled(c.level, c.target), c.written);
  }
}

TEST(LogFilter, WarningsAndMessageRegex) {
  std::vector<std::string> warnings;
  const auto warn = [&](const std::string& w) { warnings.push_back(w); };

  // The text after a slash is a regular expression a message must match; this filter draws two
  // warnings and still keeps its regex.
  auto f = LogFilter::parse("info,mero_usb=loud,=debug/^Dial", warn);
  EXPECT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(f.message_matches("Dialing out to a:1..."));
  EXPECT_FALSE(f.message_matches("Connected!"));

  warnings.clear();
  // A second slash draws one warning and drops the regex, so every message matches, while the
  // level still applies.
  f = LogFilter::parse("info/a/b", warn);
  EXPECT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(f.message_matches("anything"));
  EXPECT_TRUE(f.enabled(Level::Info, "x"));

  warnings.clear();
  // A regex that does not compile is likewise warned about and ignored.
  f = LogFilter::parse("debug/([", warn);
  EXPECT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(f.message_matches("anything"));
  EXPECT_TRUE(f.enabled(Level::Debug, "x"));
}

TEST(AgentLog, WritesInfoButNotDebugByDefault) {
  TempDir dir;
  AgentLogEnvironment env;
  // The log goes to agent.log in a Mero folder under this directory; with the rest of the
  // environment empty, Info and above are written.
  env.local_app_data = dir.path.string();
  init_agent_log(env);
  MERO_LOG_INFO(targets::AGENT, "Dialing out to {}:{}...", "host", 25900);
  MERO_LOG_DEBUG(targets::AGENT, "Keyframe requested");
  MERO_LOG_DEBUG(targets::AGENT, "Ping received, sending pong");
  // Installing an empty setup replaces the agent's logger before the file is read.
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
  // touch counts how many times a record's arguments are evaluated.
  const auto touch = [&] { return ++formatted; };
  MERO_LOG_DEBUG(targets::AGENT, "{}", touch());
  MERO_LOG_INFO(targets::AGENT, "{}", touch());
  install(LoggerSetup{});
  // Only the Info call evaluated its argument: the macros skip a disabled record's arguments
  // entirely.
  EXPECT_EQ(formatted, 1);
}

// Start-up rotates a file larger than the limit and keeps one at the limit, which then takes the
// agent's lines; only past the running bound (twice the start-up one) does it rotate while running.
TEST(AgentLog, RotationThreshold) {
  // The file sits exactly at the limit in the first round and one byte past it in the second.
  for (const std::uintmax_t size : {LOG_ROTATE_BYTES, LOG_ROTATE_BYTES + 1}) {
    SCOPED_TRACE(size);
    TempDir dir;
    const auto folder = dir.path / "Mero";
    fs::create_directories(folder);
    // This older file shows whether start-up rotated: it survives only when nothing was rotated.
    std::ofstream(folder / "agent.log.1") << "older";
    {
      std::ofstream out(folder / "agent.log", std::ios::binary);
      out << std::string(size, 'x');
    }
    AgentLogEnvironment env;
    env.local_app_data = dir.path;
    init_agent_log(env);
    MERO_LOG_INFO(targets::AGENT, "started");
    const auto current = read_file(folder / "agent.log");
    if (size > LOG_ROTATE_BYTES) {
      // The oversized file became agent.log.1 whole, replacing the older one, and agent.log holds
      // only the new line.
      EXPECT_EQ(fs::file_size(folder / "agent.log.1"), size);
      ASSERT_LT(current.size(), 100u);
    } else {
      EXPECT_EQ(read_file(folder / "agent.log.1"), "older");
      ASSERT_GT(current.size(), size);
      // At the limit the old content stays and the new line is appended after it.
      EXPECT_EQ(current.substr(0, size), std::string(size, 'x'));
    }
    EXPECT_EQ(current.substr(current.size() - 10), "] started\n");

    // Running on past the running bound: the file goes to agent.log.1 whole, nothing is lost.
    const auto before = fs::file_size(folder / "agent.log");
    // The filler brings the file to exactly LOG_RUNNING_ROTATE_BYTES before its prefix and line
    // break are added, so its own line carries the file past the running bound.
    const std::string filler(LOG_RUNNING_ROTATE_BYTES - before, 'y');
    MERO_LOG_INFO(targets::AGENT, "{}", filler);
    // The filler's line crossed the bound, so it ends up in agent.log.1 and this line opens the
    // fresh file.
    MERO_LOG_INFO(targets::AGENT, "after");
    install(LoggerSetup{});
    EXPECT_GT(fs::file_size(folder / "agent.log.1"), LOG_RUNNING_ROTATE_BYTES);
    const auto fresh = read_file(folder / "agent.log");
    ASSERT_LT(fresh.size(), 100u);
    EXPECT_EQ(fresh.substr(fresh.size() - 8), "] after\n");
  }
}

TEST(AgentLog, FolderFallsBackToTemp) {
  AgentLogEnvironment env;
  env.temp_dir = "/tmp/x";
  // local_app_data takes precedence over temp_dir; either way Mero is appended.
  EXPECT_EQ(agent_log_folder(env), fs::path("/tmp/x/Mero"));
  env.local_app_data = "/home/u/AppData/Local";
  EXPECT_EQ(agent_log_folder(env), fs::path("/home/u/AppData/Local/Mero"));
}

TEST(AgentLog, ColourOnlyWhenForced) {
  EXPECT_EQ(parse_colour_style(std::string("always")), ColourStyle::Always);
  EXPECT_EQ(parse_colour_style(std::string("never")), ColourStyle::Never);
  // Only the exact lower-case words are recognised; anything else, like an absent value, means
  // Auto.
  EXPECT_EQ(parse_colour_style(std::string("Always")), ColourStyle::Auto);
  EXPECT_EQ(parse_colour_style(std::nullopt), ColourStyle::Auto);

  TempDir dir;
  AgentLogEnvironment env;
  env.local_app_data = dir.path.string();
  env.style = "always";
  init_agent_log(env);
  MERO_LOG_WARN(targets::AGENT, "coloured");
  install(LoggerSetup{});
  // Forced colour applies to the file as well, so the escape codes appear in it.
  EXPECT_NE(read_file(dir.path / "Mero" / "agent.log").find("\x1b[33mWARN \x1b[0m"), std::string::npos);
}

TEST(AgentLog, UnwritableFolderFallsBackToStandardError) {
  AgentLogEnvironment env;
  // This folder cannot be created, so init_agent_log falls back to standard error.
  env.local_app_data = "/proc/self/no-such-folder";
  testing::internal::CaptureStderr();
  init_agent_log(env);
  MERO_LOG_ERROR(targets::AGENT, "to stderr");
  install(LoggerSetup{});
  EXPECT_NE(testing::internal::GetCapturedStderr().find("ERROR mero_agent_win] to stderr"), std::string::npos);
}


// One retry loop's warning, step by step: (seconds since start, message or "" for a success).
TEST(RepeatedWarning, WritesOnceThenACountPerMinute) {
  struct Step {
    // Steps must come in rising order, since the clock is only ever advanced by the difference.
    int at_ms;
    const char* message;  // nullptr: the loop succeeded (settle)
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> expected;
  };
  const auto every = [](int from_ms, int to_ms, int step_ms, const char* m) {
    std::vector<Step> out;
    for (int t = from_ms; t < to_ms; t += step_ms) out.push_back({t, m});
    return out;
  };
  const auto join = [](std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"a single failure is one line", {{0, "x failed"}}, {"x failed"}},
      {"two minutes at 2 per second",
       every(0, 120'000, 500, "x failed"),
       {"x failed", "x failed (repeated 120 times in 60 s)", "x failed (repeated 119 times in 59 s)"}},
      {"a new text writes the old count first",
       join(every(0, 3'000, 500, "x failed"), {{3'000, "y failed"}, {3'500, "y failed"}}),
       {"x failed", "x failed (repeated 5 times in 3 s)", "y failed", "y failed (repeated 1 time in 0 s)"}},
      {"recovery writes the count and the next failure at once",
       {{0, "x failed"}, {500, "x failed"}, {1'000, nullptr}, {90'000, "x failed"}},
       {"x failed", "x failed (repeated 1 time in 1 s)", "x failed"}},
      {"a quiet loop owes nothing", {{0, "x failed"}, {500, nullptr}, {1'000, nullptr}}, {"x failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    test::FakeClock clock;
    {
      RepeatedWarning warning(targets::AGENT, clock);
      int now_ms = 0;
      for (const auto& step : c.steps) {
        clock.advance(std::chrono::milliseconds(step.at_ms - now_ms));
        now_ms = step.at_ms;
        if (step.message != nullptr) {
          warning("{}", step.message);
        } else {
          warning.settle();
        }
      }
    }  // the count still owed is written when the loop ends
    EXPECT_EQ(logs.messages(), c.expected);
  }
}

// Its formatter increments the pointed-to counter each time a value is formatted, so a test can
// tell whether formatting happened.
struct CountsFormatting {
  int* count;
};

}  // namespace
}  // namespace mero::log

template <>
struct fmt::formatter<mero::log::CountsFormatting> : fmt::formatter<int> {
  auto format(const mero::log::CountsFormatting& c, fmt::format_context& ctx) const {
    // Reuses the int formatter to print the counter's new value.
    return fmt::formatter<int>::format(++*c.count, ctx);
  }
};

namespace mero::log {
namespace {

TEST(RepeatedWarning, DisabledLevelFormatsNothing) {
  // The capture's filter lets only errors through, so warnings are disabled.
  test::LogCapture logs("error");
  test::FakeClock clock;
  int formatted = 0;
  {
    RepeatedWarning warning(targets::AGENT, clock);
    for (int i = 0; i < 3; ++i) warning("{}", CountsFormatting{&formatted});
  }
  // None of the three calls formatted its argument, not even the first.
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(logs.lines().empty());
}

// Each line is "line ", the number, 40 dots and a line break: 47 bytes for 0 to 9, 48 for 10 to
// 99, 49 from 100.
std::string line_of(int n) { return "line " + std::to_string(n) + std::string(40, '.') + "\n"; }

TEST(RotatingLogFile, RotatesWhileRunningAndKeepsTwoFiles) {
  TempDir dir;
  std::ofstream(dir.path / "agent.log.1") << "oldest";
  auto sink = RotatingLogFile::open(dir.path, 1000);
  ASSERT_TRUE(sink);
  // 9690 bytes against a limit of 1000 force many rotations.
  for (int i = 0; i < 200; ++i) sink->write_line(line_of(i));

  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir.path)) files.push_back(entry.path().filename());
  std::sort(files.begin(), files.end());
  // Only the current file and one previous file remain; older content is discarded.
  EXPECT_EQ(files, (std::vector<fs::path>{"agent.log", "agent.log.1"}));
  const auto previous = read_file(dir.path / "agent.log.1");
  const auto current = read_file(dir.path / "agent.log");
  EXPECT_GT(previous.size(), 1000u);
  // A file is rotated right after the write that takes it past the limit, so it exceeds the limit
  // by at most one line.
  EXPECT_LE(previous.size(), 1000u + line_of(199).size());
  EXPECT_LE(current.size(), 1000u);
  // Nothing is lost at a rotation: the previous file ends where the current one starts.
  const auto last_kept = current.substr(0, current.find('\n') + 1);
  // Reads the number after "line "; stoi stops at the first dot.
  const int first_current = std::stoi(last_kept.substr(5));
  // The line just before the current file's first one closes the previous file, so no line fell
  // between them.
  EXPECT_NE(previous.find(line_of(first_current - 1)), std::string::npos);
  EXPECT_EQ(current.substr(current.size() - line_of(199).size()), line_of(199));
}

TEST(RotatingLogFile, StartsFromTheSizeTheFileHas) {
  TempDir dir;
  {
    std::ofstream out(dir.path / "agent.log", std::ios::binary);
    // 990 bytes, just under the limit of 1000.
    out << std::string(990, 'x');
  }
  auto sink = RotatingLogFile::open(dir.path, 1000);
  ASSERT_TRUE(sink);
  sink->write_line(line_of(1));
  // open counts the 990 bytes already there: the 47-byte line brings the file to 1037, so it is
  // rotated with the line inside it and an empty agent.log follows.
  EXPECT_EQ(fs::file_size(dir.path / "agent.log.1"), 990u + line_of(1).size());
  EXPECT_EQ(fs::file_size(dir.path / "agent.log"), 0u);
}

// A second agent starting up renamed the running agent's file: the running agent then starts a
// fresh "agent.log" and never replaces the renamed file that holds its own lines.
TEST(RotatingLogFile, FileRenamedByAnotherProcessIsNotReplaced) {
  TempDir dir;
  auto sink = RotatingLogFile::open(dir.path, 1000);
  ASSERT_TRUE(sink);
  sink->write_line(line_of(0));
  // Renames the file under the open handle, as another process would.
  fs::rename(dir.path / "agent.log", dir.path / "agent.log.1");
  std::ofstream(dir.path / "agent.log") << "";
  // The handle keeps writing to the renamed file; once that passes 1000 bytes the sink starts a
  // new agent.log instead of renaming over agent.log.1.
  for (int i = 1; i < 25; ++i) sink->write_line(line_of(i));
  const auto previous = read_file(dir.path / "agent.log.1");
  EXPECT_EQ(previous.substr(0, line_of(0).size()), line_of(0));
  EXPECT_GT(previous.size(), 1000u);
  EXPECT_NE(read_file(dir.path / "agent.log").find(line_of(24)), std::string::npos);
}

}  // namespace
}  // namespace mero::log
