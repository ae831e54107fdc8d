#include <gtest/gtest.h>

#include <chrono>

#include "diagnostics/limited_run.h"
#include "platform/tool.h"
#include "support/fake_clock.h"

namespace mero::diagnostics {
namespace {

using namespace std::chrono_literals;

// A tool that ends after a number of polls (never when negative).
class FakeTool final : public platform::ToolProcess {
 public:
  FakeTool(int polls_until_exit, bool& terminated) : polls_left_(polls_until_exit), terminated_(terminated) {}
  bool running() override { return polls_left_ < 0 || polls_left_-- > 0; }
  void terminate() override { terminated_ = true; }
  std::string take_output() override { return "printed"; }

 private:
  int polls_left_;
  bool& terminated_;
};

TEST(TimeLimitedTool, EndsInTimeOrIsTerminatedAtEightSeconds) {
  const struct {
    const char* name;
    int polls_until_exit;
    bool output_expected;
    std::chrono::milliseconds elapsed;
  } cases[] = {
      {"ends at once", 0, true, 0ms},
      {"ends after three polls", 3, true, 150ms},
      {"ends in the last poll before the limit", 159, true, 7950ms},
      {"found ended when polled at eight seconds", 160, true, 8000ms},
      {"still running at eight whole seconds", 161, false, 8000ms},
      {"never ends", -1, false, 8000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeClock clock;
    const auto start = clock.now();
    bool terminated = false;
    std::string program_seen;
    std::vector<std::string> args_seen;
    const ToolStarter starter = [&](const std::string& program, const std::vector<std::string>& args) {
      program_seen = program;
      args_seen = args;
      return std::make_unique<FakeTool>(c.polls_until_exit, terminated);
    };
    const auto output = run_with_time_limit(starter, "tool", {"a b", "c"}, clock, 8s);
    EXPECT_EQ(output.has_value(), c.output_expected);
    if (output) {
      EXPECT_EQ(*output, "printed");
    }
    EXPECT_EQ(terminated, !c.output_expected);
    EXPECT_EQ(clock.now() - start, c.elapsed);
    for (auto sleep : clock.sleeps()) EXPECT_EQ(sleep, 50ms);
    EXPECT_EQ(program_seen, "tool");
    EXPECT_EQ(args_seen, (std::vector<std::string>{"a b", "c"}));
  }
}

TEST(TimeLimitedTool, ToolThatCannotStartGivesNothing) {
  test::FakeClock clock;
  const ToolStarter none = [](const std::string&, const std::vector<std::string>&) {
    return std::unique_ptr<platform::ToolProcess>();
  };
  EXPECT_FALSE(run_with_time_limit(none, "missing", {}, clock, 8s).has_value());
}

// The real runs below start POSIX programs (printf, sh, head, sleep); the Windows tool runner is
// tested under Wine in unit/windows.
#ifndef _WIN32
TEST(RunTool, ArgumentsReachTheProgramAsTheyAreWithoutAShell) {
  EXPECT_EQ(platform::run_tool("printf", {"%s|", "a;b $(echo x) `id` * >out"}), "a;b $(echo x) `id` * >out|");
  EXPECT_EQ(platform::run_tool("printf", {"\\377ok"}), "\xEF\xBF\xBDok");  // not UTF-8: replaced
}

TEST(RunTool, MissingProgramGivesEmptyText) {
  EXPECT_EQ(platform::run_tool("/nonexistent/mero-tool", {}), "");
  EXPECT_EQ(platform::run_tool("", {}), "");
  EXPECT_EQ(platform::start_tool("mero-no-such-tool-anywhere", {"x"}), nullptr);
}

TEST(RunToolCaptured, KeepsBothStreamsAndTheExitCode) {
  const auto failed = platform::run_tool_captured("sh", {"-c", "printf out; printf 'err line' >&2; exit 3"});
  EXPECT_TRUE(failed.started);
  EXPECT_EQ(failed.exit_code, 3);
  EXPECT_EQ(failed.exit_text, "exit status: 3");
  EXPECT_EQ(failed.output, "out");
  EXPECT_EQ(failed.error_output, "err line");
  EXPECT_FALSE(failed.succeeded());

  const auto fine = platform::run_tool_captured("printf", {"%s", "a b"});
  EXPECT_TRUE(fine.succeeded());
  EXPECT_EQ(fine.output, "a b");
  EXPECT_EQ(fine.error_output, "");

  const auto killed = platform::run_tool_captured("sh", {"-c", "kill -9 $$"});
  EXPECT_TRUE(killed.started);
  EXPECT_EQ(killed.exit_code, -1);
  EXPECT_EQ(killed.exit_text, "signal: 9");
}

TEST(RunToolCaptured, SaysWhyAProgramCouldNotStart) {
  const auto missing = platform::run_tool_captured("/nonexistent/mero-tool", {});
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(missing.launch_error, "No such file or directory (os error 2)");
  EXPECT_FALSE(missing.succeeded());
  EXPECT_FALSE(platform::run_tool_captured("", {}).started);
}

TEST(RunToolCaptured, AFullErrorStreamDoesNotBlockTheTool) {
  // Far more than a pipe holds on standard error while standard output stays quiet.
  const auto loud = platform::run_tool_captured("sh", {"-c", "head -c 1000000 /dev/zero >&2; echo done"});
  EXPECT_EQ(loud.exit_code, 0);
  EXPECT_EQ(loud.error_output.size(), 1000000u);
  EXPECT_EQ(loud.output, "done\n");
}

TEST(RunTool, EndlessOutputIsCapped) {
  const std::string out = platform::run_tool("head", {"-c", std::to_string(platform::MAX_TOOL_OUTPUT + 1000000), "/dev/zero"});
  EXPECT_EQ(out.size(), platform::MAX_TOOL_OUTPUT);
}

TEST(RunTool, TerminateEndsARunningTool) {
  auto tool = platform::start_tool("sleep", {"30"});
  ASSERT_NE(tool, nullptr);
  EXPECT_TRUE(tool->running());
  tool->terminate();
  EXPECT_FALSE(tool->running());
  // And a tool still running when dropped is ended too (the destructor waits for it).
  auto dropped = platform::start_tool("sleep", {"30"});
  ASSERT_NE(dropped, nullptr);
  dropped.reset();
}
#endif

}  // namespace
}  // namespace mero::diagnostics
