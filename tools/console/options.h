// The console's command line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace console {

struct WebEndpoint {
  std::string address = "127.0.0.1";
  unsigned short port = 8080;
};

struct Options {
  unsigned short port = 25900;
  std::string bind = "127.0.0.1";
  std::filesystem::path out = ".";
  // What one run may write into out, in MiB.
  uint64_t out_budget_mib = 1024;
  std::vector<std::string> on_connect;
  bool full = false;
  std::optional<WebEndpoint> web;
  // The web page's access token from this file instead of a random one; no token at all (on a
  // loopback address only); the certificate chain and key that make the page HTTPS.
  std::optional<std::filesystem::path> token_file;
  bool no_token = false;
  std::optional<std::filesystem::path> tls_cert;
  std::optional<std::filesystem::path> tls_key;
};

inline constexpr const char* USAGE =
    "usage: mero-console [--port N] [--bind ADDRESS] [--out DIR] [--out-budget MIB] [--on-connect JSON]... [--full]\n"
    "                    [--web [ADDRESS:]PORT [--token-file FILE | --no-token] [--tls-cert FILE --tls-key FILE]]\n";

// "8080" listens on 127.0.0.1; any other address, "[::1]:8080" for IPv6, is named explicitly.
mero::Result<WebEndpoint> parse_web_endpoint(std::string_view text);

mero::Result<Options> parse_options(const std::vector<std::string>& args);

}  // namespace console
