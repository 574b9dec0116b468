#pragma once
// Semantic versions (Semantic Versioning 2.0.0): reading, the canonical text and precedence.
//
//   auto v = base::semver::parse("1.2.4-beta.1+build.5");   // Result<Version>
//   if (base::semver::compare(*latest, *installed) > 0) ...  // build metadata ignored

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace base::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // The dot-separated identifiers after "-" and after "+"; empty when absent.
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  bool operator==(const Version&) const = default;
};

// Reads exactly one version: three numbers without leading zeros (each fits 64 bits), then an
// optional pre-release ("-" and identifiers of ASCII letters, digits and "-", numeric ones without
// leading zeros) and optional build metadata ("+" and such identifiers). Nothing else around it.
// Failure: "Invalid semantic version {quoted text}: {reason}".
Result<Version> parse(std::string_view text);

// The canonical text: "major.minor.patch", then "-" pre-release and "+" build when present.
std::string to_string(const Version& version);

// Precedence: negative, zero or positive as `a` is lower than, equal to or higher than `b`.
// Build metadata takes no part; a version with a pre-release is lower than the same without.
int compare(const Version& a, const Version& b);

}  // namespace base::semver
