/*
 * Sends the usbList text on the first pass, on a requested refresh, or whenever the text differs
 * from the last text sent, and stops at the first failed send.
 */
#include "mero_usb/manager/usb_list_watcher.h"

#include <optional>

#include "mero_usb/manager/usb_messages.h"

namespace mero::usb {
namespace {

constexpr auto WAIT_STEP = std::chrono::milliseconds(500);
constexpr int WAIT_STEPS = 10;

}  // namespace

void run_usb_list_watcher(const std::function<bool()>& running, std::atomic<bool>& refresh,
                          const UsbListWatcherIo& io, Clock& clock) {
  std::optional<std::string> last_sent;
  while (running()) {
    // Clearing the flag before listing means a refresh set during this pass causes one more send
    // on the next pass.
    const bool requested = refresh.exchange(false);
    std::string text = usb_list_message(io.list());
    if (requested || text != last_sent) {
      if (!io.send(text)) return;
      last_sent = std::move(text);
    }
    // The wait lasts up to ten 500 ms steps and ends early on stop or a pending refresh.
    for (int step = 0; step < WAIT_STEPS; ++step) {
      if (!running() || refresh.load()) break;
      clock.sleep_for(WAIT_STEP);
    }
  }
}

}  // namespace mero::usb
