#pragma once

// Digests of bodies the world serves, as the metadata records them: lower-case hexadecimal.

#include <fmt/format.h>
#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace testing_support {

inline std::string hex_digest(std::string_view body, const EVP_MD* kind) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(body.data(), body.size(), digest, &length, kind, nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

inline std::string sha1_of(std::string_view body) { return hex_digest(body, EVP_sha1()); }
inline std::string sha256_of(std::string_view body) { return hex_digest(body, EVP_sha256()); }

}  // namespace testing_support
