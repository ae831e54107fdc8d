// The secret that guards the web page (on loopback too, unless --no-token): made at random at
// start or read from a file, given once in the page's address (?token=...) and then kept by the
// browser in an HttpOnly, SameSite=Strict cookie that every request, the page's files and its
// WebSocket included, must carry. Browsers share cookies between the ports of a host, so the
// cookie's name carries the port the browser asked for: two consoles on one host keep theirs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace console {

inline constexpr std::string_view TOKEN_COOKIE = "mero_console_token";

// TOKEN_COOKIE, "_" and the port of the Host header (80 or 443 when it names none).
std::string token_cookie_name(std::string_view host_header, bool tls);
inline constexpr std::size_t MIN_TOKEN_LENGTH = 16;

// 32 random bytes from OpenSSL's generator as 64 hexadecimal digits.
mero::Result<std::string> new_token();
// The first line of the file, without surrounding whitespace: at least MIN_TOKEN_LENGTH letters,
// digits, '-' or '_' (so that it stands in an address and a cookie as it is).
mero::Result<std::string> read_token_file(const std::filesystem::path& path);
bool token_text_ok(std::string_view token);

// Compares in time that does not depend on where the texts differ.
bool token_matches(std::string_view given, std::string_view token);
// The value of a cookie in a Cookie header; nothing when it is absent.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name);
// The value of a parameter in a request target's query ("/?token=abc" → "abc"), as written.
std::optional<std::string_view> query_value(std::string_view target, std::string_view name);

}  // namespace console
