// What the session loop needs from the rest of the agent. The loop and the dispatcher are plain
// protocol code over this interface; the agent wires the real modules in, tests wire fakes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "main/session_flags.h"
#include "protocol/command.h"
#include "protocol/server_writer.h"
#include "screen/virtual_desk.h"
#include "util/result.h"

namespace mero {

struct StreamRequest {
  bool jpeg = false;
  uint32_t width = 1280;
  uint32_t bitrate = 2'000'000;
};

class AgentServices {
 public:
  virtual ~AgentServices() = default;

  // Hello facts, read at every connection.
  virtual VirtualDesk desk() = 0;
  virtual std::string lan_address() = 0;
  virtual std::vector<std::string> usb_capabilities() = 0;

  // Screen.
  virtual Result<std::vector<uint8_t>> take_screenshot(uint32_t requested_width) = 0;
  virtual void start_stream(const StreamRequest& request, const SessionFlags& flags,
                            const ServerWriterRef& writer) = 0;

  // Input: tap and swipe return the detail text for the log.
  virtual std::string tap(int32_t x, int32_t y, const std::optional<std::string>& button) = 0;
  virtual std::string swipe(int32_t x1, int32_t y1, int32_t x2, int32_t y2) = 0;
  virtual void type_text(const std::string& text) = 0;
  virtual void press_key(const std::string& name) = 0;
  virtual void scroll(int32_t amount) = 0;

  // Workers of their own; each returns at once.
  virtual void start_diagnostics(const ServerWriterRef& writer) = 0;
  virtual void netscan(const Command::Netscan& command, const ServerWriterRef& writer) = 0;
  virtual void update(const Command::Update& command, const SessionFlags& flags,
                      const ServerWriterRef& writer) = 0;
  virtual void install(const Command::Install& command, const SessionFlags& flags,
                       const ServerWriterRef& writer) = 0;

  // USB bridging.
  virtual void start_usb_list_watcher(const SessionFlags& flags, const ServerWriterRef& writer) = 0;
  virtual void usb_bind(const usb::UsbBindParams& params, const ServerWriterRef& writer) = 0;
  virtual void usb_unbind(const std::string& bridge_id) = 0;
  virtual void stop_all_bridges() = 0;
};

// The real modules. Made once at start-up (which also creates the bridge manager).
std::unique_ptr<AgentServices> make_agent_services();

}  // namespace mero
