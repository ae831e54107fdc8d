// mero-console: a management console for the agent, for development, demos and tests.
//
//   mero-console [--port 25900] [--bind 127.0.0.1] [--out DIR] [--on-connect JSON]... [--full]
//                [--web [ADDRESS:]PORT]
//
// Listens for agents; several may be connected at once, numbered from 1 in order of arrival.
// Every JSON message from an agent is printed as one line on standard output, a screenshot reply
// as a one-line summary of the picture (--full prints every message as received). Screenshots
// are saved as DIR/shot-N.jpg. Each line typed on standard input goes to the newest connected
// agent as one command frame (see terminal.h for the "!" commands); end of input ends the console.
// Each --on-connect command is sent to every agent as soon as it has connected. Events go to
// standard error, the first being "listening on ADDRESS:PORT".
//
// Without --web, stream data is printed as {"binary":1,"size":N} and saved as DIR/stream-C.h264
// and DIR/stream-C.mjpeg (C numbers the connection). With --web the console also serves its page
// (live view and control of every agent, see web/) on the given port, of 127.0.0.1 unless an
// address is named; stream data then goes to the page's viewers.
#include <utility>  // boost 1.74 asio needs it included first under C++20

#include <boost/asio.hpp>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "agent_table.h"
#include "console_output.h"
#include "options.h"
#include "terminal.h"
#include "web_server.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

void accept_agents(tcp::acceptor& acceptor, console::AgentTable& table) {
  acceptor.async_accept([&acceptor, &table](boost::system::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) table.add(std::move(socket));
    accept_agents(acceptor, table);
  });
}

std::string url_host(const asio::ip::address& address) {
  return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

int run(const console::Options& options) {
  asio::io_context io;
  std::error_code fs_error;
  std::filesystem::create_directories(options.out, fs_error);

  boost::system::error_code ec;
  const auto bind_address = asio::ip::make_address(options.bind, ec);
  if (ec) {
    console::event("not an address: " + options.bind);
    return 2;
  }
  tcp::acceptor acceptor(io);
  const tcp::endpoint agent_endpoint(bind_address, options.port);
  acceptor.open(agent_endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(agent_endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    console::event("cannot listen on " + options.bind + ":" + std::to_string(options.port) + ": " + ec.message());
    return 1;
  }

  console::AgentTable table(options.on_connect);
  console::Terminal terminal(table, options, [&io] { io.stop(); });
  table.add_listener(&terminal);
  console::event("listening on " + options.bind + ":" + std::to_string(acceptor.local_endpoint().port()));

  std::optional<console::WebServer> web;
  if (options.web) {
    web.emplace(io, table);
    auto bound = web->listen(*options.web);
    if (!bound) {
      console::event(bound.error());
      return 1;
    }
    table.add_listener(&*web);
    console::event("web page at http://" + url_host(bound->address()) + ":" + std::to_string(bound->port()) + "/");
  }

  accept_agents(acceptor, table);
  terminal.start_reading(io);
  io.run();
  std::fflush(stdout);
  // Threads blocked on standard input or peers do not matter any more.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  auto options = console::parse_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::fprintf(stderr, "mero-console: %s\n%s", options.error().c_str(), console::USAGE);
    return 2;
  }
  return run(*options);
}
