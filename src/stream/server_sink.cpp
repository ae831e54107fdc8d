#include "stream/server_sink.h"

namespace mero {

FrameSink server_sink(ServerWriterRef writer) {
  return [writer = std::move(writer)](std::span<const uint8_t> picture) -> Status {
    if (auto sent = send_binary(*writer, picture); !sent) return fail(sent.error().message);
    return {};
  };
}

}  // namespace mero
