/*
 * Returns the USB access the agent uses: the system's, or, in a build with test hooks and a
 * non-empty MERO_TEST_USB_DEVICES setting, a fake device set loaded once from that script.
 */
#include "mero_usb/manager/agent_usb_access.h"

#include "platform/test_setting.h"

#ifdef MERO_TEST_HOOKS
#include "logging/logger.h"
#include "mero_usb/fakes/fake_usb_script.h"
#endif

namespace mero::usb {

#ifdef MERO_TEST_HOOKS
namespace {

UsbAccess& chosen() {
  const auto path = platform::test_setting("MERO_TEST_USB_DEVICES");
  if (!path || path->empty()) return system_usb_access();
  // Loaded only on the first call that finds the setting; this object is kept for the rest of the
  // process.
  static std::unique_ptr<FakeUsbAccess> scripted = [&] {
    auto loaded = load_fake_usb_devices(*path);
    if (loaded) return std::move(loaded).value();
    // A broken script gives no devices rather than the machine's real ones.
    MERO_LOG_ERROR(log::targets::USB_MANAGER, "Test USB devices not loaded from {}: {}", *path, loaded.error());
    return std::make_unique<FakeUsbAccess>();
  }();
  return *scripted;
}

}  // namespace

UsbAccess& agent_usb_access() {
  // Chosen once per process, so the setting is read only on the first call and a later change has
  // no effect.
  static UsbAccess& access = chosen();
  return access;
}
#else
UsbAccess& agent_usb_access() { return system_usb_access(); }
#endif

}  // namespace mero::usb
