/*
 * Checks the diagnostics report: the uptime text, the JSON built from DiagInputs, the disk-free
 * figure, the list of processes using most memory and the merge of two event logs. Each test feeds
 * fixed numbers and compares exact strings, so key order, rounding and list lengths are all pinned
 * down.
 */
#include "diagnostics/diag_report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "diagnostics/event_lines.h"

namespace mero::diagnostics {
namespace {

// 90,061,000 ms is 86,400,000 (a day) + 3,600,000 + 60,000 + 1,000; the leftover second is
// dropped, and 86,399,999 staying at 23h 59m shows minutes truncate rather than round.
TEST(Uptime, DaysHoursMinutesFromMilliseconds) {
  const struct {
    uint64_t ms;
    const char* text;
  } cases[] = {
      {0, "0d 0h 0m"},
      {90'061'000, "1d 1h 1m"},                 // 1 d 1 h 1 min 1 s
      {86'399'999, "0d 23h 59m"},               // just short of a day
      {86'400'000ull * 400 + 59'999, "400d 0h 0m"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_uptime(c.ms), c.text) << c.ms;
}

TEST(DiagReport, MinimalReportHasExactlyTheAlwaysPresentKeys) {
  DiagInputs in;
  in.uptime_ms = 90'061'000;
  in.snapshot.total_memory = 8ull << 30;
  // 3.5 of 8 GiB free is 43.75 %, printed as 43; 3584 MiB is 3.5 × 1024 with the extra 12,345
  // bytes dropped, so both figures truncate.
  in.snapshot.available_memory = (3ull << 30) + (512ull << 20) + 12345;  // 43.75 %
  // With no volumes, processes, events or log lines, diskFreeGB is 0.0 and topRam empty, while
  // errors and appLog are left out.
  EXPECT_EQ(diag_report_json(in),
            R"({"diag":{"uptime":"1d 1h 1m","ramFreePct":43,"ramFreeMB":3584,"diskFreeGB":0.0,"topRam":[]}})");
}

TEST(DiagReport, FullReportKeepsRecordOrderAndFormats) {
  DiagInputs in;
  in.snapshot.total_memory = 0;  // an unreadable total never divides by zero
  in.snapshot.available_memory = 5ull << 20;
  in.snapshot.volume_free_bytes = {10ull << 30, (2ull << 30) / 5};  // 10 + a shade under 0.4 GiB
  // Of eight processes six are listed, largest first in whole MiB (d's extra 99 bytes vanish), so
  // a and e fall off.
  in.snapshot.processes = {{"a", 1ull << 20}, {"b", 9ull << 20}, {"c", 3ull << 20}, {"d", (7ull << 20) + 99},
                           {"e", 0},         {"f", 5ull << 20}, {"g", 8ull << 20}, {"Kassé.exe", 2ull << 20}};
  in.system_events = {"2026-12-12T10:00:00 s 1: x"};
  // The application event is an hour newer and leads the errors list: both logs merge newest
  // first.
  in.application_events = {"2026-12-12T11:00:00 a 2: \"quoted\""};
  in.app_log = {"first", ""};
  EXPECT_EQ(diag_report_json(in),
            R"({"diag":{"uptime":"0d 0h 0m","ramFreePct":0,"ramFreeMB":5,"diskFreeGB":10.4,)"
            R"("topRam":["b 9MB","g 8MB","d 7MB","f 5MB","c 3MB","Kassé.exe 2MB"],)"
            R"("errors":["2026-12-12T11:00:00 a 2: \"quoted\"","2026-12-12T10:00:00 s 1: x"],)"
            R"("appLog":["first",""]}})");
}

// Whatever the sum, the JSON number keeps exactly one decimal, as 12.0 and 0.0 show.
TEST(DiagReport, DiskFreeRoundsHalfAwayFromZeroAndKeepsOneDecimal) {
  const struct {
    std::vector<uint64_t> volumes;
    const char* json;
  } cases[] = {
      {{}, "0.0"},
      {{12ull << 30}, "12.0"},
      {{1ull << 28}, "0.3"},                      // exactly 0.25 GiB: the half goes up
      {{(1ull << 28) - 1}, "0.2"},
      {{87ull << 30, (2ull << 30) / 5}, "87.4"},  // summed over volumes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nlohmann::json(disk_free_gb(c.volumes)).dump(), c.json);
  }
}

TEST(DiagReport, TopRamListsAllOfFewProcesses) {
  EXPECT_EQ(top_ram({{"x", 1ull << 21}, {"y", 1ull << 22}}), (std::vector<std::string>{"y 4MB", "x 2MB"}));
  EXPECT_TRUE(top_ram({}).empty());
}

TEST(DiagReport, TwentyTwoEventsKeepTheTwentyNewestAcrossBothLogs) {
  std::vector<std::string> system, application;
  // Minutes are always two digits, so comparing the lines as strings orders them by time.
  for (int i = 0; i < 10; ++i) system.push_back("2026-12-12T10:" + std::to_string(10 + 2 * i) + ":00 System 1: s");
  for (int i = 0; i < 12; ++i) application.push_back("2026-12-12T10:" + std::to_string(11 + 2 * i) + ":00 App 2: a");
  const auto merged = merge_event_lines(system, application);
  ASSERT_EQ(merged.size(), 20u);
  EXPECT_EQ(merged.front(), "2026-12-12T10:33:00 App 2: a");
  EXPECT_EQ(merged.back(), "2026-12-12T10:12:00 System 1: s");  // 10:10 and 10:11 dropped
  EXPECT_TRUE(std::is_sorted(merged.rbegin(), merged.rend()));
}

}  // namespace
}  // namespace mero::diagnostics
