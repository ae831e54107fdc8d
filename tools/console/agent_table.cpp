#include "agent_table.h"

#include <algorithm>
#include <chrono>

#include "bounded_json.h"
#include "console_output.h"

namespace console {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

constexpr std::size_t MAX_FACT_TEXT = 256;
constexpr std::size_t MAX_USB_CAPABILITIES = 32;
const char* const PING = "{\"cmd\":\"ping\"}";
constexpr int MAX_OWN_PINGS = 4;

// The hello's keys the console shows, and whether each is a text, a number or a flag.
enum class Kind { Text, Number, Flag, TextList };
constexpr std::pair<const char*, Kind> HELLO_FACTS[] = {
    {"hello", Kind::Number},        {"os", Kind::Text},          {"model", Kind::Text},     {"id", Kind::Text},
    {"version", Kind::Text},        {"lan", Kind::Text},         {"w", Kind::Number},       {"h", Kind::Number},
    {"canTouch", Kind::Flag},       {"canInstall", Kind::Flag},  {"canStream", Kind::Flag}, {"canScan", Kind::Flag},
    {"agentVersion", Kind::Text},   {"canUsb", Kind::Flag},      {"usbCapabilities", Kind::TextList},
};

// A text cut to at most max bytes, not inside a UTF-8 sequence (the JSON reader let only
// sound UTF-8 through).
std::string cut_text(const std::string& text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string number_text(int agent) { return "agent " + std::to_string(agent); }

std::string duration_text(Millis time) {
  return time.count() % 1000 == 0 ? std::to_string(time.count() / 1000) + " s" : std::to_string(time.count()) + " ms";
}

}  // namespace

int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<OrderedJson> hello_facts(std::string_view text) {
  auto hello = parse_members(text, {"hello", "os", "model", "id", "version", "lan", "w", "h", "canTouch", "canInstall",
                                    "canStream", "canScan", "agentVersion", "canUsb", "usbCapabilities"});
  if (!hello) return std::nullopt;
  OrderedJson facts = OrderedJson::object();
  for (const auto& [key, kind] : HELLO_FACTS) {
    const auto it = hello->find(key);
    if (it == hello->end()) continue;
    const Json& value = *it;
    switch (kind) {
      case Kind::Text:
        if (value.is_string()) facts[key] = cut_text(value.get_ref<const std::string&>(), MAX_FACT_TEXT);
        break;
      case Kind::Number:
        if (value.is_number_integer()) facts[key] = value.get<int64_t>();
        break;
      case Kind::Flag:
        if (value.is_boolean()) facts[key] = value.get<bool>();
        break;
      case Kind::TextList:
        if (value.is_array()) {
          OrderedJson list = OrderedJson::array();
          for (const auto& item : value) {
            if (list.size() == MAX_USB_CAPABILITIES) break;
            if (item.is_string()) list.push_back(cut_text(item.get_ref<const std::string&>(), MAX_FACT_TEXT));
          }
          facts[key] = std::move(list);
        }
        break;
    }
  }
  return facts;
}

void AgentTable::start_liveness(boost::asio::io_context& io) {
  liveness_timer_ = std::make_unique<boost::asio::steady_timer>(io);
  schedule_liveness();
}

void AgentTable::schedule_liveness() {
  liveness_timer_->expires_after(times_.tick);
  liveness_timer_->async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    check_liveness();
    schedule_liveness();
  });
}

void AgentTable::add(boost::asio::ip::tcp::socket socket) {
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  const std::string group = ec ? "unknown" : address_group(peer.address());
  std::size_t connected = 0;
  std::size_t from_address = 0;
  std::size_t waiting = 0;
  int oldest_waiting = 0;
  for (const auto& [number, entry] : entries_) {
    if (!entry.connected) continue;
    ++connected;
    if (entry.group == group) ++from_address;
    if (!entry.said_hello) {
      ++waiting;
      if (oldest_waiting == 0) oldest_waiting = number;
    }
  }
  if (from_address >= MAX_AGENTS_PER_ADDRESS) {
    if (refused_address_ != group) {
      event("refusing agent connections from " + group + ": " + std::to_string(from_address) +
            " of its connections are open, the most one address may have");
    }
    refused_address_ = group;
    socket.close(ec);
    return;
  }
  if (connected >= MAX_AGENT_CONNECTIONS) {
    if (!refusing_) event("refusing agent connections: " + std::to_string(connected) + " are open, the most the console takes");
    refusing_ = true;
    boost::system::error_code ec;
    socket.close(ec);
    return;
  }
  if (refusing_) event("taking agent connections again");
  refusing_ = false;
  if (refused_address_ == group) refused_address_.clear();
  if (waiting >= MAX_WITHOUT_HELLO) {
    drop(oldest_waiting, "no hello yet, and " + std::to_string(waiting) + " connections wait for theirs");
  }

  const int number = next_number_++;
  auto link = std::make_shared<AgentLink>(std::move(socket), number, *this, now_);
  AgentEntry entry;
  entry.number = number;
  entry.remote = link->remote();
  entry.address = link->address();
  entry.group = group;
  entry.since_ms = unix_ms_now();
  entry.link = link;
  entry.connected_at = now_();
  entries_[number] = std::move(entry);
  event(number_text(number) + " connected from " + link->remote());
  link->start();
  changed();
}

bool AgentTable::is_connected(int agent) const {
  const auto it = entries_.find(agent);
  return it != entries_.end() && it->second.connected;
}

bool AgentTable::send_raw(int agent, std::string bytes) {
  const auto it = entries_.find(agent);
  if (it == entries_.end() || !it->second.connected) return false;
  it->second.link->send(std::move(bytes));
  return true;
}

bool AgentTable::send_command(int agent, const std::string& json) { return send_raw(agent, encode_command_frame(json)); }

bool AgentTable::send_operator_command(int agent, const std::string& json) {
  if (!send_command(agent, json)) return false;
  note_operator_command(entries_.at(agent), json);
  return true;
}

void AgentTable::note_operator_command(AgentEntry& entry, const std::string& json) {
  const auto command = parse_members(json, {"cmd"});
  if (!command || !command->contains("cmd") || !(*command)["cmd"].is_string()) return;
  const auto& name = (*command)["cmd"].get_ref<const std::string&>();
  if (name == "shot") entry.shots_asked = std::min(entry.shots_asked + 1, MAX_SHOTS_ASKED);
  if (name == "stop") {
    entry.streaming = false;
    if (viewers_.note_stopped(entry.number)) changed();
  }
  if (name == "start") {
    entry.streaming = true;
    if (viewers_.note_started(entry.number)) changed();
  }
}

bool AgentTable::take_shot_asked(int agent) {
  const auto it = entries_.find(agent);
  if (it == entries_.end() || it->second.shots_asked == 0) return false;
  --it->second.shots_asked;
  return true;
}

bool AgentTable::streaming(int agent) const {
  const auto it = entries_.find(agent);
  return it != entries_.end() && it->second.streaming;
}

void AgentTable::drop(int agent, const std::string& why) {
  const auto it = entries_.find(agent);
  if (it == entries_.end() || !it->second.link) return;
  const auto link = it->second.link;  // the entry may go while the link closes
  link->close(why);
}

void AgentTable::run(const std::vector<AgentCommand>& commands) {
  for (const auto& command : commands) {
    const auto it = entries_.find(command.agent);
    if (send_command(command.agent, command.json) && it != entries_.end()) note_operator_command(it->second, command.json);
  }
}

void AgentTable::watch(int agent, int viewer, const StreamSettings& settings) {
  if (!is_connected(agent)) return;
  run(viewers_.join(agent, viewer, settings));
  changed();
}

void AgentTable::unwatch(int agent, int viewer) {
  run(viewers_.leave(agent, viewer));
  changed();
}

void AgentTable::viewer_gone(int viewer) {
  run(viewers_.leave_all(viewer));
  changed();
}

void AgentTable::on_frame(int agent, AgentFrame frame) {
  auto it = entries_.find(agent);
  if (it == entries_.end()) return;
  AgentEntry& entry = it->second;
  if (frame.kind == 0) {
    if (auto problem = json_problem(frame.payload)) {
      for (auto* listener : listeners_) listener->agent_invalid(entry, frame.payload, *problem);
      return;
    }
    if (entry.own_pings > 0 && frame.payload.rfind("{\"pong\":", 0) == 0) {
      --entry.own_pings;  // the answer to the console's own ping: nothing for the operator
      return;
    }
    if (frame.payload.rfind("{\"hello\":", 0) == 0 && !note_hello(entry, frame.payload)) return;
    if (frame.payload.rfind("{\"usbList\":", 0) == 0) {
      entry.last_usb_list = frame.payload.size() <= MAX_KEPT_USB_LIST ? frame.payload : std::string();
    }
    if (frame.payload.rfind("{\"usbStatus\":", 0) == 0) note_usb_status(entry, frame.payload);
    for (auto* listener : listeners_) listener->agent_message(entry, frame.payload);
  } else if (frame.kind == 1) {
    for (auto* listener : listeners_) listener->agent_stream(entry, frame.payload);
  } else {
    event(number_text(agent) + " sent a frame of unknown kind " + std::to_string(frame.kind) + " (" +
          std::to_string(frame.payload.size()) + " bytes); ignored");
  }
}

bool AgentTable::note_hello(AgentEntry& entry, const std::string& text) {
  if (entry.said_hello) {
    // Each repeat would go to every page and the terminal again: one hello per connection.
    if (!entry.repeated_hello) event(number_text(entry.number) + " said hello again; repeats are ignored");
    entry.repeated_hello = true;
    return false;
  }
  entry.said_hello = true;
  auto facts = hello_facts(text);
  if (facts) entry.hello = std::move(*facts);
  const auto id = entry.hello ? entry.hello->find("id") : OrderedJson::iterator();
  if (entry.hello && id != entry.hello->end()) {
    std::vector<int> gone;
    int same_address_connected = 0;
    int other_address = 0;
    for (auto& [number, other] : entries_) {
      if (number == entry.number || !other.hello || other.hello->value("id", OrderedJson()) != *id) continue;
      if (other.address != entry.address) {
        if (other_address == 0) other_address = number;
      } else if (!other.connected) {
        gone.push_back(number);  // the same machine seen before on a connection that has ended
      } else if (same_address_connected == 0) {
        same_address_connected = number;
      }
    }
    if (same_address_connected != 0) {
      // Either the machine is back while its old connection lingers, or another program on it
      // claims its id: the old connection is asked whether it is still there.
      entry.duplicate_of = same_address_connected;
      entry.replace_check_from = now_();
      entry.replace_check_until = entry.replace_check_from + times_.replace_check;
      send_own_ping(entries_.at(same_address_connected));
    } else if (gone.empty() && other_address != 0) {
      entry.duplicate_of = other_address;
      event(number_text(entry.number) + " from " + entry.address + " says it is device " +
            cut_text(id->get<std::string>(), MAX_FACT_TEXT) + ", known from another address (" + number_text(other_address) +
            "); shown as a row of its own");
    }
    for (const int number : gone) {
      viewers_.forget_agent(number);
      entries_.erase(number);
      announce_replaced(number, entry);
    }
  }
  for (const auto& command : on_connect_) {
    if (send_command(entry.number, command)) note_operator_command(entry, command);
  }
  if (!on_connect_.empty()) {
    event("sent the --on-connect commands to " + number_text(entry.number) + " (device " +
          (entry.hello ? entry.hello->value("id", std::string("unknown")) : std::string("unknown")) + ")");
  }
  for (auto* listener : listeners_) listener->agent_greeted(entry);
  changed();
  return true;
}

void AgentTable::announce_replaced(int old, const AgentEntry& entry) {
  for (auto* listener : listeners_) listener->agent_replaced(old, entry);
}

void AgentTable::send_own_ping(AgentEntry& entry) {
  entry.own_pings = std::min(entry.own_pings + 1, MAX_OWN_PINGS);
  send_command(entry.number, PING);
}

void AgentTable::note_usb_status(AgentEntry& entry, const std::string& text) {
  if (text.size() > MAX_KEPT_STATUS) return;
  const auto message = parse_members(text, {"usbStatus"});
  if (!message) return;
  const auto& status = (*message)["usbStatus"];
  if (!status.is_object() || !status.contains("bridgeId") || !status["bridgeId"].is_string()) return;
  const std::string id = status["bridgeId"];
  if (entry.last_usb_status.size() >= MAX_BRIDGES_KEPT && entry.last_usb_status.count(id) == 0) return;
  entry.last_usb_status[id] = text;
}

void AgentTable::check_liveness() {
  const TimePoint now = now_();
  std::vector<std::pair<int, std::string>> drops;
  std::vector<int> replaced;
  for (auto& [number, entry] : entries_) {
    if (!entry.connected || !entry.link) continue;
    const LinkClock clock{entry.connected_at, entry.link->last_heard(), entry.last_ping, entry.said_hello};
    switch (liveness_action(times_, clock, now)) {
      case LinkAction::Ping:
        entry.last_ping = now;
        send_own_ping(entry);
        break;
      case LinkAction::Drop:
        drops.emplace_back(number, entry.said_hello ? "silent for " + duration_text(times_.silence_limit)
                                               : "no hello within " + duration_text(times_.hello_deadline));
        break;
      case LinkAction::Nothing:
        break;
    }
    if (entry.replace_check_until && now >= *entry.replace_check_until) {
      entry.replace_check_until.reset();
      const auto old = entries_.find(entry.duplicate_of);
      if (old == entries_.end() || !old->second.connected || old->second.link->last_heard() < entry.replace_check_from) {
        replaced.push_back(number);
      } else {
        event(number_text(number) + " says it is device " + entry.hello->value("id", std::string()) + ", like " +
              number_text(entry.duplicate_of) + ", which is still connected");
      }
    }
  }
  for (const auto& [number, why] : drops) drop(number, why);
  for (const int number : replaced) {
    auto it = entries_.find(number);
    if (it == entries_.end()) continue;
    const int old = std::exchange(it->second.duplicate_of, 0);
    drop(old, "replaced by " + number_text(number) + ", the same device connected again");
    viewers_.forget_agent(old);
    entries_.erase(old);
    announce_replaced(old, it->second);
    changed();
  }
}

void AgentTable::on_buffered(int agent, std::size_t unfinished) {
  const auto it = entries_.find(agent);
  if (it == entries_.end()) return;
  unfinished_total_ = unfinished_total_ - it->second.unfinished + unfinished;
  it->second.unfinished = unfinished;
  if (unfinished_total_ <= MAX_UNFINISHED_FRAME_BYTES) return;
  // Over the budget: the connection that holds the most goes, whichever one read last.
  const auto largest = std::max_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
    return a.second.unfinished < b.second.unfinished;
  });
  drop(largest->first, "its unfinished frame of " + std::to_string(largest->second.unfinished) +
                           " bytes is the largest while agents' unfinished frames pass " +
                           std::to_string(MAX_UNFINISHED_FRAME_BYTES / (1024 * 1024)) + " MiB");
}

void AgentTable::on_closed(int agent, const std::string& why) {
  auto it = entries_.find(agent);
  if (it == entries_.end()) return;
  event(number_text(agent) + " disconnected (" + why + ")");
  viewers_.forget_agent(agent);
  unfinished_total_ -= it->second.unfinished;
  it->second.unfinished = 0;
  it->second.streaming = false;
  it->second.shots_asked = 0;
  if (!it->second.said_hello) {
    entries_.erase(it);  // nothing worth keeping from a connection that never said hello
  } else {
    AgentEntry& entry = it->second;
    entry.connected = false;
    entry.closed_why = why;
    entry.since_ms = unix_ms_now();
    entry.link.reset();
    entry.replace_check_until.reset();
    entry.last_usb_list = std::string();
    entry.last_usb_status = {};
    trim_disconnected();
  }
  changed();
}

void AgentTable::trim_disconnected() {
  std::size_t count = 0;
  for (const auto& [number, entry] : entries_) count += entry.connected ? 0 : 1;
  for (auto it = entries_.begin(); it != entries_.end() && count > MAX_DISCONNECTED_ROWS;) {
    if (it->second.connected) {
      ++it;
      continue;
    }
    it = entries_.erase(it);
    --count;
  }
}

void AgentTable::changed() {
  for (auto* listener : listeners_) listener->agents_changed();
}

OrderedJson AgentTable::describe(const AgentEntry& entry) const {
  OrderedJson out;
  out["agent"] = entry.number;
  out["state"] = entry.connected ? (entry.hello ? "connected" : "connected, no hello yet") : "disconnected";
  out["remote"] = entry.remote;
  out["since"] = entry.since_ms;
  out["closedWhy"] = entry.closed_why;
  out["hello"] = entry.hello ? *entry.hello : OrderedJson();
  out["duplicateOf"] = entry.duplicate_of != 0 ? OrderedJson(entry.duplicate_of) : OrderedJson();
  if (const auto settings = viewers_.settings(entry.number)) {
    out["stream"] = {{"codec", settings->codec},
                     {"width", settings->width},
                     {"bitrate", settings->bitrate},
                     {"viewers", viewers_.viewers(entry.number).size()},
                     {"running", viewers_.running(entry.number).has_value()}};
  } else {
    out["stream"] = nullptr;
  }
  return out;
}

}  // namespace console
