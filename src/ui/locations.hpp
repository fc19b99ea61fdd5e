#pragma once

#include <string>

// The default target folders of both front ends.
namespace ui {

std::string dot_minecraft_location();
std::string current_location();
std::string server_location();

}  // namespace ui
