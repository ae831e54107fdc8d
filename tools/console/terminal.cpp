/*
 * Connects standard input and output to the agents. start_reading reads lines on its own thread
 * and posts each one to the I/O context. There handle_line runs the console's commands or sends
 * the line to target_. The AgentListener callbacks also move target_, print agent messages and
 * save screenshots and stream data through out_. Per-connection saving state lives in
 * stream_files_ and unasked_streams_, which agents_changed prunes.
 */
#include "terminal.h"

#include <iostream>
#include <thread>

#include "bounded_json.h"
#include "console_output.h"

namespace console {

std::optional<std::string> from_hex(std::string_view hex) {
  // Spaces are dropped first, so "0a ff" becomes the bytes 0x0a and 0xff; an odd digit count or a
  // non-hex character gives nothing.
  std::string digits;
  for (const char c : hex) {
    if (c != ' ') digits.push_back(c);
  }
  if (digits.size() % 2 != 0) return std::nullopt;
  const auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const int high = value(digits[i]);
    const int low = value(digits[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return out;
}

Terminal::Terminal(AgentTable& table, const Options& options, std::function<void()> quit)
    : table_(table), options_(options), quit_(std::move(quit)), out_(options.out, options.out_budget_mib * 1024 * 1024) {}

void Terminal::start_reading(boost::asio::io_context& io) {
  // The thread only posts; after the last line (or !quit) it posts the end and stops reading.
  reader_ = std::jthread([this, &io](std::stop_token stop) {
    std::string line;
    while (!stop.stop_requested() && std::getline(std::cin, line)) {
      // Strips the carriage return from lines ending in CR LF, so commands typed that way still
      // match.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line == "!quit") break;
      // The line is copied into the handler because the loop reuses its buffer.
      boost::asio::post(io, [this, line] { handle_line(line); });
    }
    boost::asio::post(io, [this] { quit_(); });
  });
}

namespace {

std::string device_of(const AgentEntry& entry) {
  return entry.hello ? entry.hello->value("id", std::string()) : std::string();
}

}  // namespace

void Terminal::choose(int agent, const std::string& why) {
  target_ = agent;
  event(agent == 0 ? "commands go to the next agent that says hello" : "commands go to agent " + std::to_string(agent) + why);
}

void Terminal::agent_greeted(const AgentEntry& entry) {
  // Only a target of 0 follows greetings; a chosen target stays where it is.
  if (target_ == 0) choose(entry.number, " (device " + device_of(entry) + ")");
}

void Terminal::agent_replaced(int old, const AgentEntry& entry) {
  // The target moves only if it was the replaced connection.
  if (target_ == old) choose(entry.number, " (device " + device_of(entry) + ", connected again)");
}

void Terminal::handle_line(const std::string& line) {
  if (line.empty()) return;
  if (line == "!agents") {
    // Invalid UTF-8 in agent text is replaced rather than letting dump throw.
    for (const auto& [number, entry] : table_.entries()) print_line(table_.describe(entry).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    return;
  }
  if (line.rfind("!agent ", 0) == 0) {
    int chosen = 0;
    try {
      // stoi reads a leading number, so "!agent 3x" chooses 3; text with no number throws and gets
      // a hint. A number not in the table is still chosen, without a device.
      chosen = std::stoi(line.substr(7));
    } catch (...) {
      event("!agent needs an agent number (!agents lists them)");
      return;
    }
    const auto it = table_.entries().find(chosen);
    choose(chosen, it == table_.entries().end() ? "" : " (device " + device_of(it->second) + ")");
    return;
  }
  // From here on the line goes to the current target; any "!" line other than !drop and !raw is
  // sent as an operator command.
  const int agent = target_;
  if (line == "!drop") {
    table_.drop(agent);
    return;
  }
  bool sent = false;
  if (line.rfind("!raw ", 0) == 0) {
    auto bytes = from_hex(line.substr(5));
    if (!bytes) {
      event("!raw needs hexadecimal bytes");
      return;
    }
    sent = table_.send_raw(agent, std::move(*bytes));
  } else {
    sent = table_.send_operator_command(agent, line);
  }
  if (!sent) {
    event(agent == 0 ? "no agent has said hello yet; dropped the command"
                     : "agent " + std::to_string(agent) + " is not connected; dropped the command (!agent N chooses another)");
  }
}

void Terminal::agents_changed() {
  for (auto it = stream_files_.begin(); it != stream_files_.end();) {
    // Erasing an entry closes its file through the unique_ptr.
    it = table_.is_connected(it->first.first) ? std::next(it) : stream_files_.erase(it);
  }
  for (auto it = unasked_streams_.begin(); it != unasked_streams_.end();) {
    it = table_.is_connected(*it) ? std::next(it) : unasked_streams_.erase(it);
  }
}

namespace {

// Without --full, a message longer than this is printed cut short: a flood of big messages must
// not hold the console up on a slow terminal.
constexpr std::size_t MAX_PRINTED = 64 * 1024;

std::string cut_line(const std::string& text, std::size_t max) {
  if (text.size() <= max) return text;
  return text.substr(0, max) + "... (" + std::to_string(text.size()) + " bytes; --full prints it whole)";
}

}  // namespace

void Terminal::agent_message(const AgentEntry& entry, const std::string& text) {
  // save_shot runs even with --full, so a screenshot is saved either way; only the printed line
  // differs.
  const auto summary = save_shot(entry, text);
  if (options_.full) {
    print_line(text);
  } else {
    print_line(summary ? *summary : cut_line(text, MAX_PRINTED));
  }
}

void Terminal::agent_invalid(const AgentEntry& entry, const std::string& text, const std::string& problem) {
  print_line(options_.full ? text : cut_line(text, 1024));
  event("agent " + std::to_string(entry.number) + " sent a message that is no sound JSON: " + problem);
}

bool Terminal::save(OutputFile& file, std::string_view bytes) {
  auto written = file.write(bytes);
  if (written) return true;
  // write's error text does not say which failure it was, so the budget is tested again. With 1
  // MiB allowed, 1000000 spent and 100000 more, 1100000 exceeds 1048576 and the budget message
  // appears, once per run.
  if (out_.spent() + bytes.size() > options_.out_budget_mib * 1024 * 1024) {
    if (!budget_spent_told_) {
      event("the output folder's budget of " + std::to_string(options_.out_budget_mib) +
            " MiB for this run is spent; nothing more is saved (see --out-budget)");
    }
    budget_spent_told_ = true;
  } else {
    event("cannot save: " + written.error());
  }
  return false;
}

// Saves the picture of a "shot" reply that was asked for and returns the line that stands for
// the reply; nothing for other messages.
std::optional<std::string> Terminal::save_shot(const AgentEntry& entry, const std::string& payload) {
  // A cheap prefix test spares parsing every other message.
  if (payload.rfind("{\"shot\":", 0) != 0) return std::nullopt;
  const auto message = parse_members(payload, {"shot"});
  if (!message || !message->contains("shot") || !(*message)["shot"].is_string()) return std::nullopt;
  const auto& text = (*message)["shot"].get_ref<const std::string&>();
  const auto jpeg = base64_decode(text);
  if (!jpeg) {
    event("shot reply is not valid base64");
    return "shot: " + std::to_string(text.size()) + " characters that are not valid base64";
  }
  // The reply is saved only when take_shot_asked accepts it for this connection.
  if (!table_.take_shot_asked(entry.number)) {
    event("agent " + std::to_string(entry.number) + " sent a screenshot nobody asked for; not saved");
    return shot_summary(*jpeg, "nowhere (not asked for)");
  }
  auto file = out_.create("shot", "jpg");
  if (!file) {
    event("cannot save the screenshot: " + file.error());
    return shot_summary(*jpeg, "nowhere");
  }
  const std::string path = (*file)->path().string();
  // The file already exists when saving fails, hence the note that it is left empty.
  if (!save(**file, *jpeg)) return shot_summary(*jpeg, "nowhere (" + path + " is left empty)");
  event("saved " + path + " (" + std::to_string(jpeg->size()) + " bytes)");
  return shot_summary(*jpeg, path);
}

void Terminal::agent_stream(const AgentEntry& entry, const std::string& payload) {
  if (options_.web) return;  // with the page, stream data goes to its viewers only
  print_line("{\"binary\":1,\"size\":" + std::to_string(payload.size()) + "}");
  if (!table_.streaming(entry.number)) {
    if (unasked_streams_.insert(entry.number).second) {
      event("agent " + std::to_string(entry.number) + " sends stream data while no stream was started; not saved");
    }
    return;
  }
  // A connection may stream H.264 and later JPEG pictures: each kind goes to its own file.
  const bool jpeg = payload.size() >= 2 && static_cast<uint8_t>(payload[0]) == 0xFF && static_cast<uint8_t>(payload[1]) == 0xD8;
  // operator[] inserts an empty slot, which is erased on failure so that the next payload tries
  // again.
  auto& file = stream_files_[{entry.number, jpeg}];
  if (!file) {
    auto made = out_.create("stream", jpeg ? "mjpeg" : "h264");
    if (!made) {
      event("cannot save stream data: " + made.error());
      stream_files_.erase({entry.number, jpeg});
      return;
    }
    file = std::move(*made);
    event("writing agent " + std::to_string(entry.number) + "'s stream data to " + file->path().string());
  }
  save(*file, payload);
}

}  // namespace console
