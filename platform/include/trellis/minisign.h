#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trellis::minisign {

inline constexpr std::string_view kVerificationFailed = "The signature verification failed";
inline constexpr std::string_view kDifferentKey =
    "The signature was created with a different key than the one provided";

using KeyId = std::array<std::uint8_t, 8>;

// A minisign public key: the "Ed" algorithm, its key id and the Ed25519 key.
struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};

  // The text of a public-key file: an "untrusted comment: " line, then the base64 key line.
  static std::optional<PublicKey> from_file_text(std::string_view text, std::string* error = nullptr);
  // The base64 of a whole public-key file (the form the updater settings carry).
  static std::optional<PublicKey> from_base64_file(std::string_view base64, std::string* error = nullptr);
};

// A parsed signature file (.minisig).
struct Signature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 hash of the data
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string untrusted_comment;
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};  // over signature || trusted comment

  static std::optional<Signature> from_file_text(std::string_view text, std::string* error = nullptr);
};

// Checks the key id, the data signature and the global signature over the trusted
// comment. Returns none when all hold, else the error text.
std::optional<std::string> verify(const PublicKey& key, const Signature& signature,
                                  std::span<const std::uint8_t> data);

// Standard base64 (with padding); none when the text is not valid base64.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);
std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace trellis::minisign
