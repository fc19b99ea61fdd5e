#pragma once

#include <string>

namespace platform {

// Opens `url` in the user's browser with xdg-open; false when that could not be done.
bool open_web_page(const std::string& url);

}  // namespace platform
