#include <algorithm>
#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>
#include <iphlpapi.h>
#include <malloc.h>

#include <memory>

#include "platform/host.h"
#include "platform/test_setting.h"
#include "platform/win32/adapters_win32.h"
#include "platform/win32/instance_guard_win32.h"
#include "platform/win32/win32_support.h"
#include "util/utf8.h"

namespace mero::platform {
namespace {

// The fixed folder, or the folder a test build is given in the test setting `name`.
std::filesystem::path fixed_dir(const char* name, const wchar_t* fallback) {
  if (auto v = test_setting(name); v && !v->empty()) return std::filesystem::path(win32::to_wide(*v));
  return fallback;
}

// ProcessPrng is the system's own generator on Windows 10 and later; older builds (and Wine)
// lack it and use BCryptGenRandom.
using ProcessPrngFn = BOOL(WINAPI*)(PBYTE, SIZE_T);

ProcessPrngFn process_prng() {
  static const ProcessPrngFn fn = [] {
    HMODULE module = ::LoadLibraryExW(L"bcryptprimitives.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return ProcessPrngFn{};
    return reinterpret_cast<ProcessPrngFn>(reinterpret_cast<void*>(::GetProcAddress(module, "ProcessPrng")));
  }();
  return fn;
}

}  // namespace

std::optional<std::string> env_var(const char* name) {
  const std::wstring wide_name = win32::to_wide(name);
  DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  size = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
  value.resize(size);
  // A lone surrogate is not valid Unicode: the variable counts as unset.
  for (std::size_t i = 0; i < value.size(); ++i) {
    const wchar_t c = value[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= value.size() || value[i + 1] < 0xDC00 || value[i + 1] > 0xDFFF) return std::nullopt;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
  }
  return win32::to_utf8(value);
}

std::optional<std::filesystem::path> env_path(const char* name) {
  const std::wstring wide_name = win32::to_wide(name);
  DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size <= 1) return std::nullopt;
  std::wstring value(size, L'\0');
  size = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
  if (size == 0 || size >= value.size()) return std::nullopt;
  value.resize(size);
  return std::filesystem::path(std::move(value));
}

std::string path_text(const std::filesystem::path& path) { return win32::to_utf8(path.native()); }

Status fill_random(std::span<uint8_t> buffer) {
  if (buffer.empty()) return {};
  if (const ProcessPrngFn prng = process_prng(); prng != nullptr) {
    prng(buffer.data(), buffer.size());  // documented never to fail
    return {};
  }
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(buffer.size() - filled, 1u << 30));
    const NTSTATUS status = ::BCryptGenRandom(nullptr, buffer.data() + filled, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return fail("BCryptGenRandom failed (status " + std::to_string(static_cast<unsigned long>(status)) + ")");
    filled += chunk;
  }
  return {};
}

// The fixed folders; a test build moves them with MERO_BRENIX_DIR and MERO_PROGRAMDATA_DIR.
std::filesystem::path brenix_dir() { return fixed_dir("MERO_BRENIX_DIR", L"C:\\Brenix"); }

std::filesystem::path program_data_dir() { return fixed_dir("MERO_PROGRAMDATA_DIR", L"C:\\ProgramData\\Mero"); }

std::optional<uint32_t> default_route_ipv4() {
  // The default route (0.0.0.0/0) with the lowest metric, then that interface's first address.
  ULONG size = 0;
  if (::GetIpForwardTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  auto buffer = std::make_unique<uint8_t[]>(size);
  auto* table = reinterpret_cast<MIB_IPFORWARDTABLE*>(buffer.get());
  if (::GetIpForwardTable(table, &size, FALSE) != NO_ERROR) return std::nullopt;
  std::optional<DWORD> best_index;
  DWORD best_metric = 0;
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_IPFORWARDROW& row = table->table[i];
    if (row.dwForwardDest != 0 || row.dwForwardMask != 0) continue;
    if (!best_index || row.dwForwardMetric1 < best_metric) {
      best_index = row.dwForwardIfIndex;
      best_metric = row.dwForwardMetric1;
    }
  }
  if (!best_index) return std::nullopt;
  for (const auto& adapter : win32::read_adapters()) {
    if (adapter.if_index == *best_index && !adapter.ipv4.empty()) return adapter.ipv4.front();
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> current_executable() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return std::nullopt;
    if (n < path.size()) {
      path.resize(n);
      return std::filesystem::path(path);
    }
    if (path.size() >= 32768) return std::nullopt;
    path.resize(path.size() * 2);
  }
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  // No access to the content is asked for, so a running image or a locked file opens too.
  win32::UniqueHandle file(::CreateFileW(path.wstring().c_str(), FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber, (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

bool delete_at_next_restart(const std::filesystem::path& path) {
  return ::MoveFileExW(path.wstring().c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) != 0;
}

InstanceGuard acquire_single_instance_guard() { return win32::acquire_instance_guard(L"Global\\MeroAgentWin"); }

// The system heap already takes large blocks from the system one by one.
void give_back_large_blocks() {}

// The C runtime's heap gives back whole free regions it holds.
void release_free_memory() { (void)_heapmin(); }

}  // namespace mero::platform
