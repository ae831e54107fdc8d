// The hub link's reading side from memory, without sockets or threads: the agent's WebSocket
// client, with the link's library and message limit, after an upgrade answered in memory, takes
// the input as the hub's raw frames (any opcodes, lengths, fragments, control frames, close
// codes, bad UTF-8), and every text message goes through the link's own reading of hub
// commands. Beside hub_link_frames (the whole link on loopback), this one reaches the frame and
// command readers millions of times in a campaign. Findings: a crash, a hang, text that is not
// UTF-8, a message over the limit, or a request outside the link's rules.
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "local/hub_link.h"
#include "local/hub_request.h"
#include "util/utf8.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using mero::local::HubRequest;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// The hub's answer to the agent's upgrade request, with the Accept that belongs to its key.
std::string upgrade_answer(std::string_view request) {
  constexpr std::string_view KEY = "Sec-WebSocket-Key: ";
  const auto at = request.find(KEY);
  check(at != std::string_view::npos);
  const auto end = request.find("\r\n", at);
  websocket::detail::sec_ws_accept_type accept;
  const std::string_view key = request.substr(at + KEY.size(), end - at - KEY.size());
  websocket::detail::make_sec_ws_accept(accept, beast::string_view(key.data(), key.size()));
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         std::string(accept.data(), accept.size()) + "\r\n\r\n";
}

void check_request(const HubRequest& request) {
  switch (request.kind) {
    case HubRequest::Kind::Start:
      check(request.settings.width >= 320 && request.settings.width <= 1920);
      check(request.settings.bitrate >= 500'000 && request.settings.bitrate <= 8'000'000);
      break;
    case HubRequest::Kind::Refuse:
      check(!request.refused.empty());
      break;
    default:
      check(request.refused.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  asio::io_context io(1);
  beast::test::stream hub(io);
  websocket::stream<beast::test::stream> agent(io);
  agent.next_layer().connect(hub);
  agent.read_message_max(mero::local::MAX_HUB_MESSAGE);

  bool upgraded = false;
  agent.async_handshake("127.0.0.1:8790", mero::local::HUB_LINK_PATH,
                        [&](boost::system::error_code ec) { upgraded = !ec; });
  io.poll();  // the request is written; the handshake waits for the answer
  io.restart();
  const auto request = hub.str();
  const std::string answer = upgrade_answer(std::string_view(request.data(), request.size()));
  hub.clear();
  boost::system::error_code ec;
  asio::write(hub, asio::buffer(answer), ec);
  asio::write(hub, asio::buffer(data, size), ec);
  hub.close();  // the end of the hub's side after the input
  io.poll();
  io.restart();
  check(upgraded);

  beast::flat_buffer message;
  bool reading = true;
  while (reading) {
    agent.async_read(message, [&](boost::system::error_code e, std::size_t) {
      if (e) {
        reading = false;
        return;
      }
      const auto bytes = message.cdata();
      const std::span<const uint8_t> payload(static_cast<const uint8_t*>(bytes.data()), bytes.size());
      check(payload.size() <= mero::local::MAX_HUB_MESSAGE);
      if (agent.got_text()) {
        check(mero::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size())));
        check_request(mero::local::read_hub_request(payload));
      }
      message.consume(message.size());
    });
    // Every byte is in memory already and the hub's side has ended: a read that does not
    // finish here would wait for ever.
    const std::size_t ran = io.poll();
    io.restart();
    check(ran > 0);
  }
  return 0;
}
