// The service's start-up on Windows: the recovery records it hands to the Service Control
// Manager, folder and file rights set and read back (GetNamedSecurityInfoW) as far as the system
// keeps them, and the point-of-sale folder left as it is.
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <winioctl.h>
#include <sddl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "platform/private_log.h"
#include "platform/win32/service_config_win32.h"
#include "platform/win32/unheld_open_win32.h"
#include "platform/win32/win32_support.h"
#include "service/service_setup.h"

namespace mero::service::win32 {
namespace {

TEST(ServiceRecovery, FailureActionsRestartAfter5And5And30Seconds) {
  const auto config = failure_actions(ServiceRecovery{});
  EXPECT_EQ(config->info.dwResetPeriod, 86400u);
  ASSERT_EQ(config->info.cActions, 3u);
  ASSERT_EQ(config->info.lpsaActions, config->actions.data());
  const DWORD delays[] = {5000, 5000, 30000};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(config->info.lpsaActions[i].Type, SC_ACTION_RESTART);
    EXPECT_EQ(config->info.lpsaActions[i].Delay, delays[i]);
  }
  EXPECT_EQ(config->info.lpRebootMsg, nullptr);
  EXPECT_EQ(config->info.lpCommand, nullptr);
  // Also after a stop with an exit code, such as the exit after an installed update.
  EXPECT_EQ(config->flag.fFailureActionsOnNonCrashFailures, TRUE);
}

TEST(FolderRights, AccessMasksAndInheritance) {
  struct Case {
    AccessRule rule;
    bool folder;
    ACCESS_MASK mask;
    BYTE flags;
  };
  const Case cases[] = {
      {{Trustee::System, Access::FullControl, Scope::FolderAndContents}, true, FILE_ALL_ACCESS,
       CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE},
      {{Trustee::Users, Access::Read, Scope::FolderAndContents}, true, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE,
       CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE},
      // Add files, nothing else: no sub-folders, no deleting what is in the folder.
      {{Trustee::Users, Access::AddFiles, Scope::FolderOnly}, true, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE | FILE_ADD_FILE, 0},
      {{Trustee::CreatorOwner, Access::Modify, Scope::NewFiles}, true,
       FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE, OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE},
      {{Trustee::Users, Access::Modify, Scope::ThisFile}, false,
       FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE, 0},
  };
  for (const auto& c : cases) {
    const AceParts parts = ace_parts(c.rule, c.folder);
    EXPECT_EQ(parts.mask, c.mask);
    EXPECT_EQ(parts.flags, c.flags);
    if (c.rule.access == Access::Read || c.rule.access == Access::AddFiles) {
      // Nothing that lets a user take away or replace what is in a folder.
      EXPECT_EQ(parts.mask & (FILE_DELETE_CHILD | FILE_ADD_SUBDIRECTORY | DELETE | WRITE_DAC | WRITE_OWNER), 0u);
    }
  }
}

struct TempFolder {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("mero-rights-" + std::to_string(::GetCurrentProcessId()));
  TempFolder() {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

std::string sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "?";
  std::string result = platform::win32::to_utf8(text);
  ::LocalFree(text);
  return result;
}

struct ReadBack {
  std::string owner;
  bool is_protected = false;
  std::vector<std::string> aces;  // "SID mask flags"
};

ReadBack read_back(const std::filesystem::path& path) {
  ReadBack result;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status = ::GetNamedSecurityInfoW(path.wstring().c_str(), SE_FILE_OBJECT,
                                               OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                                               &dacl, nullptr, &descriptor);
  EXPECT_EQ(status, static_cast<DWORD>(ERROR_SUCCESS));
  if (status != ERROR_SUCCESS) return result;
  result.owner = owner != nullptr ? sid_text(owner) : "";
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (::GetSecurityDescriptorControl(descriptor, &control, &revision)) result.is_protected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    char mask[64];
    std::snprintf(mask, sizeof mask, " 0x%lx 0x%x", static_cast<unsigned long>(allowed->Mask),
                  static_cast<unsigned>(allowed->Header.AceFlags & VALID_INHERIT_FLAGS));
    result.aces.push_back(sid_text(&allowed->SidStart) + mask);
  }
  ::LocalFree(descriptor);
  return result;
}

// Wine keeps no DACL set on a file or folder: it reads back an owner and rights made up from the
// Unix file's mode, so there the rules are checked through ace_parts only.
bool wine_made_up(const ReadBack& got) {
  const bool wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  return wine && got.owner != "S-1-5-32-544";
}

TEST(FolderRights, SetAndReadBack) {
  TempFolder temp;
  const auto folder = temp.path / "ProgramData-Mero";
  const std::vector<AccessRule> rules = {{Trustee::System, Access::FullControl, Scope::FolderAndContents},
                                         {Trustee::Administrators, Access::FullControl, Scope::FolderAndContents},
                                         {Trustee::Users, Access::AddFiles, Scope::FolderOnly},
                                         {Trustee::CreatorOwner, Access::Modify, Scope::NewFiles}};
  ASSERT_TRUE(protect_path({folder, true, rules}));  // made when missing
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  // A file is made empty when missing.
  const auto file = temp.path / "device-id";
  ASSERT_TRUE(protect_path({file, false, {{Trustee::Users, Access::Modify, Scope::ThisFile}}}));
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
  EXPECT_EQ(std::filesystem::file_size(file), 0u);

  const ReadBack got = read_back(folder);
  if (wine_made_up(got)) GTEST_SKIP() << "Wine keeps no DACL; it reads back " << got.owner;
  EXPECT_EQ(got.owner, "S-1-5-32-544");
  EXPECT_TRUE(got.is_protected);
  EXPECT_EQ(got.aces, (std::vector<std::string>{"S-1-5-18 0x1f01ff 0x3", "S-1-5-32-544 0x1f01ff 0x3",
                                                "S-1-5-32-545 0x1200ab 0x0", "S-1-3-0 0x1301bf 0x9"}));
  EXPECT_EQ(read_back(file).aces, std::vector<std::string>{"S-1-5-32-545 0x1301bf 0x0"});
}

TEST(FolderRights, AFileWithASecondNameIsLeftAlone) {
  TempFolder temp;
  const auto target = temp.path / "system-file";
  { std::ofstream(target) << "x"; }
  const auto planted = temp.path / "device-id";
  ASSERT_TRUE(::CreateHardLinkW(planted.wstring().c_str(), target.wstring().c_str(), nullptr));
  const auto before = read_back(target);
  const auto result = protect_path({planted, false, {{Trustee::Users, Access::Modify, Scope::ThisFile}}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the file has another name (hard link)");
  EXPECT_EQ(read_back(target).aces, before.aces);

  // The wrong kind of object in the place of a folder or a file.
  EXPECT_EQ(protect_path({target, true, {}}).error(), "it is not a folder");
  EXPECT_EQ(protect_path({temp.path, false, {}}).error(), "it is a folder");
}

// The service's start-up on the point-of-sale folder: a file the point-of-sale program made there
// before keeps its rights and stays writable, and so does the folder; only the agent's two files
// get rights of their own.
TEST(FolderRights, ThePointOfSaleFolderAndItsFilesKeepTheirRights) {
  TempFolder temp;
  const auto brenix = temp.path / "Brenix";
  std::filesystem::create_directories(brenix);
  const auto journal = brenix / "journal.db";
  { std::ofstream(journal) << "sale 1\n"; }
  const auto folder_before = read_back(brenix);
  const auto journal_before = read_back(journal);

  auto setup = make_platform_service_setup();
  std::vector<std::string> lines;
  const auto prepared = prepare_service(*setup, brenix, temp.path / "ProgramData-Mero", brenix / "mero-service.log",
                                        [&lines](std::string_view line) { lines.emplace_back(line); });
  EXPECT_TRUE(prepared.brenix && prepared.program_data);
  for (const auto& line : lines) EXPECT_EQ(line.rfind("rights of ", 0), std::string::npos) << line;
  EXPECT_EQ(read_back(brenix).aces, folder_before.aces);
  EXPECT_EQ(read_back(brenix).is_protected, folder_before.is_protected);
  EXPECT_EQ(read_back(journal).aces, journal_before.aces);
  platform::win32::UniqueHandle writer(::CreateFileW(journal.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  EXPECT_TRUE(writer) << platform::win32::last_error_text();
  EXPECT_TRUE(std::filesystem::is_regular_file(brenix / "device-id"));

  const ReadBack log = read_back(brenix / "mero-service.log");
  if (wine_made_up(log)) GTEST_SKIP() << "Wine keeps no DACL; it reads back " << log.owner;
  EXPECT_TRUE(log.is_protected);
  EXPECT_EQ(log.aces, (std::vector<std::string>{"S-1-5-18 0x1f01ff 0x0", "S-1-5-32-544 0x1f01ff 0x0"}));
  EXPECT_EQ(read_back(brenix / "device-id").aces,
            (std::vector<std::string>{"S-1-5-18 0x1f01ff 0x0", "S-1-5-32-544 0x1f01ff 0x0", "S-1-5-32-545 0x1301bf 0x0"}));
}

TEST(FolderRights, FoldersInUseAreMadeAndCheckedButNotChanged) {
  TempFolder temp;
  const auto folder = temp.path / "Brenix";
  ASSERT_TRUE(use_folder(folder));  // made when missing
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  const auto file = temp.path / "file";
  { std::ofstream(file) << "x"; }
  EXPECT_EQ(use_folder(file).error(), "it is not a folder");

  // The service's own (this process's) folder, and nothing at all, stay where they are.
  for (const auto& path : {folder, temp.path / "missing"}) {
    const auto checked = set_aside_if_foreign(path, temp.path / "aside");
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_FALSE(checked->moved);
  }
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_FALSE(std::filesystem::exists(temp.path / "aside"));
}

// A folder that another account made (again, in the moment after the service moved theirs
// aside) is not taken over with whatever they put inside, and keeps its rights.
TEST(FolderRights, AFolderAnotherAccountMadeIsNotTakenOver) {
  TempFolder temp;
  const auto folder = temp.path / "Mero";
  std::filesystem::create_directories(folder);
  std::vector<uint8_t> users(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(users.size());
  ASSERT_TRUE(::CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users.data(), &size));
  const DWORD given = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(folder.wstring().c_str()), SE_FILE_OBJECT,
                                              OWNER_SECURITY_INFORMATION, users.data(), nullptr, nullptr, nullptr);
  if (given != ERROR_SUCCESS || read_back(folder).owner != "S-1-5-32-545") {
    GTEST_SKIP() << "this system keeps no owner given to a folder (" << given << ", " << read_back(folder).owner << ")";
  }
  const auto protected_folder = protect_path({folder, true, {{Trustee::System, Access::FullControl, Scope::FolderAndContents}}});
  ASSERT_FALSE(protected_folder);
  EXPECT_EQ(protected_folder.error(), "it belongs to S-1-5-32-545");
  EXPECT_EQ(read_back(folder).owner, "S-1-5-32-545");
}

TEST(PrivateLog, AHardLinkInTheLogsPlaceLosesOnlyItsName) {
  TempFolder temp;
  const auto target = temp.path / "system-file";
  { std::ofstream(target) << "precious"; }
  const auto log = temp.path / "mero-service.log";
  ASSERT_TRUE(::CreateHardLinkW(log.wstring().c_str(), target.wstring().c_str(), nullptr));
  ASSERT_TRUE(platform::append_private_log(log, "line\n", 100));
  auto text = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  EXPECT_EQ(text(target), "precious");
  // A reader holding the log open (without sharing deletion) does not stop the next line.
  std::ifstream reader(log);
  ASSERT_TRUE(platform::append_private_log(log, "more\n", 100));
  reader.close();
  EXPECT_EQ(text(log), "line\nmore\n");
  // Past the limit the file is emptied through its handle before the next line.
  ASSERT_TRUE(platform::append_private_log(log, std::string(200, 'x'), 100));
  ASSERT_TRUE(platform::append_private_log(log, "fresh\n", 100));
  EXPECT_EQ(std::filesystem::file_size(log), 6u);
}

// A user who holds an exclusive opportunistic lock on the log (or a file the service sets rights
// on) does not make the service wait for them: the open gives up at once and the line is dropped.
TEST(PrivateLog, AnOpportunisticLockOnTheLogIsNotWaitedFor) {
  TempFolder temp;
  const auto log = temp.path / "mero-service.log";
  { std::ofstream(log) << "old\n"; }
  platform::win32::UniqueHandle holder(::CreateFileW(log.wstring().c_str(), GENERIC_READ,
                                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                      OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
  ASSERT_TRUE(holder);
  OVERLAPPED pending{};
  pending.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  platform::win32::UniqueHandle event(pending.hEvent);
  const BOOL granted = ::DeviceIoControl(holder.get(), FSCTL_REQUEST_BATCH_OPLOCK, nullptr, 0, nullptr, 0, nullptr, &pending);
  if (granted || ::GetLastError() != ERROR_IO_PENDING) {
    GTEST_SKIP() << "this system grants no opportunistic lock: " << platform::win32::last_error_text();
  }
  auto line = std::async(std::launch::async, [&log] { return platform::append_private_log(log, "line\n", 1000); });
  const bool returned = line.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  holder.reset();  // lets a waiting open go on, so that the test ends either way
  ASSERT_TRUE(returned) << "the log's open waited for the lock's holder";
  EXPECT_FALSE(line.get());
  const platform::win32::UniqueHandle probe(platform::win32::open_unheld(log.wstring(), READ_CONTROL, FILE_SHARE_READ,
                                                                         nullptr, OPEN_EXISTING, 0));
  EXPECT_TRUE(probe) << "with the lock gone the file opens again: " << platform::win32::last_error_text();
}

}  // namespace
}  // namespace mero::service::win32
