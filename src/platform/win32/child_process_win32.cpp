#include "platform/win32/child_process_win32.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>

namespace mero::platform::win32 {

// Reads one pipe until its writers are gone, polling (PeekNamedPipe) so it can be told to stop.
class PipeReader {
 public:
  PipeReader(UniqueHandle pipe, std::size_t max_output) : pipe_(std::move(pipe)), max_(max_output) {
    thread_ = std::thread([this] { run(); });
  }
  ~PipeReader() { stop(std::chrono::milliseconds(0)); }

  // Lets the reader go on until the pipe ends or `drain` has passed, then stops it.
  void stop(std::chrono::milliseconds drain) {
    if (!thread_.joinable()) return;
    deadline_ticks_.store((std::chrono::steady_clock::now() + drain).time_since_epoch().count());
    thread_.join();
  }
  bool ended() const { return ended_.load(); }
  std::string take() { return std::move(text_); }

 private:
  void run() {
    char buffer[16384];
    while (true) {
      const auto stop = deadline_ticks_.load();
      if (stop != NO_DEADLINE && std::chrono::steady_clock::now().time_since_epoch().count() >= stop) return;
      DWORD available = 0;
      if (!::PeekNamedPipe(pipe_.get(), nullptr, 0, nullptr, &available, nullptr)) {
        ended_ = true;  // broken pipe: every writer is gone
        return;
      }
      if (available == 0) {
        ::Sleep(10);
        continue;
      }
      DWORD n = 0;
      if (!::ReadFile(pipe_.get(), buffer, std::min<DWORD>(available, sizeof buffer), &n, nullptr) || n == 0) {
        ended_ = true;
        return;
      }
      const std::size_t room = max_ - std::min(max_, text_.size());
      text_.append(buffer, std::min<std::size_t>(room, n));
    }
  }

  static constexpr std::chrono::steady_clock::rep NO_DEADLINE = -1;
  UniqueHandle pipe_;
  std::size_t max_;
  std::string text_;
  std::atomic<bool> ended_{false};
  std::atomic<std::chrono::steady_clock::rep> deadline_ticks_{NO_DEADLINE};
  std::thread thread_;
};

namespace {

void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line.push_back(L'"');
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      line.append(backslashes * 2, L'\\');  // they precede the closing quote
      break;
    }
    if (arg[i] == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
      line.push_back(L'"');
    } else {
      line.append(backslashes, L'\\');
      line.push_back(arg[i]);
    }
  }
  line.push_back(L'"');
}

struct Pipe {
  UniqueHandle read;
  UniqueHandle write;  // the child's end
};

Result<Pipe> make_pipe() {
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, nullptr, 0)) return fail(last_error_text());
  return Pipe{UniqueHandle(r), UniqueHandle(w)};
}

void set_inheritable(std::span<const HANDLE> handles, bool inheritable) {
  for (HANDLE h : handles) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, inheritable ? HANDLE_FLAG_INHERIT : 0);
}

// Serialises process creation. Each child names the handles it inherits, and its handles are
// inheritable only inside this lock, so a process started with plain inheritance elsewhere in the
// program can take none of them either.
std::mutex g_spawn_lock;

// The attribute list that limits a child's inheritance to the given handles. When the system
// cannot make one, get() is null and the child is started with plain inheritance.
class InheritList {
 public:
  explicit InheritList(std::span<HANDLE> handles) : handles_(handles) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0) return;
    storage_ = std::make_unique<uint8_t[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size_bytes(), nullptr, nullptr)) {
      ::DeleteProcThreadAttributeList(list);
      return;
    }
    list_ = list;
  }
  ~InheritList() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::span<HANDLE> handles_;  // must outlive the list
  std::unique_ptr<uint8_t[]> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

std::wstring command_line(const std::string& program, const std::vector<std::string>& args) {
  std::wstring line;
  append_quoted(line, to_wide(program));
  for (const auto& a : args) {
    line.push_back(L' ');
    append_quoted(line, to_wide(a));
  }
  return line;
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                                                          const Options& options) {
  // The program is named by its full path and passed as the application name: the system's
  // search (the current folder, then every folder on PATH, some of which users may write) is
  // never asked, and a missing file is reported as not found.
  const std::wstring application = to_wide(program);
  if (!std::filesystem::path(application).is_absolute()) return fail("not a full path: " + program);
  auto out = make_pipe();
  if (!out) return fail(out.error());
  std::optional<Pipe> err;
  if (options.capture_stderr) {
    auto e = make_pipe();
    if (!e) return fail(e.error());
    err = std::move(*e);
  }
  UniqueHandle null_in(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!null_in) return fail(last_error_text());
  UniqueHandle null_err;
  if (!err) {
    null_err.reset(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!null_err) return fail(last_error_text());
  }

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  if (!options.descendants_outlive) {
    child->job_.reset(::CreateJobObjectW(nullptr, nullptr));
    if (!child->job_) return fail(last_error_text());
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(child->job_.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }

  // The child inherits these three handles and nothing else.
  HANDLE inherited[3] = {null_in.get(), out->write.get(), err ? err->write.get() : null_err.get()};
  InheritList handle_list(inherited);
  STARTUPINFOEXW startup{};
  startup.lpAttributeList = handle_list.get();
  startup.StartupInfo.cb = startup.lpAttributeList != nullptr ? sizeof startup : sizeof startup.StartupInfo;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = inherited[0];
  startup.StartupInfo.hStdOutput = inherited[1];
  startup.StartupInfo.hStdError = inherited[2];
  DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT;
  if (startup.lpAttributeList != nullptr) flags |= EXTENDED_STARTUPINFO_PRESENT;
  std::wstring line = command_line(program, args);
  PROCESS_INFORMATION info{};
  {
    std::lock_guard lock(g_spawn_lock);
    set_inheritable(inherited, true);
    const BOOL started = ::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                                          &startup.StartupInfo, &info);
    const DWORD error = ::GetLastError();
    set_inheritable(inherited, false);
    if (!started) return fail(error_text(error));
    out->write.reset();
    if (err) err->write.reset();
  }
  child->process_.reset(info.hProcess);
  UniqueHandle thread(info.hThread);
  if (child->job_) ::AssignProcessToJobObject(child->job_.get(), info.hProcess);
  ::ResumeThread(thread.get());
  try {
    child->out_ = std::make_unique<PipeReader>(std::move(out->read), options.max_output);
    if (err) child->err_ = std::make_unique<PipeReader>(std::move(err->read), options.max_output);
  } catch (const std::exception&) {  // no thread for a reader: give up on this child
    child->terminate();
    return fail(std::string("could not start the output reader"));
  }
  return child;
}

ChildProcess::~ChildProcess() {
  if (running()) terminate();
  finish_readers(std::chrono::milliseconds(0));
}

bool ChildProcess::running() { return process_ && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }

bool ChildProcess::wait(std::optional<std::chrono::milliseconds> timeout) {
  if (!process_) return true;
  const DWORD ms = timeout ? static_cast<DWORD>(std::clamp<long long>(timeout->count(), 0, 0x7ffffffe)) : INFINITE;
  return ::WaitForSingleObject(process_.get(), ms) != WAIT_TIMEOUT;
}

bool ChildProcess::wait(std::stop_token stop) {
  if (!process_) return true;
  if (!stop.stop_possible()) return wait();
  UniqueHandle stopped(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stopped) return wait();
  // Declared after the event it sets, so it is gone (and done) before the event closes.
  const std::stop_callback wake(stop, [event = stopped.get()] { ::SetEvent(event); });
  const HANDLE handles[2] = {process_.get(), stopped.get()};
  return ::WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0;
}

void ChildProcess::terminate() {
  if (job_) ::TerminateJobObject(job_.get(), 1);
  if (process_ && running()) ::TerminateProcess(process_.get(), 1);
  wait(TERMINATE_WAIT);
}

unsigned long ChildProcess::exit_code() {
  DWORD code = 0;
  if (!process_ || !::GetExitCodeProcess(process_.get(), &code)) return 1;
  return code;
}

void ChildProcess::finish_readers(std::chrono::milliseconds drain) {
  const auto deadline = std::chrono::steady_clock::now() + drain;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  };
  if (out_) out_->stop(left());
  if (err_) err_->stop(left());
  // Whatever still holds the pipes (a grandchild) goes with the job; without a job it lives on and
  // only loses the pipe.
  if (job_) ::TerminateJobObject(job_.get(), 1);
}

std::string ChildProcess::take_stdout(std::chrono::milliseconds drain) {
  wait();
  finish_readers(drain);
  return out_ ? out_->take() : std::string();
}

std::string ChildProcess::take_stderr(std::chrono::milliseconds drain) {
  wait();
  finish_readers(drain);
  return err_ ? err_->take() : std::string();
}

}  // namespace mero::platform::win32
