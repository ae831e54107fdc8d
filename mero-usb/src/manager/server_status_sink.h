// The status sink of bridges bound on a server connection: each report becomes one
// {"usbStatus":{...}} frame written through the connection's shared writer.
#pragma once

#include "mero_usb/manager/bridge_context.h"
#include "protocol/server_writer.h"

namespace mero::usb {

// A failed write is dropped.
StatusSink server_status_sink(ServerWriterRef writer);

}  // namespace mero::usb
