// Placeholder rows of the form, until the form's own files replace them.

#include "ui/gui/app.hpp"

namespace ui::gui {

void App::add_environment_options(unsigned) {}
void App::add_minecraft_version(unsigned) {}
void App::add_loader(unsigned) {}
void App::add_location_picker(unsigned, const WindowHandle&) {}
void App::add_additional_options() {}
void App::add_main_contents() {}
void App::add_output() {}
void App::add_output_back_button() {}
void App::filter_minecraft_versions() {}
bool InstallationProgress::poll() { return false; }
void App::monitor_installation(PopupSender, runtime::TaskHandle<void>, Mode) {}
void App::post_installation(PopupSender, PopupAnswer) {}

}  // namespace ui::gui
