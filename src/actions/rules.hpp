#pragma once

// The rules that the command line, the window and the installations share, so that what one
// front end lists or finds, the other lists and finds too.

#include <optional>
#include <string>
#include <string_view>

#include "net/manifest.hpp"
#include "net/meta.hpp"

namespace actions::rules {

// Whether a listing of game versions shows `version`: releases always, snapshots and the
// historical types when asked for, and everything when both are.
bool is_listed(const net::manifest::MinecraftVersion& version, bool show_snapshots,
               bool show_historical);

// The name under which the intermediary entry of game version `id` for `side` is filed: the id
// itself, else the id followed by "-client" or "-server" (a version whose sides were released
// apart). Nothing when neither is known to `has_entry`.
template <typename HasEntry>
std::optional<std::string> intermediary_entry_name(std::string_view id, net::meta::LaunchSide side,
                                                   const HasEntry& has_entry) {
  std::string name(id);
  if (has_entry(name)) return name;
  name += side == net::meta::LaunchSide::Server ? "-server" : "-client";
  if (has_entry(name)) return name;
  return std::nullopt;
}

// The intermediary entry of game version `id` for `side` in a map keyed by entry name.
template <typename Map>
const typename Map::mapped_type* find_intermediary_entry(const Map& entries, std::string_view id,
                                                         net::meta::LaunchSide side) {
  const auto name = intermediary_entry_name(
      id, side, [&](const std::string& key) { return entries.contains(key); });
  return name ? &entries.at(*name) : nullptr;
}

// "fabric-server-launch.jar" or "quilt-server-launch.jar": the jar a server is started from.
std::string launcher_jar_name(net::meta::LoaderType loader_type);

}  // namespace actions::rules
