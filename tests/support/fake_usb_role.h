// USB bridging for session tests: fixed capabilities and a record of the calls.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "main/usb_role.h"

namespace mero::test {

class FakeUsbRole final : public UsbRole {
 public:
  std::vector<std::string> capabilities = {"usbip-host", "serial-host"};

  std::vector<std::string> calls;
  SessionFlags watcher_flags;  // those given to the last watcher
  std::function<void(const SessionFlags&)> on_watcher;  // runs inside the watcher's start when set
  // Whether the session had ended its stream and itself before it stopped the bridges.
  bool flags_cleared_before_stop_all = false;

  std::vector<std::string> usb_capabilities() override { return capabilities; }
  void start_usb_list_watcher(const SessionFlags& flags, const ServerWriterRef&) override {
    calls.push_back("watcher");
    watcher_flags = flags;
    if (on_watcher) on_watcher(flags);
  }
  void usb_bind(const usb::UsbBindParams& params, const ServerWriterRef&) override {
    calls.push_back("bind " + params.bridge_id);
  }
  void usb_unbind(const std::string& bridge_id) override { calls.push_back("unbind " + bridge_id); }
  void stop_all_bridges() override {
    flags_cleared_before_stop_all = !watcher_flags.stream_running->load() && !watcher_flags.session_alive->load();
    calls.push_back("stop_all");
  }
};

}  // namespace mero::test
