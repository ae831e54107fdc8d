/*
 * Finds the USB/IP attach tool through an AttachToolLocator whose callbacks may each be left
 * empty. Known paths are tried first, then a search whose first output line is taken. Each
 * candidate must pass the locator's trust check when one is set. The presence test, the
 * attach-possible test and the argument builder all go through the same locator, so a test can
 * replace every system call.
 */
#include "mero_usb/manager/attach_tool.h"

#include "mero_usb/manager/tool_trust.h"
#include "platform/tool.h"
#include "util/utf8.h"

namespace mero::usb {
namespace {

bool may_run(const AttachToolLocator& locator, const std::string& path) {
  // With no trust check set, every path may be run.
  return !locator.trusted || locator.trusted(path);
}

// A copy that anybody could have replaced counts as absent.
std::optional<std::string> first_existing(const AttachToolLocator& locator) {
  for (const auto& path : locator.known_paths) {
    // Without an exists callback no known path counts, and the search is the only way left.
    if (locator.exists && locator.exists(path) && may_run(locator, path)) return path;
  }
  return std::nullopt;
}

std::optional<std::string> searched(const AttachToolLocator& locator) {
  if (!locator.search) return std::nullopt;
  const ToolSearchRun run = locator.search();
  // A search that could not start or exited non-zero yields nothing, whatever it printed.
  if (!run.started || run.exit_code != 0) return std::nullopt;
  auto path = first_search_line(run.output);
  if (!path || !may_run(locator, *path)) return std::nullopt;
  return path;
}

}  // namespace

AttachToolLocator system_attach_tool_locator() { return system_attach_tool_locator(program_path_trusted); }

std::optional<std::string> first_search_line(std::string_view output) {
  const std::string text = platform::decode_tool_output(output);
  std::string_view line(text);
  // Only the first line counts, and a CRLF ending loses its carriage return before trimming, so
  // output "a\r\nb" gives "a".
  if (const auto lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = trim_unicode(line);
  if (line.empty()) return std::nullopt;
  return std::string(line);
}

std::optional<std::string> find_attach_tool(const AttachToolLocator& locator) {
  if (auto path = first_existing(locator)) return path;
  return searched(locator);
}

bool attach_tool_present(const AttachToolLocator& locator) {
  if (first_existing(locator)) return true;
  // Without a trust check the search's success alone counts, and its output is not read.
  if (!locator.trusted) {
    if (!locator.search) return false;
    const ToolSearchRun run = locator.search();
    return run.started && run.exit_code == 0;
  }
  // Only a tool that would be run counts: the path the search printed must pass the check.
  return searched(locator).has_value();
}

bool attach_possible(const AttachToolLocator& locator) {
  // A locator without a driver check counts the driver as present.
  return attach_tool_present(locator) && (!locator.driver_present || locator.driver_present());
}

std::vector<std::string> attach_tool_arguments(const AttachToolLocator& locator, uint16_t port,
                                               const std::string& busid) {
  if (locator.attach_arguments) return locator.attach_arguments(port, busid);
  return {"attach", "-r", "127.0.0.1", "-p", std::to_string(port), "-b", busid};
}

}  // namespace mero::usb
