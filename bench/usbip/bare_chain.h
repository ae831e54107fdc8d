// The floor under the USB/IP round trip: the same hops as client -> proxy -> relay -> host ->
// device and back, over bare loopback sockets with nothing but copies. Two forwarders (one thread
// per direction, as the proxy has) stand in for the proxy and the relay; at the far end one
// thread reads each message and hands it to a second one that answers, as the host's reader
// hands a URB to the device's completion thread. The difference to the bridge figure is what
// the bridges themselves spend.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace mero::bench {

class BareChain {
 public:
  // A chain whose messages are `request` bytes, each answered with `answer` bytes; nothing when
  // the sockets could not be made.
  static std::unique_ptr<BareChain> start(std::size_t request, std::size_t answer);
  ~BareChain();
  BareChain(const BareChain&) = delete;
  BareChain& operator=(const BareChain&) = delete;

  // Round-trip times of `count` messages, in microseconds.
  std::vector<double> round_trips(int count);

 private:
  struct Parts;
  explicit BareChain(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace mero::bench
