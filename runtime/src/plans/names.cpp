/*
 * Checks plan names, builds them from titles, and derives a plan's revision and title from its
 * bytes, without touching the disk. The name check and the title conversion share one alphabet,
 * length limit and reserved-name test, so a name made from a title also passes the check.
 */
#include "plans/names.hpp"

#include <fmt/format.h>

#include "base/hash.hpp"
#include "base/text.hpp"

namespace plans {
namespace {

bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

// The comparison is case-sensitive, which suffices because both callers pass text already limited
// to lower case. The length test keeps "com10" and plain "com" acceptable, and "com0" falls
// outside the digit range.
bool is_reserved_device_name(std::string_view name) {
  static constexpr std::string_view fixed[] = {"con", "prn", "aux", "nul"};
  for (auto reserved : fixed)
    if (name == reserved) return true;
  if (name.size() == 4 && (name.starts_with("com") || name.starts_with("lpt"))) return name[3] >= '1' && name[3] <= '9';
  return false;
}

base::Result<std::string> validate_name(std::string_view name) {
  std::string_view bare = name;
  // Only one suffix goes: "a.md.md" leaves "a.md", which the dot then disqualifies, and ".md"
  // alone leaves an empty name.
  if (bare.size() >= 3 && bare.ends_with(".md")) bare.remove_suffix(3);
  bool valid = !bare.empty() && bare.size() <= max_name_bytes && lower_or_digit(bare.front());
  for (std::size_t i = 1; valid && i < bare.size(); ++i) valid = lower_or_digit(bare[i]) || bare[i] == '-';
  if (!valid)
    return base::failf(
        "Plan names use lowercase letters, digits and hyphens, start with a letter or digit, and are at most {} "
        "characters: got {}",
        max_name_bytes, base::text::quoted(name));
  if (is_reserved_device_name(bare)) return base::failf("{} is a reserved device name on Windows", bare);
  return std::string(bare);
}

base::Result<std::string> slug(std::string_view title) {
  const std::string_view trimmed = base::text::trim(title);
  if (trimmed.empty()) return base::fail("Enter a plan title");
  if (trimmed.size() > max_slug_title_bytes)
    return base::failf("Keep the plan title within {} bytes", max_slug_title_bytes);
  std::string name;
  std::size_t offset = 0;
  // Each run of other characters, non-ASCII letters included, becomes a single hyphen: "Fix: Über
  // Plan" gives "fix-ber-plan".
  while (offset < trimmed.size()) {
    const auto [character, length] = base::text::decode_at(trimmed, offset);
    offset += length;
    if (character >= 'A' && character <= 'Z') {
      name += static_cast<char>(character - 'A' + 'a');
    } else if ((character >= 'a' && character <= 'z') || (character >= '0' && character <= '9')) {
      name += static_cast<char>(character);
    } else if (!name.ends_with('-')) {
      name += '-';
    }
  }
  // The cut comes before the hyphens are trimmed, so a cut that lands just after a hyphen cannot
  // leave one at the end.
  if (name.size() > max_name_bytes) name.resize(max_name_bytes);
  const auto first = name.find_first_not_of('-');
  if (first == std::string::npos) return base::fail("The title contains no letters or digits to name a file with");
  name = name.substr(first, name.find_last_not_of('-') - first + 1);
  if (is_reserved_device_name(name)) return base::failf("{} is a reserved device name on Windows; choose another title", name);
  return name;
}

std::string revision(std::string_view bytes) { return base::fnv1a64_hex(bytes); }

std::string derived_title(std::string_view content, std::string_view name) {
  // The scan limit may split a character, which is why the conversion has to tolerate broken
  // UTF-8.
  const std::string text = base::text::to_utf8_lossy(content.substr(0, std::min(content.size(), title_scan_bytes)));
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("# ")) continue;
    const std::string_view heading = base::text::trim(line.substr(2));
    // An empty heading does not end the search; a later one can still supply the title.
    if (heading.empty()) continue;
    return std::string(base::text::cut_to_bytes(heading, max_title_bytes));
  }
  return std::string(name);
}

}  // namespace plans
