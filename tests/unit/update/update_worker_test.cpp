// The service's update work off the loop's thread: a run held by something a user controls (a
// lock on the request file, a stalled download) keeps no pass waiting, and a stop ends the run and
// joins its thread.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>

#include "installer/update_request_installer.h"
#include "service/service_loop.h"
#include "service/update_worker.h"
#include "support/thread_count.h"
#include "swap_fixture.h"
#include "updater/download.h"
#include "updater/sha256.h"

namespace mero::service {
namespace {

using namespace std::chrono_literals;

// A run that does not end until the test lets it go or the service stops, as a download tool the
// run waits for would hold it.
struct HeldRun {
  std::mutex lock;
  std::condition_variable_any changed;
  bool released = false;
  int runs = 0;
  std::promise<bool> ended;  // with whether the run saw the service stopping

  void release() {
    const std::lock_guard<std::mutex> held(lock);
    released = true;
    changed.notify_all();
  }
  int started() {
    const std::lock_guard<std::mutex> held(lock);
    return runs;
  }
};

UpdateWorker::Job held_job(HeldRun& held, bool installs) {
  return [&held, installs](std::stop_token stop) {
    std::unique_lock<std::mutex> lock(held.lock);
    ++held.runs;
    held.changed.notify_all();
    held.changed.wait(lock, stop, [&held] { return held.released; });
    held.ended.set_value(stop.stop_requested());
    return installs && !stop.stop_requested();
  };
}

void wait_until_started(HeldRun& held) {
  std::unique_lock<std::mutex> lock(held.lock);
  held.changed.wait(lock, [&held] { return held.runs > 0; });
}

// Polls until the worker's run has ended and another pass sees its outcome. The only real wait of
// these tests, for a thread that has been let go.
bool poll_until_installed(UpdateWorker& worker) {
  for (int i = 0; i < 2000; ++i) {
    if (worker.poll()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(UpdateWorker, AHeldRunKeepsNoPassWaitingAndIsNotStartedTwice) {
  HeldRun held;
  UpdateWorker worker(held_job(held, true));
  for (int pass = 0; pass < 5; ++pass) EXPECT_FALSE(worker.poll());
  wait_until_started(held);
  EXPECT_EQ(held.started(), 1);
  held.release();
  EXPECT_TRUE(poll_until_installed(worker));
  EXPECT_TRUE(worker.poll()) << "an installed update stays reported";
  worker.finish();
}

TEST(UpdateWorker, AStopEndsAHeldRunAndJoinsIt) {
  const std::size_t threads_before = mero::test::running_thread_count();
  HeldRun held;
  auto ended = held.ended.get_future();
  UpdateWorker worker(held_job(held, true));
  EXPECT_FALSE(worker.poll());
  wait_until_started(held);
  worker.finish();
  ASSERT_EQ(ended.wait_for(0s), std::future_status::ready) << "the run has ended when the stop returns";
  EXPECT_TRUE(ended.get()) << "the run learnt that the service stops";
  EXPECT_EQ(mero::test::running_thread_count(), threads_before);
  EXPECT_FALSE(worker.poll()) << "no run starts once the service stops, and none was installed";
  EXPECT_EQ(held.started(), 1);
}

TEST(UpdateWorker, ServiceStopsWhileARunIsHeld) {
  // The whole service: passes go on while the run is held, and the stop ends the run.
  HeldRun held;
  auto ended = held.ended.get_future();
  UpdateWorker worker(held_job(held, false));
  struct PassCounter final : StopEvent {
    int passes = 0;
    bool wait(std::chrono::milliseconds) override { return ++passes > 3; }
  } stop;
  struct NoConsole final : SessionPlatform {
    int queries = 0;
    SessionId active_console_session() override {
      ++queries;
      return NO_CONSOLE_SESSION;
    }
    TokenRef query_user_token(SessionId) override { return nullptr; }
    TokenRef elevated_linked_token(const AgentToken&) override { return nullptr; }
    Result<TokenRef> primary_user_token(TokenRef) override { return fail("none"); }
    Result<TokenRef> own_process_token() override { return fail("none"); }
    Result<TokenRef> primary_system_token(const AgentToken&) override { return fail("none"); }
    Status set_token_session(AgentToken&, SessionId) override { return fail("none"); }
    std::optional<std::filesystem::path> executable() override { return std::nullopt; }
    Result<std::unique_ptr<AgentProcess>> start_agent(const AgentToken&, const std::filesystem::path&,
                                                      AgentDesktop) override {
      return fail("none");
    }
  } platform;
  std::vector<std::string> log;
  bool ended_at_stop = false;
  const int status = run_service(
      platform, stop, [&worker] { return worker.poll(); }, [&](std::string_view line) { log.emplace_back(line); }, {},
      {}, [&] {
        worker.finish();
        ended_at_stop = ended.wait_for(0s) == std::future_status::ready;
      });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(platform.queries, 3) << "every pass checked the console";
  EXPECT_TRUE(ended_at_stop);
  EXPECT_EQ(log, (std::vector<std::string>{"service started", "service stopped"}));
  EXPECT_TRUE(ended.get());
}

bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, name, state;
  return !(stat >> pid_field >> name >> state) || state == "Z";
}

// The real install path with a download tool that never ends: a fake curl first on the search path
// that waits on a helper of its own, both holding the output pipes.
TEST(UpdateWorker, AStopEndsTheDownloadToolOfARealRunAndJoinsTheRun) {
  test::SwapFixture f;
  const auto bin = f.dir / "bin";
  const auto helper_pid_file = f.dir / "helper.pid";
  std::filesystem::create_directories(bin);
  test::write_text(bin / "curl", "#!/bin/sh\nsleep 60 &\necho $! > '" + helper_pid_file.string() + ".part'\nmv '" +
                                     helper_pid_file.string() + ".part' '" + helper_pid_file.string() + "'\nwait\n");
  std::filesystem::permissions(bin / "curl", std::filesystem::perms(0755));
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  struct RestorePath {
    std::string path;
    ~RestorePath() { ::setenv("PATH", path.c_str(), 1); }
  } restore{old_path};

  installer::InstallerEnvironment env;
  env.request_file = f.dir / "programdata" / "update-request.json";
  std::filesystem::create_directories(env.request_file.parent_path());
  env.download_host = "dl.example";
  env.swap = f.tools();
  env.swap.download = [](const std::string& url, const std::filesystem::path& dest, std::stop_token stop) {
    return updater::download_file(url, dest, updater::run_program, stop);
  };
  std::vector<std::string> lines;
  env.log = [&lines](std::string_view line) { lines.emplace_back(line); };
  const std::string url = "https://dl.example/downloads/mero-agent-win.exe";
  test::write_text(env.request_file, R"({"url":")" + url + R"(","sha256":")" + updater::sha256_hex(f.new_build) + R"("})");

  const std::size_t threads_before = mero::test::running_thread_count();
  UpdateWorker worker([&env](std::stop_token stop) {
    env.stop = stop;
    return installer::process_update_request(env) == installer::RequestOutcome::Installed;
  });
  EXPECT_FALSE(worker.poll());
  // The only real wait: for the fake tool to have started its helper.
  pid_t helper = 0;
  for (int i = 0; i < 10000 && helper == 0; ++i) {
    std::ifstream(helper_pid_file) >> helper;
    if (helper == 0) std::this_thread::sleep_for(1ms);
  }
  ASSERT_NE(helper, 0) << "the fake curl did not start";

  const auto before = std::chrono::steady_clock::now();
  worker.finish();
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - before);
  std::cout << "finish() with the download tool blocked took " << took.count() << " us\n";

  EXPECT_EQ(mero::test::running_thread_count(), threads_before) << "the run's thread is joined";
  EXPECT_EQ(lines, (std::vector<std::string>{"update requested: " + url,
                                             "update failed: " + std::string(updater::UPDATE_ABANDONED)}))
      << "no PowerShell fallback after a stop";
  EXPECT_EQ(f.folder(), (std::vector<std::string>{"bin", "helper.pid", "mero-agent", "programdata"}));
  EXPECT_EQ(test::read_bytes(f.exe), f.old_build);
  // The tool's helper got the same end; the system reaps it once its parent is gone.
  for (int i = 0; i < 10000 && !process_gone(helper); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(process_gone(helper));
  if (!process_gone(helper)) ::kill(helper, SIGKILL);
}

}  // namespace
}  // namespace mero::service
