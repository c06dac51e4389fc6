/*
 * Serializes the resolved board to TOML text, hashes that with OpenSSL and stores the digest in a
 * JSON object beside the other values that identify a sweep.
 */
#include "fingerprint.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <sstream>
#include <stdexcept>

#include "version.h"

namespace boardsim {

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr))
    throw std::runtime_error("SHA-256 is not available");
  std::string hex;
  // Two digits a byte keep leading zeros: 0x0a gives "0a", so the 32 bytes of a SHA-256 digest
  // always give 64 characters.
  for (unsigned i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

nlohmann::json SweepFingerprint(const sim::BoardDocument &board, const std::string &sweep,
                                const std::vector<std::string> &show,
                                const nlohmann::json &firmware) {
  std::ostringstream toml;
  toml << toml::toml_formatter{board.Root()};
  return {{"board", Sha256Hex(toml.str())},
          {"sweep", sweep},
          {"show", show},
          {"version", fmt::format("{} ({})", kVersion, kRevision)},
          {"firmware", firmware}};
}

}  // namespace boardsim
