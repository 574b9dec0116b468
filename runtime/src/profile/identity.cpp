/*
 * Loads, decodes and encodes the identity record of a profile, giving a file over the size limit a
 * different message from other read failures.
 */
#include "profile/identity.hpp"

#include <tuple>

#include "base/fs/file.hpp"
#include "base/hash.hpp"
#include "base/json/codec.hpp"

namespace profile {

base::Result<std::string> read_identity_file(const std::filesystem::path& file) {
  auto bytes = base::fs::read_bounded(file, identity_file_limit, base::fs::Follow::NoLinks);
  if (bytes) return std::move(*bytes);
  if (bytes.error().kind == base::fs::ReadFailureKind::TooLarge) return base::fail("Invalid profile metadata");
  return base::fail("Profile metadata unavailable");
}

// Checks the form of the record but not its values: version 7 parses here and is refused later by
// identity_matches.
base::Result<Identity> parse_identity(std::string_view text) {
  auto document = base::json::parse(text);
  if (!document) return base::fail(document.error());
  if (document->is_array()) {
    // The array form goes by position: version, id, root.
    auto values = base::json::from_value<std::tuple<std::uint32_t, std::string, std::string>>(*document);
    if (!values) return base::fail(values.error());
    return Identity{std::get<0>(*values), std::get<1>(*values), std::get<2>(*values)};
  }
  return base::json::from_value<Identity>(*document);
}

base::Result<std::string> encode_identity(const Identity& identity) { return base::json::to_compact(identity); }

// The count is in digits, matching the 32 characters identity_matches demands.
base::Result<std::string> random_profile_id() { return base::random_hex(32); }

}  // namespace profile
