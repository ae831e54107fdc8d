#include "screen/virtual_desk.h"

#include "screen/desk_fallback.h"
#include "platform/screen_device.h"

namespace mero {

VirtualDesk desk_from_metrics(const platform::DeskMetrics& metrics) {
  VirtualDesk desk;
  desk.left = metrics.left;
  desk.top = metrics.top;
  desk.width = metrics.width < 1 ? 1920 : metrics.width;
  desk.height = metrics.height < 1 ? 1080 : metrics.height;
  return desk;
}

VirtualDesk virtual_desk() { return desk_from_metrics(platform::read_desk_metrics()); }

}  // namespace mero
