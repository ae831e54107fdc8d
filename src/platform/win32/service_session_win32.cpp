// The service's session layer on Windows: the console session (WTSGetActiveConsoleSessionId),
// the signed-in user's token (WTSQueryUserToken, with the elevated linked token of an
// administrator), the service's own token moved into the session, and the agent started there
// with CreateProcessAsUserW on the user's desktop or the sign-in desktop. Every agent runs in the
// service's kill-on-close job: when the service process ends, however it ends, its agent goes
// with it and cannot linger holding the single-instance mutex.
#include <windows.h>
#include <userenv.h>
#include <wtsapi32.h>

#include "platform/win32/win32_support.h"
#include "platform/service_host.h"

namespace mero::service {
namespace {

using platform::win32::error_text;
using platform::win32::last_error_text;
using platform::win32::UniqueHandle;

struct WindowsToken final : AgentToken {
  explicit WindowsToken(HANDLE h) : handle(h) {}
  UniqueHandle handle;
};

HANDLE handle_of(const AgentToken& token) { return static_cast<const WindowsToken&>(token).handle.get(); }

TokenRef wrap(HANDLE h) { return std::make_unique<WindowsToken>(h); }

// How long ending an agent waits for its process to go.
constexpr DWORD AGENT_END_WAIT_MS = 10000;

class WindowsAgentProcess final : public AgentProcess {
 public:
  WindowsAgentProcess(HANDLE process, uint32_t pid) : process_(process), pid_(pid) {}
  uint32_t pid() const override { return pid_; }
  bool has_exited() override { return ::WaitForSingleObject(process_.get(), 0) != WAIT_TIMEOUT; }
  bool exited_abnormally() override {
    DWORD code = 0;
    return !terminated_ && has_exited() && ::GetExitCodeProcess(process_.get(), &code) && code != 0;
  }
  void terminate() override {
    terminated_ = true;
    ::TerminateProcess(process_.get(), 0);
    ::WaitForSingleObject(process_.get(), AGENT_END_WAIT_MS);
  }

 private:
  UniqueHandle process_;
  uint32_t pid_;
  bool terminated_ = false;
};

class WindowsSessionPlatform final : public SessionPlatform {
 public:
  explicit WindowsSessionPlatform(std::optional<std::filesystem::path> executable)
      : executable_(std::move(executable)), job_(::CreateJobObjectW(nullptr, nullptr)) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job_ && !::SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      job_.reset();
    }
  }

  SessionId active_console_session() override { return ::WTSGetActiveConsoleSessionId(); }

  TokenRef query_user_token(SessionId session) override {
    HANDLE token = nullptr;
    if (!::WTSQueryUserToken(session, &token)) return nullptr;
    return wrap(token);
  }

  TokenRef elevated_linked_token(const AgentToken& user_token) override {
    TOKEN_LINKED_TOKEN linked{};
    DWORD size = 0;
    if (!::GetTokenInformation(handle_of(user_token), TokenLinkedToken, &linked, sizeof linked, &size) ||
        linked.LinkedToken == nullptr) {
      return nullptr;
    }
    UniqueHandle owned(linked.LinkedToken);
    TOKEN_ELEVATION elevation{};
    if (!::GetTokenInformation(owned.get(), TokenElevation, &elevation, sizeof elevation, &size) ||
        elevation.TokenIsElevated == 0) {
      return nullptr;
    }
    return wrap(owned.release());
  }

  Result<TokenRef> primary_user_token(TokenRef user_token) override {
    HANDLE primary = nullptr;
    if (!::DuplicateTokenEx(handle_of(*user_token), TOKEN_ALL_ACCESS, nullptr, SecurityIdentification, TokenPrimary,
                            &primary)) {
      return fail(last_error_text());
    }
    return wrap(primary);
  }

  Result<TokenRef> own_process_token() override {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ALL_ACCESS, &token)) return fail(last_error_text());
    return wrap(token);
  }

  Result<TokenRef> primary_system_token(const AgentToken& own_token) override {
    HANDLE primary = nullptr;
    if (!::DuplicateTokenEx(handle_of(own_token), TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary, &primary)) {
      return fail(last_error_text());
    }
    return wrap(primary);
  }

  Status set_token_session(AgentToken& token, SessionId session) override {
    DWORD id = session;
    if (!::SetTokenInformation(handle_of(token), TokenSessionId, &id, sizeof id)) return fail(last_error_text());
    return {};
  }

  std::optional<std::filesystem::path> executable() override { return executable_; }

  Result<std::unique_ptr<AgentProcess>> start_agent(const AgentToken& token, const std::filesystem::path& exe,
                                                    AgentDesktop desktop) override {
    void* environment = nullptr;
    if (!::CreateEnvironmentBlock(&environment, handle_of(token), FALSE)) environment = nullptr;
    std::wstring command = L"\"" + exe.wstring() + L"\"";
    std::wstring desktop_name = desktop == AgentDesktop::User ? L"winsta0\\default" : L"winsta0\\winlogon";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.lpDesktop = desktop_name.data();
    PROCESS_INFORMATION info{};
    // Started suspended and put in the job before it runs a single instruction, so nothing it
    // starts escapes the job either.
    const BOOL ok = ::CreateProcessAsUserW(handle_of(token), exe.c_str(), command.data(), nullptr, nullptr, FALSE,
                                           CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, environment,
                                           nullptr, &startup, &info);
    const DWORD error = ::GetLastError();
    if (environment != nullptr) ::DestroyEnvironmentBlock(environment);
    if (!ok) return fail(error_text(error));
    if (job_) ::AssignProcessToJobObject(job_.get(), info.hProcess);
    ::ResumeThread(info.hThread);
    ::CloseHandle(info.hThread);
    return std::unique_ptr<AgentProcess>(std::make_unique<WindowsAgentProcess>(info.hProcess, info.dwProcessId));
  }

 private:
  std::optional<std::filesystem::path> executable_;
  UniqueHandle job_;  // kill-on-close; none when the system would not make one
};

}  // namespace

std::unique_ptr<SessionPlatform> make_platform_session_platform(std::optional<std::filesystem::path> executable) {
  return std::make_unique<WindowsSessionPlatform>(std::move(executable));
}

}  // namespace mero::service
