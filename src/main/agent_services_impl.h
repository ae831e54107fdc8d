// The agent's real services, one object in every role. Each group of methods lives in the file of
// its module's wiring: services_screen.cpp (screen and input), services_diagnostics.cpp and
// services_update.cpp (maintenance), services_usb.cpp.
#pragma once

#include <memory>

#include "main/agent_services.h"
#include "util/thread_set.h"

namespace mero {

struct UsbServicesState;  // defined in services_usb.cpp

class RealAgentServices final : public AgentServices,
                                public ScreenRole,
                                public InputRole,
                                public MaintenanceRole,
                                public UsbRole {
 public:
  RealAgentServices();
  ~RealAgentServices() override;

  AgentRoles roles() override { return {*this, *this, *this, *this}; }

  VirtualDesk desk() override;
  std::string lan_address() override;
  std::vector<std::string> usb_capabilities() override;

  Result<std::vector<uint8_t>> take_screenshot(uint32_t requested_width) override;
  void start_stream(const StreamRequest& request, const SessionFlags& flags, const ServerWriterRef& writer) override;

  std::string tap(int32_t x, int32_t y, const std::optional<std::string>& button) override;
  std::string swipe(int32_t x1, int32_t y1, int32_t x2, int32_t y2) override;
  void type_text(const std::string& text) override;
  void press_key(const std::string& name) override;
  void scroll(int32_t amount) override;

  void start_diagnostics(const ServerWriterRef& writer) override;
  void netscan(const Command::Netscan& command, const ServerWriterRef& writer) override;
  void update(const Command::Update& command, const SessionFlags& flags, const ServerWriterRef& writer) override;
  void install(const Command::Install& command, const SessionFlags& flags, const ServerWriterRef& writer) override;

  void start_usb_list_watcher(const SessionFlags& flags, const ServerWriterRef& writer) override;
  void usb_bind(const usb::UsbBindParams& params, const ServerWriterRef& writer) override;
  void usb_unbind(const std::string& bridge_id) override;
  void stop_all_bridges() override;

 private:
  std::unique_ptr<UsbServicesState> usb_;
  // Diagnostics, sweep and update threads: they outlive the session that started them and run to
  // their end; ended ones are joined as new ones start.
  ThreadSet jobs_;
};

}  // namespace mero
