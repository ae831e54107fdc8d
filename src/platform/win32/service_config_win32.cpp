#include "platform/win32/service_config_win32.h"

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <array>
#include <optional>

#include "platform/win32/unheld_open_win32.h"
#include "platform/win32/win32_support.h"

namespace mero::service::win32 {
namespace {

using platform::win32::error_text;
using platform::win32::last_error_text;
using platform::win32::UniqueHandle;

struct ServiceHandle {
  SC_HANDLE handle = nullptr;
  ~ServiceHandle() {
    if (handle != nullptr) ::CloseServiceHandle(handle);
  }
};

std::vector<uint8_t> well_known_sid(WELL_KNOWN_SID_TYPE type) {
  std::vector<uint8_t> sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  if (!::CreateWellKnownSid(type, nullptr, sid.data(), &size)) return {};
  sid.resize(size);
  return sid;
}

WELL_KNOWN_SID_TYPE sid_type(Trustee trustee) {
  switch (trustee) {
    case Trustee::System: return WinLocalSystemSid;
    case Trustee::Administrators: return WinBuiltinAdministratorsSid;
    case Trustee::Users: return WinBuiltinUsersSid;
    case Trustee::CreatorOwner: return WinCreatorOwnerSid;
  }
  return WinNullSid;
}

// Taking ownership of a folder a user made, and setting rights on it whatever its DACL says, needs
// these privileges of the system account enabled (they are present but off).
void enable_restore_privileges() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &raw)) return;
  UniqueHandle token(raw);
  for (const wchar_t* name : {SE_TAKE_OWNERSHIP_NAME, SE_RESTORE_NAME, SE_BACKUP_NAME}) {
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (::LookupPrivilegeValueW(nullptr, name, &privileges.Privileges[0].Luid)) {
      ::AdjustTokenPrivileges(token.get(), FALSE, &privileges, 0, nullptr, nullptr);
    }
  }
}

void enable_restore_privileges_once() {
  static const bool privileges = (enable_restore_privileges(), true);
  (void)privileges;
}

// Opens the folder or file without following a link: a junction or symbolic link is opened as
// itself and refused, and so are the wrong kind of object and a file with a second name. When
// missing it is made (a file empty) with `made_with` as its rights from the first moment, so that
// nobody can open it in between with what the parent folder passes on; `made` says whether it was.
// Backup semantics let the rights be set whatever the present ones say.
Result<UniqueHandle> open_checked(const std::filesystem::path& path, bool folder, DWORD access,
                                  SECURITY_ATTRIBUTES* made_with = nullptr, bool* made = nullptr) {
  enable_restore_privileges_once();
  const std::wstring name = path.wstring();
  bool created = false;
  if (folder) {
    created = ::CreateDirectoryW(name.c_str(), made_with) != 0;
    if (!created && ::GetLastError() != ERROR_ALREADY_EXISTS) return fail("create folder: " + last_error_text());
  }
  UniqueHandle handle(platform::win32::open_unheld(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                   folder ? nullptr : made_with, folder ? OPEN_EXISTING : OPEN_ALWAYS,
                                                   FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS));
  if (!handle) return fail(last_error_text());
  if (!folder) created = ::GetLastError() != ERROR_ALREADY_EXISTS;
  if (made != nullptr) *made = created;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle.get(), &info)) return fail(last_error_text());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return fail(std::string("it is a link (junction or symbolic link)"));
  }
  const bool is_folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (is_folder != folder) return fail(std::string(folder ? "it is not a folder" : "it is a folder"));
  // Rights set on one name of a file with several would change another file's rights too.
  if (!is_folder && info.nNumberOfLinks > 1) return fail(std::string("the file has another name (hard link)"));
  return handle;
}

// The account this process runs as (SYSTEM for the service on a PC).
std::vector<uint8_t> own_user_sid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  UniqueHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<uint8_t> buffer(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  return std::vector<uint8_t>(static_cast<uint8_t*>(sid), static_cast<uint8_t*>(sid) + ::GetLengthSid(sid));
}

std::string sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (sid == nullptr || !::ConvertSidToStringSidW(sid, &text)) return "?";
  std::string out = platform::win32::to_utf8(text);
  ::LocalFree(text);
  return out;
}

// The owner of the opened object as text when it is neither the system account, the
// Administrators nor the account this process runs as; nullopt when it is one of them.
Result<std::optional<std::string>> foreign_owner(HANDLE handle) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD read =
      ::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &descriptor);
  if (read != ERROR_SUCCESS) return fail("owner: " + error_text(read));
  std::unique_ptr<void, decltype(&::LocalFree)> release(descriptor, &::LocalFree);
  const auto own = own_user_sid();
  const auto system = well_known_sid(WinLocalSystemSid);
  const auto admins = well_known_sid(WinBuiltinAdministratorsSid);
  for (const auto* trusted : {&own, &system, &admins}) {
    if (!trusted->empty() && owner != nullptr && ::EqualSid(owner, const_cast<uint8_t*>(trusted->data()))) {
      return std::optional<std::string>();
    }
  }
  return std::optional<std::string>(sid_text(owner));
}

}  // namespace

std::unique_ptr<FailureActions> failure_actions(const ServiceRecovery& recovery) {
  auto config = std::make_unique<FailureActions>();
  for (const auto delay : recovery.restart_delays) {
    config->actions.push_back(SC_ACTION{SC_ACTION_RESTART, static_cast<DWORD>(delay.count())});
  }
  config->info.dwResetPeriod = static_cast<DWORD>(recovery.reset_period.count());
  config->info.lpRebootMsg = nullptr;
  config->info.lpCommand = nullptr;
  config->info.cActions = static_cast<DWORD>(config->actions.size());
  config->info.lpsaActions = config->actions.data();
  config->flag.fFailureActionsOnNonCrashFailures = recovery.after_clean_exits ? TRUE : FALSE;
  return config;
}

Status set_failure_actions(const wchar_t* service_name, const ServiceRecovery& recovery) {
  ServiceHandle manager{::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (manager.handle == nullptr) return fail("OpenSCManager: " + last_error_text());
  // Restart actions need the right to start the service besides the right to change it.
  ServiceHandle service{::OpenServiceW(manager.handle, service_name, SERVICE_CHANGE_CONFIG | SERVICE_START)};
  if (service.handle == nullptr) return fail("OpenService: " + last_error_text());
  auto config = failure_actions(recovery);
  if (!::ChangeServiceConfig2W(service.handle, SERVICE_CONFIG_FAILURE_ACTIONS, &config->info)) {
    return fail("failure actions: " + last_error_text());
  }
  if (!::ChangeServiceConfig2W(service.handle, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &config->flag)) {
    return fail("failure actions flag: " + last_error_text());
  }
  return {};
}

AceParts ace_parts(const AccessRule& rule, bool folder) {
  AceParts parts;
  switch (rule.access) {
    case Access::FullControl: parts.mask = FILE_ALL_ACCESS; break;
    case Access::Read: parts.mask = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE; break;
    case Access::Modify: parts.mask = FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE; break;
    // List, traverse and add files; no sub-folders, no deleting of what is in the folder.
    case Access::AddFiles: parts.mask = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE | FILE_ADD_FILE; break;
  }
  if (!folder) return parts;  // a file passes nothing on
  switch (rule.scope) {
    case Scope::FolderAndContents: parts.flags = CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE; break;
    case Scope::NewFiles: parts.flags = OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE; break;
    case Scope::FolderOnly:
    case Scope::ThisFile: break;
  }
  return parts;
}

Status protect_path(const ProtectedPath& path) {
  std::vector<std::vector<uint8_t>> sids;
  DWORD acl_size = sizeof(ACL);
  for (const auto& rule : path.rules) {
    sids.push_back(well_known_sid(sid_type(rule.trustee)));
    if (sids.back().empty()) return fail("well-known SID: " + last_error_text());
    acl_size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + static_cast<DWORD>(sids.back().size());
  }
  std::vector<uint8_t> acl_storage(acl_size);
  auto* acl = reinterpret_cast<ACL*>(acl_storage.data());
  if (!::InitializeAcl(acl, acl_size, ACL_REVISION)) return fail(last_error_text());
  for (std::size_t i = 0; i < path.rules.size(); ++i) {
    const AceParts parts = ace_parts(path.rules[i], path.folder);
    if (!::AddAccessAllowedAceEx(acl, ACL_REVISION, parts.flags, parts.mask, sids[i].data())) {
      return fail(last_error_text());
    }
  }

  SECURITY_DESCRIPTOR made_with{};
  if (!::InitializeSecurityDescriptor(&made_with, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&made_with, TRUE, acl, FALSE) ||
      !::SetSecurityDescriptorControl(&made_with, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return fail(last_error_text());
  }
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), &made_with, FALSE};
  bool made = false;
  auto opened = open_checked(path.path, path.folder, READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES,
                             &attributes, &made);
  if (!opened) return fail(opened.error());
  const UniqueHandle handle = std::move(*opened);
  // A folder someone else made (again) in the moment after the service moved theirs aside is not
  // taken over with what they put inside; the next start moves it aside too.
  if (path.folder && !made) {
    const auto owner = foreign_owner(handle.get());
    if (!owner) return fail(owner.error());
    if (*owner) return fail("it belongs to " + **owner);
  }

  auto admins = well_known_sid(WinBuiltinAdministratorsSid);
  const DWORD set = ::SetSecurityInfo(handle.get(), SE_FILE_OBJECT,
                                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                          PROTECTED_DACL_SECURITY_INFORMATION,
                                      admins.data(), nullptr, acl, nullptr);
  if (set != ERROR_SUCCESS) return fail(error_text(set));
  return {};
}

Status use_folder(const std::filesystem::path& folder) {
  auto opened = open_checked(folder, true, FILE_READ_ATTRIBUTES);
  if (!opened) return fail(opened.error());
  return {};
}

Result<ForeignCheck> set_aside_if_foreign(const std::filesystem::path& path, const std::filesystem::path& aside) {
  enable_restore_privileges_once();  // whatever rights the other account gave its folder
  UniqueHandle handle(platform::win32::open_unheld(path.wstring(), READ_CONTROL | DELETE | FILE_READ_ATTRIBUTES,
                                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                   OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS));
  if (!handle) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return ForeignCheck{};
    return fail(error_text(error));
  }
  const auto owner = foreign_owner(handle.get());
  if (!owner) return fail(owner.error());
  if (!*owner) return ForeignCheck{};
  const std::string owner_name = **owner;
  // Renamed through the handle that was checked, never over something already at `aside`.
  const std::wstring target = aside.wstring();
  std::vector<uint8_t> storage(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
  rename->ReplaceIfExists = FALSE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::copy(target.begin(), target.end(), rename->FileName);
  if (!::SetFileInformationByHandle(handle.get(), FileRenameInfo, rename, static_cast<DWORD>(storage.size()))) {
    return fail("belongs to " + owner_name + " and could not be moved aside: " + last_error_text());
  }
  return ForeignCheck{true, owner_name};
}

}  // namespace mero::service::win32
