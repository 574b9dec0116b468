/*
 * Checks application connections in three parts: the line protocol of the sidecar, the state of
 * connections and sessions, and the argument shapes of the tools. Requests are encoded and
 * compared byte for byte, while responses are read from a line, validated and then turned into
 * invocation outcomes. The state needs its calls in order: register, mark connected, open a
 * session, activate it. `Fixture` runs that sequence and keeps the lease, which later calls pass
 * back together with the workspace and agent. Refusals are mostly compared as whole texts, so
 * rewording a message breaks a test here.
 */
#include <gtest/gtest.h>

#include <string>

#include "application_connections/outcome.hpp"
#include "application_connections/records.hpp"
#include "application_connections/state.hpp"
#include "application_connections/tool_arguments.hpp"
#include "base/json/access.hpp"
#include "base/json/json.hpp"

namespace application_connections {
namespace {

using base::json::Value;

// Takes the parsed value without checking it, so the text must be valid JSON. Text that may fail
// goes to the reading functions directly.
Value json(std::string_view text) { return *base::json::parse(text); }

// Returns a copy, because the encoded line ends with this function. A failed encoding is recorded
// as a test failure and gives an empty string, since ASSERT cannot be used in a function with a
// return value.
std::string line_text(const SidecarRequest& request) {
  auto line = request.encode_line();
  EXPECT_TRUE(line) << line.error();
  return line ? std::string(base::text_view(*line)) : std::string();
}

TEST(ApplicationOutcome, BoundedTextsAndMessages) {
  // The bound is inclusive: 128 bytes pass and 129 do not. The first argument is the name that
  // appears in the error.
  EXPECT_TRUE(validate_bounded_text("application client name", std::string(128, 'n'), 128));
  EXPECT_EQ(validate_bounded_text("application client name", std::string(129, 'n'), 128).error().message,
            "Invalid bounded application client name");
  EXPECT_FALSE(validate_bounded_text("x", "   ", 128));
  // The length is passed explicitly because the literal would otherwise end at its zero byte. A
  // zero byte is refused, as is text made of blanks alone, but a leading blank is allowed.
  EXPECT_FALSE(validate_bounded_text("x", std::string("a\0b", 3), 128));
  EXPECT_TRUE(validate_bounded_text("x", " leading", 128));
  std::string text(2047, 'a');
  text += "\xC3\xA9";  // the 2048th byte falls inside this character
  // The text is 2049 bytes long. Cutting at 2048 would split the last character, so the whole
  // character goes and 2047 bytes remain.
  EXPECT_EQ(bounded_message(text), std::string(2047, 'a'));
  EXPECT_EQ(bounded_message(std::string(2048, 'b')).size(), 2048u);
  // The words are JSON strings, hence the inner quotes. They must match exactly: a capital or a
  // shortened name is not read.
  for (auto [word, readable] : {std::pair{"\"uncertain\"", true}, std::pair{"\"refused_no_effect\"", true},
                                std::pair{"\"Uncertain\"", false}, std::pair{"\"refused\"", false}})
    EXPECT_EQ(base::json::read<OutcomeClass>(word).has_value(), readable) << word;
}

TEST(ApplicationLineProtocol, RequestIdentifiersFollowTheIdentifierRule) {
  const std::string refusal = "request ID must be 1-128 visible ASCII bytes without whitespace";
  // The disconnect command has no fields of its own, so the request ID is the sole thing that can
  // be refused in this test.
  EXPECT_TRUE(SidecarRequest::create(std::string(128, 'r'), DisconnectCommand{}));
  // One byte too long, empty, a blank, a tab, the DEL character and a character outside ASCII. DEL
  // is ASCII but not visible.
  for (std::string bad : {std::string(129, 'r'), std::string(), std::string("a b"), std::string("a\tb"),
                          std::string("a\x7F"), std::string("caf\xC3\xA9")}) {
    auto request = SidecarRequest::create(bad, DisconnectCommand{});
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error(), refusal);
  }
}

// Pins the exact bytes of the request lines. Members come in a fixed order that is not
// alphabetical, and optional fields that are unset are left out instead of being written as null.
TEST(ApplicationLineProtocol, GoldenRequestLines) {
  struct Case {
    SidecarCommand command;
    std::string expected;
  };
  // The secret is written into the line as its plain text. The last field is unset and so does not
  // appear under `pairing`.
  PairingDescriptor pairing{"ws://127.0.0.1:9/host", base::SecretText("tok"), std::nullopt};
  std::vector<Case> cases;
  cases.push_back({ConnectCommand{"runner", ConnectMode::Discover, {}, {}, {}, {}},
                   R"({"version":1,"requestId":"r","command":"connect","runnerKey":"runner","mode":"discover"})"});
  // `pairing` is moved into this case and must not be used again after it.
  cases.push_back({ConnectCommand{"runner", ConnectMode::Pair, {}, std::string("/c"), std::move(pairing), {}},
                   R"({"version":1,"requestId":"r","command":"connect","runnerKey":"runner","mode":"pair","credentialPath":"/c","pairing":{"endpoint":"ws://127.0.0.1:9/host","connectionToken":"tok"}})"});
  cases.push_back({ConnectCommand{"runner", ConnectMode::Reconnect, std::string("/d"), {}, {}, base::SecretText("cred")},
                   R"({"version":1,"requestId":"r","command":"connect","runnerKey":"runner","mode":"reconnect","discoveryPath":"/d","credential":"cred"})"});
  cases.push_back({OpenSessionCommand{"a7-g1", 1, "s", {"local_ephemeral_agent", "deskloom-agent-7", "Ann", true},
                                      {"read"}, "Deskloom", "1"},
                   R"({"version":1,"requestId":"r","command":"open_session","sessionId":"a7-g1","generation":1,"streamId":"s","identity":{"mode":"local_ephemeral_agent","agentId":"deskloom-agent-7","displayName":"Ann","visiblyAgent":true},"requestedCapabilities":["read"],"clientName":"Deskloom","clientVersion":"1"})"});
  cases.push_back({ObserveCommand{"s", 2, 3, 4},
                   R"({"version":1,"requestId":"r","command":"observe","sessionId":"s","generation":2,"afterRevision":3,"limit":4})"});
  // The arguments keep the order they were given in, "b" before "a". Sorting them would change the
  // line.
  cases.push_back({InvokeCommand{"s", 1, "go", 2, json(R"({"b":1,"a":2})"), "c:action", {}, {}},
                   R"({"version":1,"requestId":"r","command":"invoke","sessionId":"s","generation":1,"actionName":"go","definitionRevision":2,"arguments":{"b":1,"a":2},"actionRequestId":"c:action"})"});
  cases.push_back({InvokeCommand{"s", 1, "go", 2, json("{}"), "c", 5, std::string("k")},
                   R"({"version":1,"requestId":"r","command":"invoke","sessionId":"s","generation":1,"actionName":"go","definitionRevision":2,"arguments":{},"actionRequestId":"c","expectedRevision":5,"idempotencyKey":"k"})"});
  cases.push_back({CloseSessionCommand{"s", 1, "bye"},
                   R"({"version":1,"requestId":"r","command":"close_session","sessionId":"s","generation":1,"reason":"bye"})"});
  cases.push_back({DisconnectCommand{}, R"({"version":1,"requestId":"r","command":"disconnect"})"});
  // The loop variable is not const because the command is moved out of the case into the request.
  for (auto& c : cases) {
    auto request = SidecarRequest::create("r", std::move(c.command));
    ASSERT_TRUE(request);
    // The encoded line carries its own line break, so a sender must not add another.
    EXPECT_EQ(line_text(*request), c.expected + "\n");
  }
}

TEST(ApplicationLineProtocol, RequestLineBound) {
  // {"version":1,"requestId":"r","command":"close_session","sessionId":"s","generation":1,"reason":"..."}
  const std::size_t frame = std::string(R"({"version":1,"requestId":"r","command":"close_session","sessionId":"s","generation":1,"reason":""})").size();
  // The bound includes the line break: `frame` bytes plus 65535 - `frame` letters make 65535, and
  // the break makes 65536. One more letter below is too much.
  auto exact = SidecarRequest::create("r", CloseSessionCommand{"s", 1, std::string(65535 - frame, 'x')});
  EXPECT_EQ(line_text(*exact).size(), 65536u);
  auto over = SidecarRequest::create("r", CloseSessionCommand{"s", 1, std::string(65536 - frame, 'x')});
  // Creating the request succeeds even when it is too long. The size is checked during encoding,
  // so callers must handle an error there as well.
  EXPECT_EQ(over->encode_line().error(), "Sidecar request exceeds the 65536 byte line bound");
}

TEST(ApplicationLineProtocol, ResponseLinesReadStrictly) {
  struct Case {
    std::string line;
    bool readable;
  };
  // Member order is free, and null is accepted for `result` and `error`. Unknown or repeated
  // members, text after the object, invalid UTF-8, an empty line and values of the wrong type are
  // refused. An error object needs all three of its members and no others. The version 4294967296
  // is one more than an unsigned 32-bit number can hold.
  const std::vector<Case> cases = {
      {R"({"version":1,"requestId":"r","ok":true,"outcome":"accepted"})", true},
      {R"({"outcome":"completed","ok":true,"requestId":"r","version":1,"result":null,"error":null})", true},
      {R"({"version":1,"requestId":"r","ok":true,"outcome":"accepted","extra":1})", false},
      {R"({"version":1,"requestId":"r","ok":true,"ok":true,"outcome":"accepted"})", false},
      {R"({"version":4294967296,"requestId":"r","ok":true,"outcome":"accepted"})", false},
      {R"({"version":1,"requestId":"r","ok":true,"outcome":"accepted"} x)", false},
      {"{\"version\":1,\"requestId\":\"\xFF\",\"ok\":true,\"outcome\":\"accepted\"}", false},
      {"", false},
      {R"({"version":1,"requestId":"r","ok":"yes","outcome":"accepted"})", false},
      {R"({"version":1,"requestId":"r","ok":false,"outcome":"failed_no_effect","error":{"code":"c","message":"m"}})", false},
      {R"({"version":1,"requestId":"r","ok":false,"outcome":"failed_no_effect","error":{"code":"c","message":"m","retryable":true,"x":1}})", false},
      {R"({"version":1,"requestId":"r","ok":true,"outcome":"Accepted"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_response_line(c.line).has_value(), c.readable) << c.line;
}

TEST(ApplicationLineProtocol, ResponseValidationOrderAndSummary) {
  struct Case {
    std::string line;
    std::string expected;
  };
  // The first line has both a wrong version and a wrong ID, and the version is reported, so it is
  // checked first. Such lines are readable: `read_response_line` judges the shape, `validate` the
  // meaning. An error that is null counts as omitted. Success together with `uncertain` is a valid
  // combination, shown by the empty expected text.
  const std::vector<Case> cases = {
      {R"({"version":2,"requestId":"other","ok":true,"outcome":"accepted"})", "Unsupported sidecar response version"},
      {R"({"version":1,"requestId":"other","ok":true,"outcome":"accepted"})", "Sidecar response correlation mismatch"},
      {R"({"version":1,"requestId":"r","ok":true,"outcome":"accepted","error":{"code":"c","message":"m","retryable":false}})",
       "Successful sidecar response carried an error"},
      {R"({"version":1,"requestId":"r","ok":false,"outcome":"uncertain","error":null})",
       "Failed sidecar response omitted its error"},
      {R"({"version":1,"requestId":"r","ok":true,"outcome":"uncertain","result":{}})", ""},
  };
  for (const auto& c : cases) {
    auto response = read_response_line(c.line);
    ASSERT_TRUE(response) << response.error();
    auto valid = response->validate("r");
    EXPECT_EQ(valid ? std::string() : valid.error(), c.expected) << c.line;
  }
  auto failed = read_response_line(
      R"({"version":1,"requestId":"r","ok":false,"outcome":"failed_no_effect","result":null,"error":{"code":"E","message":"m","retryable":false}})");
  // The summary has the error's code but not its message, and says whether there is a result
  // without showing it. A null result counts as none.
  EXPECT_EQ(base::json::access::compact_text(response_metadata(*failed)),
            R"({"errorCode":"E","hasResult":false,"ok":false,"outcome":"failed_no_effect","requestId":"r"})");
  auto ok = read_response_line(R"({"version":1,"requestId":"r","ok":true,"outcome":"completed","result":1})");
  // `errorCode` is written as null when there is no error, so the summary keeps the same members
  // in both cases.
  EXPECT_EQ(base::json::access::compact_text(response_metadata(*ok)),
            R"({"errorCode":null,"hasResult":true,"ok":true,"outcome":"completed","requestId":"r"})");
}

// --- The state model.

ConnectionRegistration registration(std::string id, std::uint64_t workspace = 3) {
  // A valid registration in workspace 3, the workspace the state calls below use. Tests change one
  // field at a time to reach a single refusal.
  ConnectionRegistration r;
  r.connection_id = std::move(id);
  r.display_name = "CRM";
  r.runner_key = "runner";
  r.allow_all_workspace_agents = true;
  r.workspace_id = workspace;
  return r;
}

// A connected "crm" with an active session for agent 7 in workspace 3. By default "write" is
// requested but only "read" is granted, which lets a test advertise an action whose capability was
// asked for but not given.
struct Fixture {
  ApplicationConnections state;
  SessionLease lease;

  explicit Fixture(std::vector<std::string> requested = {"read", "write"}, std::vector<std::string> granted = {"read"}) {
    // EXPECT is used because ASSERT returns from the function, which a constructor does not allow.
    EXPECT_TRUE(state.register_connection(registration("crm")));
    EXPECT_TRUE(state.mark_connected(3, "crm"));
    // The lease identifies this session in the later calls. Activation must follow the opening,
    // because it takes the lease and checks the grant against what was requested.
    lease = *state.open_session(3, "crm", 7, requested);
    EXPECT_TRUE(state.activate_session(3, 7, lease, granted));
  }
};

// Requires "read", the capability `Fixture` is granted, so the action is accepted unless a test
// changes it.
AdvertisedAction action(std::string name, std::uint64_t revision = 1) {
  return AdvertisedAction{std::move(name), revision, "Does it", "realtime", "read", false, nullptr, nullptr};
}

TEST(ApplicationState, RegistrationRules) {
  ApplicationConnections state;
  EXPECT_EQ(*state.register_connection(registration("crm")), 1u);
  EXPECT_TRUE(state.forget_connection(3, "crm"));
  // The number goes on to 2 after the connection was forgotten. An ID that is registered again can
  // thus be told apart from its earlier registration, which is how old leases are recognised.
  EXPECT_EQ(*state.register_connection(registration("crm")), 2u);
  struct Case {
    ConnectionRegistration r;
    std::string expected;
  };
  auto named = [](std::string name) {
    auto r = registration("n");
    r.display_name = std::move(name);
    return r;
  };
  auto keyed = registration("k");
  keyed.runner_key = "a b";
  // The names cover one byte over the bound, blanks, nothing and a zero byte. The last case
  // depends on "crm" still being registered from above.
  std::vector<Case> cases = {
      {registration("a b"), "connection ID must be 1-128 visible ASCII bytes without whitespace"},
      {keyed, "Runner key must be 1-128 visible ASCII bytes without whitespace"},
      {named(std::string(121, 'x')), "display name must be 1-120 bytes"},
      {named("   "), "display name must be 1-120 bytes"},
      {named(""), "display name must be 1-120 bytes"},
      {named(std::string("a\0", 2)), "display name must be 1-120 bytes"},
      {registration("w", 0), "Workspace ID must be nonzero"},
      {registration("crm"), "Connection ID already exists"},
  };
  for (auto& c : cases) EXPECT_EQ(state.register_connection(c.r).error(), c.expected);
  EXPECT_TRUE(state.register_connection(named(std::string(120, 'x'))));
  // The refused cases left nothing behind: "crm", the 120-byte name under "n" and these 30 make
  // exactly 32.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(state.register_connection(registration("c" + std::to_string(i))));
  // With the limit reached, a known ID is still reported as a duplicate, so that check comes
  // before the limit.
  EXPECT_EQ(state.register_connection(registration("crm")).error(), "Connection ID already exists");
  EXPECT_EQ(state.register_connection(registration("late")).error(), "Connection limit is 32");
}

TEST(ApplicationState, SummariesAndEligibility) {
  ApplicationConnections state;
  auto b = registration("b");
  b.allow_all_workspace_agents = false;
  // Agent 6 is on both lists, and the denial wins. Agent 5 is allowed and not denied.
  b.allowed_agents = {5, 6};
  b.denied_agents = {6};
  ASSERT_TRUE(state.register_connection(b));
  ASSERT_TRUE(state.register_connection(registration("a")));
  ASSERT_TRUE(state.register_connection(registration("other", 9)));
  ASSERT_TRUE(state.sidecar_failed(3, "a", "boom"));
  auto rows = state.summaries(3, 6);
  // The connection in workspace 9 is not listed. The rows are ordered by ID, not by registration,
  // so "a" comes first although "b" was added before it.
  ASSERT_EQ(rows.size(), 2u);
  // Eligibility depends on the agent and not on the phase: a failed connection still shows
  // `eligible` as true.
  EXPECT_EQ(base::json::access::compact_text(base::json::to_sorted_value(rows[0])),
            R"({"activeSessions":0,"connectionId":"a","displayName":"CRM","eligible":true,"lastError":"boom","phase":"failed"})");
  EXPECT_FALSE(rows[1].eligible);
  EXPECT_TRUE(state.summaries(3, 5)[1].eligible);
  EXPECT_EQ(state.summaries(3, 5)[1].last_error, std::nullopt);
}

TEST(ApplicationState, SessionsAndLeases) {
  Fixture f;
  // The session ID is built from agent 7 and generation 1. The stream ID adds the workspace and
  // the connection.
  EXPECT_EQ(f.lease.session_id, "a7-g1");
  EXPECT_EQ(f.lease.stream_id, "verlith:w3:ccrm:a7:g1");
  // Opening again with the same capabilities returns the existing lease, and their order does not
  // matter. A different set is refused instead of changing the session.
  EXPECT_EQ(*f.state.open_session(3, "crm", 7, {"write", "read"}), f.lease);
  EXPECT_EQ(f.state.open_session(3, "crm", 7, {"read"}).error(),
            "Existing session was admitted with different requested capabilities");
  EXPECT_EQ(f.state.caller_session(3, 6, f.lease).error(), "Application session belongs to another caller");
  // A host can grant no more than was requested, and "admin" was not.
  EXPECT_EQ(f.state.activate_session(3, 7, f.lease, {"admin"}).error(),
            "Host granted a capability the caller did not request");
  ASSERT_TRUE(f.state.close_agent_session(3, "crm", 7));
  EXPECT_EQ(f.state.caller_session(3, 7, f.lease).error(), "Application session not found or revoked");
  // The reopened session has generation 3, not 2, so generations must not be taken as consecutive.
  // The old lease with generation 1 cannot match it.
  EXPECT_EQ(f.state.open_session(3, "crm", 7, {"read"})->generation, 3u);
  // Closing for an agent without a session is no error. The call succeeds with an empty value.
  EXPECT_EQ(*f.state.close_agent_session(3, "crm", 99), std::nullopt);

  std::vector<std::string> many;
  // 65 capabilities are one over the limit. After one is removed, the same agent can open its
  // session, so the refusal left nothing in the way.
  for (int i = 0; i < 65; ++i) many.push_back("c" + std::to_string(i));
  EXPECT_EQ(f.state.open_session(3, "crm", 8, many).error(), "Capability limit is 64");
  many.pop_back();
  EXPECT_TRUE(f.state.open_session(3, "crm", 8, many));
  EXPECT_EQ(f.state.open_session(3, "crm", 9, {"a", "a"}).error(), "Duplicate requested capability");

  // Agents 7 and 8 already have sessions, and agents 10 to 71 add 62, which makes 64. Agent 100 is
  // refused, but agent 10 still gets its existing session because reuse adds none.
  for (std::uint64_t agent = 10; agent < 72; ++agent) ASSERT_TRUE(f.state.open_session(3, "crm", agent, {}));
  EXPECT_EQ(f.state.open_session(3, "crm", 100, {}).error(), "Session limit is 64");
  EXPECT_TRUE(f.state.open_session(3, "crm", 10, {}));

  ApplicationConnections wide;
  // The connection ID is valid by itself, but the stream ID puts 18 more characters around it.
  // That makes 138, over the bound of 128, so the failure comes at opening and not at
  // registration.
  ASSERT_TRUE(wide.register_connection(registration(std::string(120, 'c'))));
  ASSERT_TRUE(wide.mark_connected(3, std::string(120, 'c')));
  EXPECT_EQ(wide.open_session(3, std::string(120, 'c'), 7, {}).error(),
            "stream ID must be 1-128 visible ASCII bytes without whitespace");

  // The connection is disconnected before it is forgotten, as forgetting requires. The new "crm"
  // has another incarnation, and the old lease is refused for that reason before its session is
  // looked up.
  ASSERT_TRUE(f.state.mark_disconnected(3, "crm"));
  ASSERT_TRUE(f.state.forget_connection(3, "crm"));
  ASSERT_TRUE(f.state.register_connection(registration("crm")));
  ASSERT_TRUE(f.state.mark_connected(3, "crm"));
  EXPECT_EQ(f.state.caller_session(3, 7, f.lease).error(), "Stale application registration incarnation");
}

TEST(ApplicationState, DeniedAgentsCannotOpenOrReuse) {
  Fixture f;
  // Denies agent 7 after its session was opened. The call below asks for the same capabilities,
  // which would otherwise return the existing lease, so eligibility must be checked before reuse.
  f.state.owner_connection_mut(3, "crm").value()->registration.denied_agents.insert(7);
  EXPECT_EQ(f.state.open_session(3, "crm", 7, {"read", "write"}).error(),
            "Caller is not eligible for this application connection");
}

TEST(ApplicationState, ActionCatalogues) {
  Fixture f;
  // Gives the error text, or an empty string on success, so both can be compared in the same way.
  auto replace = [&](std::uint64_t revision, std::vector<AdvertisedAction> actions) {
    auto done = f.state.replace_actions(3, 7, f.lease, revision, std::move(actions));
    return done ? std::string() : done.error();
  };
  // Revision zero stands for no catalogue yet, so it is accepted empty and refused with an action
  // in it.
  EXPECT_EQ(replace(0, {}), "");
  EXPECT_EQ(replace(0, {action("a")}), "A zero action catalogue revision must be empty");
  std::vector<AdvertisedAction> many;
  for (int i = 0; i < 257; ++i) many.push_back(action("a" + std::to_string(i)));
  EXPECT_EQ(replace(1, many), "Action limit is 256");
  many.pop_back();
  EXPECT_EQ(replace(1, many), "");
  // Builds a catalogue of one action "x" with a single field changed, so the expected error can
  // come from that field alone.
  auto with = [](auto change) {
    auto a = action("x");
    change(a);
    return std::vector{a};
  };
  struct Case {
    std::vector<AdvertisedAction> actions;
    std::string expected;
  };
  // Covers reserved name prefixes, the name rule, descriptions that are too long, blank or contain
  // a zero byte, the exact spelling of the semantics, revision zero, a capability that was
  // requested but not granted, and a name used twice.
  std::vector<Case> cases = {
      {{action("deskloom_plan")}, "Application action collides with a reserved Deskloom tool namespace"},
      {{action("application_invoke")}, "Application action collides with a reserved Deskloom tool namespace"},
      {{action("a b")}, "action name must be 1-128 visible ASCII bytes without whitespace"},
      {with([](auto& a) { a.description = std::string(4097, 'd'); }), "action description must be 1-4096 bytes"},
      {with([](auto& a) { a.description = "   "; }), "action description must be 1-4096 bytes"},
      {with([](auto& a) { a.description = std::string("a\0", 2); }), "action description must be 1-4096 bytes"},
      {with([](auto& a) { a.semantics = "Realtime"; }), "Action semantics must be realtime or durable"},
      {with([](auto& a) { a.definition_revision = 0; }), "Action definition revision must be positive"},
      {with([](auto& a) { a.required_capability = "write"; }), "Action x requires an ungranted capability"},
      {{action("x"), action("x")}, "Duplicate advertised action name"},
  };
  for (auto& c : cases) EXPECT_EQ(replace(5, c.actions), c.expected);
  // The refused catalogues changed nothing: the 256 actions of revision 1 are still listed, and
  // revision 5 is still free to use.
  EXPECT_EQ(f.state.actions(3, 7, f.lease)->size(), 256u);
  // Reserved prefixes are compared with case and include the underscore, so these two similar
  // names pass. The description is exactly at its bound of 4096 bytes.
  EXPECT_EQ(replace(5, {action("Deskloom_x"), action("deskloomx"), action("b"),
                        with([](auto& a) { a.description = std::string(4096, 'd'); })[0]}),
            "");
  auto listed = *f.state.actions(3, 7, f.lease);
  // Sorted by byte value, which puts capitals before small letters.
  EXPECT_EQ(listed[0].action_name, "Deskloom_x");
  EXPECT_EQ(listed[1].action_name, "b");
  // Sending the same content again under the same revision is accepted, so a repeated delivery
  // does no harm. Changed content needs a higher revision.
  EXPECT_EQ(replace(5, {action("Deskloom_x"), action("deskloomx"), action("b"),
                        with([](auto& a) { a.description = std::string(4096, 'd'); })[0]}),
            "");
  EXPECT_EQ(replace(5, {action("b")}), "Action catalogue content changed without a revision change");
  EXPECT_EQ(replace(4, {action("b")}), "Stale action catalogue revision");
  EXPECT_EQ(replace(6, {action("b")}), "");
}

TEST(ApplicationState, Invocations) {
  Fixture f;
  ASSERT_TRUE(f.state.replace_actions(3, 7, f.lease, 1, {action("go", 4)}));
  // The defaults match the action registered above, so a call with an ID alone is a valid
  // invocation.
  auto begin = [&](std::string id, std::uint64_t revision = 4, Value args = Value(base::json::Object())) {
    auto permit = f.state.begin_invocation(3, 7, f.lease, id, "go", revision, args);
    return permit ? std::string() : permit.error();
  };
  EXPECT_EQ(begin(std::string(128, 'r')), "");
  EXPECT_EQ(begin(std::string(129, 'r')), "request ID must be 1-128 visible ASCII bytes without whitespace");
  // The caller must name the definition revision it saw. A refused invocation does not take up a
  // pending place, which the count below relies on.
  EXPECT_EQ(begin("s", 3), "Stale action definition revision: requested 3, current 4");
  // {"k":"..."} is 8 bytes around the text.
  EXPECT_EQ(begin("big", 4, json("{\"k\":\"" + std::string(32760, 'x') + "\"}")), "");
  EXPECT_EQ(begin("bigger", 4, json("{\"k\":\"" + std::string(32761, 'x') + "\"}")),
            "Action arguments exceed the 32768 byte bound");
  // The long ID, "big" and these six fill the eight pending places.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(begin("p" + std::to_string(i)), "");
  // All places are taken, yet the repeated ID is what gets reported, so that check comes first.
  EXPECT_EQ(begin("p0"), "Request ID is already pending");
  EXPECT_EQ(begin("p9"), "Pending action limit is 8");
  // Finishing frees a place, and "p9" then fits. The same outcome a second time is refused because
  // its invocation is no longer pending.
  auto done = uncertain_outcome("p0", "x");
  EXPECT_TRUE(f.state.finish_invocation(3, 7, f.lease, done));
  EXPECT_EQ(f.state.finish_invocation(3, 7, f.lease, done).error(), "Invocation is not pending for this caller session");
  EXPECT_EQ(begin("p9"), "");

  // Disconnecting ends the eight pending invocations and returns an outcome for each. They are
  // ordered by request ID, so "big" comes before the ID that was started first.
  auto outcomes = *f.state.mark_disconnected(3, "crm");
  ASSERT_EQ(outcomes.size(), 8u);
  EXPECT_EQ(outcomes[0].request_id, "big");
  EXPECT_EQ(*outcomes[0].error,
            "Application connection closed before the outcome was reconciled; do not replay with a new request ID");
}

TEST(ApplicationState, OutcomesFromResponses) {
  // Session "a7-g1" at generation 1. The results in the lines below must name both to be accepted.
  SessionLease lease{"crm", "a7-g1", "s", 1, 1};
  struct Case {
    std::string line;
    std::string expected;
  };
  // The outcome carries "act", the caller's ID, not the "x" of the sidecar request. A completed
  // result is unwrapped to its `actionResult` only when session and generation match and nothing
  // else is in it. Otherwise the outcome is uncertain and not failed, since the action may have
  // run. The result of an accepted response is dropped, and a failure's code and message are
  // joined into one text.
  const std::vector<Case> cases = {
      {R"({"version":1,"requestId":"x","ok":true,"outcome":"completed","result":{"sessionId":"a7-g1","generation":1,"actionResult":{"v":2}}})",
       R"({"class":"completed","error":null,"requestId":"act","result":{"v":2}})"},
      {R"({"version":1,"requestId":"x","ok":true,"outcome":"completed","result":{"sessionId":"a7-g1","generation":2,"actionResult":1}})",
       R"({"class":"uncertain","error":"Completed response targeted a stale or malformed session","requestId":"act","result":null})"},
      {R"({"version":1,"requestId":"x","ok":true,"outcome":"completed","result":{"sessionId":"a7-g1","generation":1,"actionResult":1,"x":0}})",
       R"({"class":"uncertain","error":"Completed response targeted a stale or malformed session","requestId":"act","result":null})"},
      {R"({"version":1,"requestId":"x","ok":true,"outcome":"accepted","result":5})",
       R"({"class":"accepted","error":null,"requestId":"act","result":null})"},
      {R"({"version":1,"requestId":"x","ok":false,"outcome":"failed_no_effect","error":{"code":"E","message":"boom","retryable":false}})",
       R"({"class":"failed_no_effect","error":"E: boom","requestId":"act","result":null})"},
  };
  for (const auto& c : cases) {
    auto outcome = invocation_outcome_from_response(*read_response_line(c.line), lease, "act");
    EXPECT_EQ(base::json::access::compact_text(base::json::to_sorted_value(outcome)), c.expected);
  }
  std::string message(1023, 'm');
  // The euro sign covers bytes 1024 to 1026. The cut would split it, so it goes as a whole
  // together with what follows.
  message += "\xE2\x82\xAC" + std::string(1000, 'z');
  auto synthetic = synthetic_uncertain_response("x", message);
  EXPECT_EQ(synthetic.error->message, std::string(1023, 'm'));
  EXPECT_EQ(synthetic.error->code, "sidecar/outcome_unknown");
  EXPECT_FALSE(synthetic.error->retryable);
  // A refused request may be tried again, while an uncertain one above may not, since it may
  // already have taken effect.
  EXPECT_TRUE(synthetic_refused_response("x", "m").error->retryable);
}

TEST(ApplicationState, FailingTheSidecarCutsTheMessage) {
  Fixture f;
  // The euro sign starts one byte earlier here, at 1023, and still does not fit, so 1022 letters
  // remain.
  std::string message(1022, 'm');
  message += "\xE2\x82\xAC" + std::string(975, 'z');
  ASSERT_TRUE(f.state.sidecar_failed(3, "crm", message));
  EXPECT_EQ(*f.state.connections().at("crm").last_error, std::string(1022, 'm'));
  // A failed connection is not a disconnected one. It must be marked disconnected before it can be
  // forgotten.
  EXPECT_EQ(f.state.forget_connection(3, "crm").error(), "Disconnect the application connection before forgetting it");
}

// `base` is the revision the change builds on. The tick of 11 is fixed so that the test can
// recognise it later.
ApplicationObservation delta(std::uint64_t revision, std::optional<std::uint64_t> base) {
  return ApplicationObservation{"delta", revision, base, 11, json(R"({"d":1})"), std::nullopt};
}

TEST(ApplicationState, ObservationBuffer) {
  Fixture f;
  auto record = [&](ApplicationObservation o, std::uint64_t generation = 1) {
    auto done = f.state.record_observation("crm", "a7-g1", generation, std::move(o));
    return done ? std::string() : done.error();
  };
  // A delta without a base cannot be applied to anything. The call succeeds, but what is stored is
  // a request to resync and not the delta.
  EXPECT_EQ(record(delta(1, std::nullopt)), "");
  auto read = *f.state.observations(3, 7, f.lease, 0, 64);
  ASSERT_EQ(read.observations.size(), 1u);
  EXPECT_EQ(read.observations[0].kind, "resync_required");
  EXPECT_EQ(*read.observations[0].reason, "Observation revision gap");
  EXPECT_TRUE(read.resync_required);
  // A snapshot stands on its own, so it may jump to revision 5. It replaces the buffer and ends
  // the need to resync.
  EXPECT_EQ(record(ApplicationObservation{"snapshot", 5, {}, {}, json("{}"), {}}), "");
  read = *f.state.observations(3, 7, f.lease, 0, 64);
  EXPECT_EQ(read.observations.size(), 1u);
  EXPECT_FALSE(read.resync_required);
  EXPECT_EQ(record(ApplicationObservation{"snapshot", 5, {}, {}, json("{}"), {}}), "Observation revision is stale or duplicated");
  // Builds on the current revision 5, so it continues without a gap.
  EXPECT_EQ(record(delta(6, 5)), "");
  EXPECT_EQ(record(delta(7, 6), 2), "Stale application session generation");
  // A resync marker is accepted even with the older revision 3. It replaces what was buffered and
  // is stored under the current revision, 6.
  EXPECT_EQ(record(ApplicationObservation{"resync_required", 3, {}, {}, nullptr, std::string("r")}), "");
  read = *f.state.observations(3, 7, f.lease, 0, 64);
  ASSERT_EQ(read.observations.size(), 1u);
  EXPECT_EQ(read.observations[0].revision, 6u);
  EXPECT_EQ(read.current_revision, 6u);
  // A reader that is already at revision 6 does not get the marker again.
  EXPECT_FALSE(f.state.observations(3, 7, f.lease, 6, 64)->resync_required);

  EXPECT_EQ(record(ApplicationObservation{"snapshot", 10, {}, {}, nullptr, {}}), "");
  // The snapshot and the 127 deltas from 11 to 137 fill the buffer with 128 entries.
  for (std::uint64_t r = 11; r < 138; ++r) ASSERT_EQ(record(delta(r, r - 1)), "");
  // The limit is held between 1 and 64: zero still returns one entry, and 500 returns 64.
  EXPECT_EQ(f.state.observations(3, 7, f.lease, 0, 0)->observations.size(), 1u);
  EXPECT_EQ(f.state.observations(3, 7, f.lease, 0, 500)->observations.size(), 64u);
  // The 129th entry does not push out the oldest, because the remaining deltas would lack their
  // start. The whole buffer gives way to a single resync marker, and the call itself still
  // succeeds.
  EXPECT_EQ(record(delta(138, 137)), "");
  read = *f.state.observations(3, 7, f.lease, 0, 64);
  ASSERT_EQ(read.observations.size(), 1u);
  EXPECT_EQ(*read.observations[0].reason, "Verlith observation buffer exceeded its bound");
  EXPECT_EQ(read.observations[0].server_tick, 11u);

  // With its quotes the payload takes 32702 bytes, below the bound. The size counts the whole
  // observation, so the other members push it over.
  auto big = ApplicationObservation{"resync_required", 200, {}, {}, Value(std::string(32700, 'p')), {}};
  EXPECT_EQ(record(big), "Observation exceeds the 32768 byte bound");
}

TEST(ApplicationToolArguments, Shapes) {
  struct Case {
    std::string text;
    bool connections, actions, observe, invoke;
  };
  // Arguments may be an object or an array in field order, where optional fields at the end can be
  // left out. Unknown members, negative revisions, and limits that are text or fractions are
  // refused. For an invocation `arguments` must be present but may be null, and null is also
  // accepted for the two optional fields.
  const std::vector<Case> cases = {
      {"{}", true, false, false, false},
      {"[]", true, false, false, false},
      {"null", false, false, false, false},
      {R"({"connection_id":"c"})", false, true, true, false},
      {R"(["c"])", false, true, true, false},
      {R"({"connection_id":"c","after_revision":-1})", false, false, false, false},
      {R"({"connection_id":"c","limit":"5"})", false, false, false, false},
      {R"({"connection_id":"c","limit":1.5})", false, false, false, false},
      {R"({"connection_id":"c","action_name":"a","definition_revision":1,"arguments":null,"expected_revision":null,"idempotency_key":null})",
       false, false, false, true},
      {R"(["c","a",1,{}])", false, false, false, true},
      {R"({"connection_id":"c","action_name":"a","definition_revision":1})", false, false, false, false},
      {R"({"connection_id":"c","action_name":"a","definition_revision":1,"arguments":{},"x":1})", false, false, false, false},
  };
  // Each text goes to the four parsers, so a shape meant for one tool is also checked against the
  // others.
  for (const auto& c : cases) {
    auto v = json(c.text);
    EXPECT_EQ(parse_arguments<ConnectionsArguments>(v).has_value(), c.connections) << c.text;
    EXPECT_EQ(parse_arguments<ActionsArguments>(v).has_value(), c.actions) << c.text;
    EXPECT_EQ(parse_arguments<ObserveArguments>(v).has_value(), c.observe) << c.text;
    EXPECT_EQ(parse_arguments<InvokeArguments>(v).has_value(), c.invoke) << c.text;
  }
  EXPECT_EQ(parse_arguments<InvokeArguments>(json("1")).error().message, "Malformed application tool arguments");
  auto observe = *parse_arguments<ObserveArguments>(json(R"({"connection_id":"c"})"));
  // Without further fields the reading starts at revision 0 with the largest limit, 64.
  EXPECT_EQ(observe.after_revision, 0u);
  EXPECT_EQ(observe.limit, 64u);
}

}  // namespace
}  // namespace application_connections
