#include "platform/desktop/folder_picker.hpp"

#include "platform/desktop/portal.hpp"
#include "platform/posix.hpp"
#include "platform/program.hpp"
#include "text/utf8.hpp"

namespace platform {

namespace {

// The folder a dialog program printed, or nothing when it was cancelled (status 1).
std::optional<std::string> printed_folder(const ProgramResult& result) {
  if (result.exit_status != 0) return std::nullopt;
  std::string path = result.output;
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  if (path.empty()) return std::nullopt;
  return path;
}

std::optional<std::string> pick_with_programs(const std::string& start) {
  std::vector<std::string> zenity = {"zenity", "--file-selection", "--directory"};
  // A trailing '/' makes zenity open the folder itself rather than select it in its parent.
  if (!start.empty())
    zenity.push_back("--filename=" + (start.ends_with('/') ? start : start + "/"));
  // A dialog program that could not show its dialog leaves the choice to the next one.
  if (auto result = run_program(zenity); dialog_shown(result)) return printed_folder(*result);
  std::vector<std::string> kdialog = {"kdialog", "--getexistingdirectory"};
  if (!start.empty()) kdialog.push_back(start);
  if (auto result = run_program(kdialog); dialog_shown(result)) return printed_folder(*result);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> pick_folder(const std::string& start, const std::string& parent_window) {
  std::optional<std::string> path;
  if (auto choice = portal::choose_folder(start, parent_window)) {
    path = choice->path;
  } else if (posix::has_display()) {
    path = pick_with_programs(start);
  }
  if (path && !utf8::is_valid(*path)) return std::nullopt;
  return path;
}

}  // namespace platform
