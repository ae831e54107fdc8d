#include "netscan/sweep_plan.h"

#include <gtest/gtest.h>

#include "netscan/ipv4.h"

namespace mero::netscan {
namespace {

uint32_t ip(const char* text) { return *parse_ipv4(text); }

TEST(Ipv4Text, StrictDottedDecimal) {
  EXPECT_EQ(parse_ipv4("192.168.1.10"), 0xC0A8010Au);
  EXPECT_EQ(parse_ipv4("0.0.0.0"), 0u);
  EXPECT_EQ(parse_ipv4("255.255.255.255"), 0xFFFFFFFFu);
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", " 1.2.3.4", "1..3.4",
                          "+1.2.3.4", "1.2.3.0x4", "1234.1.1.1", "::1", "a.b.c.d", "1.2.3.4/24"}) {
    EXPECT_FALSE(parse_ipv4(bad).has_value()) << bad;
  }
}

TEST(SweepRangeText, RangesPrefixesAndRefusals) {
  const uint32_t pc = ip("192.168.1.10");
  const struct {
    std::optional<std::string> range;
    unsigned own_prefix;
    const char* text;  // the swept range, or the failure text
    std::size_t targets;
    const char* first;
    const char* last;
  } cases[] = {
      {std::nullopt, 24, "192.168.1.0/24", 253, "192.168.1.1", "192.168.1.254"},  // own address left out
      {std::nullopt, 16, "192.168.1.0/24", 253, "192.168.1.1", "192.168.1.254"},  // a /16 is swept as its /24
      {std::nullopt, 8, "192.168.1.0/24", 253, "192.168.1.1", "192.168.1.254"},
      {" \t ", 29, "192.168.1.8/29", 5, "192.168.1.9", "192.168.1.14"},         // blank means own network
      {"192.168.5.77/28", 24, "192.168.5.64/28", 14, "192.168.5.65", "192.168.5.78"},
      {"192.168.5.0/8", 24, "192.168.5.0/24", 254, "192.168.5.1", "192.168.5.254"},
      {"192.168.5.0/31", 24, "192.168.5.0/30", 2, "192.168.5.1", "192.168.5.2"},
      {"192.168.5.0/32", 24, "192.168.5.0/30", 2, "192.168.5.1", "192.168.5.2"},
      {"192.168.5.0", 28, "192.168.5.0/24", 254, "192.168.5.1", "192.168.5.254"},  // no prefix: 24
      {"192.168.5.0/abc", 28, "192.168.5.0/24", 254, "192.168.5.1", "192.168.5.254"},
      {"192.168.5.0/", 28, "192.168.5.0/24", 254, "192.168.5.1", "192.168.5.254"},
      {"192.168.5.0/+", 28, "192.168.5.0/24", 254, "192.168.5.1", "192.168.5.254"},
      {"192.168.5.0/-28", 28, "192.168.5.0/24", 254, "192.168.5.1", "192.168.5.254"},
      {"192.168.5.0/+28", 24, "192.168.5.0/28", 14, "192.168.5.1", "192.168.5.14"},
      {"192.168.5.0/255", 24, "192.168.5.0/30", 2, "192.168.5.1", "192.168.5.2"},
      {"192.168.5.0/256", 24, "192.168.5.0/24", 254, "192.168.5.1", "192.168.5.254"},  // overflow: 24
      {"  192.168.5.9 /29 ", 24, "192.168.5.8/29", 6, "192.168.5.9", "192.168.5.14"},
      {"192.168.1.0/24", 24, "192.168.1.0/24", 253, "192.168.1.1", "192.168.1.254"},
      {"10.1.2.3/30", 24, "10.1.2.0/30", 2, "10.1.2.1", "10.1.2.2"},
      {"172.16.0.0/24", 24, "172.16.0.0/24", 254, "172.16.0.1", "172.16.0.254"},
      {"172.31.255.0/24", 24, "172.31.255.0/24", 254, "172.31.255.1", "172.31.255.254"},
      {"8.8.8.0/24", 24, "only a private range can be swept: 8.8.8.0/24", 0, "", ""},
      {"172.32.0.0/24", 24, "only a private range can be swept: 172.32.0.0/24", 0, "", ""},
      {"172.15.255.0/24", 24, "only a private range can be swept: 172.15.255.0/24", 0, "", ""},
      {"127.0.0.0/24", 24, "only a private range can be swept: 127.0.0.0/24", 0, "", ""},
      {"printers", 24, "not a network: printers", 0, "", ""},
      {" printers ", 24, "not a network:  printers ", 0, "", ""},  // named as received
      {"/24", 24, "not a network: /24", 0, "", ""},
      {"192.168.1.300/24", 24, "not a network: 192.168.1.300/24", 0, "", ""},
      {"8.8.8.8.8/24", 24, "not a network: 8.8.8.8.8/24", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range.value_or("(none)"));
    const auto r = resolve_range(c.range, pc, c.own_prefix);
    if (c.targets == 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.text);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->text, c.text);
    const auto targets = sweep_targets(*r, pc);
    ASSERT_EQ(targets.size(), c.targets);
    EXPECT_EQ(ipv4_text(targets.front()), c.first);
    EXPECT_EQ(ipv4_text(targets.back()), c.last);
    EXPECT_TRUE(std::is_sorted(targets.begin(), targets.end()));
  }
}

TEST(SweepPortList, DefaultsZerosAndLimit) {
  const std::vector<uint16_t> defaults{22, 53, 80, 443, 445, 515, 554, 631, 3389, 5555, 8080, 8787, 8790, 9100};
  std::vector<uint16_t> forty, first_32;
  for (uint16_t p = 1; p <= 40; ++p) forty.push_back(p);
  for (uint16_t p = 1; p <= 32; ++p) first_32.push_back(p);
  std::vector<uint16_t> zeros_then_forty(10, 0);
  zeros_then_forty.insert(zeros_then_forty.end(), forty.begin(), forty.end());

  const struct {
    std::optional<std::vector<uint16_t>> given;
    std::vector<uint16_t> used;
  } cases[] = {
      {std::nullopt, defaults},
      {std::vector<uint16_t>{}, defaults},
      {std::vector<uint16_t>{0, 0}, {}},
      {std::vector<uint16_t>{9100, 0, 22, 9100, 65535}, {9100, 22, 9100, 65535}},  // order and duplicates kept
      {forty, first_32},
      {zeros_then_forty, first_32},  // zeros do not count towards the 32
  };
  for (const auto& c : cases) EXPECT_EQ(sweep_ports(c.given), c.used);
}

}  // namespace
}  // namespace mero::netscan
