// The web page's files, built into the program (see embed_assets.cmake).
#pragma once

#include <optional>
#include <string_view>

namespace console {

struct WebAsset {
  std::string_view path;  // "/", "/app.js", ...
  std::string_view content_type;
  std::string_view body;
};

std::optional<WebAsset> find_web_asset(std::string_view path);

}  // namespace console
