// The Windows event logs. First through the Event Log API: EvtQuery for the newest critical and
// error events of the last day, and for each EvtFormatMessage with EvtFormatMessageXml, which
// gives the event's XML with its message in the system's language, as UTF-16. The XML has no
// translated labels, so a German or French till reads like an English one. When the API cannot
// be used, wevtutil prints the same XML form (/f:RenderedXml).
#include <windows.h>
#include <winevt.h>

#include <algorithm>

#include "diagnostics/event_lines.h"
#include "diagnostics/event_xml.h"
#include "platform/event_log.h"
#include "platform/win32/win32_support.h"
#include "platform/win32/windows_tools.h"

namespace mero::diagnostics {
namespace {

class EvtHandle {
 public:
  explicit EvtHandle(EVT_HANDLE h = nullptr) : h_(h) {}
  EvtHandle(const EvtHandle&) = delete;
  EvtHandle& operator=(const EvtHandle&) = delete;
  ~EvtHandle() {
    if (h_ != nullptr) ::EvtClose(h_);
  }
  EVT_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  EVT_HANDLE h_;
};

// The provider's name of one event, for its message table.
std::wstring provider_name(EVT_HANDLE event) {
  LPCWSTR paths[] = {L"Event/System/Provider/@Name"};
  EvtHandle context(::EvtCreateRenderContext(1, paths, EvtRenderContextValues));
  if (!context) return {};
  DWORD used = 0;
  DWORD count = 0;
  ::EvtRender(context.get(), event, EvtRenderEventValues, 0, nullptr, &used, &count);
  if (used == 0) return {};
  std::vector<unsigned char> buffer(used);
  if (!::EvtRender(context.get(), event, EvtRenderEventValues, used, buffer.data(), &used, &count) || count < 1) {
    return {};
  }
  const auto* value = reinterpret_cast<const EVT_VARIANT*>(buffer.data());
  if (value->Type != EvtVarTypeString || value->StringVal == nullptr) return {};
  return value->StringVal;
}

// The event's XML with its RenderingInfo (the message) when the provider's messages can be had,
// otherwise its plain XML (no message).
std::wstring event_xml(EVT_HANDLE event) {
  const std::wstring provider = provider_name(event);
  EvtHandle metadata(provider.empty() ? nullptr : ::EvtOpenPublisherMetadata(nullptr, provider.c_str(), nullptr, 0, 0));
  if (metadata) {
    DWORD used = 0;
    ::EvtFormatMessage(metadata.get(), event, 0, 0, nullptr, EvtFormatMessageXml, 0, nullptr, &used);
    if (used > 0) {
      std::wstring xml(used, L'\0');
      if (::EvtFormatMessage(metadata.get(), event, 0, 0, nullptr, EvtFormatMessageXml, used, xml.data(), &used)) {
        xml.resize(std::wcslen(xml.c_str()));
        return xml;
      }
    }
  }
  DWORD used = 0;
  DWORD properties = 0;
  ::EvtRender(nullptr, event, EvtRenderEventXml, 0, nullptr, &used, &properties);
  if (used == 0) return {};
  std::wstring xml(used / sizeof(wchar_t) + 1, L'\0');
  if (!::EvtRender(nullptr, event, EvtRenderEventXml, used, xml.data(), &used, &properties)) return {};
  xml.resize(std::wcslen(xml.c_str()));
  return xml;
}

}  // namespace

std::optional<std::vector<std::string>> read_event_log_directly(std::string_view log_name, unsigned max_events,
                                                                std::chrono::milliseconds limit) {
  const auto started = std::chrono::steady_clock::now();
  const std::wstring channel = platform::win32::to_wide(log_name);
  const std::wstring query = platform::win32::to_wide(EVENT_QUERY_XPATH);
  EvtHandle results(::EvtQuery(nullptr, channel.c_str(), query.c_str(), EvtQueryChannelPath | EvtQueryReverseDirection));
  if (!results) {
    // A log that does not exist has no events; anything else (no Event Log service, an API that
    // is only a stub) leaves the reading to the tool.
    if (::GetLastError() == ERROR_EVT_CHANNEL_NOT_FOUND) return std::vector<std::string>{};
    return std::nullopt;
  }
  std::wstring xml;
  unsigned taken = 0;
  while (taken < max_events) {
    const auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (left.count() <= 0) return std::vector<std::string>{};  // past the limit: nothing, as for the tool
    EVT_HANDLE batch[16];
    DWORD returned = 0;
    const DWORD want = std::min<DWORD>(16, max_events - taken);
    if (!::EvtNext(results.get(), want, batch, static_cast<DWORD>(left.count()), 0, &returned)) break;
    for (DWORD i = 0; i < returned; ++i) {
      EvtHandle event(batch[i]);
      xml += event_xml(event.get());
    }
    taken += returned;
    if (returned == 0) break;
  }
  return parse_event_xml(platform::win32::to_utf8(xml));
}

std::optional<EventLogTool> event_log_tool(std::string_view log_name, unsigned max_events) {
  return EventLogTool{platform::win32::event_log_program(), event_tool_args(log_name, max_events),
                      read_event_tool_output};
}

}  // namespace mero::diagnostics
