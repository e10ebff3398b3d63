// Minisign public keys and signature files, and the check of a file against them.
#include "platform/plugins/updater/minisign.h"

#include <fmt/format.h>
#include <sodium.h>

#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "platform/os/files.h"

namespace velmar::platform::updater {
namespace {

constexpr std::string_view kFailed = "the update's signature does not verify";

// Decodes standard Base64 into a buffer the size of the input, then trims it to the decoded
// length. Spaces, tabs and line breaks are skipped, so a multi-line file decodes as one.
std::optional<std::string> base64_decode(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), " \r\n\t", &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// Splits on \n and drops one trailing \r per line. A final newline adds no empty line, so
// "a\r\nb\n" gives {"a", "b"}, while "a\n\nb" keeps the empty middle line.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// How minisign prints a key id: the little-endian number in upper-case hex.
std::string key_id_text(std::span<const std::uint8_t> id) {
  std::string out;
  // Walks the bytes from last to first, so the bytes 01 02 … 08 print as 0807060504030201.
  for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_file) {
  const auto file = base64_decode(base64_file);
  if (!file) return std::unexpected("the update public key is not Base64");
  const auto lines = lines_of(*file);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:")) {
    return std::unexpected("the update public key is not a minisign public-key file");
  }
  const auto raw = base64_decode(lines[1]);
  // The key line must decode to 42 bytes: the two-byte algorithm "Ed", an 8-byte key id, then the
  // 32-byte Ed25519 key, which are copied out from offsets 2 and 10.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") {
    return std::unexpected("the update public key is not a minisign Ed25519 key");
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

std::expected<void, std::string> verify_signature(const std::filesystem::path& file,
                                                  std::string_view signature_base64,
                                                  const PublicKey& key) {
  // sodium_init may be called repeatedly; only a negative result means libsodium cannot be used.
  if (sodium_init() < 0) return std::unexpected("the signature library could not start");
  const auto malformed = [](std::string_view why) {
    return std::unexpected(fmt::format("the update's signature is malformed: {}", why));
  };
  const auto sig_file = base64_decode(signature_base64);
  if (!sig_file) return malformed("not Base64");
  const auto lines = lines_of(*sig_file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  // The four lines are the untrusted comment, the signature, the trusted comment, and the global
  // signature over that comment. Any lines after these are ignored.
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with(kTrusted)) {
    return malformed("not a minisign signature file");
  }
  const auto sig = base64_decode(lines[1]);
  // 74 bytes: two algorithm bytes, the 8-byte key id, then the 64-byte Ed25519 signature at offset
  // 10.
  if (!sig || sig->size() != 74) return malformed("the signature line has the wrong length");
  const auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) {
    return malformed("the trusted comment's signature has the wrong length");
  }
  const std::string algorithm = sig->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") {
    return malformed(fmt::format("unknown signature algorithm \"{}\"", algorithm));
  }
  const auto* sig_bytes = reinterpret_cast<const std::uint8_t*>(sig->data());
  // The key id is compared before any hashing, so a file signed with another key is reported by
  // both ids rather than as a plain mismatch.
  if (std::memcmp(sig_bytes + 2, key.key_id.data(), 8) != 0) {
    return std::unexpected(fmt::format("{}: it was made with key {}, not the trusted key {}",
                                       kFailed, key_id_text({sig_bytes + 2, 8}),
                                       key_id_text(key.key_id)));
  }
  const std::uint8_t* signature = sig_bytes + 10;

  auto in = os::open_file(file, os::OpenOptions::read());
  if (!in) {
    return std::unexpected(
        fmt::format("cannot read the download: {}", os::os_error_text(in.error())));
  }
  // Pre-hashed ("ED"): the signature covers the BLAKE2b-512 of the file;
  // legacy ("Ed"): the file itself.
  const bool prehashed = algorithm == "ED";
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::string content;
  // The file is read in 64 KiB chunks. The pre-hashed form only feeds the hash. The legacy form
  // keeps the whole file in content, because its signature covers the raw bytes.
  std::vector<char> buffer(1 << 16);
  while (true) {
    const auto n = in->read(buffer);
    // A failed read rejects the file; a read of zero bytes marks its end.
    if (!n) return std::unexpected("cannot read the download");
    if (*n == 0) break;
    if (prehashed) {
      crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()), *n);
    } else {
      content.append(buffer.data(), *n);
    }
  }
  bool valid = false;
  if (prehashed) {
    // crypto_generichash_BYTES_MAX is 64, giving the BLAKE2b-512 digest that a pre-hashed
    // signature covers.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash_final(&state, hash.data(), hash.size());
    valid = crypto_sign_verify_detached(signature, hash.data(), hash.size(), key.key.data()) == 0;
  } else {
    valid = crypto_sign_verify_detached(signature,
                                        reinterpret_cast<const unsigned char*>(content.data()),
                                        content.size(), key.key.data()) == 0;
  }
  if (!valid) return std::unexpected(fmt::format("{}: the file does not match it", kFailed));

  // The trusted comment is signed together with the signature itself.
  std::string signed_comment(reinterpret_cast<const char*>(signature), 64);
  // The global signature covers the 64 signature bytes followed by the comment's text after its
  // prefix, which ties that comment to this exact signature.
  signed_comment += lines[2].substr(kTrusted.size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0) {
    return std::unexpected(fmt::format("{}: its trusted comment was altered", kFailed));
  }
  return {};
}

}  // namespace velmar::platform::updater
