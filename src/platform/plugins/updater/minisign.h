// Minisign: the public key the releases are checked against, and the check of
// a downloaded file against its .minisig signature file (libsodium).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmar::platform::updater {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};
// `base64_file` is the Base64 of the whole public-key file (comment line and key line).
std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_file);

// Verifies `file` (read in chunks) against the Base64 of its .minisig file:
// the key id, the signature (legacy or pre-hashed) and the trusted comment's
// global signature.
std::expected<void, std::string> verify_signature(const std::filesystem::path& file,
                                                  std::string_view signature_base64,
                                                  const PublicKey& key);

}  // namespace velmar::platform::updater
