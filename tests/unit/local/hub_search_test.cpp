// The hub search without a network: the address file's rules, the sweep list, the batches and
// the order of the search, on fake probes.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

#include "identity/identity.h"
#include "local/hub_address_file.h"
#include "local/hub_search.h"
#include "local/hub_sweep.h"
#include "netscan/ipv4.h"

namespace mero::local {
namespace {

using namespace std::chrono_literals;

uint32_t ip(const char* text) { return *netscan::parse_ipv4(text); }

TEST(HubAddressFile, OnlyOneStrictAddressWithWhiteSpaceAroundCounts) {
  const struct {
    std::string contents;
    std::optional<std::string> address;
  } cases[] = {
      {"192.168.1.20", "192.168.1.20"},
      {"   192.168.1.20\r\n", "192.168.1.20"},
      {"\t10.0.0.9\n\n", "10.0.0.9"},
      {"\xC2\xA0" "10.0.0.9\xE2\x80\x83", "10.0.0.9"},  // Unicode white space around it
      {"192.168.001.020", std::nullopt},                // leading zeros
      {"010.0.0.1", std::nullopt},
      {"hub.shop.local", std::nullopt},                 // a host name
      {"::1", std::nullopt},                            // IPv6
      {"fe80::1", std::nullopt},
      {"192.168.1.256", std::nullopt},
      {"192.168.1", std::nullopt},
      {"192.168.1.20.5", std::nullopt},
      {"192.168.1.20 10.0.0.1", std::nullopt},          // two addresses
      {"192.168.1.20:8790", std::nullopt},
      {"+1.2.3.4", std::nullopt},
      {"", std::nullopt},
      {"\xFF" "10.0.0.9", std::nullopt},                // not UTF-8
  };
  for (const auto& c : cases) {
    const auto parsed = parse_hub_address(c.contents);
    ASSERT_EQ(parsed.has_value(), c.address.has_value()) << c.contents;
    if (parsed) {
      EXPECT_EQ(format_ipv4(*parsed), *c.address) << c.contents;
    }
  }
}

class HubFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("mero-hub-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    file_ = dir_ / "mero-hub.txt";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string file_text() const {
    std::ifstream in(file_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void put(const std::string& text) const { std::ofstream(file_, std::ios::binary) << text; }

  std::filesystem::path dir_, file_;
};

TEST_F(HubFileTest, MissingFileIsAbsentAndWritingLeavesNoLineEnd) {
  EXPECT_FALSE(read_hub_address_file(file_));
  put("  192.168.1.20\r\n");
  EXPECT_EQ(read_hub_address_file(file_), ip("192.168.1.20"));
  write_hub_address_file(file_, ip("10.0.0.9"));
  EXPECT_EQ(file_text(), "10.0.0.9");
  // A huge file is not an address file.
  put(std::string(100000, ' ') + "10.0.0.9");
  EXPECT_FALSE(read_hub_address_file(file_));
  // A folder where the file should be: unreadable, and writing fails quietly.
  std::filesystem::remove(file_);
  std::filesystem::create_directories(file_);
  EXPECT_FALSE(read_hub_address_file(file_));
  write_hub_address_file(file_, ip("10.0.0.9"));
}

TEST(SweepList, OneBlockPerPrivateAdapterAddress) {
  {
    const auto list = sweep_list({ip("192.168.1.7")});
    ASSERT_EQ(list.size(), 253u);
    EXPECT_EQ(list.front(), ip("192.168.1.1"));
    EXPECT_EQ(list.back(), ip("192.168.1.254"));
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    EXPECT_EQ(std::count(list.begin(), list.end(), ip("192.168.1.7")), 0);
    EXPECT_EQ((list.size() + SWEEP_BATCH - 1) / SWEEP_BATCH, 8u);
  }
  {
    // Each adapter leaves out only its own address: .9 comes from the first pass, .5 last.
    const auto list = sweep_list({ip("10.0.0.5"), ip("10.0.0.9")});
    ASSERT_EQ(list.size(), 254u);
    EXPECT_EQ(std::set<uint32_t>(list.begin(), list.end()).size(), 254u);
    EXPECT_EQ(list[7], ip("10.0.0.9"));
    EXPECT_EQ(list.back(), ip("10.0.0.5"));
  }
  {
    // The real prefix does not matter: a /16 address sweeps its a.b.c block only; 172.16/12 is
    // private, 172.32 is not.
    const auto list = sweep_list({ip("172.31.200.3"), ip("172.32.0.1"), ip("10.1.2.3")});
    ASSERT_EQ(list.size(), 506u);
    EXPECT_EQ(list.front(), ip("172.31.200.1"));
    EXPECT_EQ(list[253], ip("10.1.2.1"));
  }
  for (const char* nothing : {"8.8.8.8", "169.254.10.20", "127.0.0.1", "100.64.0.1", "192.169.0.1"}) {
    EXPECT_TRUE(sweep_list({ip(nothing)}).empty()) << nothing;
  }
}

TEST(SweepBatches, ThirtyTwoAtATimeAndTheBatchOfTheFindIsTheLast) {
  const auto list = sweep_list({ip("192.168.1.7")});
  for (const std::optional<std::size_t> hub_index : {std::optional<std::size_t>{}, std::optional<std::size_t>{38}}) {
    std::mutex lock;
    std::vector<std::size_t> finished_before;  // per probe: how many probes had ended when it began
    std::vector<std::size_t> order;
    std::atomic<std::size_t> finished{0};
    std::atomic<int> active{0}, most_active{0};
    const auto found = sweep_in_batches(list, [&](uint32_t address) {
      const std::size_t index = static_cast<std::size_t>(std::find(list.begin(), list.end(), address) - list.begin());
      {
        std::lock_guard guard(lock);
        order.push_back(index);
        finished_before.resize(list.size());
        finished_before[index] = finished.load();
      }
      const int now = ++active;
      int seen = most_active.load();
      while (now > seen && !most_active.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(2ms);
      --active;
      ++finished;
      return hub_index && index == *hub_index;
    });
    EXPECT_LE(most_active.load(), 32);
    // Every probe of a batch starts after the whole previous batch has ended.
    for (const std::size_t i : order) EXPECT_GE(finished_before[i], i / 32 * 32) << i;
    if (hub_index) {
      EXPECT_EQ(found, list[*hub_index]);
      EXPECT_EQ(order.size(), 64u);  // the second batch ends the sweep
    } else {
      EXPECT_FALSE(found);
      EXPECT_EQ(order.size(), 253u);
    }
  }
}

TEST(SweepBatches, FirstRecordedSuccessWinsWithinABatch) {
  const std::vector<uint32_t> list = {ip("10.0.0.1"), ip("10.0.0.2"), ip("10.0.0.3")};
  const auto found = sweep_in_batches(list, [&](uint32_t address) {
    if (address == ip("10.0.0.1")) std::this_thread::sleep_for(50ms);  // a later success
    return address != ip("10.0.0.2");
  });
  EXPECT_EQ(found, ip("10.0.0.3"));
}

struct FakeSearch {
  std::vector<std::pair<uint32_t, std::chrono::milliseconds>> probes;
  std::set<uint32_t> hubs;
  std::vector<uint32_t> adapters;
  std::mutex lock;

  HubSearchEnvironment env(const std::filesystem::path& file) {
    HubSearchEnvironment e;
    e.address_file = file;
    e.probe = [this](uint32_t address, std::chrono::milliseconds timeout) {
      std::lock_guard guard(lock);
      probes.emplace_back(address, timeout);
      return hubs.count(address) != 0;
    };
    e.adapter_addresses = [this] { return adapters; };
    return e;
  }
};

TEST_F(HubFileTest, SearchOrderTimeOutsAndTheFileWrittenOnlyAfterASweep) {
  constexpr uint32_t LOOPBACK = 0x7F000001;
  {
    // The file's address answers: nothing else is tried and the file stays as it was.
    put(" 192.168.1.20\n");
    FakeSearch s;
    s.hubs = {ip("192.168.1.20")};
    s.adapters = {ip("192.168.1.7")};
    EXPECT_EQ(find_hub(s.env(file_)), ip("192.168.1.20"));
    ASSERT_EQ(s.probes.size(), 1u);
    EXPECT_EQ(s.probes[0].second, 800ms);
    EXPECT_EQ(file_text(), " 192.168.1.20\n");
  }
  {
    // A hub on this PC: found through 127.0.0.1 without a sweep; the file is not rewritten.
    put("192.168.001.020");
    FakeSearch s;
    s.hubs = {LOOPBACK};
    s.adapters = {ip("192.168.1.7")};
    EXPECT_EQ(find_hub(s.env(file_)), LOOPBACK);
    ASSERT_EQ(s.probes.size(), 1u);
    EXPECT_EQ(s.probes[0], std::make_pair(LOOPBACK, std::chrono::milliseconds(800)));
    EXPECT_EQ(file_text(), "192.168.001.020");
  }
  {
    // The sweep finds it: 300 ms probes, the find written to the file, and the next search
    // finds it on its first probe.
    std::filesystem::remove(file_);
    FakeSearch s;
    s.hubs = {ip("192.168.1.77")};
    s.adapters = {ip("192.168.1.7")};
    EXPECT_EQ(find_hub(s.env(file_)), ip("192.168.1.77"));
    ASSERT_EQ(s.probes.size(), 1u + 96u);  // 127.0.0.1, then three batches of 32
    EXPECT_EQ(s.probes[0].first, LOOPBACK);
    for (std::size_t i = 1; i < s.probes.size(); ++i) EXPECT_EQ(s.probes[i].second, 300ms);
    EXPECT_EQ(file_text(), "192.168.1.77");

    s.probes.clear();
    EXPECT_EQ(find_hub(s.env(file_)), ip("192.168.1.77"));
    EXPECT_EQ(s.probes.size(), 1u);
  }
  {
    // Nothing anywhere: none, and no file appears.
    std::filesystem::remove(file_);
    FakeSearch s;
    s.adapters = {ip("8.8.4.4"), ip("10.9.8.7")};
    EXPECT_FALSE(find_hub(s.env(file_)));
    EXPECT_EQ(s.probes.size(), 1u + 253u);
    EXPECT_FALSE(std::filesystem::exists(file_));
  }
}

}  // namespace
}  // namespace mero::local
