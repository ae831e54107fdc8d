// The reader's former name, kept for the USB/IP bridges until they name it StreamReader.
#pragma once

#include "relay_client/stream_reader.h"

namespace mero::usb {

using RelayReader = StreamReader;

}  // namespace mero::usb
