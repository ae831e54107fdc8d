#include "platform/tool.h"
#include "platform/win32/child_process_win32.h"
#include "util/utf8.h"

namespace mero::platform {
namespace {

class WindowsToolProcess final : public ToolProcess {
 public:
  explicit WindowsToolProcess(std::unique_ptr<win32::ChildProcess> child) : child_(std::move(child)) {}
  ~WindowsToolProcess() override = default;  // the child ends its tree when still running

  bool running() override { return child_->running(); }
  void terminate() override { child_->terminate(); }
  std::string take_output() override { return child_->take_stdout(); }

 private:
  std::unique_ptr<win32::ChildProcess> child_;
};

}  // namespace

std::unique_ptr<ToolProcess> start_tool(const std::string& program, const std::vector<std::string>& args) {
  win32::ChildProcess::Options options;
  options.max_output = MAX_TOOL_OUTPUT;
  auto child = win32::ChildProcess::start(program, args, options);
  if (!child) return nullptr;
  return std::make_unique<WindowsToolProcess>(std::move(*child));
}

std::string run_tool(const std::string& program, const std::vector<std::string>& args) {
  auto tool = start_tool(program, args);
  if (!tool) return {};
  return to_utf8_lossy(tool->take_output());
}

}  // namespace mero::platform
