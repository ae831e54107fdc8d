#include "accept_loop.h"

#include <chrono>

#include "console_output.h"

namespace console {

namespace asio = boost::asio;

namespace {

struct AcceptState {
  asio::ip::tcp::acceptor& acceptor;
  std::string what;
  AcceptHandler handler;
  asio::steady_timer pause;
  bool failing = false;
};

bool lacks_resources(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_memory || ec == asio::error::no_buffer_space ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

void next(const std::shared_ptr<AcceptState>& state) {
  state->acceptor.async_accept([state](boost::system::error_code ec, asio::ip::tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) return;
    if (!ec) {
      if (state->failing) event(state->what + " accepts connections again");
      state->failing = false;
      state->handler(std::move(socket));
      next(state);
      return;
    }
    if (!lacks_resources(ec)) {  // a connection that went before it was taken: nothing to wait for
      next(state);
      return;
    }
    if (!state->failing) event(state->what + " cannot accept a connection (" + ec.message() + "); trying again every second");
    state->failing = true;
    state->pause.expires_after(std::chrono::seconds(1));
    state->pause.async_wait([state](boost::system::error_code wait_ec) {
      if (!wait_ec) next(state);
    });
  });
}

}  // namespace

void accept_loop(asio::ip::tcp::acceptor& acceptor, std::string what, AcceptHandler handler) {
  auto state = std::make_shared<AcceptState>(
      AcceptState{acceptor, std::move(what), std::move(handler), asio::steady_timer(acceptor.get_executor())});
  next(state);
}

}  // namespace console
