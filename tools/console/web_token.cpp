/*
 * Makes, reads and checks the console's access token and picks a token out of requests. A new
 * token is hexadecimal text from OpenSSL's generator; a file's token is trimmed and held to
 * token_text_ok's characters. cookie_value and query_value return views into the text they are
 * given, so that text must outlive the result.
 */
#include "web_token.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <fstream>

namespace console {

mero::Result<std::string> new_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return mero::fail("no random bytes for the access token");
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char b : bytes) {
    // High nibble first: a byte 0x3c becomes "3c", so 32 bytes make 64 characters, well above
    // MIN_TOKEN_LENGTH.
    token.push_back(DIGITS[b >> 4]);
    token.push_back(DIGITS[b & 15]);
  }
  return token;
}

bool token_text_ok(std::string_view token) {
  if (token.size() < MIN_TOKEN_LENGTH) return false;
  for (const char c : token) {
    // Tested by ASCII ranges, so the result does not depend on the locale.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

mero::Result<std::string> read_token_file(const std::filesystem::path& path) {
  std::ifstream file(path);
  if (!file) return mero::fail("cannot read the token file " + path.string());
  std::string line;
  std::getline(file, line);
  const auto first = line.find_first_not_of(" \t\r\n");
  const auto last = line.find_last_not_of(" \t\r\n");
  // An empty file or a line of only whitespace gives an empty token, which is refused below; "
  // abc\r" trims to "abc".
  const std::string token = first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
  if (!token_text_ok(token)) {
    return mero::fail("the token in " + path.string() + " must be at least " + std::to_string(MIN_TOKEN_LENGTH) +
                      " letters, digits, '-' or '_'");
  }
  return token;
}

std::string token_cookie_name(std::string_view host_header, bool tls) {
  const auto close = host_header.rfind(']');
  // The colon is searched for after the last ']' so the colons inside a bracketed IPv6 address are
  // skipped: "[::1]:8080" gives "8080", and "[::1]" gives the default port.
  const auto colon = host_header.find(':', close == std::string_view::npos ? 0 : close);
  const std::string_view port =
      colon == std::string_view::npos ? std::string_view(tls ? "443" : "80") : host_header.substr(colon + 1);
  return std::string(TOKEN_COOKIE) + "_" + std::string(port);
}

bool token_matches(std::string_view given, std::string_view token) {
  // The lengths are compared openly; only the bytes go through CRYPTO_memcmp, whose time does not
  // depend on where they differ. An empty token never matches.
  return given.size() == token.size() && !token.empty() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto end = header.find(';');
    std::string_view pair = header.substr(0, end);
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    const auto equals = pair.find('=');
    if (equals != std::string_view::npos && pair.substr(0, equals) == name) return pair.substr(equals + 1);
  }
  return std::nullopt;
}

std::optional<std::string_view> query_value(std::string_view target, std::string_view name) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const auto end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    const auto equals = pair.find('=');
    if (equals != std::string_view::npos && pair.substr(0, equals) == name) return pair.substr(equals + 1);
  }
  return std::nullopt;
}

}  // namespace console
