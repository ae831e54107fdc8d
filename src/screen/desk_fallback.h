// The virtual desktop as the hello and the pointer see it: the system's rectangle, with 1920 × 1080
// standing in for a width or height the system reports below 1 (the origin is kept).
#pragma once

#include "platform/screen_device.h"
#include "screen/virtual_desk.h"

namespace mero {

VirtualDesk desk_from_metrics(const platform::DeskMetrics& metrics);

}  // namespace mero
