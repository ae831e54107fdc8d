// The Windows layer's own behaviour, under Wine: console text in the OEM code page and UTF-16,
// the system's error texts for file operations, the process list without opening processes,
// owners and access lists read back from folders, DPI awareness, and the Event Log API's
// absence being noticed.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/event_log.h"
#include "mero_usb/manager/tool_trust.h"
#include "platform/error_text.h"
#include "platform/host.h"
#include "mero_usb/platform/object_security.h"
#include "platform/sysinfo.h"
#include "platform/win32/win32_support.h"

namespace mero {
namespace {

namespace fs = std::filesystem;
using platform::win32::decode_console_bytes;

TEST(ConsoleText, OemCodePagesUtf16AndUtf8) {
  const struct {
    const char* name;
    std::string bytes;
    unsigned code_page;
    std::string text;
  } cases[] = {
      {"Spanish netsh key in 850", "    Se\xA4" "al                  : 91%\r\n", 850, "    Se\u00f1al                  : 91%\r\n"},
      {"German umlauts in 850", "Verschl\x81sselung \x84\x94\x81\xE1", 850, "Verschl\u00fcsselung \u00e4\u00f6\u00fc\u00df"},
      {"French accents in 850", "\x90tat : connect\x82", 850, "\u00c9tat : connect\u00e9"},
      {"the same byte in 437", "\x81", 437, "\u00fc"},
      {"UTF-16 with its mark", std::string("\xFF\xFE" "A\0\xE4\0", 6), 850, "A\u00e4"},
      {"UTF-16 without a mark", std::string("<\0E\0v\0>\0", 8), 850, "<Ev>"},
      {"well-formed UTF-8 stays", "Se\xC3\xB1" "al", 850, "Se\u00f1al"},
      {"ASCII", "route print", 850, "route print"},
      {"nothing", "", 850, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_console_bytes(c.bytes, c.code_page), c.text);
  }
}

TEST(FileErrors, TextsComeFromTheSystem) {
  const fs::path missing = fs::temp_directory_path() / "mero-no-such-file-for-errors";
  std::error_code ec;
  fs::rename(missing, missing.string() + ".2", ec);
  ASSERT_TRUE(ec);
  const std::string text = platform::system_error_text(ec);
  // FormatMessageW's words with the Win32 code, not the C library's errno text.
  EXPECT_EQ(text.find("Input/output error"), std::string::npos) << text;
  EXPECT_NE(text.find("(os error "), std::string::npos) << text;
  const std::error_code denied(ERROR_ACCESS_DENIED, std::system_category());
  EXPECT_EQ(platform::system_error_text(denied), platform::win32::error_text(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(platform::is_permission_denied(denied));
  EXPECT_TRUE(platform::is_permission_denied(std::error_code(ERROR_ACCESS_DENIED, std::generic_category())));
  EXPECT_FALSE(platform::is_permission_denied(std::error_code(ERROR_FILE_NOT_FOUND, std::system_category())));

  std::ifstream in(missing);
  ASSERT_FALSE(in);
  EXPECT_EQ(platform::last_file_error().category(), std::system_category());
}

TEST(ProcessList, CountsEveryProcessWithoutOpeningIt) {
  const auto snapshot = platform::take_system_snapshot();
  ASSERT_GT(snapshot.processes.size(), 1u);
  const auto self = platform::current_executable();
  ASSERT_TRUE(self);
  const std::string own_name = self->filename().string();
  const auto it = std::find_if(snapshot.processes.begin(), snapshot.processes.end(),
                               [&](const platform::ProcessMemory& p) { return _stricmp(p.name.c_str(), own_name.c_str()) == 0; });
  ASSERT_NE(it, snapshot.processes.end()) << own_name;
  EXPECT_GT(it->resident_bytes, 1u << 20);
}

struct LockedFolder {
  fs::path folder = fs::temp_directory_path() / ("mero-acl-" + std::to_string(::GetCurrentProcessId()));
  fs::path file = folder / "usbip.exe";
  LockedFolder() {
    fs::create_directories(folder);
    std::ofstream(file) << "MZ";
  }
  ~LockedFolder() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

std::string describe(const usb::ObjectSecurity& o) {
  std::string text = "owner " + o.owner_sid;
  for (const auto& e : o.allowed) text += " | " + e.sid + " " + std::to_string(e.mask) + (e.inherit_only ? " io" : "");
  return text;
}

// What the test's own user makes is that user's: such a tool is never run. (Which owners and
// access lists are trusted is tested on recorded till ACLs in the USB unit tests; Wine derives
// the access lists it reports from the Unix file modes, so only real Windows shows the rule on
// Program Files or on a C:\usbip made by hand.)
TEST(ToolTrust, OwnersAndAccessListsAreReadFromTheSystem) {
  LockedFolder dir;
  auto folder = usb::read_object_security(dir.folder);
  auto file = usb::read_object_security(dir.file);
  ASSERT_TRUE(folder && file);
  EXPECT_EQ(folder->owner_sid.rfind("S-1-", 0), 0u) << describe(*folder);
  EXPECT_FALSE(usb::is_trusted_principal(folder->owner_sid)) << describe(*folder);
  EXPECT_FALSE(folder->allowed.empty()) << describe(*folder);
  for (const auto& e : folder->allowed) EXPECT_EQ(e.sid.rfind("S-1-", 0), 0u) << describe(*folder);
  EXPECT_FALSE(usb::program_path_trusted({file, folder}));
  EXPECT_FALSE(usb::read_object_security(dir.folder / "missing.exe"));
}

TEST(DpiAwareness, TheProcessEndsUpAware) {
  platform::make_dpi_aware();
  EXPECT_TRUE(::IsProcessDPIAware());
}

TEST(EventLogApi, AStubbedApiLeavesTheReadingToTheTool) {
  // Wine's EvtQuery is a stub that fails: the tool is then run instead. A real Windows has the
  // API and answers here with the lines themselves.
  const auto lines = diagnostics::read_event_log_directly("System", 10, std::chrono::seconds(8));
  if (lines) {
    EXPECT_LE(lines->size(), 10u);
  } else {
    SUCCEED() << "Event Log API unavailable: wevtutil is used";
  }
}

}  // namespace
}  // namespace mero
