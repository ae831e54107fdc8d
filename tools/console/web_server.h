// The web page's server: plain HTTP for the page's files and one WebSocket per open page.
//
// Page → console (text, JSON): {"type":"send","agent":N,"command":{...}} sends a command;
// {"type":"watch","agent":N,"codec":"h264"|"jpeg","width":W,"bitrate":B} joins the agent's live
// stream, {"type":"unwatch","agent":N} leaves it, {"type":"keyframe","agent":N} asks for a
// picture that stands alone (after the page lost its decoder state).
// Console → page: {"type":"agents","agents":[...]} on every change, {"type":"message","agent":N,
// "message":{...}} for each agent message ({"type":"invalid",...,"text":"..."} when it is no
// JSON), {"type":"notice","text":"..."}; stream pictures as binary messages: the agent number
// as 4 bytes big-endian, then the picture as the agent sent it.
#pragma once

#include <utility>  // boost 1.74 asio needs it included first under C++20

#include <boost/asio.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent_table.h"
#include "options.h"
#include "util/result.h"

namespace console {

class WebSocketSession;

class WebServer : public AgentListener {
 public:
  WebServer(boost::asio::io_context& io, AgentTable& table);
  ~WebServer() override;

  mero::Result<boost::asio::ip::tcp::endpoint> listen(const WebEndpoint& where);

  void agents_changed() override;
  void agent_message(const AgentEntry& entry, const std::string& text) override;
  void agent_stream(const AgentEntry& entry, const std::string& payload) override;

  // Used by the sessions.
  int session_opened(std::shared_ptr<WebSocketSession> session);
  void session_closed(int id);
  void page_message(int id, const std::string& text);
  void stream_gap(int id, int agent);
  std::string agents_message() const;
  // What a page that opens now has missed and still shows: USB lists and bridge states.
  std::vector<std::string> catch_up_messages() const;

 private:
  void accept();
  void broadcast(const std::string& text);
  void notice(int id, const std::string& text);

  boost::asio::io_context& io_;
  AgentTable& table_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::map<int, std::weak_ptr<WebSocketSession>> sessions_;
  int next_id_ = 1;
};

}  // namespace console
