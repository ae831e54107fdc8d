// USB bridging: the process's one bridge manager and each connection's USB list watcher.
#pragma once

#include <string>
#include <vector>

#include "main/session_flags.h"
#include "mero_usb/manager/usb_records.h"
#include "protocol/server_writer.h"

namespace mero {

class UsbRole {
 public:
  virtual ~UsbRole() = default;

  // Read at every connection for the hello.
  virtual std::vector<std::string> usb_capabilities() = 0;

  // Runs on a thread of its own until the session ends (session_alive false).
  virtual void start_usb_list_watcher(const SessionFlags& flags, const ServerWriterRef& writer) = 0;
  virtual void usb_bind(const usb::UsbBindParams& params, const ServerWriterRef& writer) = 0;
  virtual void usb_unbind(const std::string& bridge_id) = 0;
  // Stops every bridge and waits for their threads.
  virtual void stop_all_bridges() = 0;
};

}  // namespace mero
