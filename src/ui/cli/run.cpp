#include <cstdio>

#include "ui/cli/cli.hpp"
#include "version.hpp"

namespace ui::cli {

void run(int, char**) { std::printf("Quorvex Installer %.*s\n", int(VERSION.size()), VERSION.data()); }

}  // namespace ui::cli
