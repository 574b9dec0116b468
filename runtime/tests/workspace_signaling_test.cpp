// The signaling bodies and the fingerprint of a session description: the written requests and the
// read responses against an independent Python writer, the readers' refusals, and the one shape of
// description that is accepted.

#include <gtest/gtest.h>

#include <map>

#include "base/build_paths.hpp"
#include "base/fs/fd.hpp"
#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "base/text.hpp"
#include "remote_transport/identifiers.hpp"
#include "workspace_signaling/exchange.hpp"
#include "workspace_signaling/sdp.hpp"

namespace workspace_signaling_test {

namespace {

using namespace workspace_signaling;

// The names and texts the golden script writes, one "name<TAB>text" line each.
std::map<std::string, std::string> golden_lines() {
  base::process::SpawnOptions options;
  options.program = "/usr/bin/python3";
  options.args = {std::string(build_paths::source_dir()) + "/runtime/tests/fixtures/workspace_signaling/golden_bodies.py"};
  options.stderr_mode = base::process::Stdio::Inherit;
  auto child = base::process::spawn(options);
  EXPECT_TRUE(child) << (child ? "" : child.error());
  if (!child) return {};
  auto text = base::fs::read_to_end(child->stdout_pipe().get(), 1 << 20);
  auto status = child->wait();
  EXPECT_TRUE(status && status->success());
  std::map<std::string, std::string> lines;
  if (!text) return lines;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    const std::size_t tab = line.find('\t');
    if (tab != std::string_view::npos) lines.emplace(line.substr(0, tab), line.substr(tab + 1));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return lines;
}

std::string pairs(std::string_view pair, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ':';
    out += pair;
  }
  return out;
}

const std::string kLowerPairs = [] {
  std::string out;
  for (int i = 0; i < 32; ++i) out += fmt::format("{}{:02x}", i ? ":" : "", (i * 7 + 160) % 256);
  return out;
}();

std::string description(std::vector<std::string> lines, std::string_view end = "\n") {
  std::string out;
  for (const auto& line : lines) out += line + std::string(end);
  return out;
}

}  // namespace

TEST(WorkspaceSignaling, BodiesMatchAnIndependentWriterByteForByte) {
  auto golden = golden_lines();
  ASSERT_TRUE(golden.contains("sdp"));
  auto sdp_value = base::json::parse(golden["sdp"]);
  ASSERT_TRUE(sdp_value && sdp_value->is_string());
  const std::string sdp(sdp_value->get_string());
  const std::string workspace = "workspace-0f1e2d3c", incarnation = "inc-9a8b7c6d", session = "sess:42_a.b-c";

  auto fingerprint = sdp_fingerprint(sdp);
  ASSERT_TRUE(fingerprint);
  EXPECT_EQ(*fingerprint, golden["fingerprint"]);
  EXPECT_TRUE(remote_transport::is_identifier(*fingerprint, remote_transport::kPeerFingerprintMax));

  const std::pair<const char*, ExchangeRequest> requests[] = {
      {"lookup", LookupRequest{workspace}},
      {"offer", OfferRequest{workspace, incarnation, sdp}},
      {"pending", PendingRequest{workspace}},
      {"pending_device", PendingDeviceRequest{}},
      {"answer", AnswerRequest{session, sdp}},
      {"poll", PollRequest{session}},
      {"renew", RenewRequest{session}},
      {"close", CloseRequest{session}},
  };
  for (const auto& [name, request] : requests) {
    const std::string key = std::string("request.") + name;
    auto written = write_request(request);
    ASSERT_TRUE(written) << name;
    EXPECT_EQ(*written, golden[key]) << name;
    EXPECT_EQ(action_text(request_kind(request)), name);
    auto again = read_request(*written);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, request);
  }

  const std::pair<const char*, ResponseKind> responses[] = {
      {"target", ResponseKind::Target},   {"waiting", ResponseKind::Waiting}, {"waiting_none", ResponseKind::Waiting},
      {"offer", ResponseKind::Offer},     {"answer", ResponseKind::Answer},   {"renewed", ResponseKind::Renewed},
      {"closed", ResponseKind::Closed},
  };
  for (const auto& [name, kind] : responses) {
    const std::string& text = golden[std::string("response.") + name];
    auto response = read_response_text(text);
    ASSERT_TRUE(response) << name << ": " << response.error();
    EXPECT_EQ(response_kind(*response), kind) << name;
    auto written = write_response(*response);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, text) << name;
  }
  auto offer = read_response_text(golden["response.offer"]);
  ASSERT_TRUE(offer);
  EXPECT_EQ(std::get<OfferResponse>(*offer).sdp, sdp);
  EXPECT_EQ(std::get<OfferResponse>(*offer).grant.at("connection_epoch").as_uint64(), 18446744073709551615ull);
}

TEST(WorkspaceSignaling, OperationLabelsFollowTheActionsExceptPendingDevice) {
  const std::pair<RequestKind, const char*> cases[] = {
      {RequestKind::Lookup, "lookup"}, {RequestKind::Offer, "offer"},         {RequestKind::Pending, "pending"},
      {RequestKind::PendingDevice, "pending"}, {RequestKind::Answer, "answer"}, {RequestKind::Poll, "poll"},
      {RequestKind::Renew, "renew"},   {RequestKind::Close, "close"},
  };
  for (const auto& [kind, label] : cases) EXPECT_EQ(operation_label(kind), label);
}

TEST(WorkspaceSignaling, ResponseReaderTable) {
  const std::string grant = R"({"session_id":"s"})";
  struct Case {
    std::string text;
    std::optional<ExchangeResponse> expected;  // none: refused
  };
  const auto object = [](std::string_view text) { return base::json::parse(text)->as_object(); };
  const Case cases[] = {
      {R"({"session_id":"s1","status":"waiting"})", WaitingResponse{"s1"}},
      {R"({"status":"waiting"})", WaitingResponse{}},
      {R"({"status":"waiting","session_id":null})", WaitingResponse{}},
      {R"({"status":"waiting","session_id":"s1","extra":1})", std::nullopt},
      {R"({"status":"waiting","session_id":7})", std::nullopt},
      {R"({"status":"closed","reason":"gone","n":[1]})", ClosedResponse{}},
      {R"({"status":"finished"})", std::nullopt},
      {R"({"status":"Target","workspace_id":"w","host_device_id":"d","host_incarnation":"i"})", std::nullopt},
      {R"({"workspace_id":"w"})", std::nullopt},
      {R"({"status":7})", std::nullopt},
      {R"({"status":"target","workspace_id":"w","host_device_id":"d","host_incarnation":"i"})",
       TargetResponse{"w", "d", "i"}},
      {R"({"status":"target","workspace_id":"w","host_device_id":"d"})", std::nullopt},
      {R"({"status":"target","workspace_id":"w","host_device_id":"d","host_incarnation":5})", std::nullopt},
      {R"({"status":"target","workspace_id":"w","host_device_id":"d","host_incarnation":"i","x":""})", std::nullopt},
      {R"({"status":"target","status":"closed"})", std::nullopt},
      {R"({"status":"offer","grant":)" + grant + R"(,"sdp":"v=0"})", OfferResponse{object(grant), "v=0"}},
      {R"({"status":"offer","grant":"g","sdp":"v=0"})", std::nullopt},
      {R"({"status":"offer","grant":[],"sdp":"v=0"})", std::nullopt},
      {R"({"status":"offer","sdp":"v=0"})", std::nullopt},
      {R"({"status":"answer","grant":)" + grant + R"(,"sdp":"v=0"})", AnswerResponse{object(grant), "v=0"}},
      {R"({"status":"renewed","grant":)" + grant + "}", RenewedResponse{object(grant)}},
      {R"({"status":"renewed","grant":)" + grant + R"(,"sdp":""})", std::nullopt},
      {R"(["waiting","s1"])", WaitingResponse{"s1"}},
      {R"(["waiting",null])", WaitingResponse{}},
      {R"(["waiting"])", std::nullopt},
      {R"(["closed"])", ClosedResponse{}},
      {R"(["closed",1])", std::nullopt},
      {R"(["renewed",)" + grant + "]", RenewedResponse{object(grant)}},
      {R"(["offer",)" + grant + R"(,"v=0"])", OfferResponse{object(grant), "v=0"}},
      {R"(["offer","v=0",)" + grant + "]", std::nullopt},
      {R"(["target","w","d","i"])", TargetResponse{"w", "d", "i"}},
      {R"(["target","w","d"])", std::nullopt},
      {R"([])", std::nullopt},
      {R"("closed")", std::nullopt},
      {R"({"status":"closed"} x)", std::nullopt},
  };
  for (const Case& c : cases) {
    auto read = read_response_text(c.text);
    if (!c.expected) {
      EXPECT_FALSE(read) << c.text;
      continue;
    }
    ASSERT_TRUE(read) << c.text << ": " << read.error();
    EXPECT_EQ(*read, *c.expected) << c.text;
    // A value already parsed reads the same.
    auto value = base::json::parse(c.text);
    ASSERT_TRUE(value);
    auto from_value = read_response(*value);
    ASSERT_TRUE(from_value);
    EXPECT_EQ(*from_value, *c.expected);
  }
}

TEST(WorkspaceSignaling, RequestReaderRefusesWhatTheGatewayWouldNotAccept) {
  const char* refused[] = {
      R"({"action":"lookup"})",
      R"({"action":"lookup","workspace_id":"w","sdp":""})",
      R"({"action":"pending_device","workspace_id":"w"})",
      R"({"action":"poll","session_id":1})",
      R"({"action":"poll","session_id":"a","session_id":"b"})",
      R"({"action":"fetch","session_id":"a"})",
      R"(["poll","a"])",
  };
  for (const char* text : refused) EXPECT_FALSE(read_request(text)) << text;
  auto read = read_request(R"({"session_id":"a","action":"close"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, ExchangeRequest(CloseRequest{"a"}));
  EXPECT_EQ(*write_request(*read), R"({"action":"close","session_id":"a"})");
}

TEST(WorkspaceSignaling, FingerprintOfTheOneAcceptedShape) {
  const std::string upper = base::text::ascii_upper(kLowerPairs);
  const std::string media = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel";
  const std::string line = "a=fingerprint:sha-256 " + kLowerPairs;
  struct Case {
    std::string name;
    std::string sdp;
    std::optional<std::string> fingerprint;  // none: invalid_workspace_sdp
  };
  std::string odd_digit = kLowerPairs;
  odd_digit[0] = odd_digit[0] == '1' ? '2' : '1';
  const Case cases[] = {
      {"one media line and one fingerprint", description({"v=0", media, line}), upper},
      {"crlf line ends", description({"v=0", media, line}, "\r\n"), upper},
      {"no final line feed", "v=0\n" + media + "\n" + line, upper},
      {"leading spaces and tabs", description({"v=0", media, "  \t" + line + " "}), upper},
      {"repeated in another case", description({media, line, "a=fingerprint:sha-256 " + upper}), upper},
      {"repeated with another digit", description({media, line, "a=fingerprint:sha-256 " + odd_digit}), std::nullopt},
      {"audio media line", description({media, "m=audio 9 RTP/AVP 0", line}), std::nullopt},
      {"bare m= line", description({media, "m=", line}), std::nullopt},
      {"two application lines", description({media, media, line}), std::nullopt},
      {"no media line", description({"v=0", line}), std::nullopt},
      {"no fingerprint", description({"v=0", media}), std::nullopt},
      {"other hash", description({media, "a=fingerprint:sha-1 " + kLowerPairs}), std::nullopt},
      {"hash name in capitals", description({media, "a=fingerprint:SHA-256 " + kLowerPairs}), std::nullopt},
      {"two spaces after the hash name", description({media, "a=fingerprint:sha-256  " + kLowerPairs}), std::nullopt},
      {"31 pairs", description({media, "a=fingerprint:sha-256 " + pairs("ab", 31)}), std::nullopt},
      {"33 pairs", description({media, "a=fingerprint:sha-256 " + pairs("ab", 33)}), std::nullopt},
      {"32 pairs", description({media, "a=fingerprint:sha-256 " + pairs("ab", 32)}), pairs("AB", 32)},
      {"not a hex digit", description({media, "a=fingerprint:sha-256 g" + kLowerPairs.substr(1)}), std::nullopt},
      {"three digits in a pair", description({media, "a=fingerprint:sha-256 abc" + kLowerPairs.substr(2)}),
       std::nullopt},
      {"empty pair at the end", description({media, line + ":"}), std::nullopt},
      {"short fingerprint line", description({media, line, "a=fingerprint:"}), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    auto fingerprint = sdp_fingerprint(c.sdp);
    if (c.fingerprint) {
      ASSERT_TRUE(fingerprint) << c.name;
      EXPECT_EQ(*fingerprint, *c.fingerprint) << c.name;
    } else {
      ASSERT_FALSE(fingerprint) << c.name;
      EXPECT_EQ(fingerprint.error().detail, kInvalidWorkspaceSdp) << c.name;
      EXPECT_EQ(fingerprint.error().native(), remote_transport::NativeError(remote_transport::NativeErrorKind::InvalidDescription));
    }
  }
}

TEST(WorkspaceSignaling, DescriptionSizeIsJudgedBeforeAnyLine) {
  const std::string head = description({"m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
                                        "a=fingerprint:sha-256 " + kLowerPairs});
  std::string exact = head + "a=x:" + std::string(kMaxDescriptionBytes - head.size() - 5, 'y') + "\n";
  ASSERT_EQ(exact.size(), kMaxDescriptionBytes);
  EXPECT_TRUE(sdp_fingerprint(exact));
  // One more byte, and a shape that would be refused anyway: the size decides.
  const std::string over = "m=audio\n" + exact.substr(8) + "z";
  ASSERT_EQ(over.size(), kMaxDescriptionBytes + 1);
  auto refused = sdp_fingerprint(over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail, kSdpTooLarge);
}

}  // namespace workspace_signaling_test
