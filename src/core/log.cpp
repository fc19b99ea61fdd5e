/*
 * Reads the log filter into directives once, at init, and builds a standard-error logger in the
 * chosen colour mode. After that, enabled() decides each record by the longest target prefix that
 * matches, and write() sends the record through the line writer when one is set. The directives,
 * the logger, the colour flag and the line writer are shared by every call. Until init runs, the
 * logger is null, so enabled() answers false and write() does nothing.
 */
#include "core/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "text/ascii.hpp"
#include "text/excerpt.hpp"
#include "text/strings.hpp"

namespace logging {

namespace {

constexpr std::string_view DEFAULT_FILTER = "quorvex_installer=info";

struct Directive {
  std::string target;  // empty: every target
  Level level;
};

// Kept in the order of the filter. On equal prefix length the later directive wins, so "warn,info"
// logs at info.
std::vector<Directive> directives;
std::shared_ptr<spdlog::logger> logger;
// Set with the logger; before it, a terminal is coloured as the "auto" style colours it.
bool terminal_colour = true;
// Held while a record is written, so that the line writer is not replaced under a record.
std::mutex line_writer_mutex;
LineWriter line_writer;

std::string_view trim(std::string_view text) { return strings::trim(text, " "); }

// The match ignores case, so "WARN" reads as Warn. Any other text, the empty text included, gives
// no level.
std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> names[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error}, {"off", Level::Off}};
  for (auto [name, level] : names) {
    if (ascii::equal_ignoring_case(text, name)) return level;
  }
  return std::nullopt;
}

// The unreadable parts are views into the filter text that was parsed, so they are valid only
// while that text lives.
struct ParsedFilter {
  std::vector<Directive> directives;
  std::vector<std::string_view> unreadable;
};

// A directive that cannot be read is skipped, as a filter typo must not stop the program.
ParsedFilter parse_filter(std::string_view filter) {
  ParsedFilter parsed;
  // Splits on commas and trims only spaces; empty parts such as those of ",," are skipped. For
  // example, "warn, quorvex_installer::net=debug, x=loud" gives {"" Warn} and
  // {"quorvex_installer::net" Debug}, and "x=loud" is unreadable.
  while (!filter.empty()) {
    auto comma = filter.find(',');
    std::string_view part = trim(filter.substr(0, comma));
    // With no comma left, or with a trailing comma, the rest becomes empty and the loop ends.
    filter = comma == std::string_view::npos ? std::string_view() : filter.substr(comma + 1);
    if (part.empty()) continue;
    auto equals = part.find('=');
    if (equals == std::string_view::npos) {
      // A level name is tried first, so a bare "debug" sets the level for every target and is not
      // read as a target named debug.
      if (auto level = parse_level(part)) {
        parsed.directives.push_back({"", *level});
      } else {
        // A bare target enables all of it.
        parsed.directives.push_back({std::string(part), Level::Trace});
      }
    } else if (auto level = parse_level(trim(part.substr(equals + 1)))) {
      parsed.directives.push_back({std::string(trim(part.substr(0, equals))), *level});
    } else {
      parsed.unreadable.push_back(part);
    }
  }
  return parsed;
}

// Said once, before any record: a typo would otherwise silence the log without a word.
void report_unreadable(const ParsedFilter& parsed, bool default_used) {
  if (parsed.unreadable.empty()) return;
  const bool several = parsed.unreadable.size() > 1;
  std::string line =
      several ? "Ignoring the log filter directives" : "Ignoring the log filter directive";
  const char* separator = " \"";
  for (const std::string_view part : parsed.unreadable) {
    line += separator + excerpt::of(part) + "\"";
    separator = ", \"";
  }
  line += several ? ", which name no level" : ", which names no level";
  if (default_used) line += "; using the default filter \"" + std::string(DEFAULT_FILTER) + "\"";
  std::fprintf(stderr, "%s\n", line.c_str());
}

// The prefix must end at a "::" boundary. "quorvex_installer::ui" matches
// "quorvex_installer::ui::gui" and itself, but not "quorvex_installer::uix".
bool target_matches(std::string_view target, std::string_view prefix) {
  if (prefix.empty()) return true;
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

// NO_COLOR, when set and not empty, turns colour off unless the style asks for it by name.
spdlog::color_mode parse_style(std::string_view style, bool no_color) {
  // "always" is checked before NO_COLOR, so it still gives colour. Any style other than "always"
  // or "never", a typo included, falls to automatic.
  if (style == "always") return spdlog::color_mode::always;
  if (style == "never" || no_color) return spdlog::color_mode::never;
  return spdlog::color_mode::automatic;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Error:
      return spdlog::level::err;
    case Level::Off:
      break;
  }
  // Off, and any value outside the enumeration, ends here.
  return spdlog::level::off;
}

}  // namespace

// A filter whose parts are all empty, such as ",", leaves no directive and reports nothing, so
// nothing is logged.
void init(std::string_view filter, std::string_view style, bool no_color) {
  ParsedFilter parsed = parse_filter(filter.empty() ? DEFAULT_FILTER : filter);
  // The default is used only when no part could be read and at least one part could not.
  const bool default_used = parsed.directives.empty() && !parsed.unreadable.empty();
  report_unreadable(parsed, default_used);
  directives =
      default_used ? parse_filter(DEFAULT_FILTER).directives : std::move(parsed.directives);
  const spdlog::color_mode mode = parse_style(style, no_color);
  // Automatic counts as colour on here.
  terminal_colour = mode != spdlog::color_mode::never;
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
  logger = std::make_shared<spdlog::logger>("quorvex_installer", std::move(sink));
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%-5l%$ %v", spdlog::pattern_time_type::utc);
  // The logger lets every level through, so enabled() alone filters.
  logger->set_level(spdlog::level::trace);
}

void init_from_env() {
  const char* filter = std::getenv("QUORVEX_INSTALLER_LOG");
  const char* style = std::getenv("QUORVEX_INSTALLER_LOG_STYLE");
  const char* no_color = std::getenv("NO_COLOR");
  init(filter ? filter : DEFAULT_FILTER, style ? style : "auto",
       no_color != nullptr && *no_color != '\0');
}

bool colour_on_terminal() { return terminal_colour; }

// With {"quorvex_installer" Info} and {"quorvex_installer::ui::gui" Off}, an Error on the gui
// target takes the longer gui directive; Error is not at least Off, so nothing is written.
bool enabled(std::string_view target, Level level) {
  if (!logger || level == Level::Off) return false;
  // The longest matching target prefix decides; with none, nothing is logged.
  const Directive* best = nullptr;
  for (const auto& directive : directives) {
    if (target_matches(target, directive.target) &&
        (!best || directive.target.size() >= best->target.size()))
      best = &directive;
  }
  return best && level >= best->level;
}

// This does not check enabled(); the templates in the header do that before they format the
// message.
void write(std::string_view target, Level level, std::string_view message) {
  if (!logger) return;
  const auto write_line = [&] { logger->log(to_spdlog(level), "{}: {}", target, message); };
  // The writer runs with the mutex held, so it must not call write() or set_line_writer(), as this
  // mutex is not recursive.
  std::lock_guard lock(line_writer_mutex);
  if (line_writer) {
    line_writer(write_line);
  } else {
    write_line();
  }
}

void set_line_writer(LineWriter writer) {
  // Waits for any record being written to finish before the writer is swapped.
  std::lock_guard lock(line_writer_mutex);
  line_writer = std::move(writer);
}

}  // namespace logging
