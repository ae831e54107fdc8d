// Files on Windows as the service meets them: the update request that a user may have replaced
// with a junction, a link or a second name of another file, and the program's own files, whose
// renames and deletes keep the system's error code.
#include <gtest/gtest.h>

#include <windows.h>
#include <winioctl.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "platform/error_text.h"
#include "platform/own_files.h"
#include "platform/regular_file.h"
#include "platform/win32/win32_support.h"

namespace mero::platform {
namespace {

struct TempFolder {
  TempFolder() {
    path = std::filesystem::temp_directory_path() / ("mero-files-" + std::to_string(::GetCurrentProcessId()));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mount-point form of a reparse buffer (the driver kit's REPARSE_DATA_BUFFER, which the
// MinGW headers lack).
struct MountPointBuffer {
  DWORD tag;
  WORD data_length;
  WORD reserved;
  WORD substitute_offset;
  WORD substitute_length;
  WORD print_offset;
  WORD print_length;
  wchar_t paths[512];
};

// A junction at link towards target, as a standard user can make one in a folder they may write.
bool make_junction(const std::filesystem::path& link, const std::filesystem::path& target) {
  if (!::CreateDirectoryW(link.wstring().c_str(), nullptr)) return false;
  const win32::UniqueHandle handle(::CreateFileW(link.wstring().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) return false;
  const std::wstring substitute = L"\\??\\" + target.wstring();
  MountPointBuffer buffer{};
  buffer.tag = IO_REPARSE_TAG_MOUNT_POINT;
  buffer.substitute_length = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  buffer.print_offset = static_cast<WORD>(buffer.substitute_length + sizeof(wchar_t));
  substitute.copy(buffer.paths, substitute.size());
  buffer.data_length = static_cast<WORD>(8 + buffer.print_offset + sizeof(wchar_t));
  DWORD returned = 0;
  return ::DeviceIoControl(handle.get(), FSCTL_SET_REPARSE_POINT, &buffer, buffer.data_length + 8, nullptr, 0, &returned,
                           nullptr) != 0;
}

TEST(RequestFile, APlainFileIsReadAndDeletedThroughOneOpen) {
  TempFolder dir;
  const auto request = dir.path / "update-request.json";
  write_text(request, "{\"url\":\"x\"}");
  const auto taken = take_regular_file(request, 100);
  EXPECT_EQ(taken.kind, TakenFile::Kind::Taken);
  EXPECT_EQ(taken.text, "{\"url\":\"x\"}");
  EXPECT_FALSE(std::filesystem::exists(request));
  EXPECT_EQ(take_regular_file(request, 100).kind, TakenFile::Kind::Missing);
}

TEST(RequestFile, AReadOnlyMarkDoesNotKeepTheRequestForTheNextPass) {
  // Left in place, the same request would be downloaded and installed again in every pass.
  TempFolder dir;
  const auto request = dir.path / "update-request.json";
  write_text(request, "{}");
  ASSERT_TRUE(::SetFileAttributesW(request.wstring().c_str(), FILE_ATTRIBUTE_READONLY)) << win32::last_error_text();
  const auto taken = take_regular_file(request, 100);
  EXPECT_EQ(taken.kind, TakenFile::Kind::Taken) << taken.reason;
  EXPECT_EQ(taken.text, "{}");
  EXPECT_FALSE(std::filesystem::exists(request));
  (void)::SetFileAttributesW(request.wstring().c_str(), FILE_ATTRIBUTE_NORMAL);  // what a failure left
}

TEST(RequestFile, AnOpportunisticLockOnItIsNotWaitedFor) {
  // The file's owner holds a lock that makes a plain open wait until they let go: the request is
  // not taken now (a later pass takes it) and the update work is not held.
  TempFolder dir;
  const auto request = dir.path / "update-request.json";
  write_text(request, "{}");
  win32::UniqueHandle holder(::CreateFileW(request.wstring().c_str(), GENERIC_READ,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                           FILE_FLAG_OVERLAPPED, nullptr));
  ASSERT_TRUE(holder);
  OVERLAPPED pending{};
  pending.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const win32::UniqueHandle event(pending.hEvent);
  const BOOL granted = ::DeviceIoControl(holder.get(), FSCTL_REQUEST_BATCH_OPLOCK, nullptr, 0, nullptr, 0, nullptr, &pending);
  if (granted || ::GetLastError() != ERROR_IO_PENDING) {
    GTEST_SKIP() << "this system grants no opportunistic lock: " << win32::last_error_text();
  }
  auto taken = std::async(std::launch::async, [&request] { return take_regular_file(request, 100); });
  const bool returned = taken.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  holder.reset();  // lets a waiting open go on, so that the test ends either way
  ASSERT_TRUE(returned) << "the request's open waited for the lock's holder";
  EXPECT_EQ(taken.get().kind, TakenFile::Kind::Missing);
  EXPECT_EQ(take_regular_file(request, 100).kind, TakenFile::Kind::Taken) << "with the lock gone it is taken";
}

// A folder holding a file that must survive whatever the service does at the request path.
struct Squat {
  TempFolder dir;
  std::filesystem::path target = dir.path / "target";
  std::filesystem::path sentinel = target / "sentinel.txt";
  std::filesystem::path request = dir.path / "update-request.json";
  Squat() {
    std::filesystem::create_directories(target);
    write_text(sentinel, "keep me");
  }
};

TEST(RequestFile, AJunctionOrSymbolicLinkIsNotFollowed) {
  // Nothing behind it is read or deleted: the sentinel stays in the folder it points at.
  struct Case {
    const char* name;
    std::function<bool(const std::filesystem::path& link, const std::filesystem::path& target)> make;
  };
  const Case cases[] = {
      {"junction", make_junction},
      {"symbolic link to the folder",
       [](const auto& link, const auto& target) {
         return ::CreateSymbolicLinkW(link.wstring().c_str(), target.wstring().c_str(),
                                      SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
       }},
  };
  std::string unmade;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Squat s;
    if (!c.make(s.request, s.target)) {
      unmade += std::string(c.name) + ": " + win32::last_error_text() + "; ";
      continue;
    }
    if (!std::filesystem::exists(std::filesystem::symlink_status(s.request))) {
      unmade += std::string(c.name) + ": reported made, but nothing is there; ";  // a stub's answer
      continue;
    }
    const auto taken = take_regular_file(s.request, 100);
    EXPECT_EQ(taken.kind, TakenFile::Kind::Refused);
    EXPECT_EQ(taken.reason, "a link");
    EXPECT_EQ(read_text(s.sentinel), "keep me");
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(s.request)));
    ::RemoveDirectoryW(s.request.wstring().c_str());
  }
  if (!unmade.empty()) GTEST_SKIP() << "not made here (the Linux unit test covers a link to a folder): " << unmade;
}

TEST(RequestFile, AFolderAndASecondNameAreLeftAlone) {
  Squat s;
  std::filesystem::create_directories(s.request / "inner");
  auto taken = take_regular_file(s.request, 100);
  EXPECT_EQ(taken.kind, TakenFile::Kind::Refused);
  EXPECT_EQ(taken.reason, "a folder");
  EXPECT_TRUE(std::filesystem::exists(s.request / "inner"));
  std::filesystem::remove_all(s.request);

  ASSERT_TRUE(::CreateHardLinkW(s.request.wstring().c_str(), s.sentinel.wstring().c_str(), nullptr))
      << win32::last_error_text();
  taken = take_regular_file(s.request, 100);
  EXPECT_EQ(taken.kind, TakenFile::Kind::Refused);
  EXPECT_EQ(taken.reason, "a file with 2 names");
  EXPECT_EQ(read_text(s.sentinel), "keep me");
  EXPECT_TRUE(std::filesystem::exists(s.request));
}

TEST(OwnFiles, RenamesAndDeletesKeepTheSystemsErrorCode) {
  TempFolder dir;
  const auto fresh = dir.path / "agent.exe.new";
  const auto exe = dir.path / "agent.exe";
  write_text(fresh, "new build");
  write_text(exe, "old build");

  {
    // A virus scanner reading the fresh download, sharing neither writes nor deletes.
    const win32::UniqueHandle scanner(
        ::CreateFileW(fresh.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(scanner);
    const auto held = rename_replacing(fresh, exe);
    EXPECT_EQ(held.value(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(held.category(), std::system_category());
    EXPECT_TRUE(is_file_in_use(held));
    EXPECT_FALSE(is_permission_denied(held));
    EXPECT_TRUE(system_error_text(held).ends_with("(os error 32)")) << system_error_text(held);
    EXPECT_EQ(delete_own_file(fresh).value(), ERROR_SHARING_VIOLATION);
  }
  EXPECT_FALSE(rename_replacing(fresh, exe));
  EXPECT_EQ(read_text(exe), "new build");

  const auto missing = rename_replacing(fresh, exe);
  EXPECT_EQ(missing.value(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(is_file_in_use(missing));
  EXPECT_FALSE(delete_own_file(fresh)) << "nothing there is no error";
  EXPECT_FALSE(delete_own_file(exe));
  EXPECT_FALSE(std::filesystem::exists(exe));
}

}  // namespace
}  // namespace mero::platform
