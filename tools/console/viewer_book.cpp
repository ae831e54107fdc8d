#include "viewer_book.h"

#include <nlohmann/json.hpp>

namespace console {

namespace {

std::string plain_command(const char* name) { return std::string("{\"cmd\":\"") + name + "\"}"; }

}  // namespace

std::string start_command(const StreamSettings& settings) {
  nlohmann::ordered_json command;
  command["cmd"] = "start";
  command["codec"] = settings.codec;
  command["width"] = settings.width;
  command["bitrate"] = settings.bitrate;
  return command.dump();
}

std::vector<AgentCommand> ViewerBook::join(int agent, int viewer, const StreamSettings& settings) {
  auto it = streams_.find(agent);
  if (it == streams_.end()) {
    streams_[agent] = Stream{settings, {viewer}};
    return {{agent, start_command(settings)}};
  }
  Stream& stream = it->second;
  const bool alone = stream.viewers.empty() || (stream.viewers.size() == 1 && stream.viewers.count(viewer) == 1);
  stream.viewers.insert(viewer);
  if (!stream.running) {
    if (alone) stream.settings = settings;
    stream.running = true;
    return {{agent, start_command(stream.settings)}};
  }
  if (stream.settings != settings && alone) {
    // A "start" while the stream runs would only ask for a key frame: stop it first.
    stream.settings = settings;
    return {{agent, plain_command("stop")}, {agent, start_command(settings)}};
  }
  return {{agent, plain_command("keyframe")}};
}

std::vector<AgentCommand> ViewerBook::leave(int agent, int viewer) {
  auto it = streams_.find(agent);
  if (it == streams_.end() || it->second.viewers.erase(viewer) == 0) return {};
  if (!it->second.viewers.empty()) return {};
  streams_.erase(it);
  return {{agent, plain_command("stop")}};
}

std::vector<AgentCommand> ViewerBook::leave_all(int viewer) {
  std::vector<int> agents;
  for (const auto& [agent, stream] : streams_) {
    if (stream.viewers.count(viewer) != 0) agents.push_back(agent);
  }
  std::vector<AgentCommand> out;
  for (const int agent : agents) {
    for (auto& command : leave(agent, viewer)) out.push_back(std::move(command));
  }
  return out;
}

void ViewerBook::forget_agent(int agent) { streams_.erase(agent); }

bool ViewerBook::note_stopped(int agent) {
  const auto it = streams_.find(agent);
  if (it == streams_.end() || !it->second.running) return false;
  it->second.running = false;
  return true;
}

bool ViewerBook::note_started(int agent) {
  const auto it = streams_.find(agent);
  if (it == streams_.end() || it->second.running) return false;
  it->second.running = true;
  return true;
}

std::set<int> ViewerBook::viewers(int agent) const {
  const auto it = streams_.find(agent);
  return it == streams_.end() ? std::set<int>{} : it->second.viewers;
}

std::optional<StreamSettings> ViewerBook::settings(int agent) const {
  const auto it = streams_.find(agent);
  if (it == streams_.end()) return std::nullopt;
  return it->second.settings;
}

std::optional<StreamSettings> ViewerBook::running(int agent) const {
  const auto it = streams_.find(agent);
  if (it == streams_.end() || !it->second.running) return std::nullopt;
  return it->second.settings;
}

}  // namespace console
