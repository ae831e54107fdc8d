// A stand-in shop hub for development and tests: answers "GET /health" with a body holding
// "brenix-hub", takes one agent at a time on the WebSocket path "/mero/agent", reports what the
// agent sends as events, and sends the agent commands, WebSocket pings or a close.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace hub {

struct HubEvent {
  enum class Kind {
    Health,     // a health probe was answered
    Connected,  // an agent finished the WebSocket handshake; text: its request's header names
    Text,       // a text message from the agent (the first one is the hello)
    Binary,     // a binary message (a stream picture)
    Pong,       // the agent answered a WebSocket ping
    Closed,     // the agent's link ended; text: why
  };
  Kind kind;
  std::string text;
  std::vector<uint8_t> bytes;
};

struct HubServerOptions {
  std::string bind = "127.0.0.1";
  uint16_t port = 8790;  // 0: any free port
  int health_status = 200;
  std::string health_body = "brenix-hub ok\n";
};

class HubServer {
 public:
  // Binds and starts serving on a thread of its own; the error text when it cannot bind.
  static std::unique_ptr<HubServer> start(const HubServerOptions& options, std::string& error);
  ~HubServer();
  HubServer(const HubServer&) = delete;
  HubServer& operator=(const HubServer&) = delete;

  uint16_t port() const;

  // To the connected agent, if any (false when none is connected).
  bool send_text(const std::string& text);
  bool send_binary(const std::string& bytes);
  bool send_ping();
  bool close_link();

  // The next event, in order; none when nothing came within the time.
  std::optional<HubEvent> next_event(std::chrono::milliseconds timeout);
  // The same, ended early (with nothing) by a stop request.
  std::optional<HubEvent> next_event(std::chrono::milliseconds timeout, std::stop_token stop);
  // The next event of that kind, skipping others.
  std::optional<HubEvent> next_event(HubEvent::Kind kind, std::chrono::milliseconds timeout);

  struct Impl;

 private:
  explicit HubServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace hub
