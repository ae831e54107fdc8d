// A screen for session tests: a fixed desk and screenshot, and a record of what was asked.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "main/screen_role.h"

namespace mero::test {

class FakeScreenRole final : public ScreenRole {
 public:
  VirtualDesk desk_value{0, 0, 1920, 1080};
  std::function<void()> on_desk;  // runs before desk() answers
  Result<std::vector<uint8_t>> screenshot = std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xD9};

  std::vector<std::string> calls;
  std::vector<uint32_t> shot_widths;
  std::vector<StreamRequest> streams;
  SessionFlags stream_flags;  // those of the last start_stream
  // Runs inside start_stream when set (e.g. to start a real stream worker).
  std::function<void(const StreamRequest&, const SessionFlags&, const ServerWriterRef&)> on_start_stream;

  VirtualDesk desk() override {
    if (on_desk) on_desk();
    return desk_value;
  }
  Result<std::vector<uint8_t>> take_screenshot(uint32_t requested_width) override {
    calls.push_back("shot");
    shot_widths.push_back(requested_width);
    return screenshot;
  }
  void start_stream(const StreamRequest& request, const SessionFlags& flags, const ServerWriterRef& writer) override {
    calls.push_back("start_stream");
    streams.push_back(request);
    stream_flags = flags;
    if (on_start_stream) on_start_stream(request, flags, writer);
  }
};

}  // namespace mero::test
