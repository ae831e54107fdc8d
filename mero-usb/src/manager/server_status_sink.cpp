/*
 * Wraps the connection's shared writer as a status sink.
 */
#include "mero_usb/manager/server_status_sink.h"

#include "mero_usb/manager/usb_messages.h"

namespace mero::usb {

StatusSink server_status_sink(ServerWriterRef writer) {
  return [writer = std::move(writer)](const BridgeStatus& status) {
    // A null writer drops the report, and the result of the send is ignored.
    if (writer) (void)send_json_text(*writer, usb_status_message(status));
  };
}

}  // namespace mero::usb
