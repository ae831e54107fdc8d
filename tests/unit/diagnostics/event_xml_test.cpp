// The events' XML form (Event Log API, wevtutil /f:RenderedXml) as recorded on an English, a
// German and a French till.
#include "diagnostics/event_xml.h"

#include <gtest/gtest.h>

#include "diagnostics/event_lines.h"
#include "diagnostics/text_lines.h"
#include "support/fixtures.h"
#include "util/utf8.h"

namespace mero::diagnostics {
namespace {

// Loads a recorded tool output by file name through the test support helpers.
std::string fixture(const std::string& name) { return test::windows_tool_fixture(name); }

// The rendered XML and the plain text of the same four events must give identical lines, so either
// source feeds the report alike.
TEST(EventXml, GivesTheSameLinesAsThePlainTextOfTheSameEvents) {
  const auto from_xml = parse_event_xml(fixture("wevtutil-qe-System-renderedxml.xml"));
  EXPECT_EQ(from_xml, parse_event_tool_text(fixture("wevtutil-qe-System-text.txt")));
  EXPECT_EQ(from_xml.size(), 4u);
}

// The German and French recordings carry non-ASCII text, which passes through unchanged.
TEST(EventXml, RecordedGermanAndFrenchTills) {
  const struct {
    const char* file;
    std::vector<std::string> lines;
  } cases[] = {
      {"wevtutil-qe-System-renderedxml-de.xml",
       {"2026-12-13T17:58:40 Service Control Manager 7031: Der Dienst \"Brenix Druckwarteschlange\" wurde unerwartet "
        "beendet. Dies ist bereits 1 Mal passiert. Folgende Korrekturma\u00dfnahme wird in 60000 Millisekunden "
        "durchgef\u00fchrt: Neustart des Diensts.",
        "2026-12-13T06:02:11 Microsoft-Windows-Kernel-Power 41: Das System wurde neu gestartet, ohne dass es zuvor "
        "ordnungsgem\u00e4\u00df heruntergefahren wurde. Dieser Fehler kann auftreten, wenn das System nicht mehr "
        "reagiert hat, abgest\u00fcrzt ist oder die Stromversorgung unerwartet unterbrochen wurde.",
        "2026-12-12T23:47:05 Disk 7: Das Ger\u00e4t \\Device\\Harddisk1\\DR1 hat einen fehlerhaften Block."}},
      {"wevtutil-qe-Application-renderedxml-de.xml",
       {"2026-12-13T18:01:12 Application Error 1000: Name der fehlerhaften Anwendung: BrenixPOS.exe, Version: "
        "7.3.1.0, Zeitstempel: 0x65a1b2c3 Name des fehlerhaften Moduls: ucrtbase.dll, Version: 10.0.19041.3636, "
        "Zeitstempel: 0x81cf5d89 Ausnahmecode: 0xc0000409",
        "2026-12-13T18:01:10 BrenixPOS 300: Bondrucker <EPSON TM-T88VI> antwortet nicht (Zeit\u00fcberschreitung "
        "nach 5 s) \u2013 Kassenabschluss verschoben."}},
      {"wevtutil-qe-System-renderedxml-fr.xml",
       {"2026-12-13T16:20:03 Service Control Manager 7031: Le service Spouleur d\u2019impression Brenix s\u2019est "
        "arr\u00eat\u00e9 de fa\u00e7on inattendue. Il s\u2019est arr\u00eat\u00e9 2 fois. L\u2019action corrective "
        "suivante va \u00eatre effectu\u00e9e dans 60000 millisecondes : Red\u00e9marrer le service.",
        "2026-12-13T08:00:41 Microsoft-Windows-Time-Service 129: NtpClient n\u2019a pas pu d\u00e9finir un homologue "
        "de domaine \u00e0 utiliser comme source de temps en raison d\u2019un \u00e9chec lors de la r\u00e9solution "
        "DNS de \u00ab time.windows.com,0x8 \u00bb. NtpClient r\u00e9essaiera dans 15 minutes et doublera le temps de "
        "r\u00e9attente par la suite. L\u2019erreur \u00e9tait : Aucun h\u00f4te n\u2019est connu. (0x80072AF9)"}},
      {"wevtutil-qe-Application-renderedxml-fr.xml",
       {"2026-12-13T16:22:45 Application Error 1000: Nom de l\u2019application d\u00e9faillante BrenixPOS.exe, "
        "version : 7.3.1.0, horodatage : 0x65a1b2c3 Nom du module d\u00e9faillant : ucrtbase.dll, version : "
        "10.0.19041.3636, horodatage : 0x81cf5d89 Code d\u2019exception : 0xc0000409"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto lines = parse_event_xml(fixture(c.file));
    ASSERT_EQ(lines.size(), c.lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Expected lines are written out in full; only their first EVENT_LINE_CHARS characters are
      // compared, and first_scalars counts characters rather than bytes, so the cut never splits a
      // multi-byte character.
      EXPECT_EQ(lines[i], c.lines[i].substr(0, first_scalars(c.lines[i], EVENT_LINE_CHARS).size()));
    }
  }
  // Both logs of a till merge newest first, as the report does.
  const auto merged = merge_event_lines(parse_event_xml(fixture("wevtutil-qe-System-renderedxml-de.xml")),
                                        parse_event_xml(fixture("wevtutil-qe-Application-renderedxml-de.xml")));
  // Three system events plus two application events is five, below the merge's limit.
  ASSERT_EQ(merged.size(), 5u);
  // The first 19 characters are the timestamp: the newest comes from the application log, the
  // oldest from the system log.
  EXPECT_EQ(merged[0].substr(0, 19), "2026-12-13T18:01:12");
  EXPECT_EQ(merged[4].substr(0, 19), "2026-12-12T23:47:05");
}

TEST(EventXml, OddAndHostileXml) {
  // Every case starts its events with this opening tag, namespace included.
  const std::string ev = "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'>";
  // Provider P, ID 5 and a timestamp with a fractional second, which the line cuts to 19
  // characters.
  const std::string sys = "<System><Provider Name='P'/><EventID>5</EventID><TimeCreated SystemTime='2026-01-02T03:04:05.6Z'/></System>";
  std::string deep;
  // 5,000 nested elements inside the first event: that event yields no line, yet the following
  // event still parses.
  for (int i = 0; i < 5000; ++i) deep += "<a>";
  for (int i = 0; i < 5000; ++i) deep += "</a>";
  const struct {
    const char* name;
    std::string xml;
    // An event needs a provider name or an event source name; without a message its line ends in
    // ": ".
    std::vector<std::string> lines;
  } cases[] = {
      {"nothing", "", {}},
      {"nesting far deeper than an event's is not parsed", ev + deep + sys + "</Event>" + ev + sys + "</Event>",
       {"2026-01-02T03:04:05 P 5: "}},
      {"no events", "\r\n", {}},
      {"no provider and no message", ev + "<System><EventID>5</EventID></System></Event>", {}},
      {"provider without message", ev + sys + "</Event>", {"2026-01-02T03:04:05 P 5: "}},
      {"only the event source name", ev + "<System><Provider EventSourceName='Legacy'/><EventID>9</EventID></System></Event>",
       {" Legacy 9: "}},
      {"message of five lines gives three",
       ev + sys + "<RenderingInfo><Message>a\r\n\r\n b \r\nc\nd\ne</Message></RenderingInfo></Event>",
       {"2026-01-02T03:04:05 P 5: a b c"}},
      {"character references", ev + sys + "<RenderingInfo><Message>x &amp; &#x263A; &lt;y&gt;</Message></RenderingInfo></Event>",
       {"2026-01-02T03:04:05 P 5: x & \u263a <y>"}},
      {"a lone surrogate becomes U+FFFD", ev + sys + "<RenderingInfo><Message>&#xD800;</Message></RenderingInfo></Event>",
       {"2026-01-02T03:04:05 P 5: \ufffd\ufffd\ufffd"}},
      {"a broken event is skipped, the next one counts",
       ev + "<System><Provider Name='Bad/></System></Event>" + ev + sys + "</Event>", {"2026-01-02T03:04:05 P 5: "}},
      {"output cut in the middle of an event", ev + sys + "</Event>" + ev + "<System><Provider Na", {"2026-01-02T03:04:05 P 5: "}},
      {"line cut to 320 characters",
       ev + sys + "<RenderingInfo><Message>" + std::string(400, 'x') + "</Message></RenderingInfo></Event>",
       {"2026-01-02T03:04:05 P 5: " + std::string(320 - 25, 'x')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lines = parse_event_xml(c.xml);
    EXPECT_EQ(lines, c.lines);
    // Whatever the input, every line must come out as valid UTF-8.
    for (const auto& l : lines) EXPECT_TRUE(is_valid_utf8(l));
  }
}

TEST(EventToolOutput, ReadsXmlOrPlainText) {
  // Both the XML and the plain-text recordings give the same four events, so the reader takes
  // either form of the tool's output.
  EXPECT_EQ(read_event_tool_output(fixture("wevtutil-qe-System-renderedxml.xml")).size(), 4u);
  EXPECT_EQ(read_event_tool_output(fixture("wevtutil-qe-System-text.txt")).size(), 4u);
  // Empty output yields no lines.
  EXPECT_TRUE(read_event_tool_output("").empty());
}

}  // namespace
}  // namespace mero::diagnostics
