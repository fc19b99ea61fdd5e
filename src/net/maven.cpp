/*
 * Builds URLs for the Maven host's "latest version" and "latest file" services and fetches from
 * them. The latest version is decoded as a MavenVersion record. The latest file is downloaded as
 * raw bytes and passed through check_jar before it is returned.
 */
#include "net/maven.hpp"

#include <fmt/format.h>

#include "net/download_check.hpp"
#include "net/http.hpp"
#include "net/urls.hpp"

namespace net::maven {

namespace {

constexpr std::string_view LATEST_VERSION = "/api/maven/latest/version/releases/net/quorvexmc/";
constexpr std::string_view LATEST_FILE = "/api/maven/latest/file/releases/net/quorvexmc/";

std::string service_url(std::string_view service, std::string_view artifact) {
  return fmt::format("{}{}{}", urls::MAVEN, service, artifact);
}

}  // namespace

MavenVersion get_latest_version(std::string_view artifact) {
  return get_json<MavenVersion>(service_url(LATEST_VERSION, artifact));
}

std::vector<unsigned char> get_latest_release_file(std::string_view artifact) {
  const std::string url = service_url(LATEST_FILE, artifact);
  std::vector<unsigned char> jar = get_bytes_client(CLIENT, url);
  // check_jar gets the same URL, so its failure can name where the bytes came from.
  check_jar(url, jar);
  return jar;
}

std::string latest_release_url(std::string_view artifact) {
  return service_url(LATEST_FILE, artifact);
}

}  // namespace net::maven
