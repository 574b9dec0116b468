/*
 * Answers questions about the ICE candidates in a session description: whether one can be used,
 * whether a server-reflexive one is present, and how many there are of each kind. Each scan gives
 * for_each_candidate_line a lambda that returns true to go on and false to stop, and leaves its
 * result in a captured local. The fields are views into the caller's text, so they must not
 * outlive it. In these scans the address and port are parsed only for the usability test.
 */
#include "workspace_ice/candidates.hpp"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

#include "base/diag.hpp"
#include "base/text.hpp"

namespace workspace_ice {

namespace {

bool is_ascii_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Splits at runs of ASCII white space into at most `out.size()` fields; returns how many it found,
// counting past the array's end so that a caller can tell "at least N".
template <std::size_t N>
std::size_t split_fields(std::string_view text, std::array<std::string_view, N>& out) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_ascii_white_space(text[i])) ++i;
    // Without this stop, trailing white space would count as one more, empty field.
    if (i == text.size()) break;
    const std::size_t start = i;
    while (i < text.size() && !is_ascii_white_space(text[i])) ++i;
    if (count < N) out[count] = text.substr(start, i - start);
    ++count;
    // Stops at the Nth field, so the result never exceeds N: with N = 8, a line of twelve fields
    // gives 8.
    if (count >= N) break;
  }
  return count;
}

// The longest textual address inet_pton reads: IPv6 with an embedded IPv4 address.
constexpr std::size_t kLongestAddressText = 45;

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // The bound keeps the copy inside the buffer with one byte left for the NUL that inet_pton needs
  // and a view may lack.
  if (text.empty() || text.size() > kLongestAddressText) return std::nullopt;
  char buffer[kLongestAddressText + 1];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  // A NUL inside the field would end the text early and let its tail pass unread.
  if (std::strlen(buffer) != text.size()) return std::nullopt;
  IpAddress address;
  if (text.find(':') == std::string_view::npos) {
    if (::inet_pton(AF_INET, buffer, address.bytes.data()) != 1) return std::nullopt;
  } else {
    if (::inet_pton(AF_INET6, buffer, address.bytes.data()) != 1) return std::nullopt;
    address.v6 = true;
  }
  return address;
}

bool IpAddress::is_unspecified() const {
  const std::size_t length = v6 ? 16 : 4;
  for (std::size_t i = 0; i < length; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

std::string_view IpAddress::address_class() const {
  const auto& b = bytes;
  if (!v6) {
    if (b[0] == 127) return "loopback";
    // The mask keeps the top four bits of the second byte: 172.16 to 172.31 match (31 & 0xF0 =
    // 16), 172.32 does not.
    if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168)) return "private";
    if (b[0] == 169 && b[1] == 254) return "link_local";
    return "other";
  }
  bool loopback = b[15] == 1;
  for (std::size_t i = 0; i < 15 && loopback; ++i) loopback = b[i] == 0;
  if (loopback) return "loopback";
  // Covers first bytes 0xFC and 0xFD; the next test covers fe80 to febf, since 0xBF & 0xC0 = 0x80.
  if ((b[0] & 0xFE) == 0xFC) return "private";
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return "link_local";
  return "other";
}

std::string IpAddress::text() const {
  char buffer[INET6_ADDRSTRLEN];
  if (!::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer)) return {};
  return buffer;
}

std::string SocketAddress::text() const {
  // The brackets keep the port's colon apart from those of the address.
  return ip.v6 ? fmt::format("[{}]:{}", ip.text(), port) : fmt::format("{}:{}", ip.text(), port);
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so value is at most 65535 * 10 + 9 before a refusal and cannot
    // overflow, however long the text.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<CandidateFields> candidate_fields(std::string_view line) {
  if (!line.starts_with(kCandidatePrefix)) return std::nullopt;
  CandidateFields fields;
  if (split_fields(line.substr(kCandidatePrefix.size()), fields.field) < fields.field.size()) return std::nullopt;
  return fields;
}

bool has_usable_candidate(std::string_view sdp, bool relay_only) {
  bool usable = false;
  for_each_candidate_line(sdp, [&](std::string_view line) {
    auto fields = candidate_fields(line);
    if (!fields || fields->typ() != "typ") return true;
    const std::string_view type = fields->type();
    const bool allowed =
        relay_only ? type == "relay" : (type == "host" || type == "srflx" || type == "prflx" || type == "relay");
    if (!allowed) return true;
    auto address = IpAddress::parse(fields->address());
    if (!address || address->is_unspecified()) return true;
    auto port = parse_port(fields->port());
    // Port 0 parses but cannot be used; the scan then goes on to the next line.
    usable = port && *port != 0;
    return !usable;
  });
  return usable;
}

bool has_server_reflexive_candidate(std::string_view sdp) {
  bool found = false;
  for_each_candidate_line(sdp, [&](std::string_view line) {
    std::array<std::string_view, 8> fields;
    found = split_fields(line, fields) == fields.size() && fields[7] == "srflx";
    return !found;
  });
  return found;
}

CandidateCounts count_candidates(std::string_view sdp) {
  CandidateCounts counts;
  for_each_candidate_line(sdp, [&](std::string_view line) {
    auto fields = candidate_fields(line);
    if (!fields) return true;
    if (base::text::equals_ignore_ascii_case(fields->transport(), "tcp")) ++counts.tcp;
    const std::string_view type = fields->type();
    // Another type raises none of these three, though its line may have raised tcp.
    if (type == "host") ++counts.host;
    else if (type == "srflx" || type == "prflx") ++counts.reflexive;
    else if (type == "relay") ++counts.relay;
    return true;
  });
  return counts;
}

std::string candidate_summary_line(std::string_view side, const CandidateCounts& counts) {
  return fmt::format("Workspace ICE {}: host={} reflexive={} relay={} tcp={}", side, counts.host, counts.reflexive,
                     counts.relay, counts.tcp);
}

void log_candidate_summary(std::string_view side, std::string_view sdp) {
  base::diag::emit(candidate_summary_line(side, count_candidates(sdp)));
}

}  // namespace workspace_ice
