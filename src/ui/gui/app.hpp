#pragma once

// The installer window's state and the records that travel between the window and its tasks.
// `App` is touched only on the main thread, by the frame; tasks talk to it through the two
// queues and through an installation's progress channel.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "actions/progress.hpp"
#include "actions/request.hpp"
#include "core/errors.hpp"
#include "net/manifest.hpp"
#include "net/meta.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

struct GLFWwindow;

namespace ui::gui {

enum class Mode : std::uint8_t { Client = 0, Server = 1, Prism = 2 };

// A folder chosen in the picker, for the environment it was opened for.
struct FilePickResult {
  std::string path;
  Mode kind = Mode::Client;
};

enum class PopupAnswer : std::uint8_t { Yes = 0, No = 1, Ok = 2, Cancel = 3, Custom = 4 };

// A button set; the custom sets carry their own labels, which still answer by their place.
struct PopupButtons {
  enum class Kind : std::uint8_t {
    Ok = 0,
    OkCancel = 1,
    YesNo = 2,
    YesNoCancel = 3,
    OkCustom = 4,
    OkCancelCustom = 5,
    YesNoCancelCustom = 6,
  };
  Kind kind = Kind::Ok;
  std::vector<std::string> custom_labels;

  static PopupButtons ok() { return {Kind::Ok, {}}; }
  static PopupButtons yes_no() { return {Kind::YesNo, {}}; }

  // Each button's label (translated, or the custom text) with its answer, left to right.
  std::vector<std::pair<std::string, PopupAnswer>> buttons() const;
};

// A message shown inside the window; the callback runs once with the answer, or never when
// the window closes first.
struct ModalPopup {
  std::string title;
  std::string message;
  PopupButtons buttons;
  std::function<void(PopupAnswer)> callback;

  static ModalPopup ok(std::string_view title, std::string_view message);
};

using PickerSender = runtime::Sender<std::optional<FilePickResult>>;
using PickerReceiver = runtime::Receiver<std::optional<FilePickResult>>;
using PopupSender = runtime::Sender<ModalPopup>;
using PopupReceiver = runtime::Receiver<ModalPopup>;

// The window's record of the installation it started.
struct InstallationProgress {
  std::vector<std::string> lines;
  std::optional<std::pair<actions::ProgressReceiver, runtime::TaskHandle<void>>> channel;
  float fraction = 0.0f;

  // Takes at most one update from the channel; true when one was taken.
  bool poll();
};

// The tasks that the window starts to hand it something back through its queues: a picker's
// result, a popup. A task asks for a repaint once it has sent; while one is still running, the
// window's wait for events has a bound, so that a wake-up lost on the way cannot leave what it
// sent unseen until the next input. Copies count the same tasks.
class WindowTasks {
 public:
  // Runs `work` on a task of its own, then calls `repaint` (when set).
  void spawn(std::function<void()> work, std::function<void()> repaint) const;
  bool running() const { return running_->load() > 0; }

 private:
  std::shared_ptr<std::atomic<std::size_t>> running_ =
      std::make_shared<std::atomic<std::size_t>>(0);
};

// What the window needs of the desktop and of its own shell, so the frame can run headless.
struct WindowHandle {
  GLFWwindow* window = nullptr;  // null when there is no real window (tests)
  // Sets the window's inner size in pixels.
  std::function<void(float, float)> set_inner_size;
  // Asks for a repaint from any thread.
  std::function<void()> request_repaint;
};

struct App {
  std::pair<PickerSender, PickerReceiver> picker_channel =
      runtime::make_channel<std::optional<FilePickResult>>();
  std::pair<PopupSender, PopupReceiver> popup_channel = runtime::make_channel<ModalPopup>();
  WindowTasks tasks{};
  std::string version_text{};
  std::vector<net::manifest::MinecraftVersion> minecraft_versions{};
  std::vector<std::string> shown_versions{};
  std::string selected_loader_version{};
  std::string client_path{};
  std::string prism_path{};
  std::string server_path{};
  std::vector<ModalPopup> popups{};
  std::optional<InstallationProgress> progress{};
  std::unordered_map<std::string, net::meta::IntermediaryVersion> intermediary_versions{};
  std::map<net::meta::LoaderType, std::vector<net::meta::LoaderVersion>> loader_versions{};
  bool show_snapshots = false;
  bool show_historical = false;
  net::meta::LoaderType selected_loader = net::meta::LoaderType::Fabric;
  bool show_loader_betas = false;
  bool generate_profile = true;
  bool copy_profile_path = false;
  bool generate_zip = true;
  bool download_minecraft = true;
  bool picker_busy = false;
  bool dropdown_open = false;
  bool easter_egg = false;
  bool include_vrel = true;
  bool needs_sizing_pass = true;
  Mode mode = Mode::Client;

  // Loads the metadata the form needs; shows the start-up dialogs and throws on failure.
  static App create();
  // Shows a start-up dialog and yields the error to throw, whose message is the title.
  static InstallerError abort(std::string_view title, std::string_view message);

  static constexpr float background_color[4] = {12 / 255.0f, 12 / 255.0f, 12 / 255.0f,
                                                180 / 255.0f};

  // One frame of the whole window (the ImGui frame must have been begun).
  void draw_frame(const WindowHandle& window);
  // Whether the window would look different in the next frame without any input: the bar of a
  // running installation moves, and a popup's backdrop fades in. Otherwise the window sleeps.
  bool animating() const;
  // Whether a task of the window's may still send it something, or has sent what the window
  // has not taken yet.
  bool expecting_results() const;

  // The form's rows, each drawn where the frame places it, below its label.
  void add_environment_options();
  void add_minecraft_version();
  void add_loader();
  void add_location_picker(const WindowHandle& window);
  void add_additional_options();
  void add_main_contents();
  // The output view, then its Back button (drawn by the frame in two layouts).
  void add_output();
  void add_output_back_button();
  void add_language_selector();

  void filter_minecraft_versions();

  // The location text that the form keeps for the target of `mode`.
  std::string& location(Mode mode);

  // The monitor task: waits for the installation and posts its result popup.
  // An idle window sleeps until an event comes: `repaint` wakes it for each popup posted, and
  // `tasks` counts the task that a Yes to the success popup starts to open the mod page.
  static void monitor_installation(PopupSender popups, runtime::TaskHandle<void> installation,
                                   Mode mode, std::function<void()> repaint = {},
                                   WindowTasks tasks = {});
  // The success popup's callback: opens the mod page on Yes.
  static void post_installation(PopupSender popups, PopupAnswer answer);

 private:
  // The Install button's click: validates the choices and starts the action.
  void start_installation();
  void take_picker_result();
  void take_popup();
  void draw_page(bool sizing_pass, const WindowHandle& window);
  void draw_form(const WindowHandle& window);
  void draw_language_area();
  void draw_popups();
  void note_shown_texts() const;
  void hand_off_finished_installation(const WindowHandle& window);
};

// The language selector's entries: each locale code with the name it is listed under.
std::vector<std::pair<std::string, std::string>> language_entries();

// The loader row's rule: the first offered version of the selected loader (empty when it
// offers none).
void reset_loader_version(App& app);

// The location row's label for the current mode, switch and locale.
std::string location_label(const App& app);

// The code derived from LANG, or nothing.
std::optional<std::string> detect_user_locale();

// Shows a start-up dialog as a task kept alive, so that `run` waits for it before it returns.
void display_dialog(std::string_view title, std::string_view message);

// Opens the window and runs it until it is closed.
void create_window();

}  // namespace ui::gui
