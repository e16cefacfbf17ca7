// The page's files (telrec/web/), built into the program by
// cmake/embed_assets.cmake: the page works on a desktop without a network.
#pragma once

#include <cstddef>
#include <string_view>

namespace telrec {

struct web_asset_t {
    const char* name;  // "index.html", "app.js", ...
    const char* type;  // its Content-Type
    const unsigned char* data;
    size_t size;
};

// The asset called name, nullptr when there is none.
const web_asset_t* find_web_asset(std::string_view name);

}  // namespace telrec
