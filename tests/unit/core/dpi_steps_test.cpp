// The DPI awareness calls in order, as Windows 10 1703+, 1607 and older systems offer them.
#include "platform/dpi_steps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mero::platform {
namespace {

TEST(DpiAwareness, NewestCallThatTakesWins) {
  const struct {
    const char* name;
    bool has_context;
    std::vector<intptr_t> contexts_taken;
    bool has_shcore;
    int32_t shcore_result;
    bool has_aware;
    DpiStep step;
    std::vector<std::string> calls;
  } cases[] = {
      {"1703 and later", true, {-4}, true, 0, true, DpiStep::PerMonitorV2, {"context -4"}},
      {"v2 refused, v1 taken", true, {-3}, true, 0, true, DpiStep::PerMonitor, {"context -4", "context -3"}},
      {"1607: no context call", false, {}, true, 0, true, DpiStep::PerMonitorShcore, {"shcore 2"}},
      {"awareness fixed by the manifest", false, {}, true, HRESULT_ACCESS_DENIED, true, DpiStep::AlreadySet,
       {"shcore 2"}},
      {"shcore fails otherwise", false, {}, true, static_cast<int32_t>(0x80070057u), true, DpiStep::SystemAware,
       {"shcore 2", "aware"}},
      {"only the oldest call", false, {}, false, 0, true, DpiStep::SystemAware, {"aware"}},
      {"every call refused", true, {}, true, static_cast<int32_t>(0x80004005u), false, DpiStep::None,
       {"context -4", "context -3", "shcore 2"}},
      {"no call at all", false, {}, false, 0, false, DpiStep::None, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> calls;
    DpiCalls api;
    if (c.has_context) {
      api.set_context = [&](intptr_t context) {
        calls.push_back("context " + std::to_string(context));
        for (const auto taken : c.contexts_taken) {
          if (taken == context) return true;
        }
        return false;
      };
    }
    if (c.has_shcore) {
      api.set_awareness = [&](int awareness) {
        calls.push_back("shcore " + std::to_string(awareness));
        return c.shcore_result;
      };
    }
    if (c.has_aware) {
      api.set_aware = [&] {
        calls.push_back("aware");
        return true;
      };
    }
    EXPECT_EQ(apply_dpi_awareness(api), c.step);
    EXPECT_EQ(calls, c.calls);
  }
}

}  // namespace
}  // namespace mero::platform
