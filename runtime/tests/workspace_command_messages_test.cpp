// Replies, client controls and the command upload between a viewer and a workspace's owner: the
// readers and writers, the fragments and their reassembly, the owner's intake of a real peer's
// messages, the viewer's outgoing queue, and both halves talking through a message link.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/build_paths.hpp"
#include "base/fs/fd.hpp"
#include "base/hash.hpp"
#include "base/process/process.hpp"
#include "message_links.hpp"
#include "workspace_commands/message_link.hpp"
#include "workspace_commands/messages.hpp"
#include "workspace_commands/workspace_commands.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace workspace_command_messages_test {

namespace {

namespace wc = workspace_commands;
using workspace_commands_test::link_kinds;
using workspace_commands_test::LinkKind;

// A fixed clock that the code under test receives as an argument, so expiry cases need no real
// waiting. Other times are offsets from it: a session's authority ends at +600'000 and a command's
// ID starts with the time at +60'000.
constexpr std::uint64_t now_ms = 1'700'000'000'000;

// The admitted identity of a viewer session on the owner.
wc::HumanContext tablet() { return {"account-7", "tablet", "remote-w", "host-1", base::WorkspaceId(1), now_ms + 600'000}; }

// The ID, agent and hosts are fixed, so two calls with the same text build the same command. Tests
// that need several commands at once must replace the ID, as it is what receipts are matched by.
wc::Command message_command(std::string text = "hi") {
  return wc::Command{2, std::to_string(now_ms + 60'000) + "-abc", "remote-w", "host-1",
                     wc::Message{base::AgentId(200), 1, std::move(text)}};
}

TEST(WorkspaceCommandMessages, RepliesAndControlsReadStrictlyAndWriteInOrder) {
  struct Case {
    std::string text;
    std::string result;  // the compact text written back, or the refusal's beginning
    // Chooses the reader and writer pair: true for what a viewer sends, false for what an owner
    // replies.
    bool control = false;
  };
  const std::vector<Case> cases = {
      {R"({"now_ms":5,"type":"host_clock"})", R"({"type":"host_clock","now_ms":5})"},
      {R"({"type":"host_clock","now_ms":5,"id":"x"})", "unknown field `id`"},
      {R"({"type":"command_receipt","id":"a","outcome":"done","detail":""})", "unknown variant `done`"},
      {R"({"type":"command_receipt","id":"a","outcome":"queued"})", "missing field `detail`"},
      {R"({"detail":"d","outcome":"completed","id":"a","type":"command_receipt"})",
       R"({"type":"command_receipt","id":"a","outcome":"completed","detail":"d"})"},
      {R"({"type":"receipts","id":"a"})",
       "unknown variant `receipts`, expected one of `sync_capabilities`, `host_clock`, `command_receipt`, "
       "`command_refused`, `document_page`, `document_refused`, `session_refused`"},
      {R"({"reason":"capacity","type":"session_refused"})", R"({"type":"session_refused","reason":"capacity"})"},
      {R"({"type":"session_refused"})", "missing field `reason`"},
      {R"({"type":"sync_capabilities","id":"verlith-document-sync-v1","version":1})",
       R"({"type":"sync_capabilities","id":"verlith-document-sync-v1","version":1})"},
      {R"({"id":"a1","type":"receipt_query"})", R"({"type":"receipt_query","id":"a1"})", true},
      {R"({"type":"receipt_query","id":"a1","extra":true})", "unknown field `extra`", true},
      {R"({"type":"query","id":"a1"})", "unknown variant `query`, expected one of `sync`, `command`, `receipt_query`, `read`",
       true},
      {R"({"type":"receipt_query","type":"receipt_query","id":"a1"})", "duplicate field `type`", true},
      // A replication request inside "sync" is read by its own strict reader.
      {R"({"request":{"cursor":{"sequence":4,"epoch":"e"},"delivery":3,"operation":"ack"},"id":"s-1","type":"sync"})",
       R"({"type":"sync","id":"s-1","request":{"operation":"ack","delivery":3,"cursor":{"epoch":"e","sequence":4},"lower":null}})",
       true},
      {R"({"type":"sync","id":"s-1","request":{"operation":"ack","delivery":3}})", "missing field `cursor`", true},
      {R"({"type":"sync","id":"s-1","request":{"operation":"unsubscribe","note":1}})", "unknown field `note`", true},
      {R"({"type":"sync","id":"s-1","request":{"operation":"sample"}})", "unknown variant `sample`", true},
      {R"({"type":"sync","id":"s-1","request":{}})", "missing field `operation`", true},
      {R"({"type":"read","id":"verlith-document-sync-v1","request":{"document":{"surface":"workspace"},"revision":null,"offset":0,"limit":1}})",
       R"({"type":"read","id":"verlith-document-sync-v1","request":{"document":{"surface":"workspace"},"revision":null,"offset":0,"limit":1}})",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The result needs a value before the branch is known; both branches below overwrite this
    // empty failure.
    base::Result<std::string> written = base::fail(std::string());
    if (c.control) {
      auto read = wc::read_control(c.text);
      written = read ? wc::write_control(*read) : base::Result<std::string>(base::fail(read.error()));
    } else {
      auto read = wc::read_reply(c.text);
      written = read ? wc::write_reply(*read) : base::Result<std::string>(base::fail(read.error()));
    }
    // A refusal is compared by its beginning, so a case may leave out the tail, such as the list
    // of expected variants. A case that goes the wrong way fails too: text accepted by mistake is
    // compared with the refusal sentence, and a refusal is compared with the expected JSON.
    if (written) EXPECT_EQ(*written, c.result);
    else EXPECT_EQ(written.error().rfind(c.result, 0), 0u) << written.error();
  }
  // The command control carries the command's compact text unchanged.
  const wc::Command command = message_command();
  // The expected text is put together around the output of compact_command, so a writer that
  // reordered or reformatted the inner command would fail here.
  EXPECT_EQ(*wc::write_control(wc::CommandControl{command}),
            R"({"type":"command","command":)" + *wc::compact_command(command) + "}");
  wc::Receipt receipt;
  receipt.id = "7-a";
  receipt.outcome = wc::Outcome::Completed;
  receipt.detail = "Host archived completed tasks and deliveries";
  const wc::CommandReceiptReply r = wc::reply(receipt);
  EXPECT_EQ(*wc::write_reply(wc::CommandReceipt{r.id, r.outcome, r.detail}),
            R"({"type":"command_receipt","id":"7-a","outcome":"completed","detail":"Host archived completed tasks and deliveries"})");
}

// A control whose compact text is exactly `size` bytes.
wc::ClientControl control_of_size(std::size_t size) {
  // Measures the control with its short default text, then pads the message. An `x` needs no JSON
  // escape, so each one adds exactly one byte to the compact text. The size must be at least that
  // of the unpadded control, since the unsigned subtraction would otherwise wrap to a huge count.
  wc::Command command = message_command();
  const std::size_t base = wc::write_control(wc::CommandControl{command})->size();
  std::get<wc::Message>(command.action).text += std::string(size - base, 'x');
  return wc::CommandControl{command};
}

TEST(WorkspaceCommandUpload, FragmentsAndTheirReassembly) {
  struct Sizes {
    std::size_t text;
    std::size_t fragments;
    std::size_t last;
  };
  // A fragment holds up to 12,288 bytes. The sizes cover one full fragment, one byte more (12,288
  // + 1), and the largest upload: 2,097,152 = 170 × 12,288 + 8,192, so 171 fragments with 8,192
  // bytes in the last.
  for (const Sizes& s : {Sizes{12288, 1, 12288}, Sizes{12289, 2, 1}, Sizes{2097152, 171, 8192}}) {
    SCOPED_TRACE(s.text);
    const wc::ClientControl control = control_of_size(s.text);
    auto pieces = wc::fragments(control);
    ASSERT_TRUE(pieces) << pieces.error();
    ASSERT_EQ(pieces->size(), s.fragments);
    EXPECT_EQ(pieces->back().command_fragment.bytes.size(), s.last);
    // Offsets count bytes from the start of the compact text and the earlier fragments are all
    // full, so the last of 171 starts at 170 × 12,288 = 2,088,960.
    EXPECT_EQ(pieces->back().command_fragment.offset, (s.fragments - 1) * 12288);
    wc::CommandAssembly assembly;
    for (std::size_t i = 0; i < pieces->size(); ++i) {
      // Every fragment passes through its written form before it is applied, so the writer and the
      // reader are tested along with the assembly. Arrival times are 1 ms apart, which puts the
      // longest upload at 170 ms, far inside the 30 s limit.
      auto read = wc::read_fragment(*wc::write_fragment((*pieces)[i]));
      ASSERT_TRUE(read) << read.error();
      auto step = assembly.apply(read->command_fragment, now_ms + i);
      ASSERT_TRUE(step) << step.error();
      // A step has three outcomes: an error, a success without a control while fragments are still
      // due, and a success with the control. The last may come with the final fragment and no
      // earlier.
      EXPECT_EQ(step->has_value(), i + 1 == pieces->size());
      if (*step) EXPECT_EQ(*wc::write_control(**step), *wc::write_control(control));
    }
    EXPECT_FALSE(assembly.collecting()) << "back to idle";
  }
  // One byte above the largest size accepted in the loop above. The sender refuses it before any
  // fragment is made.
  auto over = wc::fragments(control_of_size(2097153));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Command exceeds upload limit");

  // The smallest upload that needs two fragments: 12,288 bytes at offset 0 and 1 byte at offset
  // 12,288. The two references below point into this vector, so it has to outlive the cases.
  const auto two = *wc::fragments(control_of_size(12289));
  const wc::Fragment& first = two[0].command_fragment;
  const wc::Fragment& second = two[1].command_fragment;
  struct Case {
    std::string name;
    std::vector<std::pair<wc::Fragment, std::uint64_t>> sequence;  // fragments with their arrival time
    std::string result;  // the refusal of the last fragment, or "" when the upload completes
  };
  // Takes the fragment by value, so each case changes a copy and the shared pair stays intact for
  // the others.
  const auto with = [](wc::Fragment f, auto change) {
    change(f);
    return f;
  };
  // The time limit excludes its end: 29,999 ms after the first fragment still completes, 30,000 ms
  // does not. Times are unsigned, so an arrival 5 ms before the start must not be read as an
  // enormous age. One extra byte in the second fragment gives 12,288 + 2 = 12,290, past the total
  // of 12,289. The upper-case digest is put in both fragments, so they agree with each other and
  // the mismatch shows at completion; changing one alone would test the rule that fragments of an
  // upload must agree.
  const std::vector<Case> cases = {
      {"in order", {{first, now_ms}, {second, now_ms + 29'999}}, ""},
      {"the last one after 30 s", {{first, now_ms}, {second, now_ms + 30'000}}, "Command upload expired or changed"},
      {"a clock gone backwards", {{first, now_ms}, {second, now_ms - 5}}, ""},
      {"a start past offset 0", {{second, now_ms}}, "Missing command start"},
      {"the first repeated", {{first, now_ms}, {first, now_ms}}, "Command upload expired or changed"},
      {"another total", {{first, now_ms}, {with(second, [](auto& f) { f.total += 1; }), now_ms}},
       "Command upload expired or changed"},
      {"a total of 0", {{with(first, [](auto& f) { f.total = 0; }), now_ms}}, "Invalid command fragment bounds"},
      {"an empty chunk", {{with(first, [](auto& f) { f.bytes.clear(); }), now_ms}}, "Invalid command fragment bounds"},
      {"12,289 bytes", {{with(first, [](auto& f) { f.bytes.resize(12289); }), now_ms}},
       "Invalid command fragment bounds"},
      {"past the total", {{first, now_ms}, {with(second, [](auto& f) { f.bytes.push_back('x'); }), now_ms}},
       "Invalid command fragment bounds"},
      {"an upper-case digest",
       {{with(first, [](auto& f) { for (char& c : f.digest) c = static_cast<char>(std::toupper(c)); }), now_ms},
        {with(second, [](auto& f) { for (char& c : f.digest) c = static_cast<char>(std::toupper(c)); }), now_ms}},
       "Command upload digest mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wc::CommandAssembly assembly;
    // Starts as a success without a control, the state before any fragment. The loop stops at the
    // first refusal, so a later fragment cannot replace the error that is compared.
    base::Result<std::optional<wc::ClientControl>> step = std::optional<wc::ClientControl>();
    for (const auto& [fragment, at] : c.sequence) {
      step = assembly.apply(fragment, at);
      if (!step) break;
    }
    if (c.result.empty()) {
      ASSERT_TRUE(step) << step.error();
      EXPECT_TRUE(step->has_value());
    } else {
      ASSERT_FALSE(step);
      EXPECT_EQ(step.error(), c.result);
    }
  }
  // After one upload, the next starts at offset 0 with a fresh start time.
  wc::CommandAssembly assembly;
  // The second upload starts 40,000 ms after the first one did. Had the assembly kept the old
  // start time, its last fragment would count as 40,001 ms old and be refused.
  ASSERT_TRUE(assembly.apply(first, now_ms));
  ASSERT_TRUE(assembly.apply(second, now_ms + 1));
  ASSERT_TRUE(assembly.apply(first, now_ms + 40'000));
  auto done = assembly.apply(second, now_ms + 40'001);
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->has_value());
}

// A real peer process on the far end of a pipe-backed link: its standard output and input.
struct Peer {
  base::process::Child child;
  // Receives from the child's standard output and sends to its standard input, so closing it is
  // how the peer learns that the session is over.
  std::unique_ptr<wc::MessageLink> link;
};

Peer start_peer(const std::string& scenario) {
  base::process::SpawnOptions options;
  options.program = "/usr/bin/python3";
  // The peer receives the time for its command as an argument, because the tests run on a fixed
  // clock and the real time would not fit the session's expiry.
  options.args = {std::string(build_paths::source_dir()) + "/runtime/tests/command_upload_peer.py", scenario,
                  std::to_string(now_ms + 60'000)};
  options.stdin_mode = base::process::Stdio::Pipe;
  // Errors that the script prints appear in the test's own output; they cannot mix with the
  // messages, which travel over standard output.
  options.stderr_mode = base::process::Stdio::Inherit;
  auto child = base::process::spawn(options);
  if (!child) throw std::runtime_error(child.error());
  // The order matters: the first end is read from and the second is written to, as seen from this
  // process.
  auto link = wc::pipe_link(child->take_stdout(), child->take_stdin());
  if (!link) throw std::runtime_error(link.error());
  return Peer{std::move(*child), std::move(*link)};
}

TEST(WorkspaceCommandUpload, TheOwnerTakesARealPeersUploadAndEndsTheSessionOnMisbehaviour) {
  const wc::HumanContext phone{"account-7", "phone", "remote-w", "host-1", base::WorkspaceId(1), now_ms + 600'000};
  // Limits each single wait, not the whole scenario, so a peer that hangs fails the test instead
  // of blocking it.
  constexpr auto patience = std::chrono::seconds(60);
  struct Case {
    std::string scenario;
    std::string result;  // the sentence that ends the session, "" for a command handed on
    // Added to the clock passed in with the final fragment. The value of 30'000 in "late" is the
    // first age that is refused, and no real time passes.
    std::uint64_t last_delay = 0;
  };
  const std::vector<Case> cases = {
      {"whole", ""},
      {"huge", ""},
      {"late", "Command upload expired or changed", 30'000},
      {"skip", "Command upload expired or changed"},
      {"repeat", "Command upload expired or changed"},
      {"digest", "Command upload digest mismatch"},
      {"not_command", "Only commands use uploads"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    Peer peer = start_peer(c.scenario);
    // The peer's first message is not part of the session: it reports the digest, receipt key and
    // fragment count that the owner's results are checked against further down. It must be taken
    // off the link before the intake sees any message.
    auto first = peer.link->receive(patience);
    ASSERT_TRUE(first.has_value()) << "the peer's report";
    const base::json::Value report = *base::json::parse(first->bytes);

    // The owner's side of the session: the probe is answered at once, fragments are collected
    // until the upload completes or misbehaves.
    wc::OwnerIntake intake(phone);
    wc::Intake last = wc::Ignore{};
    std::size_t fragments = 0;
    while (true) {
      auto message = peer.link->receive(patience);
      ASSERT_TRUE(message.has_value()) << "the peer stopped before the owner decided";
      EXPECT_EQ(message->lane, wc::Lane::Control);
      bool final = false;
      // The probe does not read as a fragment, so it is not counted. A fragment is the final one
      // when it ends at the total, for example 12,288 + 1 = 12,289.
      if (auto f = wc::read_fragment(message->bytes)) {
        ++fragments;
        final = f->command_fragment.offset + f->command_fragment.bytes.size() == f->command_fragment.total;
      }
      // Fragments before the final one arrive at now_ms itself, so a case's delay is the full age
      // of its upload.
      last = intake.receive(message->bytes, now_ms + (final ? c.last_delay : 0));
      if (auto* answer = std::get_if<wc::AnswerDirectly>(&last)) {
        ASSERT_TRUE(peer.link->send(wc::Lane::Control, answer->message));
        continue;
      }
      // An ignored message means that more fragments are due. A request to the host or an end of
      // the session leaves the loop, and the code below tells them apart.
      if (!std::holds_alternative<wc::Ignore>(last)) break;
      EXPECT_FALSE(final) << "incomplete uploads are not answered";
    }
    if (!c.result.empty()) {
      ASSERT_TRUE(std::holds_alternative<wc::EndSession>(last));
      EXPECT_EQ(std::get<wc::EndSession>(last).sentence, c.result);
      // The link is closed before the wait, since the peer has to see the session end in order to
      // exit. Waiting first would use up the whole patience.
      peer.link->close();
      auto status = peer.child.wait_for(patience);
      // The wait must succeed and also yield an exit status; the code may be read after both hold.
      ASSERT_TRUE(status && *status);
      EXPECT_EQ((*status)->code, 0) << "the peer saw the session end";
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<wc::HostRequest>(last));
    EXPECT_EQ(std::get<wc::HostRequest>(last).context, phone) << "the request carries the session's identity";
    const auto& control = std::get<wc::HostRequest>(last).control;
    ASSERT_TRUE(std::holds_alternative<wc::CommandControl>(control));
    const wc::Command& command = std::get<wc::CommandControl>(control).command;
    // The digest and the receipt key are worked out on both sides, so a difference in how the two
    // write the command's compact text shows up here.
    EXPECT_EQ(*wc::digest(command), report.at("digest").as_string()) << "the peer's own digest";
    EXPECT_EQ(phone.receipt_key(command.id), report.at("receipt_key").as_string());
    EXPECT_EQ(fragments, static_cast<std::size_t>(report.at("fragments").as_int64()));
    auto admitted = phone.check(command, now_ms, true);
    // Two limits apply one after the other. At 171 fragments the upload is within what the intake
    // reassembles, yet the command is above the smaller limit of the identity's check, so it is
    // refused after the handover and not during the upload.
    if (c.scenario == "huge") {
      EXPECT_EQ(fragments, 171u);
      ASSERT_FALSE(admitted);
      EXPECT_EQ(admitted.error(), "Command exceeds size limit");
    } else {
      EXPECT_TRUE(admitted) << admitted.error();
    }
    // The peer waits for this receipt before it exits, so it is sent for the refused "huge"
    // command as well and ahead of the wait.
    ASSERT_TRUE(peer.link->send(wc::Lane::Control,
                                *wc::write_reply(wc::CommandReceipt{command.id, wc::Outcome::Queued, ""})));
    auto status = peer.child.wait_for(patience);
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->code, 0) << "the peer read its receipt";
    peer.link->close();
  }
}

TEST(WorkspaceCommandUpload, TheOwnerAnswersProbesAndDropsWhatItMustNotServe) {
  struct Case {
    std::string message;
    std::string result;  // "ignore", "request", "replicate" or the direct answer
  };
  // The longest ID that a sync request may have here; the cases use it as it is and with one more
  // character.
  const std::string sync_96 = std::string(96, 'a');
  // The same read is a probe at offset 0, answered without the host, and an ordinary request at
  // offset 5. A sync ID of 96 letters is replicated, while one of 97 or one with an underscore is
  // dropped. Dropped messages get no answer and do not end the session.
  const std::vector<Case> cases = {
      {R"({"type":"read","id":"verlith-document-sync-v1","request":{"document":{"surface":"workspace"},"revision":null,"offset":0,"limit":1}})",
       R"({"type":"sync_capabilities","id":"verlith-document-sync-v1","version":1})"},
      {R"({"type":"read","id":"verlith-document-sync-v1","request":{"document":{"surface":"workspace"},"revision":null,"offset":5,"limit":1}})",
       "request"},
      {R"({"type":"receipt_query","id":"a1"})", "request"},
      {R"({"type":"receipt_query","id":")" + std::string(8193, 'a') + R"("})", "ignore"},
      {R"({"type":"sync","id":")" + sync_96 + R"(","request":{"operation":"unsubscribe"}})", "replicate"},
      {R"({"type":"sync","id":")" + sync_96 + R"(a","request":{"operation":"unsubscribe"}})", "ignore"},
      {R"({"type":"sync","id":"a_b","request":{"operation":"unsubscribe"}})", "ignore"},
      {R"({"type":"nonsense"})", "ignore"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 80));
    wc::OwnerIntake intake(tablet());
    const wc::Intake got = intake.receive(c.message, now_ms);
    // Turns each alternative into text that can be compared. The last branch takes the end of a
    // session, and its "end: " prefix matches no expected result, so a session that ends fails the
    // case.
    std::string result = std::visit(
        [](const auto& i) -> std::string {
          using I = std::decay_t<decltype(i)>;
          if constexpr (std::is_same_v<I, wc::Ignore>) return "ignore";
          else if constexpr (std::is_same_v<I, wc::HostRequest>) return "request";
          else if constexpr (std::is_same_v<I, wc::Replicate>) return "replicate";
          else if constexpr (std::is_same_v<I, wc::AnswerDirectly>) return i.message;
          else return "end: " + i.sentence;
        },
        got);
    EXPECT_EQ(result, c.result);
  }
}

TEST(WorkspaceCommandUpload, TheViewerKeepsAtMost64CommandsAwaitingAndAsksAgainAfterReconnecting) {
  wc::ViewerOutbox outbox;
  // Adding 100 keeps the number at three digits, so the order of the IDs as text is also their
  // numeric order. The reconnect check below relies on that.
  auto command_with = [](int i) {
    wc::Command c = message_command();
    c.id = std::to_string(now_ms + 60'000) + "-c" + std::to_string(100 + i);
    return wc::ClientControl{wc::CommandControl{c}};
  };
  // Each command is taken out right after it is pushed, so the waiting queue stays empty while the
  // number awaiting receipts grows to 64.
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(outbox.push(command_with(i)));
    auto sent = outbox.next();
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->size(), 1u);
    EXPECT_TRUE(wc::read_fragment(sent->front())) << "commands go out as uploads";
  }
  // The push still succeeds, because the limit on awaiting commands is applied when the command is
  // about to go out. The command is then dropped and recorded as a local refusal, not kept for
  // later.
  ASSERT_TRUE(outbox.push(command_with(64)));
  EXPECT_FALSE(outbox.next());
  ASSERT_EQ(outbox.local_refusals().size(), 1u);
  EXPECT_EQ(outbox.local_refusals()[0].second, "Too many commands are awaiting receipts; this request was not sent");
  // One receipt lowers the count from 64 to 63, which leaves room for exactly one more command.
  outbox.received(wc::CommandReceipt{std::get<wc::CommandControl>(command_with(0)).command.id, wc::Outcome::Queued, ""});
  ASSERT_TRUE(outbox.push(command_with(65)));
  EXPECT_TRUE(outbox.next()) << "room again after a receipt";

  // Nothing is taken out here, so this fills the queue itself: 32 controls fit and the next push
  // is refused. Equal queries are counted separately, not merged.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(outbox.push(wc::ReceiptQuery{"q"}));
  auto full = outbox.push(wc::ReceiptQuery{"q"});
  ASSERT_FALSE(full);

  wc::ViewerOutbox three;
  for (int i : {2, 0, 1}) {
    ASSERT_TRUE(three.push(command_with(i)));
    ASSERT_TRUE(three.next());
  }
  // The commands went out in the order 2, 0, 1. After the probe comes one receipt query for each,
  // ordered by ID; the commands themselves are not sent again.
  const auto again = three.reconnected();
  ASSERT_EQ(again.size(), 4u);
  EXPECT_EQ(again[0],
            R"({"type":"read","id":"verlith-document-sync-v1","request":{"document":{"surface":"workspace"},"revision":null,"offset":0,"limit":1}})");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(again[1 + i], *wc::write_control(wc::ReceiptQuery{std::get<wc::CommandControl>(command_with(i)).command.id}));
  }
}

// The ID depends on the number alone, so a call with an empty text gives the ID of a command sent
// with a longer one. The expected list at the end uses this.
wc::ClientControl command_control(int i, std::size_t text_bytes) {
  return wc::CommandControl{wc::Command{2, std::to_string(now_ms + 60'000) + "-c" + std::to_string(i), "remote-w",
                                        "host-1", wc::Message{base::AgentId(200), 1, std::string(text_bytes, 'm')}}};
}

TEST(WorkspaceCommandUpload, AViewersOutboxReachesAnOwnersIntakeThroughEitherLink) {
  for (const LinkKind& kind : link_kinds()) {
    SCOPED_TRACE(kind.name);
    auto [viewer_link, owner_link] = kind.make();

    // The owner's session: answers the probe itself and gives every command a receipt, as the
    // host's request loop would, until the viewer goes away. The session's authority is renewed
    // after the first command: the next request carries the new expiry.
    std::vector<std::pair<std::string, std::uint64_t>> host_requests;
    // The link is captured by an initializer because C++17 does not let a lambda capture a
    // structured binding by name.
    std::thread owner([&, &owner_link = owner_link] {
      wc::OwnerIntake intake(tablet());
      // Ends when the link closes or when 30 s pass without a message.
      while (auto message = owner_link->receive(std::chrono::seconds(30))) {
        EXPECT_EQ(message->lane, wc::Lane::Control);
        wc::Intake got = intake.receive(message->bytes, now_ms);
        std::string answer;
        if (auto* direct = std::get_if<wc::AnswerDirectly>(&got)) answer = direct->message;
        if (auto* request = std::get_if<wc::HostRequest>(&got)) {
          if (auto* command = std::get_if<wc::CommandControl>(&request->control)) {
            EXPECT_EQ(request->context.device, "tablet");
            // The expiry is recorded before the renewal, so the first command shows +600'000 and
            // the second +900'000.
            host_requests.emplace_back(command->command.id, request->context.authority_expires_at_ms);
            intake.renew(now_ms + 900'000);
            answer = *wc::write_reply(wc::CommandReceipt{command->command.id, wc::Outcome::Queued, ""});
          }
        }
        if (std::holds_alternative<wc::EndSession>(got)) break;
        // Fragments of an unfinished upload leave the answer empty, and nothing is sent for them.
        if (!answer.empty()) {
          EXPECT_TRUE(owner_link->send(wc::Lane::Control, answer));
        }
      }
      owner_link->close();
    });
    // However the viewer's side ends, the owner's side sees the link close and its thread ends.
    struct Ending {
      wc::MessageLink& link;
      std::thread& thread;
      // A failed ASSERT returns from the test early, and destroying a thread that is still
      // joinable would terminate the process. Closing first lets the owner's receive end, so the
      // join does not wait for its timeout. On the normal path the link is closed a second time
      // here and the join is skipped.
      ~Ending() {
        link.close();
        if (thread.joinable()) thread.join();
      }
    } ending{*viewer_link, owner};

    wc::ViewerOutbox outbox;
    // A new outbox has no command awaiting, so this sends the probe alone. It goes out ahead of
    // the commands, which makes its answer the first reply.
    for (const std::string& m : outbox.reconnected()) ASSERT_TRUE(viewer_link->send(wc::Lane::Control, m));
    // One small command and one that takes several fragments.
    ASSERT_TRUE(outbox.push(command_control(1, 10)));
    // With 40,000 bytes of text the control is longer than three full fragments (36,864 bytes), so
    // it takes four.
    ASSERT_TRUE(outbox.push(command_control(2, 40'000)));
    while (auto messages = outbox.next()) {
      for (const std::string& m : *messages) ASSERT_TRUE(viewer_link->send(wc::Lane::Control, m));
    }
    EXPECT_EQ(outbox.awaiting().size(), 2u);
    std::vector<std::string> replies;
    // Three replies are due: the answer to the probe and one receipt for each of the two commands,
    // however many fragments they took.
    while (replies.size() < 3) {
      auto message = viewer_link->receive(std::chrono::seconds(30));
      ASSERT_TRUE(message.has_value()) << "the owner answered " << replies.size() << " messages";
      auto reply = wc::read_reply(message->bytes);
      ASSERT_TRUE(reply) << reply.error();
      outbox.received(*reply);
      replies.push_back(message->bytes);
    }
    viewer_link->close();
    // The owner's thread fills host_requests without a lock, so the list may be read after this
    // join and not before.
    owner.join();
    EXPECT_EQ(replies[0], R"({"type":"sync_capabilities","id":"verlith-document-sync-v1","version":1})");
    EXPECT_TRUE(outbox.awaiting().empty()) << "both receipts arrived";
    const std::vector<std::pair<std::string, std::uint64_t>> expected = {
        {std::get<wc::CommandControl>(command_control(1, 0)).command.id, now_ms + 600'000},
        {std::get<wc::CommandControl>(command_control(2, 0)).command.id, now_ms + 900'000}};
    EXPECT_EQ(host_requests, expected);
  }
}

}  // namespace

}  // namespace workspace_command_messages_test
