// A pseudo-terminal pair standing for a COM port in tests: the bridge opens the slave by its
// name, the test plays the device on the master.
#pragma once

#include <chrono>
#include <string>

namespace mero::usb::test_support {

class PtyPair {
 public:
  PtyPair();  // fails the test when no pseudo-terminal can be had
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  // "/dev/pts/N": the port name to open.
  const std::string& slave_name() const { return slave_name_; }
  int master_fd() const { return master_; }

  void write(const std::string& bytes);
  // Reads exactly n bytes from the master (fewer if limit passes first).
  std::string read_exactly(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // True when nothing arrives within d.
  bool silent_for(std::chrono::milliseconds d);

 private:
  int master_ = -1;
  std::string slave_name_;
};

}  // namespace mero::usb::test_support
