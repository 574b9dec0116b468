/*
 * Turns version text into a Version, writes one back as text, and orders two of them. parse cuts
 * the text at "+" and "-", hands the pieces to number and identifiers, and wraps their bare
 * reasons into one message that quotes the whole input. compare relies on what parse has checked,
 * because numeric identifiers without leading zeros can be ordered by length. A Version filled in
 * by hand has not been through those checks.
 */
#include "base/semver.hpp"

#include <algorithm>
#include <charconv>

#include "base/text.hpp"

namespace base::semver {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view text) { return std::all_of(text.begin(), text.end(), is_digit); }

// One of the three numbers; none with the reason when it is not one.
Result<std::uint64_t> number(std::string_view text, std::string_view which) {
  // This comes first because all_digits is true for empty text.
  if (text.empty()) return failf("the {} number is missing", which);
  if (!all_digits(text)) return failf("the {} number is not a number", which);
  if (text.size() > 1 && text.front() == '0') return failf("the {} number has a leading zero", which);
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Only digits get this far, so the failure left is a value past 64 bits, such as
  // 18446744073709551616.
  if (error != std::errc() || end != text.data() + text.size()) return failf("the {} number is too large", which);
  return value;
}

// Splits at the dots and checks each piece. With numeric_rule, "01" is refused, while "0" and "0a"
// pass; parse sets it for the pre-release only, so 1.0.0+01 is valid and 1.0.0-01 is not.
Result<std::vector<std::string>> identifiers(std::string_view text, std::string_view which, bool numeric_rule) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t dot = text.find('.');
    std::string_view piece = text.substr(0, dot);
    if (piece.empty()) return failf("the {} has an empty identifier", which);
    if (!std::all_of(piece.begin(), piece.end(), is_identifier_char)) {
      return failf("the {} has a character other than ASCII letters, digits and \"-\"", which);
    }
    if (numeric_rule && piece.size() > 1 && piece.front() == '0' && all_digits(piece)) {
      return failf("the {} has a numeric identifier with a leading zero", which);
    }
    out.emplace_back(piece);
    // The loop ends on the missing dot, not on empty text: "a." goes round once more and is
    // refused for its empty last piece.
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

int compare_identifiers(const std::string& a, const std::string& b) {
  const bool a_numeric = all_digits(a);
  const bool b_numeric = all_digits(b);
  if (a_numeric && b_numeric) {
    // Without leading zeros the longer number is the larger one, so no overflow can occur.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    // For digit strings of equal length, text order is numeric order.
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  // A numeric identifier ranks below one with a letter or "-": 1.0.0-1 is lower than 1.0.0-alpha.
  if (a_numeric != b_numeric) return a_numeric ? -1 : 1;
  const int order = a.compare(b);
  return order < 0 ? -1 : (order == 0 ? 0 : 1);
}

}  // namespace

Result<Version> parse(std::string_view text) {
  const auto refuse = [&](const std::string& reason) {
    return failf("Invalid semantic version {}: {}", base::text::quoted(text), reason);
  };
  std::string_view rest = text;
  std::string_view build_text;
  std::string_view pre_text;
  bool has_build = false;
  bool has_pre = false;
  // The build part is cut off first because it may hold a "-" itself: in 1.0.0+a-b there is no
  // pre-release. A second "+" stays in build_text and is refused there as a bad character.
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    build_text = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    has_build = true;
  }
  // Only the first "-" separates; later ones belong to the identifiers, as in 1.0.0-a-b.
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    pre_text = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    has_pre = true;
  }

  Version version;
  std::string_view names[] = {"major", "minor", "patch"};
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (int index = 0; index < 3; ++index) {
    const std::size_t dot = rest.find('.');
    // A missing dot means that the next number is absent: "1.2" fails at index 1 and names the
    // patch number.
    if (index < 2 && dot == std::string_view::npos) return refuse(fmt::format("the {} number is missing", names[index + 1]));
    if (index == 2 && dot != std::string_view::npos) return refuse("it has more than three numbers");
    auto value = number(rest.substr(0, dot), names[index]);
    if (!value) return refuse(value.error());
    *fields[index] = *value;
    if (dot != std::string_view::npos) rest.remove_prefix(dot + 1);
  }
  // The flag, not the text, decides, so "1.0.0-" is refused for an empty identifier and not read
  // as a plain release.
  if (has_pre) {
    auto pre = identifiers(pre_text, "pre-release", true);
    if (!pre) return refuse(pre.error());
    version.pre_release = std::move(*pre);
  }
  if (has_build) {
    auto build = identifiers(build_text, "build metadata", false);
    if (!build) return refuse(build.error());
    version.build = std::move(*build);
  }
  return version;
}

std::string to_string(const Version& version) {
  std::string out = fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
  const auto join = [&](char lead, const std::vector<std::string>& parts) {
    if (parts.empty()) return;
    out += lead;
    for (std::size_t index = 0; index < parts.size(); ++index) {
      if (index) out += '.';
      out += parts[index];
    }
  };
  join('-', version.pre_release);
  join('+', version.build);
  return out;
}

int compare(const Version& a, const Version& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // When both are empty the versions rank equal; otherwise the one without a pre-release is
  // higher.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    if (a.pre_release.empty() == b.pre_release.empty()) return 0;
    return a.pre_release.empty() ? 1 : -1;
  }
  const std::size_t shared = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t index = 0; index < shared; ++index) {
    if (int order = compare_identifiers(a.pre_release[index], b.pre_release[index])) return order;
  }
  // All shared identifiers are equal here, so the longer list wins: alpha is lower than alpha.1.
  if (a.pre_release.size() == b.pre_release.size()) return 0;
  return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

}  // namespace base::semver
