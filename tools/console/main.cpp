// mero-console: a small management console for the agent.
//
//   mero-console [--port 25900] [--bind 127.0.0.1] [--out DIR] [--on-connect JSON]...
//
// Listens for agents (one connection at a time, accepting the next when it ends). Every JSON
// message from the agent is printed as one line on standard output; stream data frames as
// {"binary":KIND,"size":N}. Each line read from standard input is sent to the agent as one
// command frame, as typed. Lines starting with "!" are console commands:
//   !drop        close the current connection
//   !raw HEX     send the bytes given in hexadecimal, unframed (for protocol tests)
//   !quit        exit
// Screenshots ("shot" replies) are saved as DIR/shot-N.jpg; stream data as
// DIR/stream-C.h264 or DIR/stream-C.mjpeg (C counts connections). Events go to standard error.
// Each --on-connect command is sent to every agent as soon as it has connected.
#include <utility>  // boost 1.74 asio needs it included first under C++20

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame_codec.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

struct Options {
  unsigned short port = 25900;
  std::string bind = "127.0.0.1";
  std::filesystem::path out = ".";
  std::vector<std::string> on_connect;
};

std::mutex g_out_lock;

void print_line(const std::string& line) {
  std::lock_guard guard(g_out_lock);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void event(const std::string& text) {
  std::lock_guard guard(g_out_lock);
  std::fprintf(stderr, "mero-console: %s\n", text.c_str());
  std::fflush(stderr);
}

std::optional<std::string> from_hex(std::string_view hex) {
  std::string out;
  std::string digits;
  for (const char c : hex) {
    if (c != ' ') digits.push_back(c);
  }
  if (digits.size() % 2 != 0) return std::nullopt;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    try {
      out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    } catch (...) {
      return std::nullopt;
    }
  }
  return out;
}

class Console {
 public:
  explicit Console(Options options) : options_(std::move(options)) {}

  int run() {
    std::error_code ec;
    std::filesystem::create_directories(options_.out, ec);
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address(options_.bind), options_.port));
    event("listening on " + options_.bind + ":" + std::to_string(acceptor.local_endpoint().port()));
    std::thread input([this] { read_stdin(); });
    input.detach();
    while (!quit_) {
      auto socket = std::make_shared<tcp::socket>(io_);
      boost::system::error_code aec;
      acceptor.accept(*socket, aec);
      if (aec) continue;
      socket->set_option(tcp::no_delay(true));
      ++connections_;
      {
        std::lock_guard guard(socket_lock_);
        current_ = socket;
      }
      event("agent connected from " + socket->remote_endpoint().address().to_string());
      for (const auto& command : options_.on_connect) send(console::encode_command_frame(command));
      read_agent(*socket);
      {
        std::lock_guard guard(socket_lock_);
        current_.reset();
      }
      event("agent disconnected");
    }
    return 0;
  }

 private:
  void read_agent(tcp::socket& socket) {
    console::AgentFrameDecoder decoder;
    std::ofstream stream_file;
    char buf[65536];
    while (true) {
      boost::system::error_code ec;
      const std::size_t n = socket.read_some(asio::buffer(buf), ec);
      if (ec || n == 0) return;
      decoder.feed(buf, n);
      while (auto frame = decoder.next()) {
        if (frame->kind == 0) {
          print_line(frame->payload);
          save_shot(frame->payload);
        } else {
          print_line("{\"binary\":" + std::to_string(frame->kind) + ",\"size\":" +
                     std::to_string(frame->payload.size()) + "}");
          if (!stream_file.is_open()) {
            const bool jpeg = frame->payload.size() >= 2 && static_cast<uint8_t>(frame->payload[0]) == 0xFF &&
                              static_cast<uint8_t>(frame->payload[1]) == 0xD8;
            const auto path = options_.out / ("stream-" + std::to_string(connections_) + (jpeg ? ".mjpeg" : ".h264"));
            stream_file.open(path, std::ios::binary | std::ios::trunc);
            event("writing stream data to " + path.string());
          }
          stream_file.write(frame->payload.data(), static_cast<std::streamsize>(frame->payload.size()));
          stream_file.flush();
        }
      }
    }
  }

  void save_shot(const std::string& payload) {
    if (payload.rfind("{\"shot\":", 0) != 0) return;
    const auto message = nlohmann::json::parse(payload, nullptr, false);
    if (!message.is_object() || !message.contains("shot") || !message["shot"].is_string()) return;
    const auto jpeg = console::base64_decode(message["shot"].get<std::string>());
    if (!jpeg) {
      event("shot reply is not valid base64");
      return;
    }
    const auto path = options_.out / ("shot-" + std::to_string(++shots_) + ".jpg");
    std::ofstream(path, std::ios::binary).write(jpeg->data(), static_cast<std::streamsize>(jpeg->size()));
    event("saved " + path.string() + " (" + std::to_string(jpeg->size()) + " bytes)");
  }

  void send(const std::string& bytes) {
    std::shared_ptr<tcp::socket> socket;
    {
      std::lock_guard guard(socket_lock_);
      socket = current_;
    }
    if (!socket) {
      event("no agent connected; dropped the command");
      return;
    }
    boost::system::error_code ec;
    asio::write(*socket, asio::buffer(bytes), ec);
    if (ec) event("send failed: " + ec.message());
  }

  void read_stdin() {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      if (line == "!quit") break;
      if (line == "!drop") {
        std::lock_guard guard(socket_lock_);
        if (current_) {
          boost::system::error_code ec;
          current_->shutdown(tcp::socket::shutdown_both, ec);
          current_->close(ec);
        }
        continue;
      }
      if (line.rfind("!raw ", 0) == 0) {
        if (auto bytes = from_hex(line.substr(5))) {
          send(*bytes);
        } else {
          event("!raw needs hexadecimal bytes");
        }
        continue;
      }
      send(console::encode_command_frame(line));
    }
    quit_ = true;
    std::fflush(stdout);
    std::_Exit(0);
  }

  Options options_;
  asio::io_context io_;
  std::mutex socket_lock_;
  std::shared_ptr<tcp::socket> current_;
  std::atomic<bool> quit_{false};
  int connections_ = 0;
  int shots_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--port" && has_value) {
      options.port = static_cast<unsigned short>(std::stoul(argv[++i]));
    } else if (arg == "--bind" && has_value) {
      options.bind = argv[++i];
    } else if (arg == "--out" && has_value) {
      options.out = argv[++i];
    } else if (arg == "--on-connect" && has_value) {
      options.on_connect.emplace_back(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: mero-console [--port N] [--bind ADDRESS] [--out DIR] [--on-connect JSON]...\n");
      return 2;
    }
  }
  try {
    return Console(options).run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mero-console: %s\n", e.what());
    return 1;
  }
}
