/*
 * Opens a web page by running xdg-open and reports whether it worked.
 */
#include "platform/desktop/web_page.hpp"

#include "platform/program.hpp"

namespace platform {

bool open_web_page(const std::string& url) {
  auto result = run_program({"xdg-open", url});
  // An empty result or a nonzero exit status both count as failure.
  return result && result->exit_status == 0;
}

}  // namespace platform
