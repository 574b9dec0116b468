// The tool bridge and its line protocol on real loopback sockets: every refusal at its boundary,
// and the bridge still serving after each.

#include <gtest/gtest.h>

#include "application_runtime/tool_definitions.hpp"
#include "base/hash.hpp"
#include "local_tools_test_support.hpp"
#include "other_user.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace local_tools_test {

namespace {

using namespace local_tools_support;
using base::json::Value;

// Gives an empty string when the value cannot be written as JSON, so a comparison with an expected
// text fails as an ordinary test failure.
std::string compact(const Value& v) { return base::json::to_compact(v).value_or(""); }

// The class follows from the words of the text alone: one that says the outcome is not confirmed
// or unknown gives "uncertain", while the plain authentication refusal gives "failed".
TEST(LocalToolsProtocol, LocalErrorClassesByWhatTheTextSays) {
  auto reply = local_tools::local_error("Tool outcome not confirmed; retry only with the SAME request ID", "call-1");
  EXPECT_EQ(reply.class_, "uncertain");
  // The receipt is "uncommitted:" with the request ID behind it; the call further down that passes
  // no ID gets an empty receipt.
  EXPECT_EQ(reply.receipt, "uncommitted:call-1");
  // The digest is taken over the bare text, not over the JSON line that carries it: a 64-bit
  // FNV-1a hash, written as 16 hex digits.
  EXPECT_EQ(reply.digest, base::fnv1a64_hex("Tool outcome not confirmed; retry only with the SAME request ID"));
  EXPECT_EQ(reply.digest.size(), 16u);
  EXPECT_EQ(local_tools::reply_line(reply),
            "{\"error\":\"Tool outcome not confirmed; retry only with the SAME request ID\",\"success\":false}\n");
  EXPECT_EQ(local_tools::local_error("Deskloom closed; outcome unknown", std::nullopt).class_, "uncertain");
  auto failed = local_tools::local_error("Local tool authentication failed", std::nullopt);
  EXPECT_EQ(failed.class_, "failed");
  EXPECT_EQ(failed.receipt, "");
}

// A reply that has nothing to send inline, or whose line would pass max_reply_line, is replaced by
// a short object that names its class, digest, receipt and size.
TEST(LocalToolsProtocol, RepliesAreShapedWithinTheLineBound) {
  local_tools::OwnerReply bare;
  bare.class_ = "applied";
  bare.receipt = "r-1";
  bare.digest = "00000000000000ff";
  // The reply has neither body nor result, so the size and digest set here can only reach the
  // response by being copied from these fields.
  bare.total_bytes = 3;
  EXPECT_EQ(compact(local_tools::bounded_response(bare)),
            R"({"result":{"body_unavailable_inline":true,"class":"applied","detail":"The effect was applied; read the durable result with deskloom_result.","digest":"00000000000000ff","receipt_id":"r-1","total_bytes":3},"success":true})");
  // A class the bridge does not know gets the wording of a doubtful outcome, not that of an
  // applied or failed one.
  bare.class_ = "odd";
  EXPECT_NE(compact(local_tools::bounded_response(bare)).find("The effect may exist; reconcile"), std::string::npos);

  // {"error":"<body>","success":false} is 31 bytes around the body, and the line adds its feed.
  const std::size_t around = std::string(R"({"error":"","success":false})").size();
  // The three sizes are those of the finished line with its feed. The body is what remains after
  // the feed and the surrounding JSON, and its letters need no escaping, so each adds exactly one
  // byte to the line.
  for (std::size_t line_size : {local_tools::max_reply_line - 1, local_tools::max_reply_line,
                                local_tools::max_reply_line + 1}) {
    auto reply = local_tools::local_error(std::string(line_size - 1 - around, 'x'), "id");
    const std::string line = local_tools::reply_line(reply);
    // This holds for the oversized body as well, since the short object takes its place; the body
    // is not cut to fit.
    EXPECT_LE(line.size(), local_tools::max_reply_line);
    const bool inline_body = line_size <= local_tools::max_reply_line;
    // Compares two truths: the marker must be missing exactly when the body fits, so a fallback
    // that comes too early fails as surely as one that comes too late.
    EXPECT_EQ(line.find("body_unavailable_inline") == std::string::npos, inline_body) << line_size;
    if (!inline_body) {
      EXPECT_NE(line.find("The effect did not happen"), std::string::npos);
      // The size reported is that of the body left out, which tells the caller how much there is
      // to fetch.
      EXPECT_NE(line.find("\"total_bytes\":" + std::to_string(reply.total_bytes)), std::string::npos);
    }
  }
}

// The line is written in one pass; it holds the bytes of the shaped reply value, and a reply
// written once for several calls sends those same bytes from every copy.
TEST(LocalToolsProtocol, ReplyLinesWrittenOnceHoldThePerCallBytes) {
  using local_tools::OwnerReply;
  // Digest and size are fixed values unrelated to the body or result, so the checks below show
  // that they are carried along as given and not computed again.
  auto reply = [](std::string class_, std::optional<std::string> body, std::optional<Value> result) {
    OwnerReply r;
    r.class_ = std::move(class_);
    r.receipt = "native:ns:c-1";
    r.digest = "0123456789abcdef";
    r.body = std::move(body);
    r.result = std::move(result);
    r.total_bytes = 42;
    return r;
  };
  // {"result":"<text>","success":true} is 30 bytes around the text, and the line adds its feed.
  const std::size_t around = std::string(R"({"result":"","success":true})").size();
  auto result_text = [&](std::size_t line_size) { return Value(std::string(line_size - 1 - around, 'r')); };
  // Holds escaped quotes, a null, a fraction and a negative number, so that the one-pass writer is
  // compared on more than plain strings.
  const Value nested = parsed(R"({"agents":[{"kind":"structured","name":"A \"1\"","room":null}],"n":[1,2.5,-3]})");
  struct Case {
    std::string_view name;
    OwnerReply reply;
    bool inline_form;
  };
  // The short form has three causes here: nothing to send, bytes that are not UTF-8, and a line
  // one byte too long. The remaining rows must carry their text or value inline.
  const Case cases[] = {
      {"applied value", reply("applied", std::nullopt, nested), true},
      {"applied without a result", reply("applied", std::nullopt, std::nullopt), false},
      {"failed text", reply("failed", "No such task", std::nullopt), true},
      {"uncertain without text", reply("uncertain", std::nullopt, std::nullopt), false},
      {"failed text that is not UTF-8", reply("failed", std::string("bad \xFF byte"), std::nullopt), false},
      {"applied value that is not UTF-8", reply("applied", std::nullopt, Value(std::string("bad \xFF byte"))), false},
      {"result filling the line", reply("applied", std::nullopt, result_text(local_tools::max_reply_line)), true},
      {"result one byte past the line", reply("applied", std::nullopt, result_text(local_tools::max_reply_line + 1)),
       false},
  };
  for (const Case& c : cases) {
    const std::string line = local_tools::reply_line(c.reply);
    // bounded_response builds the reply as a value and reply_line writes it directly; a change to
    // the shape made in only one of them fails here.
    EXPECT_EQ(line, compact(local_tools::bounded_response(c.reply)) + "\n") << c.name;
    EXPECT_EQ(line.find("body_unavailable_inline") == std::string::npos, c.inline_form) << c.name;
    EXPECT_LE(line.size(), local_tools::max_reply_line) << c.name;
    const OwnerReply once = local_tools::prewritten(c.reply);
    // Stops the test when no line was written, because the next check dereferences it.
    ASSERT_TRUE(once.line) << c.name;
    EXPECT_EQ(*once.line, line) << c.name;
    // Copies are taken both from a reply whose line is already written and from one that has none
    // yet; both must end up with the same line.
    for (const OwnerReply& copy : {local_tools::line_copy(once), local_tools::line_copy(c.reply)}) {
      EXPECT_EQ(local_tools::reply_line(copy), line) << c.name;
      EXPECT_EQ(copy.class_, c.reply.class_);
      EXPECT_EQ(copy.receipt, c.reply.receipt);
      EXPECT_EQ(copy.digest, c.reply.digest);
      EXPECT_EQ(copy.total_bytes, c.reply.total_bytes);
      // A copy keeps the class, receipt, digest and size but drops the body and result, so code
      // that needs the value itself must read it from the original reply.
      EXPECT_FALSE(copy.body || copy.result) << c.name;
    }
    EXPECT_EQ(local_tools::line_copy(once).line, once.line) << c.name << ": copies share the one line";
    // prewritten_applied takes a value and yields an applied reply, so rows of another class or
    // without a result have nothing to compare.
    if (c.reply.class_ != "applied" || !c.reply.result) continue;
    // An applied value written once gives the line, digest and size of the reply built from it.
    OwnerReply expected;
    expected.class_ = "applied";
    // A value that cannot be written as JSON is counted as the text "null", which makes its size 4
    // bytes and its digest that of "null".
    const std::string text = base::json::to_compact(*c.reply.result).value_or("null");
    expected.digest = local_tools::digest(text);
    expected.total_bytes = text.size();
    expected.result = *c.reply.result;
    const OwnerReply applied = local_tools::prewritten_applied(*c.reply.result);
    ASSERT_TRUE(applied.line) << c.name;
    EXPECT_EQ(*applied.line, local_tools::reply_line(expected)) << c.name;
    EXPECT_EQ(applied.digest, expected.digest) << c.name;
    EXPECT_EQ(applied.total_bytes, expected.total_bytes) << c.name;
    // Unlike line_copy, prewritten_applied keeps the value next to the line.
    EXPECT_EQ(applied.result, expected.result) << c.name;
  }
}

TEST(LocalToolsProtocol, ApplicationOutcomesBecomeReplies) {
  // For a value, size and digest are those of its compact JSON text, quotes and braces included.
  auto applied_reply = local_tools::application_reply(Value(base::json::Object{{"tool", "application_connections"}}));
  EXPECT_EQ(applied_reply.class_, "applied");
  EXPECT_EQ(applied_reply.total_bytes, std::string(R"({"tool":"application_connections"})").size());
  EXPECT_EQ(applied_reply.digest, base::fnv1a64_hex(R"({"tool":"application_connections"})"));
  using application_runtime::ApplicationRuntimeError;
  using application_runtime::OutcomeClass;
  // Only the Uncertain outcome becomes "uncertain". An error that arrives with Completed is still
  // reported as "failed".
  for (auto [outcome, expected] : {std::pair{OutcomeClass::Uncertain, "uncertain"},
                                   std::pair{OutcomeClass::RefusedNoEffect, "failed"},
                                   std::pair{OutcomeClass::Completed, "failed"}}) {
    auto reply = local_tools::application_reply(std::unexpected(ApplicationRuntimeError{"No such connection", outcome}));
    EXPECT_EQ(reply.class_, expected);
    EXPECT_EQ(reply.body, "No such connection");
    EXPECT_FALSE(reply.result);
    // For an error the raw text is counted, without JSON quotes: "No such connection" has 18
    // bytes.
    EXPECT_EQ(reply.total_bytes, 18u);
  }
}

TEST(LocalToolsBridge, StartsWithItsEnvironmentAndAnswersThroughTheOwner) {
  // The owner sends back the tool and arguments it was given, so the reply shows what reached it
  // through the socket.
  OwnedBridge a([](local_tools::Call& call) {
    base::ignore(call.reply.send(applied(Value(base::json::Object{{"tool", call.tool}, {"arguments", call.arguments}}))));
  });
  // This bridge has no owner thread to answer calls, so the refusal of the foreign token below has
  // to come from the bridge itself.
  OwnedBridge b(nullptr);
  // The entries are read by index next, so their number must be right before the test goes on.
  ASSERT_EQ(a.env.size(), 3u);
  EXPECT_EQ(a.env[0].first, "MORVANE_DESKLOOM_ENDPOINT");
  EXPECT_EQ(a.env[1].first, "MORVANE_DESKLOOM_TOKEN");
  EXPECT_EQ(a.env[2].first, "MORVANE_DESKLOOM_EXE");
  EXPECT_TRUE(a.endpoint.starts_with("127.0.0.1:"));
  EXPECT_EQ(a.token.size(), 64u);
  EXPECT_EQ(a.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a.endpoint, b.endpoint);
  EXPECT_NE(a.token, b.token);

  auto line = local_tools::call_owner_at(a.endpoint, a.token, "deskloom_plan", parsed(R"({"operation":"list"})"), "c-1");
  ASSERT_TRUE(line.has_value()) << line.error();
  // The members come back in the order in which the owner put them, "tool" before "arguments", and
  // not sorted by name.
  EXPECT_EQ(*line, "{\"result\":{\"tool\":\"deskloom_plan\",\"arguments\":{\"operation\":\"list\"}},\"success\":true}\n");
  // One bridge's token opens no other bridge.
  auto foreign = local_tools::call_owner_at(b.endpoint, a.token, "deskloom_plan", Value(nullptr), "c-2");
  ASSERT_TRUE(foreign.has_value());
  EXPECT_EQ(*foreign, "{\"error\":\"Local tool authentication failed\",\"success\":false}\n");
}

TEST(LocalToolsBridge, RefusesBadRequestsAndKeepsServing) {
  // The owner answers with the request ID, so an accepted request can be told from a refused one
  // and from any other request.
  OwnedBridge owned([](local_tools::Call& call) {
    base::ignore(call.reply.send(applied(Value(std::string(call.request_id)))));
  });
  const std::string& token = owned.token;
  const std::string invalid = "{\"error\":\"Invalid local tool request\",\"success\":false}\n";
  auto refused = [](std::string_view text) {
    return "{\"error\":\"" + std::string(text) + "\",\"success\":false}\n";
  };
  // A request line of exactly 65536 bytes with its feed is read; one byte more is refused.
  const std::string head = request(token, "id-1", "t", "\"");
  // The head ends in an opened string, a brace and a feed. Dropping the last two bytes, adding
  // 65536 - head - 1 letters and closing with three bytes gives (head - 2) + (65536 - head - 1) +
  // 3 = 65536.
  const std::string fits = head.substr(0, head.size() - 2) + std::string(65536 - head.size() - 1, 'p') + "\"}\n";
  ASSERT_EQ(fits.size(), 65536u);
  EXPECT_EQ(raw_exchange(owned.endpoint, fits), "{\"result\":\"id-1\",\"success\":true}\n");
  // Takes off the closing three bytes and puts them back behind one more letter, which makes 65537
  // bytes.
  const std::string over = fits.substr(0, fits.size() - 3) + "p\"}\n";
  EXPECT_EQ(raw_exchange(owned.endpoint, over),
            refused("refused, no effect: bridge_request_line gate limit=65536 actual=65537"));
  // A line at the end of the input without its feed is read.
  const std::string unterminated = request(token, "id-2");
  // raw_exchange ends its writing after the bytes, and that end of input is what completes the
  // line here.
  EXPECT_EQ(raw_exchange(owned.endpoint, unterminated.substr(0, unterminated.size() - 1)),
            "{\"result\":\"id-2\",\"success\":true}\n");

  // The rows built with this carry the right token, so their shape alone is the reason they are
  // refused.
  const std::string t = "\"token\":\"" + token + "\"";
  const std::string rows[] = {
      "{" + t + ",\"request_id\":\"x\",\"tool\":\"t\"}\n",                                     // arguments missing
      "{" + t + ",\"request_id\":\"x\",\"tool\":\"t\",\"arguments\":{},\"extra\":1}\n",          // an extra member
      "{" + t + ",\"request_id\":\"x\",\"request_id\":\"y\",\"tool\":\"t\",\"arguments\":{}}\n",  // a repeated member
      "{" + t + ",\"request_id\":7,\"tool\":\"t\",\"arguments\":{}}\n",                          // id not a string
      "[]\n",
      "{} trailing\n",
      "",  // the client closes without a byte
  };
  for (const auto& row : rows) EXPECT_EQ(raw_exchange(owned.endpoint, row), invalid) << row;
  // The byte 0xFF never occurs in UTF-8. This request also lacks members and a valid token, so the
  // answer shows that the encoding is checked before both.
  EXPECT_EQ(raw_exchange(owned.endpoint, "{\"token\":\"\xff\"}\n"), refused("stream did not contain valid UTF-8"));

  // A request ID has 1 to 128 bytes: the empty one and the one of 129 are refused, the one of 128
  // is accepted.
  EXPECT_EQ(raw_exchange(owned.endpoint, request(token, "")), refused("Provide a stable request ID up to 128 bytes"));
  EXPECT_EQ(raw_exchange(owned.endpoint, request(token, std::string(129, 'i'))),
            refused("Provide a stable request ID up to 128 bytes"));
  EXPECT_EQ(raw_exchange(owned.endpoint, request(token, std::string(128, 'i'))),
            "{\"result\":\"" + std::string(128, 'i') + "\",\"success\":true}\n");
  // The token is checked before the id.
  EXPECT_EQ(raw_exchange(owned.endpoint, request(std::string(64, '0'), "")), refused("Local tool authentication failed"));
  // The right token without its first digit is refused too; a matching tail is not enough.
  EXPECT_EQ(raw_exchange(owned.endpoint, request(token.substr(1), "x")), refused("Local tool authentication failed"));
  // And after all of that the bridge still answers.
  EXPECT_EQ(raw_exchange(owned.endpoint, request(token, "last")), "{\"result\":\"last\",\"success\":true}\n");

  // A refusal made with a known id carries its receipt.
  auto id_refusal = local_tools::local_error("Provide a stable request ID up to 128 bytes", std::string(129, 'i'));
  // The receipt holds the ID in full even though the ID itself is too long to be accepted.
  EXPECT_EQ(id_refusal.receipt, "uncommitted:" + std::string(129, 'i'));
}

TEST(LocalToolsBridge, SilentAndTricklingClientsGetOneDeadline) {
  OwnedBridge owned([](local_tools::Call& call) { base::ignore(call.reply.send(applied(Value(true)))); });
  // The expected text comes from the socket layer, so the bridge must pass on its time-out message
  // unchanged.
  const auto timed_out = "{\"error\":\"" + base::net::timed_out_text() + "\",\"success\":false}\n";
  auto started = std::chrono::steady_clock::now();
  // Writing is left open here; otherwise the bridge would see the end of the input and answer at
  // once with an invalid request.
  EXPECT_EQ(raw_exchange(owned.endpoint, "", false), timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);

  // One byte every 300 ms would hold a per-read time-out for ever; the request has 2 s in all.
  auto address = base::net::parse_endpoint(owned.endpoint);
  // raw_exchange writes once and then waits for the reply, so a client that trickles its bytes
  // needs a socket of its own.
  auto socket = base::net::connect(*address, base::net::Clock::now() + 2s);
  ASSERT_TRUE(socket.has_value());
  started = std::chrono::steady_clock::now();
  std::string reply;
  // Twenty rounds of 300 ms last about 6 s, well past the 2 s limit, yet the loop still ends if
  // the bridge never answers.
  for (int i = 0; i < 20 && reply.empty(); ++i) {
    // The bridge may close the connection between two rounds, and a failed write then ends the
    // loop.
    if (!socket->write_all("{", base::net::Clock::now() + 1s)) break;
    // The short read also sets the pace: it waits up to 300 ms for a reply before the next byte is
    // sent.
    auto line = socket->read_line(4096, base::net::Clock::now() + 300ms);
    if (line && !line->bytes.empty()) reply = line->bytes;
  }
  EXPECT_EQ(reply, timed_out);
  // The bound lies between the 2 s deadline and the 6 s the loop could run, so a deadline that
  // starts again with each byte fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3500ms);
  EXPECT_EQ(raw_exchange(owned.endpoint, request(owned.token, "after")), "{\"result\":true,\"success\":true}\n");
}

// Anyone on the machine can connect to a bridge's port before a token is checked. Connections
// that another user's process holds open without the token, silent or with the start of a request,
// neither hold back nor crowd out a call that carries it.
TEST(LocalToolsBridge, ConnectionsHeldWithoutTheTokenNeitherDelayNorDenyACall) {
  OwnedBridge owned([](local_tools::Call& call) {
    base::ignore(call.reply.send(applied(Value(std::string(call.request_id)))));
  });
  struct Case {
    int connections;
    std::string_view mode;
  };
  // If connections were served one after another, the smallest case alone would cost 17 × 2 s = 34
  // s, past the 20 s allowed below.
  const Case cases[] = {{17, "silent"}, {40, "partial"}, {200, "silent"}};
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.connections) + " " + std::string(c.mode);
    auto peer = other_user::start_peer({"hold", owned.endpoint, std::to_string(c.connections), std::string(c.mode)});
    ASSERT_TRUE(peer) << peer.error();
    // The peer must report its connections as held before the call is made, or the call could slip
    // in ahead of them.
    const std::string held = other_user::output(*peer);
    ASSERT_TRUE(held.starts_with("held ")) << name << ": " << held;
    // Each case has its own ID, so a reply cannot be mistaken for that of an earlier case.
    const std::string id = "past-" + std::to_string(c.connections);
    const auto started = std::chrono::steady_clock::now();
    auto line = local_tools::call_owner_at(owned.endpoint, owned.token, "deskloom_inspect", Value(base::json::Object{}), id);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(line) << name << ": " << line.error();
    EXPECT_EQ(*line, "{\"result\":\"" + id + "\",\"success\":true}\n") << name;
    // Generous, yet far below the 2 s that each connection ahead of it would cost if they were
    // served one at a time.
    EXPECT_LT(took, 20s) << name;
  }
}

TEST(LocalToolsBridge, UnansweredCallsAreUncertainAndFillTheQueue) {
  // With the default waits, eight calls that nobody answers would make the test slow.
  local_tools::ReplyWaits short_waits{std::chrono::milliseconds(10), 5};
  // No owner ever takes a call: each times out, stays queued, and the ninth finds the queue full.
  OwnedBridge never(nullptr, short_waits);
  // The calls "n-0" to "n-7" fill the eight places. A time-out answers the client but does not
  // take its call out of the queue, so the places stay occupied.
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(raw_exchange(never.endpoint, request(never.token, "n-" + std::to_string(i))),
              "{\"error\":\"Tool outcome not confirmed; retry only with the SAME request ID\",\"success\":false}\n");
  EXPECT_EQ(raw_exchange(never.endpoint, request(never.token, "n-8")),
            "{\"error\":\"Deskloom tool queue unavailable\",\"success\":false}\n");

  // A call dropped unanswered: the outcome is unknown.
  OwnedBridge dropping([](local_tools::Call&) {});
  // The owner took this call and let go of it without using its reply, which gives a different
  // text from a call that was never taken.
  EXPECT_EQ(raw_exchange(dropping.endpoint, request(dropping.token, "d")),
            "{\"error\":\"Deskloom closed; outcome unknown\",\"success\":false}\n");

  // The bridge dropped while a call waits answers it, uncertain, and then refuses connections.
  auto held = std::make_unique<OwnedBridge>(nullptr);
  // Copied because the bridge object is gone by the time the last call uses the endpoint.
  const std::string endpoint = held->endpoint;
  std::string answer;
  // The thread reads the token from `held` before it sends anything. Waiting until the call is
  // queued therefore also ensures that the reset does not destroy the token while it is being
  // read.
  std::thread client([&] { answer = raw_exchange(endpoint, request(held->token, "held")); });
  while (held->bridge->calls().size() == 0) std::this_thread::yield();
  held.reset();
  // The client thread writes `answer`, so it may be read only after the join.
  client.join();
  // Either text may arrive when the bridge stops with a call waiting; both tell the client that
  // the outcome is open.
  EXPECT_TRUE(answer == "{\"error\":\"Provider session closed; inspect outcome before retrying\",\"success\":false}\n" ||
              answer == "{\"error\":\"Deskloom closed; outcome unknown\",\"success\":false}\n")
      << answer;
  // The token and tool do not matter here, since the connection itself is refused once the
  // listener is gone.
  auto after = local_tools::call_owner_at(endpoint, "x", "t", Value(nullptr), "id");
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), base::fs::os_error_text(ECONNREFUSED));
}

// A raw peer on a real listener that answers one connection with the given bytes.
std::string client_reading(const std::string& reply_bytes) {
  auto listener = base::net::Listener::bind_loopback();
  EXPECT_TRUE(listener.has_value());
  // The server needs its own thread because call_owner_at blocks this one until the reply arrives.
  std::thread server([&] {
    // Tells two cases apart: accepting failed, or it ended without a connection. Either way the
    // thread ends and the client reports its own error.
    auto accepted = listener->accept(base::net::Clock::now() + 10s);
    if (!accepted || !*accepted) return;
    // The request is read before the reply is sent, since closing a TCP socket with unread input
    // can reset the connection and lose the reply. The limit of 131072 bytes is twice the longest
    // request line.
    auto request_line = (*accepted)->read_line(1 << 17, base::net::Clock::now() + 5s);
    base::ignore((*accepted)->write_all(reply_bytes, base::net::Clock::now() + 10s));
  });
  auto line = local_tools::call_owner_at(listener->endpoint(), "t", "tool", Value(nullptr), "id");
  // The thread uses the listener and the reply bytes by reference, so it must end before this
  // function returns.
  server.join();
  // The prefix lets one string carry both results, so that a test can compare either with a single
  // check.
  return line ? *line : "FAILED: " + line.error();
}

TEST(LocalToolsClient, ReplyLinesAreGatedAtTheirBound) {
  // 262143 spaces and the feed fill the limit of 262144 bytes exactly. The line is not JSON, and
  // the client still returns it as it came.
  const std::string fits = std::string(local_tools::max_reply_line - 1, ' ') + "\n";
  EXPECT_EQ(client_reading(fits), fits);
  EXPECT_EQ(client_reading(std::string(local_tools::max_reply_line, ' ') + "\n"),
            "FAILED: uncertain, effect may exist: bridge_response_line gate limit=262144 actual=262145; reuse the same "
            "request ID and read deskloom_result");
  // A connection closed without a byte counts as uncertain and not as failed, because the request
  // had already been sent and may have taken effect.
  EXPECT_EQ(client_reading(""),
            "FAILED: uncertain, effect may exist: bridge_response_line gate limit=262144 actual=0; reuse the same "
            "request ID and read deskloom_result");
}

TEST(LocalToolsClient, EndpointsAndRequestSizesAreCheckedBeforeAnythingIsSent) {
  struct Row {
    std::string endpoint;
    std::string failure;
  };
  // The first three cannot be read as an address with a port: a host name, a missing port, and a
  // port above 65535. The last two are well formed but do not point to this machine.
  const Row rows[] = {{"localhost:80", "Invalid local tool endpoint"},
                      {"127.0.0.1", "Invalid local tool endpoint"},
                      {"127.0.0.1:99999", "Invalid local tool endpoint"},
                      {"10.0.0.1:80", "Deskloom tool endpoint must be loopback"},
                      {"[::2]:80", "Deskloom tool endpoint must be loopback"}};
  for (const auto& row : rows) {
    auto line = local_tools::call_owner_at(row.endpoint, "t", "tool", Value(nullptr), "id");
    ASSERT_FALSE(line.has_value());
    EXPECT_EQ(line.error(), row.failure) << row.endpoint;
  }
  EXPECT_TRUE(base::net::parse_endpoint("127.0.0.2:80")->loopback());
  EXPECT_TRUE(base::net::parse_endpoint("[::1]:80")->loopback());

  // 65536 bytes of arguments pass the arguments gate and meet the envelope gate.
  const Value fits(std::string(65534, 'a'));
  // The 65534 letters and their two quotes make 65536 bytes, which the arguments gate still
  // allows. No server is needed, because the size is refused before a connection could fail.
  auto envelope = local_tools::call_owner_at("127.0.0.1:9", "tok", "tool", fits, "id");
  ASSERT_FALSE(envelope.has_value());
  // The other members, names and braces take 60 bytes: 65536 + 60 = 65596. The limit is 65535
  // because the feed is the last byte of the 65536 that the bridge reads.
  EXPECT_EQ(envelope.error(),
            "refused, no effect: bridge_request_envelope gate limit=65535 actual=65596; arguments=65536 envelope=60");
  // One letter more makes 65537 bytes. This request would be too long for the envelope as well, so
  // the error shows that the arguments are checked first.
  auto arguments = local_tools::call_owner_at("127.0.0.1:9", "tok", "tool", Value(std::string(65535, 'a')), "id");
  EXPECT_EQ(arguments.error(), "refused, no effect: bridge_arguments gate limit=65536 actual=65537");
}

}  // namespace

}  // namespace local_tools_test
