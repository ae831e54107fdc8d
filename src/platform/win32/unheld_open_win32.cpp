#include "platform/win32/unheld_open_win32.h"

#include <winternl.h>

#include <vector>

namespace mero::platform::win32 {
namespace {

constexpr NTSTATUS OPLOCK_BREAK_IN_PROGRESS = 0x00000108;
constexpr DWORD OPLOCK_BREAK_ERROR = 742;  // ERROR_OPLOCK_BREAK_IN_PROGRESS
constexpr ULONG OPENED_REPARSE_POINT = 0x00200000;  // FILE_OPEN_REPARSE_POINT
constexpr ULONG FOR_BACKUP_INTENT = 0x00004000;     // FILE_OPEN_FOR_BACKUP_INTENT
constexpr ULONG NON_DIRECTORY = 0x00000040;         // FILE_NON_DIRECTORY_FILE
constexpr ULONG SYNCHRONOUS = 0x00000020;           // FILE_SYNCHRONOUS_IO_NONALERT

// The system's own name of a full path: "\??\C:\...", "\??\UNC\server\share\...".
std::wstring nt_name(const std::wstring& name) {
  const DWORD size = ::GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (size == 0) return {};
  std::vector<wchar_t> full(size);
  const DWORD n = ::GetFullPathNameW(name.c_str(), size, full.data(), nullptr);
  if (n == 0 || n >= size) return {};
  const std::wstring path(full.data(), n);
  if (path.rfind(L"\\\\?\\", 0) == 0 || path.rfind(L"\\\\.\\", 0) == 0) return L"\\??\\" + path.substr(4);
  if (path.rfind(L"\\\\", 0) == 0) return L"\\??\\UNC\\" + path.substr(2);
  return L"\\??\\" + path;
}

ULONG nt_disposition(DWORD disposition) {
  switch (disposition) {
    case OPEN_ALWAYS: return FILE_OPEN_IF;
    case CREATE_NEW: return FILE_CREATE;
    default: return FILE_OPEN;
  }
}

}  // namespace

HANDLE open_unheld(const std::wstring& name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* made_with,
                   DWORD disposition, DWORD flags) {
  std::wstring system_name = nt_name(name);
  if (system_name.empty()) return INVALID_HANDLE_VALUE;
  UNICODE_STRING text{};
  text.Buffer = system_name.data();
  text.Length = static_cast<USHORT>(system_name.size() * sizeof(wchar_t));
  text.MaximumLength = text.Length;
  OBJECT_ATTRIBUTES object{};
  InitializeObjectAttributes(&object, &text, OBJ_CASE_INSENSITIVE, nullptr,
                             made_with != nullptr ? made_with->lpSecurityDescriptor : nullptr);
  ULONG options = SYNCHRONOUS | FILE_COMPLETE_IF_OPLOCKED;
  if ((flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0) options |= OPENED_REPARSE_POINT;
  options |= (flags & FILE_FLAG_BACKUP_SEMANTICS) != 0 ? FOR_BACKUP_INTENT : NON_DIRECTORY;
  IO_STATUS_BLOCK io{};
  HANDLE handle = nullptr;
  const NTSTATUS status = ::NtCreateFile(&handle, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &object, &io, nullptr,
                                         FILE_ATTRIBUTE_NORMAL, share, nt_disposition(disposition), options, nullptr, 0);
  if (status == OPLOCK_BREAK_IN_PROGRESS) {
    ::CloseHandle(handle);
    ::SetLastError(OPLOCK_BREAK_ERROR);
    return INVALID_HANDLE_VALUE;
  }
  if (!NT_SUCCESS(status)) {
    ::SetLastError(::RtlNtStatusToDosError(status));
    return INVALID_HANDLE_VALUE;
  }
  ::SetLastError(io.Information == FILE_OPENED && disposition == OPEN_ALWAYS ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

}  // namespace mero::platform::win32
