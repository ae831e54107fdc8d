#include "mero_usb/relay_client/stream_reader.h"

#include <algorithm>
#include <cstring>

namespace mero::usb {
namespace {

// Reads ahead in blocks of this size when a read asks for less.
constexpr std::size_t READ_AHEAD = 16384;

}  // namespace

StreamReader::StreamReader(RelayConnection connection)
    : stream_(std::move(connection.stream)), buffer_(std::move(connection.early_bytes)) {}

std::vector<uint8_t> StreamReader::take_buffered() {
  std::vector<uint8_t> out(buffer_.begin() + static_cast<std::ptrdiff_t>(start_), buffer_.end());
  buffer_.clear();
  start_ = 0;
  return out;
}

net::IoResult<std::size_t> StreamReader::read_some(std::span<uint8_t> out) {
  if (out.empty()) return std::size_t{0};
  if (buffered() > 0) {
    const std::size_t n = std::min(out.size(), buffered());
    std::memcpy(out.data(), buffer_.data() + start_, n);
    start_ += n;
    if (start_ == buffer_.size()) {
      buffer_.clear();
      start_ = 0;
    }
    return n;
  }
  return read_stream(out);
}

void StreamReader::set_read_wait(std::optional<std::chrono::milliseconds> wait) {
  // Reads without a wait must not meet a receive time-out an earlier wait left on the socket.
  if (read_wait_ && !wait) (void)stream_.set_read_timeout(std::nullopt);
  read_wait_ = wait;
}

net::IoResult<std::size_t> StreamReader::read_stream(std::span<uint8_t> out) {
  if (read_wait_) return stream_.read_within(out, *read_wait_);
  return stream_.read_some(out);
}

net::IoResult<void> StreamReader::read_exact(std::span<uint8_t> out) {
  if (out.size() - std::min(out.size(), buffered()) >= READ_AHEAD) return read_exact_large(out);
  // Gather in the buffer until it holds the whole request, so that a time-out keeps the part.
  while (buffered() < out.size()) {
    if (start_ > 0) {
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
      start_ = 0;
    }
    const std::size_t have = buffer_.size();
    const std::size_t want = READ_AHEAD;
    buffer_.resize(have + want);
    auto n = read_stream(std::span<uint8_t>(buffer_.data() + have, want));
    buffer_.resize(have + (n ? *n : 0));
    if (!n) return fail(std::move(n).error());
    if (*n == 0) {
      buffer_.clear();
      return fail(net::io_error(net::IoKind::UnexpectedEof, "failed to fill whole buffer"));
    }
  }
  std::memcpy(out.data(), buffer_.data() + start_, out.size());
  start_ += out.size();
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return {};
}

net::IoResult<void> StreamReader::read_exact_large(std::span<uint8_t> out) {
  // Straight into the caller's memory; on a time-out the part read goes back into the buffer.
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = read_some(out.subspan(got));  // buffered bytes first, then the stream
    if (!n || *n == 0) {
      if (n && *n == 0) {
        buffer_.clear();
        start_ = 0;
        return fail(net::io_error(net::IoKind::UnexpectedEof, "failed to fill whole buffer"));
      }
      buffer_.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(got));
      start_ = 0;
      return fail(std::move(n).error());
    }
    got += *n;
  }
  return {};
}

}  // namespace mero::usb
