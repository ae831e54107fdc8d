// mero-hub: a stand-in shop hub for development and tests.
//
//   mero-hub [--bind 127.0.0.1] [--port 8790] [--out DIR] [--on-connect TEXT]...
//
// Answers "GET /health" with a body holding "brenix-hub" and takes the agent's WebSocket link on
// "/mero/agent". Every text message from the agent (the hello first) is printed as one line on
// standard output; stream pictures are saved as DIR/stream-C.h264 or DIR/stream-C.mjpeg (C counts
// links). Each line on standard input is sent to the agent as a text message, for example
// {"cmd":"start"}, {"cmd":"stop"} or {"cmd":"ping"}; "!ping" sends a WebSocket ping, "!close"
// closes the link, "!quit" ends the hub. --on-connect messages are sent as soon as an agent has
// connected. Events go to standard error.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hub_server.h"

namespace {

std::mutex g_print_lock;

void print(std::FILE* to, const std::string& line) {
  std::lock_guard guard(g_print_lock);
  std::fwrite(line.data(), 1, line.size(), to);
  std::fputc('\n', to);
  std::fflush(to);
}

}  // namespace

int main(int argc, char** argv) {
  hub::HubServerOptions options;
  std::filesystem::path out = ".";
  std::vector<std::string> on_connect;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--bind" && has_value) {
      options.bind = argv[++i];
    } else if (arg == "--port" && has_value) {
      options.port = static_cast<uint16_t>(std::stoul(argv[++i]));
    } else if (arg == "--out" && has_value) {
      out = argv[++i];
    } else if (arg == "--on-connect" && has_value) {
      on_connect.emplace_back(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: mero-hub [--bind ADDRESS] [--port N] [--out DIR] [--on-connect TEXT]...\n");
      return 2;
    }
  }

  std::string error;
  auto server = hub::HubServer::start(options, error);
  if (!server) {
    std::fprintf(stderr, "mero-hub: %s\n", error.c_str());
    return 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(out, ec);
  print(stderr, "mero-hub listening on " + options.bind + ":" + std::to_string(server->port()));

  std::jthread events([&](std::stop_token stop) {
    int links = 0;
    std::ofstream stream_file;
    while (!stop.stop_requested()) {
      auto event = server->next_event(std::chrono::hours(24), stop);
      if (!event) continue;
      switch (event->kind) {
        case hub::HubEvent::Kind::Health:
          print(stderr, "health check answered (Host: " + event->text + ")");
          break;
        case hub::HubEvent::Kind::Connected:
          ++links;
          stream_file.close();
          print(stderr, "agent connected; request headers: " + event->text);
          for (const auto& text : on_connect) server->send_text(text);
          break;
        case hub::HubEvent::Kind::Text:
          print(stdout, event->text);
          break;
        case hub::HubEvent::Kind::Binary: {
          if (!stream_file.is_open()) {
            const bool jpeg = event->bytes.size() >= 2 && event->bytes[0] == 0xFF && event->bytes[1] == 0xD8;
            const auto path = out / ("stream-" + std::to_string(links) + (jpeg ? ".mjpeg" : ".h264"));
            stream_file.open(path, std::ios::binary | std::ios::trunc);
            print(stderr, "writing stream data to " + path.string());
          }
          stream_file.write(reinterpret_cast<const char*>(event->bytes.data()),
                            static_cast<std::streamsize>(event->bytes.size()));
          stream_file.flush();
          break;
        }
        case hub::HubEvent::Kind::Pong:
          print(stderr, "pong received");
          break;
        case hub::HubEvent::Kind::Closed:
          stream_file.close();
          print(stderr, "agent link ended: " + event->text);
          break;
      }
    }
  });

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "!quit") break;
    bool sent = false;
    if (line == "!ping") {
      sent = server->send_ping();
    } else if (line == "!close") {
      sent = server->close_link();
    } else if (!line.empty()) {
      sent = server->send_text(line);
    } else {
      continue;
    }
    if (!sent) print(stderr, "no agent connected");
  }
  // The event thread wakes from its wait at once and ends; the server goes after it.
  events.request_stop();
  events.join();
  std::fflush(stdout);
  std::_Exit(0);
}
