// The ICE configuration read from a table of environment variables, and the candidate checks of a
// session description: which descriptions may be sent and how their candidates are counted.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "workspace_ice/candidates.hpp"
#include "workspace_ice/config.hpp"

namespace workspace_ice_test {

namespace {

using namespace workspace_ice;

// The variables of one case; records which names were asked for.
class TableEnvironment final : public Environment {
 public:
  // Takes the table by value and keeps its own copy, so a case's map stays untouched and each
  // environment starts with an empty record of names.
  explicit TableEnvironment(std::map<std::string, std::string> values) : values_(std::move(values)) {}
  std::optional<std::string> get(std::string_view name) const override {
    // Recorded before the lookup, so a name that is absent from the table still counts as asked
    // for.
    asked_.emplace_back(name);
    // The map compares plain std::string keys, so the view has to be turned into a string for the
    // search.
    auto found = values_.find(std::string(name));
    // An absent variable is none, while one set to "" comes back as an empty string; the
    // configuration table below tells these apart, taking defaults for the first and refusing the
    // second.
    if (found == values_.end()) return std::nullopt;
    return found->second;
  }
  bool asked(std::string_view name) const { return std::find(asked_.begin(), asked_.end(), name) != asked_.end(); }

 private:
  std::map<std::string, std::string> values_;
  // Mutable because get() is const in the interface and still has to add to the record.
  mutable std::vector<std::string> asked_;
};

// Strings made from the library's constants, so they can serve as map keys in the tables and the
// tests follow a renamed variable.
const std::string kServers(kIceServersVariable);
const std::string kRelay(kForceRelayVariable);

// Writes a server list in the object form with the given counts. server_list(1, 2) gives one
// object whose urls are "stun:h0:3478" and "stun:h1:3478", with empty username and credential.
// Host numbers start again at h0 in each server, so the servers of one list are all equal.
std::string server_list(std::size_t servers, std::size_t urls_each) {
  std::string out = "[";
  for (std::size_t s = 0; s < servers; ++s) {
    // The first item goes without a leading comma, here and in the inner loop, as JSON allows none
    // before the first element.
    out += s ? ",{\"urls\":[" : "{\"urls\":[";
    for (std::size_t u = 0; u < urls_each; ++u) out += (u ? ",\"" : "\"") + fmt::format("stun:h{}:3478", u) + "\"";
    out += "],\"username\":\"\",\"credential\":\"\"}";
  }
  return out + "]";
}

// The expected value of a case; the credential is wrapped in the secret type because IceServer
// holds it that way.
IceServer server(std::vector<std::string> urls, std::string username = "", std::string credential = "") {
  return IceServer{std::move(urls), std::move(username), base::SecretText(credential)};
}

}  // namespace

TEST(WorkspaceIceConfig, EnvironmentTable) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::optional<std::vector<IceServer>> servers;  // none: refused
    // Stays false for the cases that name no relay value, so leaving the variable unset must give
    // a configuration that is not relay-only.
    bool relay_only = false;
  };
  // In the raw string the backslash before the inner quote reaches the parser, which must decode
  // the credential to p@ss"word. The "note" key holds a nested object and array, so skipping an
  // unknown key means skipping a whole value.
  const std::string turn = R"([{"urls":["turn:relay.example:3478?transport=udp","turns:relay.example:5349"],)"
                           R"("username":"u1","credential":"p@ss\"word","note":{"x":[1]}}])";
  // Two bytes short of the limit, leaving room for the brackets: "[" + padded + "]" is exactly the
  // largest accepted text, and one more space goes over it. The filling is white space, so length
  // alone decides between the two cases.
  const std::string padded = std::string(kMaxIceServersJsonBytes - 2, ' ');
  // Limits are tested in pairs, the last accepted value beside the first refused one: four and
  // five servers, four and five addresses, and addresses of 2048 and 2049 bytes, where "stun:"
  // gives 5 bytes and the filling 2043 or 2044. A server may be an object or an array of urls,
  // username and credential in that order. Relay-only is accepted even when the servers are all
  // STUN.
  const Case cases[] = {
      {"neither variable", {}, default_ice_servers()},
      {"empty list", {{kServers, "[]"}}, std::vector<IceServer>{}},
      {"empty text", {{kServers, ""}}, std::nullopt},
      {"white space only", {{kServers, "  "}}, std::nullopt},
      {"turn with unknown key", {{kServers, turn}},
       std::vector{server({"turn:relay.example:3478?transport=udp", "turns:relay.example:5349"}, "u1", "p@ss\"word")}},
      {"array form", {{kServers, R"([[["stun:a:1"],"u","c"]])"}}, std::vector{server({"stun:a:1"}, "u", "c")}},
      {"array form too short", {{kServers, R"([[["stun:a:1"],"u"]])"}}, std::nullopt},
      {"object with empty urls", {{kServers, R"([{"urls":[],"username":"","credential":""}])"}},
       std::vector{server({})}},
      {"missing credential", {{kServers, R"([{"urls":["stun:a"],"username":""}])"}}, std::nullopt},
      {"repeated key", {{kServers, R"([{"urls":[],"urls":[],"username":"","credential":""}])"}}, std::nullopt},
      {"credential not a string", {{kServers, R"([{"urls":[],"username":"","credential":1}])"}}, std::nullopt},
      {"not an array", {{kServers, R"({"urls":[],"username":"","credential":""})"}}, std::nullopt},
      {"trailing text", {{kServers, "[] []"}}, std::nullopt},
      {"four servers", {{kServers, server_list(4, 1)}}, std::vector<IceServer>(4, server({"stun:h0:3478"}))},
      {"five servers", {{kServers, server_list(5, 1)}}, std::nullopt},
      {"four addresses", {{kServers, server_list(1, 4)}},
       std::vector{server({"stun:h0:3478", "stun:h1:3478", "stun:h2:3478", "stun:h3:3478"})}},
      {"five addresses", {{kServers, server_list(1, 5)}}, std::nullopt},
      {"stun: alone", {{kServers, R"([[["stun:"],"",""]])"}}, std::vector{server({"stun:"})}},
      {"turns without colon", {{kServers, R"([[["turns"],"",""]])"}}, std::nullopt},
      {"turns: alone", {{kServers, R"([[["turns:"],"",""]])"}}, std::vector{server({"turns:"})}},
      {"capital scheme", {{kServers, R"([[["STUN:a"],"",""]])"}}, std::nullopt},
      {"other scheme", {{kServers, R"([[["http://a"],"",""]])"}}, std::nullopt},
      {"address of 2048 bytes", {{kServers, "[[[\"stun:" + std::string(2043, 'a') + "\"],\"\",\"\"]]"}},
       std::vector{server({"stun:" + std::string(2043, 'a')})}},
      {"address of 2049 bytes", {{kServers, "[[[\"stun:" + std::string(2044, 'a') + "\"],\"\",\"\"]]"}},
       std::nullopt},
      {"8192 bytes", {{kServers, "[" + padded + "]"}}, std::vector<IceServer>{}},
      {"8193 bytes", {{kServers, "[" + padded + " ]"}}, std::nullopt},
      {"not UTF-8", {{kServers, "[[[\"stun:\xff\"],\"\",\"\"]]"}}, std::nullopt},
      {"relay 1 with only stun", {{kRelay, "1"}}, default_ice_servers(), true},
      {"relay 0", {{kRelay, "0"}}, default_ice_servers(), false},
      {"relay true", {{kRelay, "true"}}, std::nullopt},
      {"relay empty", {{kRelay, ""}}, std::nullopt},
      {"relay with a space", {{kRelay, " 1"}}, std::nullopt},
      {"relay 01", {{kRelay, "01"}}, std::nullopt},
      {"relay word with valid servers", {{kServers, "[]"}, {kRelay, "true"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    // A fresh environment per case, built from that case's variables and nothing of the real
    // process environment.
    TableEnvironment env(c.env);
    auto config = NativeConfig::configured(env);
    if (!c.servers) {
      ASSERT_FALSE(config) << c.name;
      // All refusals give the same error kind, so a case cannot tell which rule refused it; its
      // input should therefore break one rule at a time.
      EXPECT_EQ(config.error(), remote_transport::NativeError(remote_transport::NativeErrorKind::InvalidDescription))
          << c.name;
      // A refused case has no expected servers, and reading them below would dereference an empty
      // optional.
      continue;
    }
    ASSERT_TRUE(config) << c.name;
    EXPECT_EQ(config->ice_servers, *c.servers) << c.name;
    EXPECT_EQ(config->relay_only, c.relay_only) << c.name;
    // The bind addresses come out the same in all accepted cases, whatever the two variables say.
    EXPECT_EQ(config->udp_bind_addresses, (std::vector<std::string>{"0.0.0.0:0", "127.0.0.1:0"})) << c.name;
  }
}

TEST(WorkspaceIceConfig, DefaultServersAreTwoPublicStunAddresses) {
  const auto servers = default_ice_servers();
  // The two addresses belong to one server entry, not to two. These are assertions because the
  // indexing below would otherwise read past the end.
  ASSERT_EQ(servers.size(), 1u);
  ASSERT_EQ(servers[0].urls.size(), 2u);
  EXPECT_NE(servers[0].urls[0], servers[0].urls[1]);
  for (const auto& url : servers[0].urls) {
    EXPECT_TRUE(url.starts_with("stun:") && url.ends_with(":19302")) << url;
  }
  EXPECT_TRUE(servers[0].username.empty() && servers[0].credential.empty());
}

TEST(WorkspaceIceConfig, RelayVariableIsNotReadAfterRefusedServers) {
  // Both values are bad, so the refusal alone would not show which one was looked at; the record
  // of asked names does. "[{" is broken JSON and "maybe" is neither 0 nor 1.
  TableEnvironment env({{kServers, "[{"}, {kRelay, "maybe"}});
  EXPECT_FALSE(NativeConfig::configured(env));
  // Shows that the environment was really consulted, so the missing relay lookup means an early
  // return after the servers were refused.
  EXPECT_TRUE(env.asked(kServers));
  EXPECT_FALSE(env.asked(kRelay));
}

TEST(WorkspaceIceCandidates, UsableCandidateTable) {
  struct Case {
    std::string name;
    std::string line;
    bool usable;             // not relay-only
    // Can be true only where usable is true as well: relay-only narrows the choice to candidates
    // of type relay and lets in nothing else.
    bool usable_relay_only;
  };
  // Several bad lines use type relay on purpose, so that with relay-only set it is the address or
  // port that refuses them, not the type. Fields are split at runs of blanks and tabs, as the case
  // with two spaces before host shows. Ports follow parse_port, hence "+5000" passes, but port 0
  // is refused here although parse_port reads it.
  const Case cases[] = {
      {"host", "a=candidate:1 1 udp 2122260223 192.168.1.5 54321 typ host", true, false},
      {"relay", "a=candidate:3 1 udp 41885439 203.0.113.9 61000 typ relay raddr 0.0.0.0 rport 0", true, true},
      {"srflx", "a=candidate:2 1 udp 1686052607 198.51.100.7 40000 typ srflx raddr 10.0.0.2 rport 5000", true, false},
      {"prflx", "a=candidate:2 1 udp 1686052607 198.51.100.7 40000 typ prflx", true, false},
      {"ipv6 host", "a=candidate:1 1 udp 2122260223 2001:db8::5 54321 typ host", true, false},
      {"unknown type", "a=candidate:1 1 udp 2122260223 192.168.1.5 54321 typ ufo", false, false},
      {"unspecified v4", "a=candidate:1 1 udp 2122260223 0.0.0.0 54321 typ host", false, false},
      {"unspecified v6", "a=candidate:1 1 udp 2122260223 :: 54321 typ relay", false, false},
      {"port 0", "a=candidate:1 1 udp 2122260223 192.168.1.5 0 typ relay", false, false},
      {"port 70000", "a=candidate:1 1 udp 2122260223 192.168.1.5 70000 typ relay", false, false},
      {"port with plus", "a=candidate:1 1 udp 2122260223 192.168.1.5 +5000 typ relay", true, true},
      {"port of a plus alone", "a=candidate:1 1 udp 2122260223 192.168.1.5 + typ relay", false, false},
      {"multicast DNS name", "a=candidate:1 1 udp 2122260223 4f0c.local 54321 typ host", false, false},
      {"leading zero in IPv4", "a=candidate:1 1 udp 2122260223 192.168.01.5 54321 typ host", false, false},
      {"zone suffix", "a=candidate:1 1 udp 2122260223 fe80::1%eth0 54321 typ host", false, false},
      {"other word than typ", "a=candidate:1 1 udp 2122260223 192.168.1.5 54321 type host", false, false},
      {"seven fields", "a=candidate:1 1 udp 2122260223 192.168.1.5 54321 typ", false, false},
      {"tcp in capitals with extensions", "a=candidate:4 1 TCP 1518280447 192.168.1.5 9 typ host tcptype active",
       true, false},
      {"tabs between fields", "a=candidate:1\t1 udp 2122260223\t192.168.1.5 54321 typ  host", true, false},
      {"not a candidate attribute", "a=candidatex:1 1 udp 2122260223 192.168.1.5 54321 typ host", false, false},
  };
  for (const Case& c : cases) {
    // Both line endings must give the same result; with "\r\n" a carriage return left on the line
    // would turn the type "host" into "host\r" and make it unknown.
    for (std::string_view end : {"\n", "\r\n"}) {
      // The candidate stands between two other lines, so it has to be found by searching the
      // description.
      const std::string sdp = "v=0" + std::string(end) + c.line + std::string(end) + "a=end" + std::string(end);
      EXPECT_EQ(has_usable_candidate(sdp, false), c.usable) << c.name;
      EXPECT_EQ(has_usable_candidate(sdp, true), c.usable_relay_only) << c.name;
    }
  }
  EXPECT_FALSE(has_usable_candidate("v=0\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\n", false));
  // An unusable candidate does not end the search: the first line has the unspecified address, the
  // second is good. The last line has no line end and must still be read.
  EXPECT_TRUE(has_usable_candidate("a=candidate:0 1 udp 1 0.0.0.0 1 typ host\n"
                                   "a=candidate:1 1 udp 1 10.1.2.3 1 typ host",
                                   false));
}

TEST(WorkspaceIceCandidates, SummaryCountsByTypeAndTcp) {
  // Each line is numbered by its foundation, 1 to 8, to make the counts below easy to follow.
  const std::string sdp =
      "v=0\r\n"
      "a=candidate:1 1 udp 2122260223 192.168.1.5 54321 typ host\r\n"
      "a=candidate:2 1 TCP 1518280447 192.168.1.5 9 typ host tcptype active\r\n"
      "a=candidate:3 1 udp 1686052607 198.51.100.7 40000 typ srflx raddr 10.0.0.2 rport 5000\r\n"
      "a=candidate:4 1 udp 1686052607 198.51.100.7 40000 typ prflx\r\n"
      "a=candidate:5 1 tcp 41885439 203.0.113.9 61000 typ relay\r\n"
      "a=candidate:6 1 udp 2122260223 192.168.1.5 54321 type host\r\n"    // counted: typ is not checked
      "a=candidate:7 1 udp 2122260223 192.168.1.5 54321 typ\r\n"          // seven fields: not counted
      "a=candidate:8 1 udp 2122260223 192.168.1.5 54321 typ ufo\r\n";     // other type: not counted by kind
  const CandidateCounts counts = count_candidates(sdp);
  EXPECT_EQ(counts, (CandidateCounts{3, 2, 1, 2}));
  EXPECT_EQ(candidate_summary_line("admitted remote", counts),
            "Workspace ICE admitted remote: host=3 reflexive=2 relay=1 tcp=2");
  // Kinds that did not occur are still written, as zero, so the summary keeps the same shape.
  EXPECT_EQ(candidate_summary_line("local", count_candidates("v=0\n")),
            "Workspace ICE local: host=0 reflexive=0 relay=0 tcp=0");
}

TEST(WorkspaceIceCandidates, ServerReflexiveCountsFieldsFromTheStartOfTheLine) {
  // The type is taken as the eighth field, with "a=candidate:2" as the first. A space after the
  // colon makes "a=candidate:" a field of its own, so the eighth becomes "typ"; leaving out the
  // port leaves seven fields and no eighth. Type prflx does not count here, though the summary
  // adds it to the reflexive ones.
  const std::pair<const char*, bool> cases[] = {
      {"a=candidate:2 1 udp 1686052607 198.51.100.7 40000 typ srflx", true},
      {"a=candidate:2 1 udp 1686052607 198.51.100.7 40000 type srflx", true},   // field 7 not checked
      {"a=candidate:2 1 udp 1686052607 198.51.100.7 40000 typ prflx", false},
      {"a=candidate: 2 1 udp 1686052607 198.51.100.7 40000 typ srflx", false},  // fields shift by one
      {"a=candidate:2 1 udp 1686052607 198.51.100.7 typ srflx", false},
  };
  for (const auto& [line, expected] : cases) {
    EXPECT_EQ(has_server_reflexive_candidate(std::string("v=0\n") + line + "\n"), expected) << line;
  }
}

TEST(WorkspaceIceCandidates, AddressesClassesAndTexts) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"127.0.0.1", "loopback", "127.0.0.1"},       {"10.4.5.6", "private", "10.4.5.6"},
      {"172.16.0.1", "private", "172.16.0.1"},      {"172.31.255.255", "private", "172.31.255.255"},
      {"172.32.0.1", "other", "172.32.0.1"},        {"192.168.1.1", "private", "192.168.1.1"},
      {"169.254.3.4", "link_local", "169.254.3.4"}, {"8.8.8.8", "other", "8.8.8.8"},
      {"::1", "loopback", "::1"},                   {"fd00::1", "private", "fd00::1"},
      {"fc00::1", "private", "fc00::1"},            {"fe80::1", "link_local", "fe80::1"},
      {"febf::1", "link_local", "febf::1"},         {"fec0::1", "other", "fec0::1"},
      {"::ffff:127.0.0.1", "other", "::ffff:127.0.0.1"},
      {"2001:DB8:0:0::5", "other", "2001:db8::5"},
  };
  for (const auto& [text, address_class, canonical] : cases) {
    auto address = IpAddress::parse(text);
    ASSERT_TRUE(address) << text;
    EXPECT_EQ(address->address_class(), address_class) << text;
    EXPECT_EQ(address->text(), canonical) << text;
  }
  // The whole text must be one address: a trailing blank, a missing or extra part, a host name or
  // a second "::" refuses it.
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4 ", "host.local", ":::", "1::2::3"}) {
    EXPECT_FALSE(IpAddress::parse(bad)) << bad;
  }
  // The length of 8 takes in the zero byte after the seven characters. A parser that handed the
  // text on as a C string would stop there and accept 1.2.3.4.
  EXPECT_FALSE(IpAddress::parse(std::string_view("1.2.3.4\0", 8)));
  // IPv6 needs the brackets, since its own colons would run into the one before the port.
  EXPECT_EQ((SocketAddress{*IpAddress::parse("2001:db8::5"), 443}).text(), "[2001:db8::5]:443");
  EXPECT_EQ((SocketAddress{*IpAddress::parse("10.0.0.1"), 0}).text(), "10.0.0.1:0");
  // One leading plus and leading zeros are accepted, a minus or a second plus is not. 65535 is the
  // largest port, and the twenty nines exceed even 64 bits, so an overflow must be noticed rather
  // than wrap round to some valid port.
  const std::pair<const char*, std::optional<std::uint16_t>> ports[] = {
      {"0", 0}, {"65535", 65535}, {"65536", std::nullopt}, {"+80", 80}, {"0080", 80},
      {"", std::nullopt}, {"-1", std::nullopt}, {"++1", std::nullopt}, {"1a", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, port] : ports) EXPECT_EQ(parse_port(text), port) << text;
}

}  // namespace workspace_ice_test
