// The hub thread's loop on a fake clock: log lines, the pause after a fruitless search and the
// back-off after links of different lengths.
#include <gtest/gtest.h>

#include "local/hub_thread.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace mero::local {
namespace {

using namespace std::chrono_literals;

TEST(HubThread, PausesAfterSearchesAndLinks) {
  test::LogCapture log("info");
  test::FakeClock clock;
  std::vector<std::optional<uint32_t>> finds;
  std::vector<std::pair<std::chrono::milliseconds, bool>> links;  // how long each link lasts, clean end?
  std::size_t next_link = 0;
  HubThreadEnvironment env;
  env.clock = &clock;
  env.find = [&]() -> std::optional<uint32_t> { return 0xC0A80114; };  // 192.168.1.20
  env.run_link = [&](uint32_t, const HelloMessage& hello) -> Status {
    EXPECT_FALSE(hello.can_touch);
    const auto [lasts, clean] = links.at(next_link++);
    clock.advance(lasts);
    if (clean) return {};
    return fail("read failed: Connection reset by peer");
  };
  HubThread thread(hub_hello("POS-1", "id", "192.168.1.7", 1920, 1080), env);

  // Six short links in a row, then one of two minutes, then short ones again; the counter stops
  // at 10 and the pause at 600 s.
  for (int i = 0; i < 6; ++i) links.emplace_back(5s, i % 2 == 0);
  links.emplace_back(120s, true);
  links.emplace_back(61s, true);
  for (int i = 0; i < 12; ++i) links.emplace_back(60s, false);  // exactly 60 s is not long
  for (std::size_t i = 0; i < links.size(); ++i) thread.run_once();

  std::vector<long long> pauses;
  for (const auto s : clock.sleeps()) pauses.push_back(s.count() / 1000);
  const std::vector<long long> expected = {20, 40, 80, 160, 320, 600, 10, 10,
                                           20, 40, 80, 160, 320, 600, 600, 600, 600, 600, 600, 600};
  EXPECT_EQ(pauses, expected);
  EXPECT_EQ(thread.failures(), 10u);

  const auto messages = log.messages();
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages[0], "Shop hub found at 192.168.1.20, offering this screen to the room");
  EXPECT_EQ(messages[1], "Shop hub link closed");
  EXPECT_EQ(messages[3], "Shop hub link: read failed: Connection reset by peer");
  EXPECT_NE(log.lines()[3].find("WARN"), std::string::npos) << log.lines()[3];
}

TEST(HubThread, NothingFoundWaitsTenMinutes) {
  test::LogCapture log("info");
  test::FakeClock clock;
  HubThreadEnvironment env;
  env.clock = &clock;
  env.find = [] { return std::optional<uint32_t>{}; };
  env.run_link = [](uint32_t, const HelloMessage&) -> Status {
    ADD_FAILURE() << "no link without a hub";
    return {};
  };
  HubThread thread(hub_hello("POS-1", "id", "127.0.0.1", 1920, 1080), env);
  thread.run_once();
  thread.run_once();
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{600s, 600s}));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"No shop hub on this network; looking again in 10 minutes",
                                                       "No shop hub on this network; looking again in 10 minutes"}));
  EXPECT_EQ(thread.failures(), 0u);
}

}  // namespace
}  // namespace mero::local
