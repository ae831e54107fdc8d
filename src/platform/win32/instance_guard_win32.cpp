#include "platform/win32/instance_guard_win32.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include "platform/win32/win32_support.h"

namespace mero::platform::win32 {
namespace {

// What this process's token says about who it is.
struct OwnRights {
  std::vector<uint8_t> user;   // the account's SID
  std::vector<uint8_t> owner;  // the default owner of what it creates
  bool privileged = false;     // elevated, or the local system account
};

std::vector<uint8_t> copy_sid(PSID sid) {
  if (sid == nullptr || !::IsValidSid(sid)) return {};
  const auto* bytes = static_cast<const uint8_t*>(sid);
  return std::vector<uint8_t>(bytes, bytes + ::GetLengthSid(sid));
}

std::vector<uint8_t> token_field(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
  DWORD size = 0;
  ::GetTokenInformation(token, kind, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<uint8_t> data(size);
  if (!::GetTokenInformation(token, kind, data.data(), size, &size)) return {};
  return data;
}

OwnRights own_rights() {
  OwnRights rights;
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return rights;
  UniqueHandle token(raw);
  if (auto user = token_field(token.get(), TokenUser); !user.empty()) {
    rights.user = copy_sid(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
  }
  if (auto owner = token_field(token.get(), TokenOwner); !owner.empty()) {
    rights.owner = copy_sid(reinterpret_cast<TOKEN_OWNER*>(owner.data())->Owner);
  }
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool elevated = ::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size) &&
                        elevation.TokenIsElevated != 0;
  const bool system = !rights.user.empty() && ::IsWellKnownSid(rights.user.data(), WinLocalSystemSid);
  rights.privileged = elevated || system;
  return rights;
}

bool same_sid(PSID sid, const std::vector<uint8_t>& other) {
  return !other.empty() && ::EqualSid(sid, const_cast<uint8_t*>(other.data()));
}

bool trusted_owner(PSID owner, const OwnRights& self) {
  if (owner == nullptr || !::IsValidSid(owner)) return false;
  if (::IsWellKnownSid(owner, WinLocalSystemSid) || ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) return true;
  if (same_sid(owner, self.owner)) return true;
  return !self.privileged && same_sid(owner, self.user);
}

std::wstring sid_text(const std::vector<uint8_t>& sid) {
  if (sid.empty()) return {};
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(const_cast<uint8_t*>(sid.data()), &text)) return {};
  std::wstring result(text);
  ::LocalFree(text);
  return result;
}

// Full control for the system account, the Administrators and this account; everyone signed in
// may wait on the mutex and read its owner, so that any agent can tell whose it is.
struct GuardSecurity {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ~GuardSecurity() {
    if (descriptor != nullptr) ::LocalFree(descriptor);
  }
};

}  // namespace

InstanceGuard acquire_instance_guard(const std::wstring& name) {
  const OwnRights self = own_rights();
  std::wstring sddl = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x120001;;;AU)";
  if (const std::wstring user = sid_text(self.user); !user.empty()) sddl += L"(A;;GA;;;" + user + L")";
  GuardSecurity security;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
  if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &security.descriptor, nullptr)) {
    attributes.lpSecurityDescriptor = security.descriptor;
  }
  // Only the rights to wait and to read the owner: an existing mutex opens with these whoever
  // made it, as long as its rights allow them.
  HANDLE mutex = ::CreateMutexExW(&attributes, name.c_str(), CREATE_MUTEX_INITIAL_OWNER,
                                  SYNCHRONIZE | READ_CONTROL | MUTANT_QUERY_STATE);
  const DWORD error = ::GetLastError();
  if (mutex == nullptr) return error == ERROR_ACCESS_DENIED ? InstanceGuard::Untrusted : InstanceGuard::Unavailable;
  if (error != ERROR_ALREADY_EXISTS) return InstanceGuard::Acquired;  // held for the life of the process

  UniqueHandle existing(mutex);
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD read = ::GetSecurityInfo(existing.get(), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                       nullptr, nullptr, &descriptor);
  const bool trusted = read == ERROR_SUCCESS && trusted_owner(owner, self);
  if (descriptor != nullptr) ::LocalFree(descriptor);
  return trusted ? InstanceGuard::AlreadyRunning : InstanceGuard::Untrusted;
}

}  // namespace mero::platform::win32
