// mero-console: a management console for the agent, for development, demos and tests.
//
//   mero-console [--port 25900] [--bind 127.0.0.1] [--out DIR] [--out-budget MIB]
//                [--on-connect JSON]... [--full] [--web [ADDRESS:]PORT]
//
// Listens for agents; several may be connected at once, numbered from 1 in order of arrival.
// Every JSON message from an agent is printed as one line on standard output, a screenshot reply
// as a one-line summary of the picture (--full prints every message as received). Screenshots
// asked for are saved as DIR/shot-N.jpg (N continues past the files there; at most --out-budget
// MiB per run, 1024 by default). Each line typed on standard input goes to the terminal's target
// agent as one command frame (see terminal.h for the target and the "!" commands); end of input
// ends the console. Each --on-connect command is sent to every agent once its hello has come.
// Events go to standard error, the first being "listening on ADDRESS:PORT".
//
// Without --web, stream data is printed as {"binary":1,"size":N} and, while a stream started
// from the terminal runs, saved as DIR/stream-N.h264 and DIR/stream-N.mjpeg. With --web the console also serves its page
// (live view and control of every agent, see web/) on the given port, of 127.0.0.1 unless an
// address is named; stream data then goes to the page's viewers. The page asks for an access
// token (--no-token leaves it out on loopback): a random one is shown once with the page's
// address, which carries it (?token=...), on the terminal only; without a terminal the token
// comes from --token-file. With --tls-cert and --tls-key the page is HTTPS.
//
// Agents are pinged when quiet and dropped after 60 s of silence (see liveness.h).
#include <utility>  // boost 1.74 asio needs it included first under C++20

#include <boost/asio.hpp>

#include <boost/asio/ssl/context.hpp>

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "accept_loop.h"
#include "agent_table.h"
#include "console_output.h"
#include "options.h"
#include "platform/test_setting.h"
#include "terminal.h"
#include "web_server.h"
#include "web_token.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Tests shorten the silence after which an agent is dropped (and with it every other time-out
// of liveness.h) through MERO_CONSOLE_SILENCE_MS.
console::LivenessTimes liveness_times() {
  if (const auto text = mero::platform::test_setting("MERO_CONSOLE_SILENCE_MS")) {
    const long ms = std::strtol(text->c_str(), nullptr, 10);
    if (ms > 0) return console::LivenessTimes::with_silence_limit(console::Millis(ms));
  }
  return {};
}

mero::Result<console::WebSecurity> web_security(const console::Options& options, const asio::ip::address& web_address) {
  console::WebSecurity security;
  if (options.token_file) {
    auto token = console::read_token_file(*options.token_file);
    if (!token) return mero::fail(token.error());
    security.token = *token;
  } else if (!options.no_token) {
    // A journal or a log file would keep the token: it is shown on a terminal only.
    if (!isatty(STDERR_FILENO)) {
      return mero::fail("the web page's token is shown only on a terminal, and standard error is none: give "
                        "--token-file FILE" + std::string(web_address.is_loopback() ? " (or --no-token)" : ""));
    }
    auto token = console::new_token();
    if (!token) return mero::fail(token.error());
    security.token = *token;
  }
  if (options.tls_cert) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1,
                         ec);
    context->use_certificate_chain_file(options.tls_cert->string(), ec);
    if (ec) return mero::fail("TLS certificate " + options.tls_cert->string() + ": " + ec.message());
    // Standard input is the command channel: OpenSSL must not ask there for a passphrase.
    bool encrypted = false;
    context->set_password_callback(
        [&encrypted](std::size_t, asio::ssl::context::password_purpose) {
          encrypted = true;
          return std::string();
        },
        ec);
    context->use_private_key_file(options.tls_key->string(), asio::ssl::context::pem, ec);
    context->set_password_callback([](std::size_t, asio::ssl::context::password_purpose) { return std::string(); }, ec);
    if (encrypted) {
      return mero::fail("TLS key " + options.tls_key->string() +
                        " is encrypted; the console takes an unencrypted key only (it asks for no passphrase)");
    }
    if (ec) return mero::fail("TLS key " + options.tls_key->string() + ": " + ec.message());
    security.tls = std::move(context);
  }
  return security;
}

std::string url_host(const asio::ip::address& address) {
  return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

int run(const console::Options& options) {
  asio::io_context io;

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

  console::AgentTable table(options.on_connect, liveness_times());
  table.start_liveness(io);
  console::Terminal terminal(table, options, [&io] { io.stop(); });
  table.add_listener(&terminal);
  console::event("listening on " + options.bind + ":" + std::to_string(acceptor.local_endpoint().port()));

  std::optional<console::WebServer> web;
  if (options.web) {
    const auto web_address = asio::ip::make_address(options.web->address, ec);
    auto security = web_security(options, web_address);
    if (!security) {
      console::event(security.error());
      return 1;
    }
    web.emplace(io, table, *security);
    auto bound = web->listen(*options.web);
    if (!bound) {
      console::event(bound.error());
      return 1;
    }
    table.add_listener(&*web);
    const std::string page = std::string(security->tls ? "https" : "http") + "://" + url_host(bound->address()) + ":" +
                             std::to_string(bound->port()) + "/";
    if (!security->token) {
      console::event("web page at " + page);
    } else if (options.token_file) {
      console::event("web page at " + page + " (open it once as " + page + "?token=<the token in " +
                     options.token_file->string() + ">)");
    } else {
      console::event("web page at " + page + "?token=" + *security->token);
    }
    if (security->token && !security->tls && !web_address.is_loopback()) {
      console::event("the web page is not encrypted: its token crosses the network in the clear (see --tls-cert)");
    }
  }

  console::accept_loop(acceptor, "the agent listener", [&table](tcp::socket socket) { table.add(std::move(socket)); });
  terminal.start_reading(io);
  io.run();
  std::fflush(stdout);
  // Threads blocked on standard input or peers do not matter any more.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  // Agent frames are up to 16 MiB: such buffers are mapped and unmapped on their own instead of
  // raising the allocator's threshold, so what a peer made the console take goes back to the
  // system once its frame is done.
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  auto options = console::parse_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::fprintf(stderr, "mero-console: %s\n%s", options.error().c_str(), console::USAGE);
    return 2;
  }
  return run(*options);
}
