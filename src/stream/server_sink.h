// The sink of a stream started by the server: each picture is one kind-1 frame on the session's
// writer, written under the lock the JSON replies use.
#pragma once

#include "protocol/server_writer.h"
#include "stream/stream_types.h"

namespace mero {

FrameSink server_sink(ServerWriterRef writer);

}  // namespace mero
