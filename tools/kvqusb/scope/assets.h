// The page's files, built into the binary: the scope needs no network and
// no files beside it.
#pragma once

#include <string_view>

namespace kvqscope {

struct Asset {
  std::string_view path;          // "/index.html"
  std::string_view content_type;  // "text/html; charset=utf-8"
  std::string_view body;
};

// The asset served at `path` ("/" is the page itself), or nullptr.
const Asset *FindAsset(std::string_view path);

}  // namespace kvqscope
