// The console's terminal side: every agent message as a line on standard output (a screenshot
// reply as a one-line summary unless --full), screenshots and, without the web page, stream data
// saved in the output folder; and lines typed on standard input sent to an agent. Agent text is
// printed with its control characters escaped (terminal_text.h).
//
// Only what was asked for is saved (output_folder.h): a screenshot that answers a "shot" still
// unanswered for that agent, stream data while a stream the operator started runs.
//
// Typed lines go to the target: the first agent to say hello, or the one "!agent N" chose. It
// stays until the operator changes it (each change is announced), and follows only its own
// machine when that connects again from the same address (agent_table.h). Lines starting with
// "!" are the console's own: !agents (list), !agent N, !drop (close the connection), !raw HEX
// (send bytes unframed, for protocol tests), !quit.
#pragma once

#include <utility>  // boost 1.74 asio needs it included first under C++20

#include <boost/asio.hpp>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "agent_table.h"
#include "options.h"
#include "output_folder.h"

namespace console {

class Terminal : public AgentListener {
 public:
  Terminal(AgentTable& table, const Options& options, std::function<void()> quit);

  // Reads standard input on a thread of its own, owned by the terminal; each line is handled on
  // the I/O thread. The thread stops at the next line once asked; a read of standard input cannot
  // be cut short, so the program ends with std::_Exit rather than wait for a line.
  void start_reading(boost::asio::io_context& io);
  void handle_line(const std::string& line);

  void agents_changed() override;
  void agent_greeted(const AgentEntry& entry) override;
  void agent_replaced(int old, const AgentEntry& entry) override;
  void agent_message(const AgentEntry& entry, const std::string& text) override;
  void agent_invalid(const AgentEntry& entry, const std::string& text, const std::string& problem) override;
  void agent_stream(const AgentEntry& entry, const std::string& payload) override;

 private:
  std::optional<std::string> save_shot(const AgentEntry& entry, const std::string& payload);
  void choose(int agent, const std::string& why);
  bool save(OutputFile& file, std::string_view bytes);

  AgentTable& table_;
  const Options& options_;
  std::function<void()> quit_;
  int target_ = 0;
  OutputFolder out_;
  bool budget_spent_told_ = false;
  // Stream data by connection number and kind (H.264 or JPEG pictures), one file each.
  std::map<std::pair<int, bool>, std::unique_ptr<OutputFile>> stream_files_;
  std::jthread reader_;  // last: it uses the members above
  // Agents told of once for stream data nobody asked for.
  std::set<int> unasked_streams_;
};

std::optional<std::string> from_hex(std::string_view hex);

}  // namespace console
