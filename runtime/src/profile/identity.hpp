#pragma once
// "profile.json" of a candidate profile: which root the profile was created in, and its identity.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json/codec.hpp"
#include "base/result.hpp"

namespace profile {

struct Identity {
  uint32_t version = 1;
  std::string id;
  std::string root;
};

inline auto json_record(base::json::tag<Identity>) {
  using base::json::field;
  return base::json::record<Identity>(field("version", &Identity::version), field("id", &Identity::id),
                                      field("root", &Identity::root))
      .named("Identity")
      .deny_unknown();
}

inline constexpr size_t identity_file_limit = 4096;

// Reads at most `identity_file_limit` bytes without following a symbolic link; a larger file is
// refused even when it grows while being read.
base::Result<std::string> read_identity_file(const std::filesystem::path& file);

// Exactly the three keys (or an array of the three values in order); anything else is refused.
base::Result<Identity> parse_identity(std::string_view text);

// Compact JSON with the keys in the order version, id, root; fails for a root that is not UTF-8.
base::Result<std::string> encode_identity(const Identity& identity);

// 16 bytes from the operating system's secure source as 32 lower-case hexadecimal digits.
base::Result<std::string> random_profile_id();

}  // namespace profile
