// Accepts connections on a listener for as long as it is open. An accept that fails for want of
// resources (no file descriptor left, no memory) waits a second before the next try instead of
// failing again at once in a loop, and says so once per stretch of failures.
#pragma once

#include <utility>  // boost 1.74 asio needs it included first under C++20

#include <boost/asio.hpp>

#include <functional>
#include <memory>
#include <string>

namespace console {

using AcceptHandler = std::function<void(boost::asio::ip::tcp::socket)>;

// The loop holds the acceptor by reference: it must outlive the io_context's run.
void accept_loop(boost::asio::ip::tcp::acceptor& acceptor, std::string what, AcceptHandler handler);

}  // namespace console
