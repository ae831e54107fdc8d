// The web page's server: HTTP (or HTTPS) for the page's files and one WebSocket per open page.
// The messages on the WebSocket are those of page_protocol.json; agent messages go to the page
// as the agent wrote them. Stream pictures go as binary messages: the agent number as 4 bytes
// big-endian, then the picture as the agent sent it.
//
// Every request needs the access token (web_token.h) unless the console was started with
// --no-token on loopback; with a certificate and key the page is served over TLS only.
//
// Before the token is shown nothing much is given: at most MAX_HTTP_CONNECTIONS connections, of
// which MAX_UNAUTHORISED_HTTP without the token (TLS handshakes included; the oldest of those
// makes room for a new one), 5 s for a handshake or a request's head, only GET and HEAD without
// a body, and every refused request ends its connection.
//
// A page opens with the whole agents table; changes follow at most every ROWS_INTERVAL as the
// rows that changed and the numbers of rows that went.
//
// A page that falls behind loses stream pictures beyond MAX_QUEUED_PICTURE_BYTES of waiting
// output (it then skips to the next picture that stands alone, asking for one again once its
// queue has drained); agent messages and table changes beyond MAX_QUEUED_AGENT_BYTES (it is told
// how many messages it missed, and sent the whole table, once it has caught up). What agents
// send never has a page dropped; only the console's own messages beyond MAX_QUEUED_PAGE_BYTES
// would, and the page then reconnects.
#pragma once

#include <utility>  // boost 1.74 asio needs it included first under C++20

#include <boost/asio.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_table.h"
#include "options.h"
#include "util/result.h"

namespace console {

inline constexpr std::size_t MAX_QUEUED_PICTURE_BYTES = 8 * 1024 * 1024;
inline constexpr std::size_t MAX_QUEUED_AGENT_BYTES = 16 * 1024 * 1024;
inline constexpr std::size_t MAX_QUEUED_PAGE_BYTES = 48 * 1024 * 1024;
inline constexpr std::chrono::milliseconds ROWS_INTERVAL{200};
inline constexpr std::size_t MAX_OPEN_PAGES = 32;
inline constexpr std::size_t MAX_HTTP_CONNECTIONS = 64;
inline constexpr std::size_t MAX_UNAUTHORISED_HTTP = 16;
// An agent's message that is no JSON reaches pages cut to this many bytes (with its full size).
inline constexpr std::size_t MAX_INVALID_TEXT = 64 * 1024;

struct WebSecurity {
  std::optional<std::string> token;                       // asked of every request when set
  std::shared_ptr<boost::asio::ssl::context> tls;         // HTTPS and WSS only when set
};

// One open page, whatever its transport.
class PageSession {
 public:
  virtual ~PageSession() = default;
  virtual void send_text(std::string text) = 0;
  virtual void send_agent_text(int agent, std::string text) = 0;
  virtual void send_rows(std::string text) = 0;
  virtual void send_stream(int agent, const std::string& payload) = 0;
};

// One HTTP connection before it becomes a page (or ends).
class HttpConnection {
 public:
  virtual ~HttpConnection() = default;
  virtual void cut() = 0;
};

class WebServer : public AgentListener {
 public:
  WebServer(boost::asio::io_context& io, AgentTable& table, WebSecurity security = {});
  ~WebServer() override;

  mero::Result<boost::asio::ip::tcp::endpoint> listen(const WebEndpoint& where);
  const WebSecurity& security() const { return security_; }

  void agents_changed() override;
  void agent_message(const AgentEntry& entry, const std::string& text) override;
  void agent_invalid(const AgentEntry& entry, const std::string& text, const std::string& problem) override;
  void agent_stream(const AgentEntry& entry, const std::string& payload) override;

  // Used by the HTTP connections: http_opened gives 0 when the connection is refused.
  int http_opened(std::shared_ptr<HttpConnection> connection);
  void http_authorised(int id);
  void http_closed(int id);

  // Used by the sessions. session_opened gives 0 when MAX_OPEN_PAGES are open already.
  int session_opened(std::shared_ptr<PageSession> session);
  void session_closed(int id);
  bool room_for_a_page() const { return sessions_.size() < MAX_OPEN_PAGES; }
  void page_message(int id, const std::string& text);
  void stream_gap(int id, int agent);
  std::string agents_message() const;
  // What a page that opens now has missed and still shows: USB lists and bridge states.
  std::vector<std::pair<int, std::string>> catch_up_messages() const;

 private:
  std::vector<std::shared_ptr<PageSession>> open_sessions() const;
  void send_changed_rows();
  void notice(int id, const std::string& text);

  boost::asio::io_context& io_;
  AgentTable& table_;
  WebSecurity security_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::map<int, std::weak_ptr<PageSession>> sessions_;
  int next_id_ = 1;
  struct OpenHttp {
    std::weak_ptr<HttpConnection> connection;
    bool authorised = false;
  };
  std::map<int, OpenHttp> http_;
  int next_http_id_ = 1;
  // The rows the pages were last sent, as text, and the timer that sends changes.
  std::map<int, std::string> sent_rows_;
  boost::asio::steady_timer rows_timer_;
  TimePoint last_rows_{};
  bool rows_pending_ = false;
};

// The page's messages, as the console writes them.
std::string page_notice(const std::string& text);
std::string page_agent_message(int agent, const std::string& json_text);
std::string page_invalid_message(int agent, const std::string& text, const std::string& problem);

}  // namespace console
