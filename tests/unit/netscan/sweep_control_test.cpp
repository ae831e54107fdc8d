#include "netscan/sweep_control.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "support/fake_clock.h"
#include "sweep_fakes.h"

namespace mero::netscan {
namespace {

using test::FakeFacts;
using test::FakeNetwork;
using test::Messages;

constexpr const char* COOLDOWN = "the last sweep ended moments ago \xE2\x80\x94 wait a few seconds";

TEST(SweepAdmission, RunningFlagAndTwentySecondRule) {
  const int64_t now = 1'700'000'000;
  const struct {
    const char* name;
    bool running;
    int64_t last_end;
    int64_t clock;
    const char* refusal;  // nullptr: admitted
  } cases[] = {
      {"first sweep", false, 0, now, nullptr},
      {"a sweep runs", true, 0, now, "a sweep is already running"},
      {"running wins over the pause", true, now - 5, now, "a sweep is already running"},
      {"just ended", false, now, now, COOLDOWN},
      {"19 seconds after", false, now - 19, now, COOLDOWN},
      {"20 seconds after", false, now - 20, now, nullptr},
      {"clock before 1970", false, 0, -5, COOLDOWN},
      {"clock set back past the last end", false, now + 3600, now, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SweepState state;
    state.running = c.running;
    state.last_end = c.last_end;
    mero::test::FakeClock clock;
    clock.set_unix_seconds(c.clock);
    const auto admitted = sweep_admission(state, clock);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(admitted.ok()) << admitted.error();
    } else {
      ASSERT_FALSE(admitted.ok());
      EXPECT_EQ(admitted.error(), c.refusal);
    }
  }
}

TEST(SweepThread, LosingTheRaceForTheFlagSendsFail) {
  SweepState state;
  state.running = true;  // another sweep thread claimed it first
  state.last_end = 77;
  auto facts = FakeFacts::recorded();
  FakeNetwork net;
  Messages messages;
  mero::test::FakeClock clock;
  run_sweep_thread(state, {std::nullopt, {80}, "192.168.1.10", ""}, {facts, net.prober(), clock, messages.sink()});
  EXPECT_EQ(messages.list(), (std::vector<std::string>{R"({"detail":"a sweep is already running","netscan":"fail"})"}));
  EXPECT_TRUE(state.running);
  EXPECT_EQ(state.last_end, 77);
  EXPECT_TRUE(net.probes().empty());
}

TEST(SweepThread, StateIsReleasedBeforeTheResultOrFailureIsSent) {
  const struct {
    const char* lan;
    std::size_t messages;
    const char* last_prefix;
  } cases[] = {
      {"192.168.1.10", 2, R"({"netscan":"done",)"},
      {"nowhere", 1, R"({"detail":"this PC has no address on a network","netscan":"fail"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lan);
    SweepState state;
    auto facts = FakeFacts::recorded();
    FakeNetwork net;
    mero::test::FakeClock clock;
    clock.set_unix_seconds(1'800'000'000);
    std::vector<std::string> sent;
    bool released_before_last = false;
    const MessageSink sink = [&](const std::string& m) {
      sent.push_back(m);
      released_before_last = !state.running && state.last_end == 1'800'000'000;
    };
    run_sweep_thread(state, {std::nullopt, {}, c.lan, ""}, {facts, net.prober(), clock, sink});
    ASSERT_EQ(sent.size(), c.messages);
    EXPECT_TRUE(sent.back().starts_with(c.last_prefix)) << sent.back();
    EXPECT_TRUE(released_before_last);
  }
}

// A prober that holds every probe until the test lets it go.
class Gate {
 public:
  Prober prober() {
    return [this](uint32_t, uint16_t) -> std::optional<uint32_t> {
      std::unique_lock lock(m_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
      return std::nullopt;
    };
  }
  void wait_entered() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

TEST(NetscanCommand, RefusedWhileRunningAndForTwentySecondsAfter) {
  SweepState state;
  auto facts = FakeFacts::recorded();
  mero::test::FakeClock clock;
  Gate gate;
  Messages messages;
  const SweepServices services{state, clock, facts, gate.prober()};

  Command::Netscan command;
  command.ports = std::vector<uint16_t>{0, 0};
  ThreadSet threads;
  ASSERT_TRUE(start_sweep(command, "192.168.1.10", messages.sink(), services, threads));
  gate.wait_entered();  // the sweep thread holds the flag and is probing

  EXPECT_FALSE(start_sweep(command, "192.168.1.10", messages.sink(), services, threads));
  gate.open();
  threads.join_all();

  auto list = messages.list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], R"({"detail":"192.168.1.0/24, 253 addresses","netscan":"started"})");
  EXPECT_EQ(list[1], R"({"detail":"a sweep is already running","netscan":"busy"})");
  EXPECT_TRUE(list[2].starts_with(R"({"netscan":"done",)"));
  EXPECT_NE(list[2].find(R"("iface":"Ethernet")"), std::string::npos);  // the adapter holding the LAN address
  EXPECT_NE(list[2].find(R"("ports":[])"), std::string::npos);          // [0, 0]: no port probing

  clock.advance(std::chrono::seconds(19));
  EXPECT_FALSE(start_sweep(command, "192.168.1.10", messages.sink(), services, threads));
  EXPECT_EQ(messages.list().back(), std::string(R"({"detail":")") + COOLDOWN + R"(","netscan":"busy"})");

  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(start_sweep(command, "192.168.1.10", messages.sink(), services, threads));
  threads.join_all();
  EXPECT_TRUE(messages.list().back().starts_with(R"({"netscan":"done",)"));
}

}  // namespace
}  // namespace mero::netscan
