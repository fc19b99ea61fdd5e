#pragma once

#include <string_view>

namespace platform {

// Puts `text` on the desktop clipboard, without a window of our own: the desktop's clipboard
// tool (wl-copy on Wayland; xclip or xsel on X11) is started and fed the text on its standard
// input. Callable from any thread. Throws InstallerError when there is no desktop session, no
// tool can be started, or the tool reports a failure; it never waits long for the tool, which
// stays behind to serve the selection.
void set_clipboard_text(std::string_view text);

}  // namespace platform
