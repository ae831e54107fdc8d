// Captures the process-wide log for a test: installs a logger that keeps every line in memory,
// and restores a silent logger when it goes.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mero::test {

class LogCapture {
 public:
  explicit LogCapture(const std::string& filter = "trace");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // Messages only (the text after "] "), without the line break.
  std::vector<std::string> messages() const;
  bool contains(const std::string& fragment) const;
  void clear();

  struct Store {
    mutable std::mutex lock;
    std::vector<std::string> lines;
  };

 private:
  std::shared_ptr<Store> store_;
};

}  // namespace mero::test
