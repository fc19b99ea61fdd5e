/*
 * Talks to the desktop portal over the user's D-Bus session through sd-bus, with a fresh Bus
 * connection for each call. read_color_scheme makes one Settings.Read call and maps the number it
 * gets to a ColorScheme. choose_folder subscribes to the Response signal of the request object it
 * predicts and sends FileChooser.OpenFile for a directory. It then pumps the connection until
 * on_response has filled the Answer, using file_uri_path to turn the chosen URI into a path.
 */
#include "platform/desktop/portal.hpp"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::portal {

namespace {

constexpr const char* PORTAL_SERVICE = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
// Two seconds, applied to the Settings read and to the OpenFile call itself, but not to the user's
// answer.
constexpr std::uint64_t READ_TIMEOUT_USEC = 2'000'000;

// Owns a bus connection for the length of one call.
struct Bus {
  sd_bus* bus = nullptr;
  ~Bus() { sd_bus_flush_close_unref(bus); }
};

}  // namespace

std::optional<ColorScheme> read_color_scheme() {
  Bus connection;
  if (sd_bus_open_user(&connection.bus) < 0) return std::nullopt;
  // A portal that is being started must not hold up the window for long.
  sd_bus_set_method_call_timeout(connection.bus, READ_TIMEOUT_USEC);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int result = sd_bus_call_method(connection.bus, PORTAL_SERVICE, PORTAL_PATH,
                                  "org.freedesktop.portal.Settings", "Read", &error, &reply, "ss",
                                  "org.freedesktop.appearance", "color-scheme");
  sd_bus_error_free(&error);
  if (result < 0) return std::nullopt;

  // The value arrives as a variant holding a variant holding a uint32.
  std::uint32_t value = 0;
  std::optional<ColorScheme> scheme;
  if (sd_bus_message_enter_container(reply, 'v', "v") >= 0 &&
      sd_bus_message_enter_container(reply, 'v', "u") >= 0 &&
      sd_bus_message_read(reply, "u", &value) >= 0) {
    // The code maps 1 to dark, 2 to light, and 0 or any other value to no preference; a reply of
    // another shape yields nothing.
    scheme = value == 1   ? ColorScheme::Dark
             : value == 2 ? ColorScheme::Light
                          : ColorScheme::NoPreference;
  }
  sd_bus_message_unref(reply);
  return scheme;
}

}  // namespace platform::portal

namespace platform::portal {

namespace {

// "file:///a%20b" -> "/a b"; nothing for anything but a local file URI.
std::optional<std::string> file_uri_path(std::string_view uri) {
  constexpr std::string_view prefix = "file://";
  if (!uri.starts_with(prefix)) return std::nullopt;
  uri.remove_prefix(prefix.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string path;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    // Only a '%' followed by two hex digits is decoded, and any other '%' is copied as it is.
    // Decoded bytes need not be UTF-8; pick_folder checks that.
    if (uri[i] == '%' && i + 2 < uri.size() && hex(uri[i + 1]) >= 0 && hex(uri[i + 2]) >= 0) {
      path.push_back(static_cast<char>(hex(uri[i + 1]) * 16 + hex(uri[i + 2])));
      i += 2;
    } else {
      path.push_back(uri[i]);
    }
  }
  return path;
}

// The request object the portal will answer on, as it names it from our bus name and token.
std::string request_path(sd_bus* bus, const std::string& token) {
  const char* unique = nullptr;
  sd_bus_get_unique_name(bus, &unique);
  // Example: the unique name ":1.42" gives the sender "1_42", so the path ends in /request/1_42/
  // followed by the token.
  std::string sender = unique ? unique + 1 : "";  // without the leading ':'
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return std::string(PORTAL_PATH) + "/request/" + sender + "/" + token;
}

struct Answer {
  bool received = false;
  // Stays 2, a non-zero code, when the signal's response cannot be read, so choose_folder treats
  // the dialog as not accepted.
  std::uint32_t response = 2;
  std::optional<std::string> path;
};

int on_response(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto* answer = static_cast<Answer*>(userdata);
  // Set before parsing, so even a malformed signal ends choose_folder's wait loop.
  answer->received = true;
  if (sd_bus_message_read(message, "u", &answer->response) < 0) return 0;
  if (sd_bus_message_enter_container(message, 'a', "{sv}") < 0) return 0;
  // Walks the results dictionary one entry at a time, skips every value except "uris", and takes
  // only its first URI.
  while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
    const char* key = nullptr;
    sd_bus_message_read(message, "s", &key);
    if (key && std::string_view(key) == "uris" &&
        sd_bus_message_enter_container(message, 'v', "as") >= 0) {
      const char* uri = nullptr;
      if (sd_bus_message_enter_container(message, 'a', "s") >= 0 &&
          sd_bus_message_read(message, "s", &uri) > 0 && uri) {
        answer->path = file_uri_path(uri);
      }
      return 0;
    }
    sd_bus_message_skip(message, "v");
    sd_bus_message_exit_container(message);
  }
  return 0;
}

}  // namespace

std::optional<FolderChoice> choose_folder(const std::string& start,
                                          const std::string& parent_window) {
  Bus connection;
  if (sd_bus_open_user(&connection.bus) < 0) return std::nullopt;
  // The token, built from the process id, fixes the request object's path in advance.
  const std::string token = "quorvex" + std::to_string(getpid());
  const std::string request = request_path(connection.bus, token);

  Answer answer;
  sd_bus_slot* slot = nullptr;
  // The match is added before OpenFile is sent, so a Response that arrives right after the call is
  // not missed.
  if (sd_bus_match_signal(connection.bus, &slot, PORTAL_SERVICE, request.c_str(),
                          "org.freedesktop.portal.Request", "Response", on_response, &answer) < 0)
    return std::nullopt;

  sd_bus_message* call = nullptr;
  sd_bus_message_new_method_call(connection.bus, &call, PORTAL_SERVICE, PORTAL_PATH,
                                 "org.freedesktop.portal.FileChooser", "OpenFile");
  sd_bus_message_append(call, "ss", parent_window.c_str(), "");
  sd_bus_message_open_container(call, 'a', "{sv}");
  sd_bus_message_append(call, "{sv}", "handle_token", "s", token.c_str());
  sd_bus_message_append(call, "{sv}", "directory", "b", 1);
  if (!start.empty()) {
    // The folder goes as a NUL-terminated byte string.
    sd_bus_message_open_container(call, 'e', "sv");
    sd_bus_message_append(call, "s", "current_folder");
    sd_bus_message_open_container(call, 'v', "ay");
    sd_bus_message_append_array(call, 'y', start.c_str(), start.size() + 1);
    sd_bus_message_close_container(call);
    sd_bus_message_close_container(call);
  }
  sd_bus_message_close_container(call);

  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // The reply only carries the request handle, which is discarded; the choice arrives in the
  // Response signal. A failed call returns nothing, so pick_folder falls back to the dialog
  // programs.
  const int called = sd_bus_call(connection.bus, call, READ_TIMEOUT_USEC, &error, &reply);
  sd_bus_error_free(&error);
  sd_bus_message_unref(call);
  sd_bus_message_unref(reply);
  if (called < 0) {
    sd_bus_slot_unref(slot);
    return std::nullopt;
  }

  // The dialog stays open as long as the user wants: wait for its answer without a time-out.
  while (!answer.received) {
    // sd_bus_process returns a positive value when it handled something, so the loop waits only
    // when it returns zero.
    int processed = sd_bus_process(connection.bus, nullptr);
    if (processed < 0) break;
    if (processed == 0 && sd_bus_wait(connection.bus, UINT64_MAX) < 0) break;
  }
  sd_bus_slot_unref(slot);
  if (!answer.received) return std::nullopt;
  // A cancelled or failed dialog still returns a FolderChoice without a path, so pick_folder does
  // not try the dialog programs.
  if (answer.response != 0) return FolderChoice{};
  return FolderChoice{answer.path};
}

}  // namespace platform::portal
