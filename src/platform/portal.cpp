#include "platform/portal.hpp"

#include <systemd/sd-bus.h>

#include <cstdint>

namespace platform::portal {

namespace {

constexpr const char* PORTAL_SERVICE = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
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
  int result = sd_bus_call_method(connection.bus, PORTAL_SERVICE, PORTAL_PATH, "org.freedesktop.portal.Settings",
                                  "Read", &error, &reply, "ss", "org.freedesktop.appearance", "color-scheme");
  sd_bus_error_free(&error);
  if (result < 0) return std::nullopt;

  // The value arrives as a variant holding a variant holding a uint32.
  std::uint32_t value = 0;
  std::optional<ColorScheme> scheme;
  if (sd_bus_message_enter_container(reply, 'v', "v") >= 0 && sd_bus_message_enter_container(reply, 'v', "u") >= 0 &&
      sd_bus_message_read(reply, "u", &value) >= 0) {
    scheme = value == 1 ? ColorScheme::Dark : value == 2 ? ColorScheme::Light : ColorScheme::NoPreference;
  }
  sd_bus_message_unref(reply);
  return scheme;
}

}  // namespace platform::portal
