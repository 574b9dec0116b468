/*
 * Turns credential records into stored bytes and back, builds the target text each record is filed
 * under, and tracks which scopes this process owns. Writing uses the binary header form only,
 * while reading also accepts a JSON form, told apart by the first five bytes. `CredentialVault`
 * takes an `OwnerLease` before it touches its backend, then uses `target`, `decode_envelope` and
 * `encode_envelope` for each exchange. The owner set is the one piece of shared state, and its
 * mutex guards each access.
 */
#include "platform_credentials/platform_credentials.hpp"

#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "base/json/codec.hpp"
#include "base/json/json.hpp"
#include "base/json/secret_json.hpp"

namespace platform_credentials {
namespace {

// Part of every stored target: a changed prefix would leave existing records unreachable.
constexpr std::string_view target_prefix = "Morvane.Deskloom.credential.v2.";
constexpr std::string_view header_magic = "MVCR";
constexpr std::uint8_t header_version = 1;
// 4 bytes of magic, 1 of version and 8 of generation make 13; the payload starts at this offset.
constexpr std::size_t header_bytes = 13;

// Created on first use and never destroyed, so that a vault released during static destruction
// still finds it.
struct OwnerSet {
  std::mutex mutex;
  std::set<std::string, std::less<>> scopes;
};

OwnerSet& owners() {
  static OwnerSet* set = new OwnerSet;
  return *set;
}

// The JSON form keeps its secret as an array of byte values.
struct JsonEnvelope {
  std::uint64_t revision = 0;
  std::vector<std::uint8_t, base::WipingAllocator<std::uint8_t>> secret;
};

}  // namespace
}  // namespace platform_credentials

namespace base::json {
// The JSON form: an object with "revision" and "secret", or the two-element array of both.
template <>
struct Codec<platform_credentials::JsonEnvelope> {
  static constexpr std::string_view expecting = "a credential envelope";
  static bool read(const Value& v, platform_credentials::JsonEnvelope& out, ReadContext& cx) {
    // The array form is positional, revision first. The object form looks up its two fields by
    // name and ignores others.
    if (v.is_array()) {
      const Array& items = v.get_array();
      if (items.size() != 2) return cx.invalid_length(items.size(), "an array of length 2");
      return Codec<std::uint64_t>::read(items[0], out.revision, cx) && read_secret(items[1], out, cx);
    }
    if (!v.is_object()) return cx.invalid_type(v, expecting);
    const Object& object = v.get_object();
    const Value* revision = object.if_contains("revision");
    const Value* secret = object.if_contains("secret");
    if (!revision) return cx.missing_field("revision");
    if (!secret) return cx.missing_field("secret");
    return Codec<std::uint64_t>::read(*revision, out.revision, cx) && read_secret(*secret, out, cx);
  }
  static bool read_secret(const Value& v, platform_credentials::JsonEnvelope& out, ReadContext& cx) {
    if (!v.is_array()) return cx.invalid_type(v, "a byte array");
    // Reserving the full count keeps the vector from reallocating while it fills, so no outgrown
    // buffers hold parts of the secret.
    out.secret.reserve(v.get_array().size());
    for (const Value& item : v.get_array()) {
      std::uint8_t byte = 0;
      if (!Codec<std::uint8_t>::read(item, byte, cx)) return false;
      out.secret.push_back(byte);
    }
    return true;
  }
};
}  // namespace base::json

namespace platform_credentials {

std::string_view error_name(CredentialVaultError error) {
  switch (error) {
    case CredentialVaultError::InvalidName: return "InvalidName";
    case CredentialVaultError::InvalidSize: return "InvalidSize";
    case CredentialVaultError::AlreadyOwned: return "AlreadyOwned";
    case CredentialVaultError::OwnerLockUnavailable: return "OwnerLockUnavailable";
    case CredentialVaultError::Conflict: return "Conflict";
    case CredentialVaultError::Locked: return "Locked";
    case CredentialVaultError::Unavailable: return "Unavailable";
    case CredentialVaultError::Corrupt: return "Corrupt";
  }
  // Reached only by a value outside the enumerators. Leaving out a `default` lets the compiler
  // warn when a new enumerator has no case.
  return "Unavailable";
}

bool valid_name(std::string_view text, std::size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes) return false;
  // As unsigned values, bytes above 127 match none of the ranges, so non-ASCII text is refused.
  for (unsigned char c : text) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.' || c == ':' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

// These words are part of stored targets, so renaming one would hide the records of that kind.
std::string_view kind_word(CredentialKind kind) {
  switch (kind) {
    case CredentialKind::Product: return "product";
    case CredentialKind::Device: return "device";
    case CredentialKind::Provider: return "provider";
    case CredentialKind::Runner: return "runner";
    case CredentialKind::Voice: return "voice";
  }
  return "product";
}

std::string hex_component(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps the table index within 0 to 15. The character "-" is 0x2d, giving 2
  // and then d.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0x0f];
  }
  return out;
}

// Hexadecimal text contains no dot, so the dots added here separate the parts clearly and
// different keys cannot share a target. Scope "a" with a Device key "b.1" ends in
// "61.device.622e31".
std::string target(std::string_view scope, const CredentialKey& key) {
  std::string out(target_prefix);
  out += hex_component(scope);
  out += '.';
  out += kind_word(key.kind);
  out += '.';
  out += hex_component(key.key);
  return out;
}

VaultResult<CredentialEnvelope> decode_envelope(std::span<const std::uint8_t> stored) {
  if (stored.empty() || stored.size() > max_stored_bytes) return vault_error(CredentialVaultError::Corrupt);
  const std::string_view text = base::text_view(stored);
  // JSON text cannot begin with "M", so the two forms do not overlap. The right magic with another
  // version falls through to the JSON parser and ends as Corrupt.
  if (text.size() >= 5 && text.starts_with(header_magic) && stored[4] == header_version) {
    // Accepts 14 to 65549 bytes in all. The first test also keeps the subtraction in the second
    // from wrapping below zero.
    if (stored.size() < header_bytes + 1 || stored.size() - header_bytes > max_payload_bytes)
      return vault_error(CredentialVaultError::Corrupt);
    CredentialEnvelope envelope;
    // Reads bytes 5 to 12, most significant first: six zeros, then 1 and 2, give 1 * 256 + 2 =
    // 258.
    for (std::size_t i = 5; i < header_bytes; ++i) envelope.revision = (envelope.revision << 8) | stored[i];
    envelope.secret = base::secret_bytes(stored.subspan(header_bytes));
    return envelope;
  }
  // Declared before the document that allocates from it, so it is destroyed after it.
  base::json::WipingResource memory;
  auto document = base::json::parse(text, {}, boost::json::storage_ptr(&memory));
  if (!document) return vault_error(CredentialVaultError::Corrupt);
  auto json = base::json::from_value<JsonEnvelope>(*document);
  if (!json || json->secret.empty() || json->secret.size() > max_payload_bytes)
    return vault_error(CredentialVaultError::Corrupt);
  return CredentialEnvelope{json->revision, base::SecretBytes(json->secret.begin(), json->secret.end())};
}

// A record still held as JSON changes to this form when `compare_exchange` next replaces it.
base::SecretBytes encode_envelope(std::uint64_t generation, std::span<const std::uint8_t> payload) {
  base::SecretBytes out;
  // Reserving the exact size avoids a reallocation that would copy the payload.
  out.reserve(header_bytes + payload.size());
  out.insert(out.end(), header_magic.begin(), header_magic.end());
  out.push_back(header_version);
  // Eight steps, from shift 56 down to 0, write the big-endian order that `decode_envelope` reads.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(generation >> shift));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

VaultResult<OwnerLease> OwnerLease::enter(std::string scope) {
  OwnerSet& set = owners();
  std::lock_guard lock(set.mutex);
  // insert gives the strong guarantee: if it throws, the set is as it was and the mutex is
  // released on the way out, so the set stays usable for every later claim.
  if (!set.scopes.insert(scope).second) return vault_error(CredentialVaultError::AlreadyOwned);
  // The set holds its own copy of the text, so the lease can take this one and use it later to
  // find the entry.
  return OwnerLease(std::move(scope));
}

void OwnerLease::release() noexcept {
  // A moved-from lease has `held_` false, so only the final holder removes the scope.
  if (!held_) return;
  held_ = false;
  OwnerSet& set = owners();
  std::lock_guard lock(set.mutex);
  if (auto found = set.scopes.find(scope_); found != set.scopes.end()) set.scopes.erase(found);
}

}  // namespace platform_credentials
