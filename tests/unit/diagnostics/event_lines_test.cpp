/*
 * Checks how the Windows event tool's plain-text output becomes one line per event, and the
 * arguments that query it. A line reads "date source id: description", with the date cut to 19
 * characters, up to three non-blank description lines joined by spaces, and the whole cut to 320
 * characters. Recorded fixtures and hand-built edge cases are compared against exact lines.
 */
#include "diagnostics/event_lines.h"

#include <gtest/gtest.h>

#include "support/fixtures.h"


#include "util/utf8.h"

namespace mero::diagnostics {
namespace {

// Loads a recorded tool output by file name through the test support helpers.
std::string fixture(const std::string& name) { return test::windows_tool_fixture(name); }

TEST(EventToolText, RecordedSystemLog) {
  const auto lines = parse_event_tool_text(fixture("wevtutil-qe-System-text.txt"));
  // Four events are expected from the recording, in the order the tool printed them.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "2026-12-12T18:42:07 Service Control Manager 7031: The Brenix Print Spooler service terminated "
                       "unexpectedly.  It has done this 1 time(s).  The following corrective action will be taken in "
                       "60000 milliseconds: Restart the service.",
                       "2026-12-12T07:15:55 Microsoft-Windows-Kernel-Power 41: The system has rebooted without cleanly "
                       "shutting down first. This error could be caused if the system stopped responding, crashed, or "
                       "lost power unexpectedly.",
                       // five description lines: the first three, blank lines skipped
                       "2026-12-11T22:03:41 disk 153: The IO operation at logical block address 0x1a2b3c for Disk 0 "
                       "(PDO name: \\Device\\0000003a) was retried. Line two of a long description. Line three of a "
                       "long description.",
                       // no Description line at all
                       "2026-12-11T09:30:00 Microsoft-Windows-DistributedCOM 10016: ",
                   }));
}

TEST(EventToolText, RecordedApplicationLog) {
  // The recording is passed through to_utf8_lossy first, so the parser sees well-formed UTF-8
  // whatever the file's bytes.
  const auto lines = parse_event_tool_text(to_utf8_lossy(fixture("wevtutil-qe-Application-text.txt")));
  ASSERT_EQ(lines.size(), 2u);
  // Text on the "Description:" line itself is the first part.
  EXPECT_EQ(lines[0],
            "2026-12-12T19:05:12 Application Error 1000: Faulting application name: BrenixPOS.exe, version: 7.3.1.0, "
            "time stamp: 0x65a1b2c3 Faulting module name: ucrtbase.dll, version: 10.0.19041.3636, time stamp: "
            "0x81cf5d89 Exception code: 0xc0000409");
  // Once the description has begun, a later "Description:" line is just text.
  EXPECT_EQ(lines[1],
            "2026-12-12T19:05:11 .NET Runtime 1026: Application: BrenixPOS.exe Framework Version: v4.0.30319 "
            "Description: The process was terminated due to an unhandled exception.");
}

TEST(EventToolText, OddAndHostileText) {
  // The prefix "2026-01-01T00:00:00 S 1: " is 25 characters, so 295 of these 400 remain to make
  // 320.
  const std::string long_description(400, 'x');
  std::string umlauts, cut_umlauts;
  for (int i = 0; i < 400; ++i) umlauts += "\xC3\xA4";  // two bytes each
  // Prefix " S : " is 5 characters, so 315 of the 400 two-byte characters remain: 630 bytes, not
  // 320.
  for (int i = 0; i < 315; ++i) cut_umlauts += "\xC3\xA4";
  // Missing fields stay empty but keep their separators, as in " junk : "; an event with neither
  // source nor description gives no line.
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"nothing", "", {}},
      {"no events", "No events were found.\r\n", {}},
      {"text without markers is one chunk", "Source: junk\r\n", {" junk : "}},
      {"chunk without source or description", "Event[0]:\n  Date: 2026-01-01T00:00:00Z\n  Event ID: 5\n", {}},
      {"description only", "Event[0]:\nDescription: lone\n", {"  : lone"}},
      {"truncated mid-event", "Event[0]:\n  Source: Sx\n  Date: 2026-0", {"2026-0 Sx : "}},
      {"blank description lines skipped", "Event[0]:\nDate: 2026\nSource: S\nEvent ID: 7\nDescription:\n\n \t\nOnly\n",
       {"2026 S 7: Only"}},
      {"line cut to 320 characters",
       "Event[0]:\nDate: 2026-01-01T00:00:00.0000000Z\nSource: S\nEvent ID: 1\nDescription: " + long_description,
       {"2026-01-01T00:00:00 S 1: " + long_description.substr(0, 320 - 25)}},
      {"cut counts characters, not bytes", "Event[0]:\nSource: S\nDescription: " + umlauts, {" S : " + cut_umlauts}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_event_tool_text(c.text), c.lines);
  }
}

TEST(EventToolText, InvalidUtf8AndMegabytesStayBounded) {
  std::string text;
  for (int i = 0; i < 20000; ++i) {
    // Each event carries two invalid bytes in the source and a lone lead byte on the Description
    // line.
    text += "Event[" + std::to_string(i) + "]:\r\n  Source: S\xFF\xFE\r\n  Event ID: 9\r\n  Description: \xC3\r\n";
    text += std::string(200, 'y') + "\r\n";
  }
  const auto lines = parse_event_tool_text(to_utf8_lossy(text));
  ASSERT_EQ(lines.size(), 20000u);
  // The invalid bytes become replacement characters, and the 200-character line after the
  // Description line is joined with a space.
  EXPECT_EQ(lines[0], " S\xEF\xBF\xBD\xEF\xBF\xBD 9: \xEF\xBF\xBD " + std::string(200, 'y'));
  for (const auto& l : lines) EXPECT_TRUE(is_valid_utf8(l));
}

TEST(EventToolArgs, QueryForOneLog) {
  // Levels 1 and 2 are critical and error events; 86,400,000 ms is 24 hours; /c:10 carries the
  // count and /rd:true asks for newest first.
  EXPECT_EQ(event_tool_args("System", 10),
            (std::vector<std::string>{"qe", "System",
                                      "/q:*[System[(Level=1 or Level=2) and TimeCreated[timediff(@SystemTime) <= "
                                      "86400000]]]",
                                      "/c:10", "/rd:true", "/f:RenderedXml"}));
}

}  // namespace
}  // namespace mero::diagnostics
