// Every agent connection of the console, numbered from 1 in order of arrival, with the facts of
// its hello, its state and its live-stream viewers. Runs on the I/O thread only.
#pragma once

#include <utility>  // boost 1.74 asio needs it included first under C++20

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_link.h"
#include "viewer_book.h"

namespace console {

struct AgentEntry {
  int number = 0;
  std::string remote;
  int64_t since_ms = 0;  // Unix milliseconds of the last change of state
  bool connected = true;
  std::string closed_why;
  std::optional<nlohmann::ordered_json> hello;
  std::shared_ptr<AgentLink> link;
  // The messages a page that opens later still needs: the last "usbList" and the last
  // "usbStatus" of each bridge, as received.
  std::string last_usb_list;
  std::map<std::string, std::string> last_usb_status;
};

class AgentListener {
 public:
  virtual ~AgentListener() = default;
  virtual void agents_changed() {}
  virtual void agent_message(const AgentEntry&, const std::string& /*json text*/) {}
  virtual void agent_stream(const AgentEntry&, const std::string& /*payload*/) {}
};

class AgentTable : public AgentLinkHandler {
 public:
  explicit AgentTable(std::vector<std::string> on_connect) : on_connect_(std::move(on_connect)) {}

  void add_listener(AgentListener* listener) { listeners_.push_back(listener); }
  void add(boost::asio::ip::tcp::socket socket);

  const std::map<int, AgentEntry>& entries() const { return entries_; }
  // The newest agent that is still connected; 0 when none is.
  int newest_connected() const;
  bool is_connected(int agent) const;

  // False when the agent is not connected.
  bool send_command(int agent, const std::string& json);
  bool send_raw(int agent, std::string bytes);
  void drop(int agent);

  // Live-stream viewers (see ViewerBook).
  void watch(int agent, int viewer, const StreamSettings& settings);
  void unwatch(int agent, int viewer);
  void viewer_gone(int viewer);
  const ViewerBook& viewers() const { return viewers_; }

  // The page's view of one entry.
  nlohmann::ordered_json describe(const AgentEntry& entry) const;

  void on_frame(int agent, AgentFrame frame) override;
  void on_closed(int agent, const std::string& why) override;

 private:
  void run(const std::vector<AgentCommand>& commands);
  void note_hello(AgentEntry& entry, const std::string& text);
  void note_usb_status(AgentEntry& entry, const std::string& text);
  void changed();

  std::vector<std::string> on_connect_;
  std::vector<AgentListener*> listeners_;
  std::map<int, AgentEntry> entries_;
  ViewerBook viewers_;
  int next_number_ = 1;
};

int64_t unix_ms_now();

}  // namespace console
