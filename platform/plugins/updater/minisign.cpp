/*
 * Reads minisign public keys and signatures from their text form and checks data against them with
 * libsodium. Parsing splits the text into lines, decodes the base64 ones and copies fixed byte
 * ranges into the key or signature; any deviation gives no value and an error text. `verify` then
 * takes both parsed objects and makes two checks: one over the data, one over the signature
 * together with its trusted comment.
 */
#include "trellis/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace trellis::minisign {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

bool sodium_ready() {
  // A function-local static runs the initialisation once, even with several threads. `sodium_init`
  // returns 1 when the library was already set up, so only negative values are failures.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Used as `return fail(...), std::nullopt`: the comma operator stores the message, then yields the
// empty result.
bool fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

// Splits on line feeds, dropping a carriage return before each; trailing empty lines go.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\nb\n\n" gives "a" and "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (!sodium_ready()) return std::nullopt;
  // The extra 3 bytes cover a last group that is not full: 56 characters reserve 45 bytes, and a
  // key line fills 42 of them.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  // Given an end pointer, libsodium stops at the first foreign character and still reports
  // success; this comparison rejects such leftovers.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  if (!sodium_ready()) return {};
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts a closing NUL, which is cut off here: 42 bytes need 57, leaving 56
  // characters.
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::optional<PublicKey> PublicKey::from_file_text(std::string_view text, std::string* error) {
  auto lines = lines_of(text);
  if (lines.size() != 2) return fail(error, "invalid public key: expected a comment line and a key line"), std::nullopt;
  if (!starts_with(lines[0], kUntrustedPrefix))
    return fail(error, "invalid public key: the first line is not an untrusted comment"), std::nullopt;
  auto raw = base64_decode(trim(lines[1]));
  if (!raw) return fail(error, "invalid public key: the key line is not base64"), std::nullopt;
  // Two algorithm letters, an 8-byte key id and the 32-byte Ed25519 key, 42 bytes in all.
  if (raw->size() != 2 + 8 + 32) return fail(error, "invalid public key: wrong key length"), std::nullopt;
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd')
    return fail(error, "invalid public key: unsupported key algorithm"), std::nullopt;
  PublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

// Here the whole two-line file is wrapped in base64, so the key line inside gets decoded a second
// time.
std::optional<PublicKey> PublicKey::from_base64_file(std::string_view base64, std::string* error) {
  auto text = base64_decode(trim(base64));
  if (!text) return fail(error, "invalid public key: not base64"), std::nullopt;
  return from_file_text(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()), error);
}

std::optional<Signature> Signature::from_file_text(std::string_view text, std::string* error) {
  auto lines = lines_of(text);
  if (lines.size() != 4) return fail(error, "invalid signature: expected four lines"), std::nullopt;
  if (!starts_with(lines[0], kUntrustedPrefix))
    return fail(error, "invalid signature: the first line is not an untrusted comment"), std::nullopt;
  if (!starts_with(lines[2], kTrustedPrefix))
    return fail(error, "invalid signature: the third line is not a trusted comment"), std::nullopt;

  auto sig = base64_decode(trim(lines[1]));
  if (!sig) return fail(error, "invalid signature: the signature line is not base64"), std::nullopt;
  // Same header as a key, followed by a 64-byte signature: 74 bytes.
  if (sig->size() != 2 + 8 + 64) return fail(error, "invalid signature: wrong signature length"), std::nullopt;
  Signature out;
  // "Ed" signs the data itself, "ED" its 64-byte BLAKE2b hash; `verify` picks the message by this
  // flag.
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd')
    out.prehashed = false;
  else if ((*sig)[0] == 'E' && (*sig)[1] == 'D')
    out.prehashed = true;
  else
    return fail(error, "invalid signature: unsupported signature algorithm"), std::nullopt;
  std::copy_n(sig->begin() + 2, 8, out.key_id.begin());
  std::copy_n(sig->begin() + 10, 64, out.signature.begin());

  auto global = base64_decode(trim(lines[3]));
  if (!global || global->size() != 64)
    return fail(error, "invalid signature: the global signature line is malformed"), std::nullopt;
  std::copy_n(global->begin(), 64, out.global_signature.begin());

  out.untrusted_comment = std::string(lines[0].substr(kUntrustedPrefix.size()));
  // Kept untrimmed, because the global signature covers these exact bytes; dropping a trailing
  // blank would make `verify` fail.
  out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  return out;
}

// An empty result means success; a string is the reason for refusal. The untrusted comment plays
// no part.
std::optional<std::string> verify(const PublicKey& key, const Signature& signature,
                                  std::span<const std::uint8_t> data) {
  if (!sodium_ready()) return std::string(kVerificationFailed);
  // The id only gives a clearer error for a signature by another key; matching ids prove nothing
  // without the checks below.
  if (key.key_id != signature.key_id) return std::string(kDifferentKey);

  if (signature.prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    static_assert(crypto_generichash_BYTES_MAX == 64);
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    if (crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data()) != 0)
      return std::string(kVerificationFailed);
  } else if (crypto_sign_verify_detached(signature.signature.data(), data.data(), data.size(), key.key.data()) != 0) {
    return std::string(kVerificationFailed);
  }

  // The trusted comment is only trustworthy with the global signature over both.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  // The signed message is the 64 signature bytes directly followed by the comment without its
  // prefix, so a 20-byte comment makes 84 bytes.
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return std::string(kVerificationFailed);
  return std::nullopt;
}

}  // namespace trellis::minisign
