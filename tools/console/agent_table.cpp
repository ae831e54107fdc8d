#include "agent_table.h"

#include <chrono>

#include "console_output.h"

namespace console {

int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void AgentTable::add(boost::asio::ip::tcp::socket socket) {
  const int number = next_number_++;
  auto link = std::make_shared<AgentLink>(std::move(socket), number, *this);
  AgentEntry entry;
  entry.number = number;
  entry.remote = link->remote();
  entry.since_ms = unix_ms_now();
  entry.link = link;
  entries_[number] = std::move(entry);
  event("agent " + std::to_string(number) + " connected from " + link->remote());
  link->start();
  for (const auto& command : on_connect_) send_command(number, command);
  changed();
}

int AgentTable::newest_connected() const {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->second.connected) return it->first;
  }
  return 0;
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

void AgentTable::drop(int agent) {
  const auto it = entries_.find(agent);
  if (it == entries_.end() || !it->second.link) return;
  const auto link = it->second.link;  // the entry may go while the link closes
  link->close();
}

void AgentTable::run(const std::vector<AgentCommand>& commands) {
  for (const auto& command : commands) send_command(command.agent, command.json);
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
    if (frame.payload.rfind("{\"hello\":", 0) == 0) note_hello(entry, frame.payload);
    if (frame.payload.rfind("{\"usbList\":", 0) == 0) entry.last_usb_list = frame.payload;
    if (frame.payload.rfind("{\"usbStatus\":", 0) == 0) note_usb_status(entry, frame.payload);
    for (auto* listener : listeners_) listener->agent_message(entry, frame.payload);
  } else if (frame.kind == 1) {
    for (auto* listener : listeners_) listener->agent_stream(entry, frame.payload);
  } else {
    event("agent " + std::to_string(agent) + " sent a frame of unknown kind " + std::to_string(frame.kind) + " (" +
          std::to_string(frame.payload.size()) + " bytes); ignored");
  }
}

void AgentTable::note_hello(AgentEntry& entry, const std::string& text) {
  auto hello = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!hello.is_object()) return;
  entry.hello = std::move(hello);
  // The same machine seen before on a connection that has ended: the new entry replaces it.
  const auto* id = entry.hello->contains("id") ? &(*entry.hello)["id"] : nullptr;
  if (id && id->is_string()) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      const auto& other = it->second;
      const bool same = !other.connected && other.hello && other.hello->contains("id") && (*other.hello)["id"] == *id;
      it = same ? entries_.erase(it) : std::next(it);
    }
  }
  changed();
}

void AgentTable::note_usb_status(AgentEntry& entry, const std::string& text) {
  const auto message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) return;
  const auto& status = message["usbStatus"];
  if (!status.is_object() || !status.contains("bridgeId") || !status["bridgeId"].is_string()) return;
  constexpr std::size_t MAX_BRIDGES_KEPT = 256;
  const std::string id = status["bridgeId"];
  if (entry.last_usb_status.size() >= MAX_BRIDGES_KEPT && entry.last_usb_status.count(id) == 0) return;
  entry.last_usb_status[id] = text;
}

void AgentTable::on_closed(int agent, const std::string& why) {
  auto it = entries_.find(agent);
  if (it == entries_.end()) return;
  event("agent " + std::to_string(agent) + " disconnected (" + why + ")");
  viewers_.forget_agent(agent);
  if (!it->second.hello) {
    entries_.erase(it);  // nothing worth keeping from a connection that never said hello
  } else {
    it->second.connected = false;
    it->second.closed_why = why;
    it->second.since_ms = unix_ms_now();
    it->second.link.reset();
  }
  changed();
}

void AgentTable::changed() {
  for (auto* listener : listeners_) listener->agents_changed();
}

nlohmann::ordered_json AgentTable::describe(const AgentEntry& entry) const {
  nlohmann::ordered_json out;
  out["agent"] = entry.number;
  out["state"] = entry.connected ? (entry.hello ? "connected" : "connected, no hello yet") : "disconnected";
  out["remote"] = entry.remote;
  out["since"] = entry.since_ms;
  out["closedWhy"] = entry.closed_why;
  out["hello"] = entry.hello ? *entry.hello : nlohmann::ordered_json();
  if (const auto settings = viewers_.running(entry.number)) {
    out["stream"] = {{"codec", settings->codec},
                     {"width", settings->width},
                     {"bitrate", settings->bitrate},
                     {"viewers", viewers_.viewers(entry.number).size()}};
  } else {
    out["stream"] = nullptr;
  }
  return out;
}

}  // namespace console
