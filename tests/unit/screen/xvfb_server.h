// A private X server for tests: Xvfb on a display number it picks itself (-displayfd), without
// TCP and without server resets, ended when the object goes.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace mero::test {

class XvfbServer {
 public:
  // geometry like "640x480x24"; extra arguments go to Xvfb as they are.
  static std::unique_ptr<XvfbServer> start(const std::string& geometry, const std::vector<std::string>& extra = {});
  ~XvfbServer();

  const std::string& display() const { return display_; }
  // Runs a shell command with DISPLAY set to this server; returns its exit status.
  int run(const std::string& command) const;
  // Ends the server now (for tests of a server that goes away).
  void kill();

 private:
  XvfbServer(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_;
  std::string display_;
};

}  // namespace mero::test
