// download_file: the exact tool invocations, the fallback and its texts, and real downloads from a
// local HTTPS server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "https_fixture.h"
#include "platform/program_runner.h"
#include "support/log_capture.h"
#include "update_fixtures.h"
#include "updater/download.h"

namespace mero::updater {
namespace {

struct Call {
  std::string program;
  std::vector<std::string> arguments;
};

// Answers each program with a scripted outcome and records the calls.
struct ScriptedRunner {
  std::vector<Call> calls;
  std::optional<Result<ProgramOutcome>> curl, powershell;

  ProgramRunner runner() {
    return [this](const std::string& program, const std::vector<std::string>& arguments) -> Result<ProgramOutcome> {
      calls.push_back({program, arguments});
      return program == curl_program() ? *curl : *powershell;
    };
  }
};

const std::string URL = "https://dl.example/downloads/mero-agent-win.exe";
const std::string DEST = "/opt/mero/mero-agent.new";

std::vector<std::string> curl_arguments() { return {"-fsSL", "--max-time", "120", "-o", DEST, URL}; }

std::vector<std::string> powershell_arguments() {
  return {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", powershell_download_command(URL, DEST)};
}

TEST(DownloadFile, ToolsFallbackAndTexts) {
  const auto spawn_error = [](const char* text) { return Result<ProgramOutcome>(fail(std::string(text))); };
  const auto exited = [](int code, std::string err) { return Result<ProgramOutcome>(ProgramOutcome{code, "", err}); };
  struct Case {
    const char* name;
    Result<ProgramOutcome> curl;
    Result<ProgramOutcome> powershell;
    std::string error;    // empty: success
    std::string warning;  // empty: none
    bool powershell_runs;
  };
  const std::vector<Case> cases = {
      {"curl succeeds", exited(0, "noise"), exited(1, ""), "", "", false},
      {"curl missing, PowerShell succeeds", spawn_error("No such file or directory (os error 2)"), exited(0, ""), "",
       "curl.exe unavailable (No such file or directory (os error 2)), falling back to PowerShell", true},
      {"curl fails, PowerShell fails", exited(22, "curl: (22) The requested URL returned error: 404\n"),
       exited(1, "  Invoke-WebRequest: not found \xff\r\n"), "download failed: Invoke-WebRequest: not found \xef\xbf\xbd",
       "curl.exe failed (curl: (22) The requested URL returned error: 404), falling back to PowerShell", true},
      {"both missing", spawn_error("No such file or directory (os error 2)"),
       spawn_error("No such file or directory (os error 2)"),
       "powershell download spawn failed: No such file or directory (os error 2)",
       "curl.exe unavailable (No such file or directory (os error 2)), falling back to PowerShell", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    ScriptedRunner script;
    script.curl = c.curl;
    script.powershell = c.powershell;
    const auto result = download_file(URL, DEST, script.runner());

    if (c.error.empty()) {
      EXPECT_TRUE(result.ok()) << result.error();
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.error);
    }
    ASSERT_EQ(script.calls.size(), c.powershell_runs ? 2u : 1u);
    EXPECT_EQ(script.calls[0].program, curl_program());
    EXPECT_EQ(script.calls[0].arguments, curl_arguments());
    if (c.powershell_runs) {
      EXPECT_EQ(script.calls[1].program, powershell_program());
      EXPECT_EQ(script.calls[1].arguments, powershell_arguments());
    }
    const auto lines = log.lines();
    if (c.warning.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("mero_agent_win::updater"), std::string::npos) << lines[0];
      EXPECT_EQ(log.messages()[0], c.warning);
    }
  }
}

TEST(DownloadFile, PowerShellCommandDoublesSingleQuotes) {
  EXPECT_EQ(powershell_download_command("https://h/downloads/mero-agent-win'1.exe", "C:\\It's\\agent.exe.new"),
            "[Net.ServicePointManager]::SecurityProtocol = [Net.SecurityProtocolType]::Tls12; Invoke-WebRequest "
            "-UseBasicParsing -TimeoutSec 120 -Uri 'https://h/downloads/mero-agent-win''1.exe' -OutFile "
            "'C:\\It''s\\agent.exe.new'");

  // PowerShell closes a single-quoted string at the apostrophe and at the four typographic single
  // quotes alike; each must come out doubled, neighbouring characters untouched.
  struct Case {
    std::string text;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"''", "''''"},
      {"a\u2018b", "a\u2018\u2018b"},
      {"win\u2019;calc;#.exe", "win\u2019\u2019;calc;#.exe"},
      {"\u201a", "\u201a\u201a"},
      {"x\u201by", "x\u201b\u201by"},
      {"'\u2018\u2019\u201a\u201b'", "''\u2018\u2018\u2019\u2019\u201a\u201a\u201b\u201b''"},
      // Neighbours of the quote block and other quotation marks stay single.
      {"\u2017\u201c\u201d\u00b4`\"", "\u2017\u201c\u201d\u00b4`\""},
      {"", ""},
  };
  const std::string head =
      "[Net.ServicePointManager]::SecurityProtocol = [Net.SecurityProtocolType]::Tls12; Invoke-WebRequest "
      "-UseBasicParsing -TimeoutSec 120 -Uri '";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(powershell_download_command(c.text, c.text), head + c.quoted + "' -OutFile '" + c.quoted + "'");
  }
}

class LocalDownload : public ::testing::Test {
 protected:
  LocalDownload() { std::filesystem::create_directories(root_); }
  test::TempDir dir_;
  std::filesystem::path root_ = dir_ / "www";
};

TEST_F(LocalDownload, FetchesTheFileOverHttps) {
  MERO_NEEDS_HTTPS_SERVER();
  const auto body = test::elf_image(MIN_BINARY_SIZE + 77);
  test::write_file(root_ / "mero-agent-win.exe", body);
  test::LocalHttpsServer server(root_);
  test::LogCapture log;

  const auto dest = dir_ / "agent.new";
  const auto result = download_file(server.url("/mero-agent-win.exe"), dest);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(test::read_bytes(dest), body);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(LocalDownload, NotFoundFallsThroughToPowerShell) {
  MERO_NEEDS_HTTPS_SERVER();
  test::LocalHttpsServer server(root_);
  test::LogCapture log;

  const auto result = download_file(server.url("/missing.exe"), dir_ / "agent.new");
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().starts_with("powershell download spawn failed: ")) << result.error();
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0],
            "curl.exe failed (curl: (22) The requested URL returned error: 404), falling back to PowerShell");
}

TEST_F(LocalDownload, CurlMissingFromThePath) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows runs curl.exe by its full path in the system folder, never through PATH";
#else
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path != nullptr ? old_path : "";
  const auto empty_bin = dir_ / "bin";
  std::filesystem::create_directories(empty_bin);
  ::setenv("PATH", empty_bin.c_str(), 1);
  test::LogCapture log;

  const auto result = download_file("https://127.0.0.1:9/x.exe", dir_ / "agent.new");
  ::setenv("PATH", saved.c_str(), 1);

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "powershell download spawn failed: No such file or directory (os error 2)");
  EXPECT_EQ(log.messages(), std::vector<std::string>{
                                "curl.exe unavailable (No such file or directory (os error 2)), falling back to PowerShell"});
#endif
}

TEST(RunProgram, CapturesBothStreamsAndTheExitCode) {
#ifdef _WIN32
  GTEST_SKIP() << "needs /bin/sh (the Windows child processes are tested in the Windows layer's tests)";
#else
  auto outcome = run_program("/bin/sh", {"-c", "printf out; printf err >&2; exit 7"});
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome->exit_code, 7);
  EXPECT_EQ(outcome->standard_output, "out");
  EXPECT_EQ(outcome->standard_error, "err");

  // A chatty child is drained to its end; only the first MAX_CAPTURED_OUTPUT bytes are kept.
  auto chatty = run_program("/bin/sh", {"-c", "head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2"});
  ASSERT_TRUE(chatty.ok()) << chatty.error();
  EXPECT_EQ(chatty->exit_code, 0);
  EXPECT_EQ(chatty->standard_output.size(), MAX_CAPTURED_OUTPUT);
  EXPECT_EQ(chatty->standard_error.size(), MAX_CAPTURED_OUTPUT);
#endif
}

}  // namespace
}  // namespace mero::updater
