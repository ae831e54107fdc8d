// Every program the Windows layer runs is named by its full path in the system folder, and the
// child-process layer never looks a program up: a curl.exe a user put on the search path (or
// beside the program) is never the one that runs, and a missing tool is not found.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/event_log.h"
#include "platform/win32/child_process_win32.h"
#include "platform/win32/win32_support.h"
#include "platform/win32/windows_tools.h"
#include "support/log_capture.h"
#include "updater/download.h"
#include "platform/program_runner.h"

namespace mero::platform::win32 {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for the test's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const std::wstring& value) : name_(name) {
    ::SetEnvironmentVariableW(name_, value.c_str());
  }
  ~ScopedEnv() { ::SetEnvironmentVariableW(name_, nullptr); }

 private:
  const wchar_t* name_;
};

struct TempFolder {
  fs::path path = fs::temp_directory_path() / ("mero-tools-" + std::to_string(::GetCurrentProcessId()));
  TempFolder() {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

fs::path own_folder() {
  wchar_t buffer[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  return fs::path(std::wstring(buffer, n)).parent_path();
}

struct Program {
  const char* what;
  std::string program;
  const wchar_t* expected;  // below the system folder
};

std::vector<Program> every_program() {
  return {
      {"route", route_print_command().program, L"route.exe"},
      {"arp", arp_table_command("192.168.1.10").program, L"arp.exe"},
      {"netsh", wlan_interfaces_command().program, L"netsh.exe"},
      {"wevtutil", diagnostics::event_log_tool("System", 5)->program, L"wevtutil.exe"},
      {"where", where_command("usbip.exe").program, L"where.exe"},
      {"curl", updater::curl_program(), L"curl.exe"},
      {"powershell", updater::powershell_program(), L"WindowsPowerShell\\v1.0\\powershell.exe"},
  };
}

TEST(SystemTools, EveryProgramIsAFullPathInTheSystemFolder) {
  wchar_t system[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  ASSERT_GT(n, 0u);
  for (const auto& p : every_program()) {
    SCOPED_TRACE(p.what);
    EXPECT_EQ(p.program, to_utf8(std::wstring(system, n) + L"\\" + p.expected));
  }
  // A test build's stand-ins: the same names in another folder.
  TempFolder temp;
  const fs::path folder = temp.path / L"\u0421\u0438\u0441\u0442\u0435\u043c\u0430";  // outside any ANSI code page
  ScopedEnv moved(L"MERO_SYSTEM_DIR", folder.native());
  for (const auto& p : every_program()) {
    SCOPED_TRACE(p.what);
    EXPECT_EQ(p.program, to_utf8((folder / p.expected).native()));
  }
}

TEST(SystemTools, AProgramIsNeverLookedFor) {
  // child_helper.exe lies in the test's own folder, the first place a search would look.
  auto bare = ChildProcess::start("child_helper.exe", {}, {});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), "not a full path: child_helper.exe");
  auto missing = ChildProcess::start(to_utf8((own_folder() / L"no-such-tool.exe").native()), {}, {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}

// A system without curl.exe (Windows 10 1607): the download falls back to PowerShell with its one
// warning, also when a curl.exe waits on the search path and beside the program; neither is run.
TEST(SystemTools, MissingCurlFallsBackToPowerShellWithoutASearch) {
  TempFolder temp;
  const fs::path system = temp.path / "System32";
  const fs::path planted = temp.path / "tools";
  fs::create_directories(system);
  fs::create_directories(planted);
  const fs::path helper = own_folder() / L"child_helper.exe";
  fs::copy_file(helper, planted / "curl.exe");
  fs::copy_file(helper, own_folder() / "curl.exe", fs::copy_options::overwrite_existing);
  fs::create_directories(system / "WindowsPowerShell" / "v1.0");
  fs::copy_file(helper, system / "WindowsPowerShell" / "v1.0" / "powershell.exe");

  ScopedEnv moved(L"MERO_SYSTEM_DIR", system.native());
  wchar_t old_path[32767];
  const DWORD old_size = ::GetEnvironmentVariableW(L"PATH", old_path, 32767);
  const std::wstring searched = planted.native() + L";" + std::wstring(old_path, old_size);
  ::SetEnvironmentVariableW(L"PATH", searched.c_str());

  test::LogCapture logs;
  const auto result = updater::download_file("https://downloads.mero.invalid/downloads/mero-agent-win.exe",
                                             temp.path / "agent.exe.new", updater::run_program);
  ::SetEnvironmentVariableW(L"PATH", std::wstring(old_path, old_size).c_str());
  std::error_code ignored;
  fs::remove(own_folder() / "curl.exe", ignored);

  // The helper plays PowerShell: it knows none of its arguments and exits with 1.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().rfind("download failed: ", 0), 0u) << result.error();
  const auto warnings = logs.messages();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("curl.exe unavailable (", 0), 0u) << warnings[0];
  EXPECT_NE(warnings[0].find("(os error 2)), falling back to PowerShell"), std::string::npos) << warnings[0];
}

}  // namespace
}  // namespace mero::platform::win32
