/*
 * Checks probe_tcp against a real loopback listener, where the open port answers and the same port
 * refuses once closed, and checks run_pool's contract that each index from 0 to items−1 runs
 * exactly once with no more than 24 running at a time, including for zero items.
 */
#include "netscan/probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "platform/net.h"

namespace mero::netscan {
namespace {

TEST(ProbeTcp, OpenAndClosedPortsOnLoopback) {
  // Port 0 lets the system choose a free port, which is read back through local_addr.
  auto listener = net::TcpListener::bind(net::SocketAddr::ipv4({127, 0, 0, 1}, 0));
  ASSERT_TRUE(listener.ok());
  const uint16_t open_port = listener->local_addr()->port();
  EXPECT_TRUE(probe_tcp(0x7F000001, open_port).has_value());

  listener->close();  // nothing listens there now: refused
  EXPECT_FALSE(probe_tcp(0x7F000001, open_port).has_value());
}

TEST(ProbePool, EveryItemOnceOnAtMostTwentyFourThreads) {
  const std::size_t counts[] = {0, 1, 5, 24, 300};
  for (std::size_t items : counts) {
    std::mutex lock;
    std::multiset<std::size_t> done;
    std::set<std::thread::id> threads;
    std::atomic<int> active{0}, most_active{0};
    run_pool(items, [&](std::size_t i) {
      const int now_active = ++active;
      int seen = most_active.load();
      // The compare-exchange loop raises most_active to the peak count of concurrent calls without
      // a lock.
      while (now_active > seen && !most_active.compare_exchange_weak(seen, now_active)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      {
        std::lock_guard guard(lock);
        done.insert(i);
        threads.insert(std::this_thread::get_id());
      }
      --active;
    });
    EXPECT_EQ(done.size(), items);
    for (std::size_t i = 0; i < items; ++i) EXPECT_EQ(done.count(i), 1u);
    EXPECT_LE(threads.size(), std::min<std::size_t>(std::max<std::size_t>(items, 1), 24));
    EXPECT_LE(most_active.load(), 24);
  }
}

}  // namespace
}  // namespace mero::netscan
