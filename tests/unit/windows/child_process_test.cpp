// The Windows layer's child processes under the system (Wine in CI): what a child inherits, and
// what outlives it.
#include <gtest/gtest.h>

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "platform/win32/child_process_win32.h"
#include "service/update_worker.h"
#include "support/thread_count.h"
#include "platform/program_runner.h"

namespace mero::platform::win32 {
namespace {

using namespace std::chrono_literals;

// The helper beside the test, by its full path.
std::string helper_path() {
  wchar_t buffer[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  return to_utf8((std::filesystem::path(std::wstring(buffer, n)).parent_path() / L"child_helper.exe").native());
}

ChildProcess::Options capture() {
  ChildProcess::Options options;
  options.capture_stderr = true;
  return options;
}

TEST(ChildProcess, ChildInheritsOnlyItsOwnHandles) {
  // An inheritable pipe end of the parent's (another tool's pipe, a socket): a long-lived child
  // must not take a copy, or the reader would wait for that child instead of the pipe's owner.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  ASSERT_TRUE(::CreatePipe(&read, &write, &inherit, 0));
  UniqueHandle read_end(read);
  auto sleeper = ChildProcess::start(helper_path(), {"sleep", "20000"}, capture());
  ASSERT_TRUE(sleeper) << sleeper.error();
  ::CloseHandle(write);
  char byte = 0;
  DWORD n = 0;
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(::ReadFile(read_end.get(), &byte, 1, &n, nullptr));  // the last writer is gone
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_TRUE((*sleeper)->running());
  (*sleeper)->terminate();
  EXPECT_FALSE((*sleeper)->running());
}

TEST(ChildProcess, OutputAndExitCodeOfAChildBesideALongLivedOne) {
  auto sleeper = ChildProcess::start(helper_path(), {"sleep", "20000"}, capture());
  ASSERT_TRUE(sleeper) << sleeper.error();
  auto printer = ChildProcess::start(helper_path(), {"print", "two words"}, capture());
  ASSERT_TRUE(printer) << printer.error();
  ASSERT_TRUE((*printer)->wait(30s));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ((*printer)->take_stdout(10s), "two words");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);  // not held open by the sleeper
  EXPECT_EQ((*printer)->exit_code(), 0u);
}

bool process_alive(DWORD pid) {
  UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
  return process && ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

void end_process(DWORD pid) {
  UniqueHandle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
  if (!process) return;
  ::TerminateProcess(process.get(), 1);
  ::WaitForSingleObject(process.get(), 10000);
}

DWORD spawned_pid(const std::filesystem::path& file) {
  std::ifstream in(file);
  DWORD pid = 0;
  in >> pid;
  return pid;
}

TEST(ChildProcess, WhatAChildLeftRunningEndsWithItUnlessItMayOutliveIt) {
  const auto dir = std::filesystem::temp_directory_path() / ("mero-child-" + std::to_string(::GetCurrentProcessId()));
  std::filesystem::create_directories(dir);
  for (const bool outlive : {false, true}) {
    SCOPED_TRACE(outlive ? "descendants outlive" : "tree ends with the child");
    const auto pid_file = dir / (outlive ? "outlive.pid" : "tree.pid");
    ChildProcess::Options options = capture();
    options.descendants_outlive = outlive;
    auto child = ChildProcess::start(helper_path(), {"spawn", "30000", pid_file.string()}, options);
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE((*child)->wait(30s));
    EXPECT_EQ((*child)->exit_code(), 0u);
    const DWORD helper = spawned_pid(pid_file);
    ASSERT_NE(helper, 0u);
    // The helper holds the output pipe: taking the output waits at most the drain time.
    const auto before = std::chrono::steady_clock::now();
    (void)(*child)->take_stdout(500ms);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    child->reset();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (process_alive(helper) && !outlive && std::chrono::steady_clock::now() < deadline) ::Sleep(50);
    EXPECT_EQ(process_alive(helper), outlive);
    end_process(helper);
  }
  std::filesystem::remove_all(dir);
}

// A process this one started that still runs; 0 when there is none.
DWORD running_child() {
  UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ParentProcessID == ::GetCurrentProcessId() && process_alive(entry.th32ProcessID)) {
      return entry.th32ProcessID;
    }
  }
  return 0;
}

// The service's update run blocked in a download tool: a stop ends the tool's tree and the run's
// thread is joined.
TEST(ChildProcess, AStopEndsTheToolAnUpdateRunWaitsFor) {
  // A first run makes whatever threads the system keeps for child processes.
  ASSERT_TRUE(updater::run_program(helper_path(), {"print", "x"}));
  const std::size_t threads_before = mero::test::running_thread_count();
  Result<updater::ProgramOutcome> outcome = updater::ProgramOutcome{};
  service::UpdateWorker worker([&outcome](std::stop_token stop) {
    outcome = updater::run_program(helper_path(), {"sleep", "60000"}, stop);
    return false;
  });
  EXPECT_FALSE(worker.poll());
  // The only real wait: for the tool to have started.
  DWORD tool = 0;
  for (int i = 0; i < 10000 && tool == 0; ++i) {
    tool = running_child();
    if (tool == 0) ::Sleep(1);
  }
  ASSERT_NE(tool, 0u) << "the tool did not start";

  const auto before = std::chrono::steady_clock::now();
  worker.finish();
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - before);
  std::cout << "finish() with the tool blocked took " << took.count() << " us\n";

  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), updater::PROGRAM_STOPPED);
  EXPECT_FALSE(process_alive(tool));
  EXPECT_EQ(mero::test::running_thread_count(), threads_before) << "the run's thread and the tool's readers are joined";
}

TEST(ChildProcess, TerminateEndsARunningChild) {
  auto sleeper = ChildProcess::start(helper_path(), {"sleep", "60000"}, {});
  ASSERT_TRUE(sleeper) << sleeper.error();
  const auto before = std::chrono::steady_clock::now();
  (*sleeper)->terminate();
  EXPECT_LT(std::chrono::steady_clock::now() - before, ChildProcess::TERMINATE_WAIT);
  EXPECT_FALSE((*sleeper)->running());
  EXPECT_EQ((*sleeper)->exit_code(), 1u);
}

}  // namespace
}  // namespace mero::platform::win32
