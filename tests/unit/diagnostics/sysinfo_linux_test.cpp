/*
 * Checks the Linux side of diagnostics: parsing /proc/meminfo, mountinfo and process names, a live
 * snapshot of this machine, and turning journalctl JSON into event lines, including which
 * journalctl command each log name starts. Parsers get hand-written input with malformed lines
 * mixed in. query_event_log is driven through a ToolStarter that records each program and its
 * arguments and hands back an EndedTool with fixed output.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "diagnostics/event_log.h"
#include "platform/linux/event_log_journal_linux.h"
#include "platform/linux/sysinfo_proc.h"
#include "platform/sysinfo.h"
#include "support/fake_clock.h"
#include "util/utf8.h"

namespace mero::platform {
namespace {

TEST(ProcFiles, MeminfoFigures) {
  const auto m = parse_meminfo("MemTotal:       16314412 kB\nMemFree:          812345 kB\nMemAvailable:    9123456 kB\n");
  // meminfo figures are in kB, so each is multiplied by 1024.
  EXPECT_EQ(m.total, 16314412ull * 1024);
  EXPECT_EQ(m.available, 9123456ull * 1024);
  // Older kernels have no MemAvailable: free memory stands in. Garbage gives zeros.
  EXPECT_EQ(parse_meminfo("MemTotal: 100 kB\nMemFree: 40 kB\n").available, 40u * 1024);
  EXPECT_EQ(parse_meminfo("\xFF\xFE junk").total, 0u);
}

TEST(ProcFiles, DiskVolumesFromMountinfo) {
  // Ten lines, of which the "truncated line" and the one with no " - " separator are dropped,
  // leaving eight.
  const auto mounts = parse_mountinfo(
      "22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "23 22 0:20 / /proc rw,nosuid - proc proc rw\n"
      "24 22 0:23 / /dev/shm rw - tmpfs tmpfs rw\n"
      "25 22 254:0 /srv /mnt/bind rw - ext4 /dev/vda rw\n"          // same device again
      "26 22 8:17 / /media/usb\\040stick rw - vfat /dev/sdb1 rw\n"  // escaped space
      "27 22 0:50 / /net/share rw - nfs4 srv:/x rw\n"
      "28 22 0:51 / /home/u/.cache/doc rw - fuse.portal portal rw\n"
      "29 22 0:52 / /var/lib/docker/overlay2/m rw - overlay overlay rw\n"
      "truncated line\n"
      "30 22 8:2 / /boot rw no-separator-here\n");
  ASSERT_EQ(mounts.size(), 8u);
  // The octal escape \040 in mountinfo decodes to a space.
  EXPECT_EQ(mounts[4].mount_point, "/media/usb stick");
  // Only / and the vfat stick count as disks: proc, tmpfs, nfs4, fuse and overlay are left out,
  // and /mnt/bind repeats device 254:0 already seen at /.
  EXPECT_EQ(disk_mount_points(mounts), (std::vector<std::string>{"/", "/media/usb stick"}));
}

TEST(ProcFiles, ProcessNameBeyondTheKernelsFifteenBytes) {
  // The command line's arguments are NUL-separated; the first one's file name replaces the
  // kernel's name when it starts with that name.
  EXPECT_EQ(process_name("bash\n", "bash\0-l"), "bash");
  // An explicit length of 29 keeps the embedded NUL and the argument after it.
  EXPECT_EQ(process_name("test_diagnostic\n", std::string_view("/b/test_diagnostics_linux\0--x", 29)),
            "test_diagnostics_linux");
  EXPECT_EQ(process_name("kworker/0:1-eve\n", ""), "kworker/0:1-eve");          // kernel thread: no command line
  EXPECT_EQ(process_name("abcdefghijklmno\n", "/usr/bin/other-name"), "abcdefghijklmno");  // renamed
}

// Finding this test binary by its full 22-byte name depends on process_name reading past the
// kernel's 15 bytes.
TEST(SystemSnapshot, ReadsThisMachine) {
  const auto s = take_system_snapshot();
  EXPECT_GT(s.total_memory, 0u);
  EXPECT_LE(s.available_memory, s.total_memory);
  const auto self = std::find_if(s.processes.begin(), s.processes.end(),
                                 [](const auto& p) { return p.name == "test_diagnostics_linux"; });
  ASSERT_NE(self, s.processes.end());
  EXPECT_GT(self->resident_bytes, 0u);
  EXPECT_GT(milliseconds_since_boot(), 0u);
}

TEST(Journal, EntriesBecomeEventLines) {
  // The first entry's timestamp is in microseconds and is cut to seconds, and SYSLOG_PID 811 wins
  // over _PID 812.
  const std::string json =
      R"({"__REALTIME_TIMESTAMP":"1765563727123456","SYSLOG_IDENTIFIER":"brenix-print","_PID":"812",)"
      R"("SYSLOG_PID":"811","MESSAGE":"Spooler died\n\n  second line \nthird\nfourth"})"
      "\n"
      R"({"__REALTIME_TIMESTAMP":"1765500000000000","_COMM":"kworker","MESSAGE":[104,105,255]})"
      "\n"
      "not json at all\n"
      R"({"__REALTIME_TIMESTAMP":"x","MESSAGE":null})"
      "\n"
      R"(["an array"])"
      "\n"
      R"({"SYSLOG_IDENTIFIER":["first","second"],"MESSAGE":"multi"})";
  // Of "Spooler died", "second line", "third" and "fourth", the first three non-blank lines are
  // trimmed and joined; non-JSON lines, arrays and an entry with neither source nor message give
  // nothing, and an array identifier takes its first element.
  EXPECT_EQ(read_journal_lines(json),
            (std::vector<std::string>{"2025-12-12T18:22:07 brenix-print 811: Spooler died second line third",
                                      "2025-12-12T00:40:00 kworker : hi\xEF\xBF\xBD", " first : multi"}));
}

TEST(Journal, MegabytesOfEntriesStayWellFormed) {
  std::string json;
  const std::string big(3000, 'm');
  for (int i = 0; i < 2000; ++i) {
    json += R"({"__REALTIME_TIMESTAMP":"1765563727000000","SYSLOG_IDENTIFIER":"s","MESSAGE":")" + big + "\"}\n";
  }
  // The 2,000 complete entries still come through; only this cut-off one is lost.
  json += R"({"MESSAGE":"cut off in the mid)";  // a truncated last entry
  const auto lines = read_journal_lines(json);
  ASSERT_EQ(lines.size(), 2000u);
  for (const auto& l : lines) {
    // Each 3,000-character message is cut so the whole line is exactly 320 characters.
    EXPECT_EQ(count_scalars(l), 320u);
    EXPECT_TRUE(is_valid_utf8(l));
  }
}

// A tool that has already ended and printed the given text.
class EndedTool final : public ToolProcess {
 public:
  explicit EndedTool(std::string out) : out_(std::move(out)) {}
  // Reporting not running means the caller finds the tool already finished and goes straight to
  // its output.
  bool running() override { return false; }
  void terminate() override {}
  std::string take_output() override { return out_; }

 private:
  std::string out_;
};

TEST(Journal, EventLogQueriesAskTheJournalForErrorsOfTheLastDay) {
  test::FakeClock clock;
  std::vector<std::vector<std::string>> calls;
  // Records the program followed by its arguments, so each call can be compared as one vector.
  const diagnostics::ToolStarter starter = [&](const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> call{program};
    call.insert(call.end(), args.begin(), args.end());
    calls.push_back(call);
    return std::make_unique<EndedTool>(R"({"__REALTIME_TIMESTAMP":"0","SYSLOG_IDENTIFIER":"k","MESSAGE":"m"})");
  };
  // A timestamp of "0" gives the epoch's first second.
  EXPECT_EQ(diagnostics::query_event_log("System", 10, starter, clock),
            (std::vector<std::string>{"1970-01-01T00:00:00 k : m"}));
  EXPECT_EQ(diagnostics::query_event_log("Application", 12, starter, clock).size(), 1u);
  // Only "System" and "Application" start journalctl; other names return nothing without a call,
  // which leaves two recorded calls.
  EXPECT_TRUE(diagnostics::query_event_log("Security", 5, starter, clock).empty());
  ASSERT_EQ(calls.size(), 2u);
  // Priorities 0 to 3 are emergency through error, --since=-24h covers the last day and --reverse
  // gives newest first.
  EXPECT_EQ(calls[0], (std::vector<std::string>{"journalctl", "--system", "--priority=0..3", "--since=-24h", "--reverse",
                                                "--lines=10", "--output=json", "--no-pager", "--quiet"}));
  // "Application" asks the user journal instead; index 0 holds the program, so the scope flag is
  // at 1 and --lines at 5.
  EXPECT_EQ(calls[1][1], "--user");
  EXPECT_EQ(calls[1][5], "--lines=12");
}

}  // namespace
}  // namespace mero::platform
