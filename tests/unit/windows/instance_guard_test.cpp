// The single-instance mutex against names taken beforehand: an agent's own kind counts, an
// account of fewer rights does not.
#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>

#include <cwchar>
#include <string>

#include "platform/win32/instance_guard_win32.h"
#include "platform/win32/win32_support.h"

namespace mero::platform::win32 {
namespace {

std::wstring test_name(const wchar_t* what) {
  return L"Local\\MeroGuardTest-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + what;
}

// A mutex made beforehand with the given security descriptor, as another account could.
UniqueHandle pre_create(const std::wstring& name, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  EXPECT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  UniqueHandle mutex(::CreateMutexW(&attributes, TRUE, name.c_str()));
  EXPECT_TRUE(mutex) << last_error_text();
  ::LocalFree(descriptor);
  return mutex;
}

TEST(InstanceGuard, ASecondAgentOfTheSameAccountIsTurnedAway) {
  const auto name = test_name(L"own");
  EXPECT_EQ(acquire_instance_guard(name), InstanceGuard::Acquired);
  EXPECT_EQ(acquire_instance_guard(name), InstanceGuard::AlreadyRunning);
}

TEST(InstanceGuard, AnExistingMutexCountsByItsOwner) {
  const struct {
    const wchar_t* what;
    const wchar_t* sddl;
    InstanceGuard expected;
  } cases[] = {
      {L"system", L"O:SYD:(A;;GA;;;WD)", InstanceGuard::AlreadyRunning},
      {L"admins", L"O:BAD:(A;;GA;;;WD)", InstanceGuard::AlreadyRunning},
      // A standard account of another user made it before any agent ran.
      {L"other-user", L"O:S-1-5-21-1111-2222-3333-1001D:(A;;GA;;;WD)", InstanceGuard::Untrusted},
      // Made so that nobody else may open it at all.
      {L"closed", L"O:S-1-5-21-1111-2222-3333-1001D:P", InstanceGuard::Untrusted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what, c.what + std::wcslen(c.what)));
    const auto name = test_name(c.what);
    UniqueHandle squatter = pre_create(name, c.sddl);
    EXPECT_EQ(acquire_instance_guard(name), c.expected);
  }
}

}  // namespace
}  // namespace mero::platform::win32
