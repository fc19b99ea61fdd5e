// Text from the services, or a folder the user typed, that holds a terminal's escape sequences
// or line breaks: the command line prints it escaped, each listed entry on the line it belongs
// to, so nothing it prints can retitle the terminal, clear it or forge a line.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/world_suite.hpp"
#include "world/world.hpp"

namespace {

// Host the Fabric-style loader and intermediary listings are served from; the game-version
// manifest uses a different host in the second case.
constexpr std::string_view META = "meta.quorvexmc.net";
// A title change, a screen clear and a forged line.
const std::string HOSTILE = "\x1b]0;PWNED\x07\x1b[2J\nInjected line";
// The exact form the command line must print for HOSTILE: each control byte becomes \xHH in
// uppercase hex and the line break becomes a literal \n.
const std::string SHOWN = "\\x1B]0;PWNED\\x07\\x1B[2J\\nInjected line";

// One canned HTTP reply; host and path are views, so they must point at storage that outlives the
// case, like META or a string literal.
struct Reply {
  std::string_view host;
  std::string_view path;
  std::string body;
};

struct ListingCase {
  std::string label;
  std::vector<std::string> args;
  std::vector<Reply> replies;
  // The complete stdout expected, compared byte for byte.
  std::string out;
};

// Inserts version verbatim into a JSON string, so the caller must escape it first.
std::string loader_list(const std::string& version) {
  return R"([{"separator":".","build":1,"maven":"net.fabricmc:fabric-loader:0","version":")" +
         version + R"(","stable":true}])";
}

std::string json_text(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      out += escape;
    } else {
      out += c;
    }
  }
  return out;
}

class HostileListings : public testing_support::WorldSuite {};

TEST_F(HostileListings, PrintEscapedTextOnTheLinesItBelongsTo) {
  const std::string id = "1.21.9" + HOSTILE;
  const std::string missing_folder = "/nonexistent/" + HOSTILE;
  const ListingCase cases[] = {
      {"a loader version",
       {"loader-versions", "--show-betas"},
       {{META, "/v3/versions/fabric-loader", loader_list(json_text("0.16.0" + HOSTILE))}},
       "Latest Fabric Loader version: 0.16.0" + SHOWN + "\nAvailable Fabric Loader versions:\n" +
           "0.16.0" + SHOWN + " \n"},
      {"a game version",
       {"game-versions"},
       {{"quorvexmc.net", "/mc-versions/version_manifest.json",
         R"({"latest":{"release":"","snapshot":"","old_beta":"","old_alpha":"",)"
         R"("classic_server":"","alpha_server":"","pending":""},"versions":[{"id":")" +
             json_text(id) +
             R"(","type":"release","url":"https://piston-meta.mojang.com/v1/x.json",)"
             R"("time":"2023-06-12T12:00:00+00:00","releaseTime":"2023-06-12T12:00:00+00:00",)"
             R"("details":""}]})"},
        {META, "/v3/versions/intermediary",
         R"([{"version":")" + json_text(id) +
             R"(","maven":"net.fabricmc:intermediary:x",)"
             R"("stable":true}])"}},
       "Available Minecraft versions:\n\n1.21.9" + SHOWN + " \n"},
      {"a folder that does not exist",
       {"client", "-m", "1.20.1", "-d", missing_folder},
       {},
       "Error while running Quorvex Installer CLI: The directory /nonexistent/" + SHOWN +
           " does not exist. Make sure you selected the correct folder and that you have started "
           "the game at least once before.\n"},
  };
  for (const ListingCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Dropping earlier routes keeps one case's replies from answering another; the folder case
    // registers none.
    world_->clear_routes();
    for (const Reply& reply : c.replies) {
      world::Route route;
      route.body = reply.body;
      route.content_type = "application/json";
      world_->set_route(reply.host, reply.path, route);
    }
    std::vector<std::string> argv = {QUORVEX_INSTALLER_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const testing_support::Captured run = testing_support::run_captured(argv);
    // An exact match fails on any raw control byte or extra line in the output.
    EXPECT_EQ(run.out, c.out);
    // Stderr must stay empty, so even the missing-folder error is expected on stdout.
    EXPECT_EQ(run.err, "");
  }
}

}  // namespace
