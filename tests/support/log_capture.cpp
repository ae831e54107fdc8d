/*
 * Routes the process-wide logger into a Store. The constructor installs a setup whose sink is a
 * StoreSink sharing the same Store through a shared pointer, so lines written by the sink land
 * where lines(), messages() and contains() read them. Every access to the lines vector takes the
 * Store's mutex.
 */
#include "support/log_capture.h"

#include <memory>

#include "logging/logger.h"

namespace mero::test {
namespace {

class StoreSink final : public log::LogSink {
 public:
  explicit StoreSink(std::shared_ptr<LogCapture::Store> store) : store_(std::move(store)) {}
  void write_line(std::string_view line) override {
    std::lock_guard guard(store_->lock);
    store_->lines.emplace_back(line);
  }

 private:
  std::shared_ptr<LogCapture::Store> store_;
};

}  // namespace

LogCapture::LogCapture(const std::string& filter) : store_(std::make_shared<Store>()) {
  log::LoggerSetup setup;
  // Problems found while parsing the filter go to a callback that drops them, so a bad filter
  // string raises nothing here.
  setup.filter = log::LogFilter::parse(filter, [](const std::string&) {});
  setup.sink = std::make_unique<StoreSink>(store_);
  log::install(std::move(setup));
}

// Installing a default setup replaces the capturing sink.
LogCapture::~LogCapture() { log::install(log::LoggerSetup{}); }

std::vector<std::string> LogCapture::lines() const {
  // Returns a copy, so messages() and contains() iterate without holding the lock.
  std::lock_guard guard(store_->lock);
  return store_->lines;
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (const auto& line : lines()) {
    // Takes the text after the first "] ", so "[a] hi\n" becomes "hi". A line without "] " is kept
    // whole.
    const auto pos = line.find("] ");
    std::string m = pos == std::string::npos ? line : line.substr(pos + 2);
    if (!m.empty() && m.back() == '\n') m.pop_back();
    out.push_back(std::move(m));
  }
  return out;
}

bool LogCapture::contains(const std::string& fragment) const {
  for (const auto& line : lines()) {
    if (line.find(fragment) != std::string::npos) return true;
  }
  return false;
}

void LogCapture::clear() {
  std::lock_guard guard(store_->lock);
  store_->lines.clear();
}

}  // namespace mero::test
