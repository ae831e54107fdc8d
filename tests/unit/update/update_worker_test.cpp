// The service's update work off the loop's thread: a run held by something a user controls (a
// lock on the request file, a stalled download) keeps neither the passes nor a stop waiting.
#include <gtest/gtest.h>

#include <future>

#include "service/service_loop.h"
#include "service/update_worker.h"

namespace mero::service {
namespace {

using namespace std::chrono_literals;

// A run that does not end until the test lets it go, as a user's lock would hold it. The run owns
// a share of it: a run let go by a stop may outlive the test's frame.
struct HeldRun {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<bool> ended;  // with whether the run saw the service stopping
  std::atomic<int> runs{0};
};

UpdateWorker::Job held_job(const std::shared_ptr<HeldRun>& held, bool installs) {
  return [held, installs](const std::atomic<bool>& stopping) {
    ++held->runs;
    held->released.wait();
    held->ended.set_value(stopping.load());
    return installs;
  };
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
  const auto held = std::make_shared<HeldRun>();
  UpdateWorker worker(held_job(held, true));
  for (int pass = 0; pass < 5; ++pass) EXPECT_FALSE(worker.poll());
  while (held->runs == 0) std::this_thread::yield();
  EXPECT_EQ(held->runs, 1);
  held->release.set_value();
  EXPECT_TRUE(poll_until_installed(worker));
  EXPECT_TRUE(worker.poll()) << "an installed update stays reported";
  EXPECT_TRUE(worker.finish(0ms));
}

TEST(UpdateWorker, AStopLetsAHeldRunGoAndTheRunGivesUpBeforeTheSwap) {
  const auto held = std::make_shared<HeldRun>();
  auto ended = held->ended.get_future();
  {
    UpdateWorker worker(held_job(held, true));
    EXPECT_FALSE(worker.poll());
    EXPECT_FALSE(worker.finish(0ms)) << "still held: the stop does not wait for it";
    EXPECT_FALSE(worker.poll()) << "no run starts once the service stops";
  }
  held->release.set_value();
  EXPECT_TRUE(ended.get()) << "the run let go learns that the service stops";
}

TEST(UpdateWorker, ServiceStopsWhileARunIsHeld) {
  // The whole service: passes go on while the run is held, and the stop ends the service.
  const auto held = std::make_shared<HeldRun>();
  auto ended = held->ended.get_future();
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
  bool held_at_stop = false;
  const int status = run_service(
      platform, stop, [&worker] { return worker.poll(); }, [&](std::string_view line) { log.emplace_back(line); }, {},
      {}, [&] { held_at_stop = !worker.finish(0ms); });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(platform.queries, 3) << "every pass checked the console";
  EXPECT_TRUE(held_at_stop);
  EXPECT_EQ(log, (std::vector<std::string>{"service started", "service stopped"}));
  held->release.set_value();
  EXPECT_TRUE(ended.get());
}

}  // namespace
}  // namespace mero::service
