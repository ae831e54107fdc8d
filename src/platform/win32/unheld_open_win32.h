// Opening a file or folder that another account may hold an opportunistic lock on. CreateFileW
// waits, without end, for the holder to let an exclusive lock go before it returns; a standard
// user who holds one on a file the service opens would freeze the service for as long as they
// like. This open asks the system not to wait.
#pragma once

#include <windows.h>

#include <string>

namespace mero::platform::win32 {

// As CreateFileW(name, access, share, made_with, disposition, flags) for OPEN_EXISTING,
// OPEN_ALWAYS and CREATE_NEW, with FILE_FLAG_OPEN_REPARSE_POINT and FILE_FLAG_BACKUP_SEMANTICS
// honoured, except that a file held under another program's exclusive lock is not waited for:
// INVALID_HANDLE_VALUE with ERROR_OPLOCK_BREAK_IN_PROGRESS (742). The last error is
// ERROR_ALREADY_EXISTS after OPEN_ALWAYS found the file there.
HANDLE open_unheld(const std::wstring& name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* made_with,
                   DWORD disposition, DWORD flags);

}  // namespace mero::platform::win32
