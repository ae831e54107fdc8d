// Where the USB/IP attach tool may be on Windows: the fixed install locations, then where.exe.
// A copy is used only when it and every folder above it belong to the system and nobody else
// may change them (the caller's rule decides from the owners and access lists read here), on
// the path as given and, through junctions and links, on the path it really leads to.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>

#include "mero_usb/platform/attach_tool_lookup.h"
#include "mero_usb/platform/object_security.h"
#include "platform/host.h"
#include "platform/win32/child_process_win32.h"
#include "platform/win32/win32_support.h"
#include "platform/win32/windows_tools.h"

namespace mero::usb {
namespace {

// True only for an existing path that is not a directory; a failed attribute read, such as a
// missing path or refused access, counts as not a file.
bool is_file(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(platform::win32::to_wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Gives the standard "S-1-..." text form of the SID, or an empty string for a null SID or a failed
// conversion; the converted text is copied before LocalFree releases it.
std::string sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (sid == nullptr || !::ConvertSidToStringSidW(sid, &text)) return {};
  std::string out = platform::win32::to_utf8(text);
  ::LocalFree(text);
  return out;
}

std::wstring final_path(const std::wstring& path) {
  // No access rights plus backup semantics lets directories open as well as files, which is all
  // GetFinalPathNameByHandleW needs to report where junctions and links lead.
  platform::win32::UniqueHandle h(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return {};
  wchar_t buffer[MAX_PATH * 4];
  const DWORD n = ::GetFinalPathNameByHandleW(h.get(), buffer, static_cast<DWORD>(std::size(buffer)), VOLUME_NAME_DOS);
  // An empty result means the path could not be opened or its real name does not fit in 4 ×
  // MAX_PATH wide characters.
  if (n == 0 || n >= std::size(buffer)) return {};
  std::wstring out(buffer, n);
  // The long-path prefix is removed so the result compares with an ordinary path: "\\?\C:\x"
  // becomes "C:\x", and "\\?\UNC\srv\share" becomes "\\srv\share".
  if (out.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + out.substr(8);
  if (out.rfind(L"\\\\?\\", 0) == 0) out.erase(0, 4);
  return out;
}

bool chain_trusted(const SecurityChainCheck& rule, const std::filesystem::path& program) {
  std::vector<std::optional<ObjectSecurity>> chain;
  // Gathers the program first and the root last, so C:\a\b.exe gives b.exe, C:\a and C:\. An
  // unreadable entry stays in as nullopt, so the rule sees the gap rather than a shorter chain.
  // The loop stops at a path with no relative part or one that is its own parent.
  for (std::filesystem::path p = program;; p = p.parent_path()) {
    chain.push_back(read_object_security(p));
    if (!p.has_relative_path() || p.parent_path() == p) break;
  }
  return rule(chain);
}

bool path_trusted(const SecurityChainCheck& rule, const std::string& path) {
  const std::wstring given = platform::win32::to_wide(path);
  if (!chain_trusted(rule, given)) return false;
  const std::wstring real = final_path(given);
  if (real.empty()) return false;
  // A real path equal to the given one apart from letter case means nothing was redirected, so its
  // chain is not checked twice; a path that cannot be resolved is refused.
  return _wcsicmp(real.c_str(), given.c_str()) == 0 || chain_trusted(rule, real);
}

ToolSearchRun search_with_where() {
  // Waits for where.exe with no time limit. When it cannot start, started stays false and the
  // output and exit code keep their defaults for the caller.
  ToolSearchRun run;
  const auto command = platform::win32::where_command("usbip.exe");
  auto child = platform::win32::ChildProcess::start(command.program, command.args, {});
  if (!child) return run;
  run.started = true;
  (*child)->wait();
  run.output = (*child)->take_stdout();
  run.exit_code = static_cast<int>((*child)->exit_code());
  return run;
}

}  // namespace

std::optional<ObjectSecurity> read_object_security(const std::filesystem::path& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD rc = ::GetNamedSecurityInfoW(path.wstring().c_str(), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                                           &dacl, nullptr, &descriptor);
  // owner and dacl point into descriptor, so everything needed is copied out before it is freed
  // below.
  if (rc != ERROR_SUCCESS) return std::nullopt;
  ObjectSecurity security;
  security.owner_sid = sid_text(owner);
  // A null DACL is recorded as has_access_list false, which keeps it distinct from an empty list;
  // the caller's rule decides what either means.
  security.has_access_list = dacl != nullptr;
  if (dacl != nullptr) {
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (!::GetAce(dacl, i, &ace)) continue;
      const auto* header = static_cast<const ACE_HEADER*>(ace);
      // Allowing entries, conditional ones included; a denying entry only takes rights away.
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) continue;
      const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
      // An allowed callback ACE shares its layout with ACCESS_ALLOWED_ACE up to SidStart, so one
      // cast serves both types. The inherit-only flag marks entries that apply to children and not
      // to this object.
      security.allowed.push_back({sid_text(const_cast<DWORD*>(&allowed->SidStart)), allowed->Mask,
                                  (header->AceFlags & INHERIT_ONLY_ACE) != 0});
    }
  }
  ::LocalFree(descriptor);
  return security;
}

AttachToolLocator system_attach_tool_locator(const SecurityChainCheck& chain_trusted) {
  AttachToolLocator locator;
  locator.known_paths = {
      platform::path_text(platform::brenix_dir() / "usbip" / "usbip.exe"),
      "C:\\Program Files\\usbip-win2\\usbip.exe",
      "C:\\Program Files\\USBIP\\usbip.exe",
      "C:\\usbip\\usbip.exe",
  };
  locator.exists = is_file;
  // The rule is captured by copy, so the locator keeps it after the caller's copy is gone; the
  // parameter named chain_trusted hides the helper of that name inside this function.
  locator.trusted = [chain_trusted](const std::string& path) { return path_trusted(chain_trusted, path); };
  locator.search = search_with_where;
  return locator;
}

}  // namespace mero::usb
