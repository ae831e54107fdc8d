// The console's terminal side: every agent message as a line on standard output (a screenshot
// reply as a one-line summary unless --full), screenshots and, without the web page, stream data
// saved in the output folder; and lines typed on standard input sent to an agent. Agent text is
// printed with its control characters escaped (terminal_text.h).
//
// Typed lines go to the newest connected agent unless "!agent N" chose one. Lines starting with
// "!" are the console's own: !agents (list), !agent N, !drop (close the connection), !raw HEX
// (send bytes unframed, for protocol tests), !quit.
#pragma once

#include <utility>  // boost 1.74 asio needs it included first under C++20

#include <boost/asio.hpp>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "agent_table.h"
#include "options.h"

namespace console {

class Terminal : public AgentListener {
 public:
  Terminal(AgentTable& table, const Options& options, std::function<void()> quit);

  // Reads standard input on a thread of its own; each line is handled on the I/O thread.
  void start_reading(boost::asio::io_context& io);
  void handle_line(const std::string& line);

  void agents_changed() override;
  void agent_message(const AgentEntry& entry, const std::string& text) override;
  void agent_invalid(const AgentEntry& entry, const std::string& text, const std::string& problem) override;
  void agent_stream(const AgentEntry& entry, const std::string& payload) override;

 private:
  std::optional<std::string> save_shot(const std::string& payload);
  int target() const;

  AgentTable& table_;
  const Options& options_;
  std::function<void()> quit_;
  int chosen_ = 0;
  int shots_ = 0;
  // Stream data by connection number and kind (H.264 or JPEG pictures), one file each.
  std::map<std::pair<int, bool>, std::ofstream> stream_files_;
};

std::optional<std::string> from_hex(std::string_view hex);

}  // namespace console
