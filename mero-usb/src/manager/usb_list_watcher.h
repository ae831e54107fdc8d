// The USB list watcher of one server connection: sends "usbList" right away, then whenever the
// serialised list changes (looked at every 5 seconds) and at once when a refresh is asked for.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "mero_usb/manager/usb_records.h"
#include "util/clock.h"

namespace mero::usb {

struct UsbListWatcherIo {
  std::function<std::vector<UsbDeviceInfo>()> list;        // the inventory
  std::function<bool(const std::string& message)> send;    // false when the connection is gone
};

// Runs until running() is false or a send fails. refresh is read and cleared with an atomic
// exchange on every pass; waits go through clock in 500 ms steps.
void run_usb_list_watcher(const std::function<bool()>& running, std::atomic<bool>& refresh,
                          const UsbListWatcherIo& io, Clock& clock);

}  // namespace mero::usb
