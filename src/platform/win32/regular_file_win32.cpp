#include "platform/regular_file.h"

#include <algorithm>

#include "platform/win32/unheld_open_win32.h"
#include "platform/win32/win32_support.h"

namespace mero::platform {
namespace {

TakenFile refused(std::string reason) { return {TakenFile::Kind::Refused, {}, std::move(reason)}; }

bool set_delete_disposition(HANDLE file) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  return ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// The file's owner may have marked it read-only, which refuses a delete even to the service; the
// mark is taken off through the same handle first. A file that still cannot be deleted would be
// acted on again in every pass, so the caller leaves it alone instead.
bool delete_through(HANDLE file, DWORD attributes) {
  if (set_delete_disposition(file)) return true;
  if ((attributes & FILE_ATTRIBUTE_READONLY) == 0) return false;
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = attributes & ~FILE_ATTRIBUTE_READONLY;
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  return ::SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic) != 0 && set_delete_disposition(file);
}

}  // namespace

TakenFile take_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link or junction itself instead of its target;
  // FILE_FLAG_BACKUP_SEMANTICS lets a folder open so that it is recognised (and left alone) rather
  // than taken for a missing file. DELETE access lets the same handle delete the file afterwards (and
  // FILE_WRITE_ATTRIBUTES take off a read-only mark that would refuse it). The file's owner may hold
  // an oplock on it: the open does not wait for them, the file is simply taken in a later pass.
  const win32::UniqueHandle file(win32::open_unheld(path.wstring(), GENERIC_READ | DELETE | FILE_WRITE_ATTRIBUTES,
                                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS));
  if (!file) return {};
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) return refused("a device or pipe");
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return {};
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return refused("a link");
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return refused("a folder");
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) return refused("a device or pipe");
  if (info.nNumberOfLinks > 1) return refused("a file with " + std::to_string(info.nNumberOfLinks) + " names");

  TakenFile taken{TakenFile::Kind::Taken, std::string(max_bytes, '\0'), {}};
  std::size_t used = 0;
  while (used < max_bytes) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(max_bytes - used, 1u << 20));
    DWORD got = 0;
    if (!::ReadFile(file.get(), taken.text.data() + used, want, &got, nullptr)) return {};
    if (got == 0) break;
    used += got;
  }
  taken.text.resize(used);

  // Deleted through the handle that read it: whatever has the name by now, only this file goes.
  if (!delete_through(file.get(), info.dwFileAttributes)) return refused("a file that cannot be deleted");
  return taken;
}

}  // namespace mero::platform
