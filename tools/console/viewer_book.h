// Who watches which agent's live stream, and the stream commands that follow from it: the first
// viewer starts the stream, each further viewer asks for a key frame, the last one to leave
// stops it. Pure bookkeeping; the caller sends the commands.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace console {

struct StreamSettings {
  std::string codec = "h264";  // "h264" or "jpeg"
  uint32_t width = 1280;
  uint32_t bitrate = 2000000;
  bool operator==(const StreamSettings&) const = default;
};

// A command for one agent, as the JSON text of its frame.
struct AgentCommand {
  int agent = 0;
  std::string json;
  bool operator==(const AgentCommand&) const = default;
};

std::string start_command(const StreamSettings& settings);

class ViewerBook {
 public:
  // A viewer joins (or, already watching, asks again with perhaps new settings). A running
  // stream keeps its settings unless this viewer is its only one.
  std::vector<AgentCommand> join(int agent, int viewer, const StreamSettings& settings);
  std::vector<AgentCommand> leave(int agent, int viewer);
  // A viewer that went away: it leaves every stream it watched.
  std::vector<AgentCommand> leave_all(int viewer);
  // The agent's connection ended: its stream and viewers are forgotten, nothing is sent.
  void forget_agent(int agent);
  // The operator stopped or started the agent's stream by hand; true when that changed the book.
  // A viewer who asks again for a stopped stream starts it anew.
  bool note_stopped(int agent);
  bool note_started(int agent);

  std::set<int> viewers(int agent) const;
  // The settings of the stream that has viewers, running or stopped by hand.
  std::optional<StreamSettings> settings(int agent) const;
  // The settings of the stream while the agent streams.
  std::optional<StreamSettings> running(int agent) const;

 private:
  struct Stream {
    StreamSettings settings;
    std::set<int> viewers;
    bool running = true;
  };
  std::map<int, Stream> streams_;
};

}  // namespace console
