#pragma once
// Reading the ICE candidate lines of a session description. Signaling carries one complete
// description each way, with no trickled candidates, so a description is only worth sending when
// one of its candidates can be reached by the other side. These functions scan the text once, line
// by line, without building a parsed description; they are pure and run on any thread.
//
// A candidate line begins "a=candidate:"; after that prefix its fields, split at runs of ASCII white
// space, are: 1 foundation, 2 component, 3 transport, 4 priority, 5 address, 6 port, 7 "typ",
// 8 candidate type, then extensions that are ignored.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace workspace_ice {

// An IPv4 or IPv6 address read from its textual form.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four

  // Dotted-quad IPv4 or textual IPv6; host names, zone suffixes and anything else give none.
  static std::optional<IpAddress> parse(std::string_view text);
  bool is_unspecified() const;
  // "loopback", "private", "link_local" or "other"; an IPv6 address that embeds an IPv4 one is
  // judged as IPv6.
  std::string_view address_class() const;
  std::string text() const;
  bool operator==(const IpAddress&) const = default;
};

// An address with a port, written "a.b.c.d:port" or "[v6]:port".
struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;

  std::string text() const;
  bool operator==(const SocketAddress&) const = default;
};

// Decimal digits with an optional leading "+", at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

// The first eight fields of a candidate line (after its prefix), when it has at least eight.
struct CandidateFields {
  std::array<std::string_view, 8> field;  // field[0] is field 1, the foundation

  std::string_view transport() const { return field[2]; }
  std::string_view address() const { return field[4]; }
  std::string_view port() const { return field[5]; }
  std::string_view typ() const { return field[6]; }
  std::string_view type() const { return field[7]; }
};

inline constexpr std::string_view kCandidatePrefix = "a=candidate:";

// Calls `visit` with each line of the description that begins "a=candidate:", whole, in order,
// until it returns false. Lines end at "\n"; one "\r" before it is removed.
template <class Visit>
void for_each_candidate_line(std::string_view sdp, Visit&& visit) {
  std::size_t start = 0;
  while (start < sdp.size()) {
    std::size_t end = sdp.find('\n', start);
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view line = sdp.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(kCandidatePrefix) && !visit(line)) return;
  }
}

// The fields of a candidate line, or none when it has fewer than eight.
std::optional<CandidateFields> candidate_fields(std::string_view line);

// True when some candidate could be used: "typ" in field 7, a type allowed by `relay_only` ("relay"
// only, or any of host, srflx, prflx, relay), a real address (not 0.0.0.0 or ::, not a host name)
// and a port from 1 to 65535.
bool has_usable_candidate(std::string_view sdp, bool relay_only);

// True when some candidate line has "srflx" as its eighth field counted from the start of the
// line, the prefix with the foundation being the first. Ends the wait for candidates early when no
// TURN server is configured.
bool has_server_reflexive_candidate(std::string_view sdp);

struct CandidateCounts {
  std::size_t host = 0;
  std::size_t reflexive = 0;  // srflx and prflx
  std::size_t relay = 0;
  std::size_t tcp = 0;        // also counted by type
  bool operator==(const CandidateCounts&) const = default;
};

// Counts every candidate line with at least eight fields, whatever its seventh field says.
CandidateCounts count_candidates(std::string_view sdp);
// "Workspace ICE {side}: host={} reflexive={} relay={} tcp={}".
std::string candidate_summary_line(std::string_view side, const CandidateCounts& counts);
// Writes the summary line of the description to standard error.
void log_candidate_summary(std::string_view side, std::string_view sdp);

}  // namespace workspace_ice
