// Every agent connection of the console, numbered from 1 in order of arrival, with the facts of
// its hello, its state and its live-stream viewers. Runs on the I/O thread only.
//
// Bounds: at most MAX_AGENT_CONNECTIONS connections (more are refused), MAX_AGENTS_PER_ADDRESS
// of them from one address, of which at most MAX_WITHOUT_HELLO may still wait for their hello
// (the oldest of those makes room for a new one); at most MAX_DISCONNECTED_ROWS rows of agents
// that have gone. What a gone agent reported for later pages (its USB list and bridge states)
// goes with its connection. Unfinished frames of all agents together hold at most
// MAX_UNFINISHED_FRAME_BYTES: beyond that the connection with the largest one is dropped.
//
// One hello counts per connection (repeats are ignored). A hello that claims the device id of a
// row from the same address is that machine back: an ended row is replaced at once, a connected
// one after the replace check (liveness.h). A claim of an id known from another address is a
// row of its own, marked (duplicate_of) for good, and never takes another row's place.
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
#include "liveness.h"
#include "viewer_book.h"

namespace console {

inline constexpr std::size_t MAX_AGENT_CONNECTIONS = 256;
inline constexpr std::size_t MAX_AGENTS_PER_ADDRESS = 32;
inline constexpr std::size_t MAX_WITHOUT_HELLO = 16;
inline constexpr std::size_t MAX_UNFINISHED_FRAME_BYTES = 256 * 1024 * 1024;
// Screenshots asked for and not answered yet, per agent, that the console remembers.
inline constexpr int MAX_SHOTS_ASKED = 16;
inline constexpr std::size_t MAX_DISCONNECTED_ROWS = 64;
// The last "usbList" is kept for pages that open later up to this size; bridge states up to
// MAX_BRIDGES_KEPT of MAX_KEPT_STATUS bytes each.
inline constexpr std::size_t MAX_KEPT_USB_LIST = 1024 * 1024;
inline constexpr std::size_t MAX_BRIDGES_KEPT = 256;
inline constexpr std::size_t MAX_KEPT_STATUS = 64 * 1024;

struct AgentEntry {
  int number = 0;
  std::string remote;
  std::string address;  // the IP address of remote
  std::string group;    // what the bound per address counts it under (address_group)
  int64_t since_ms = 0;  // Unix milliseconds of the last change of state
  bool connected = true;
  std::string closed_why;
  // The facts of the hello that the console and its page show (hello_facts), not the whole hello.
  std::optional<nlohmann::ordered_json> hello;
  std::shared_ptr<AgentLink> link;
  TimePoint connected_at{};
  TimePoint last_ping{};
  // Pings of the console's own not answered yet: their pongs are not shown as agent messages.
  int own_pings = 0;
  bool said_hello = false;  // the hello came (its facts may still have been unreadable)
  bool repeated_hello = false;
  // Another agent whose device id this one's hello claims: a connected one from the same
  // address while the replace check runs, or one from another address for good; 0 when none.
  int duplicate_of = 0;
  // While the older connection of the same id is being pinged: until when, from when.
  std::optional<TimePoint> replace_check_until;
  TimePoint replace_check_from{};
  // The messages a page that opens later still needs: the last "usbList" and the last
  // "usbStatus" of each bridge, as received.
  std::string last_usb_list;
  std::map<std::string, std::string> last_usb_status;
  // What the operator asked of it: screenshots not answered yet, and whether a stream started
  // by a "start" runs (stopped by "stop").
  int shots_asked = 0;
  bool streaming = false;
  std::size_t unfinished = 0;  // bytes of the frame being received
};

class AgentListener {
 public:
  virtual ~AgentListener() = default;
  virtual void agents_changed() {}
  // The agent's (first) hello has been read.
  virtual void agent_greeted(const AgentEntry&) {}
  // The row of the agent numbered old went: the same machine is back as this entry.
  virtual void agent_replaced(int /*old*/, const AgentEntry&) {}
  // A JSON message from the agent, as received (checked to be sound JSON).
  virtual void agent_message(const AgentEntry&, const std::string& /*json text*/) {}
  // A kind-0 frame that is no sound JSON, and what is wrong with it.
  virtual void agent_invalid(const AgentEntry&, const std::string& /*text*/, const std::string& /*problem*/) {}
  virtual void agent_stream(const AgentEntry&, const std::string& /*payload*/) {}
};

// The facts of a hello that the console keeps: the known keys with values of the expected type,
// texts cut to 256 bytes, at most 32 USB capabilities. Nothing when the text is no JSON object.
std::optional<nlohmann::ordered_json> hello_facts(std::string_view text);

class AgentTable : public AgentLinkHandler {
 public:
  // The on_connect commands go to every agent once its hello has come.
  explicit AgentTable(std::vector<std::string> on_connect, LivenessTimes times = {},
                      SteadyNow now = &std::chrono::steady_clock::now)
      : on_connect_(std::move(on_connect)), times_(times), now_(now) {}

  void add_listener(AgentListener* listener) { listeners_.push_back(listener); }
  // Pings quiet agents and drops silent ones from now on.
  void start_liveness(boost::asio::io_context& io);
  void add(boost::asio::ip::tcp::socket socket);

  const std::map<int, AgentEntry>& entries() const { return entries_; }
  bool is_connected(int agent) const;
  // Takes one of the agent's screenshots asked for and not answered yet; false when none is.
  bool take_shot_asked(int agent);
  // Whether the operator started the agent's stream and has not stopped it.
  bool streaming(int agent) const;

  // False when the agent is not connected.
  bool send_command(int agent, const std::string& json);
  // A command from the operator (terminal or page): a "stop" or "start" among them is noted, so
  // that the viewers' stream book knows whether the agent streams.
  bool send_operator_command(int agent, const std::string& json);
  bool send_raw(int agent, std::string bytes);
  void drop(int agent, const std::string& why = "closed by the console");

  // Live-stream viewers (see ViewerBook).
  void watch(int agent, int viewer, const StreamSettings& settings);
  void unwatch(int agent, int viewer);
  void viewer_gone(int viewer);
  const ViewerBook& viewers() const { return viewers_; }

  // The page's view of one entry.
  nlohmann::ordered_json describe(const AgentEntry& entry) const;

  // One round of pings, silence drops and replace checks (the liveness timer calls it).
  void check_liveness();

  void on_frame(int agent, AgentFrame frame) override;
  void on_buffered(int agent, std::size_t unfinished) override;
  void on_closed(int agent, const std::string& why) override;

 private:
  void run(const std::vector<AgentCommand>& commands);
  void note_operator_command(AgentEntry& entry, const std::string& json);
  // False for a repeated hello, which is ignored.
  bool note_hello(AgentEntry& entry, const std::string& text);
  void announce_replaced(int old, const AgentEntry& entry);
  void note_usb_status(AgentEntry& entry, const std::string& text);
  void send_own_ping(AgentEntry& entry);
  void trim_disconnected();
  void schedule_liveness();
  void changed();

  std::vector<std::string> on_connect_;
  LivenessTimes times_;
  SteadyNow now_;
  std::vector<AgentListener*> listeners_;
  std::map<int, AgentEntry> entries_;
  ViewerBook viewers_;
  int next_number_ = 1;
  bool refusing_ = false;
  std::string refused_address_;
  std::size_t unfinished_total_ = 0;
  std::unique_ptr<boost::asio::steady_timer> liveness_timer_;
};

int64_t unix_ms_now();

}  // namespace console
