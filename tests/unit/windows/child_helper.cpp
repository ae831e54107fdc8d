// A child for the Windows layer's process tests.
//   child_helper print TEXT          prints TEXT and exits
//   child_helper sleep MS            sleeps and exits
//   child_helper spawn MS PIDFILE    starts "child_helper sleep MS" with inheritance of its own
//                                    standard handles, writes its process id to PIDFILE and exits
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc >= 3 && std::wcscmp(argv[1], L"print") == 0) {
    std::fputws(argv[2], stdout);
    return 0;
  }
  if (argc >= 3 && std::wcscmp(argv[1], L"sleep") == 0) {
    ::Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
    return 0;
  }
  if (argc >= 4 && std::wcscmp(argv[1], L"spawn") == 0) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" sleep " + argv[2];
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) return 2;
    FILE* f = _wfopen(argv[3], L"w");
    if (f == nullptr) return 3;
    std::fprintf(f, "%lu", info.dwProcessId);
    std::fclose(f);
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    return 0;
  }
  return 1;
}
