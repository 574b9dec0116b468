// Replies, client controls and the command upload between a viewer and a workspace's owner: the
// readers and writers, the fragments and their reassembly, the owner's intake of a real peer's
// messages and the viewer's outgoing queue.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/build_paths.hpp"
#include "base/fs/fd.hpp"
#include "base/hash.hpp"
#include "base/process/process.hpp"
#include "workspace_commands/messages.hpp"
#include "workspace_commands/workspace_commands.hpp"

namespace {

namespace wc = workspace_commands;

constexpr std::uint64_t now_ms = 1'700'000'000'000;

wc::Command message_command(std::string text = "hi") {
  return wc::Command{2, std::to_string(now_ms + 60'000) + "-abc", "remote-w", "host-1",
                     wc::Message{base::AgentId(200), 1, std::move(text)}};
}

TEST(WorkspaceCommandMessages, RepliesAndControlsReadStrictlyAndWriteInOrder) {
  struct Case {
    std::string text;
    std::string result;  // the compact text written back, or the refusal's beginning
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
       "`command_refused`, `document_page`, `document_refused`"},
      {R"({"type":"sync_capabilities","id":"verlith-document-sync-v1","version":1})",
       R"({"type":"sync_capabilities","id":"verlith-document-sync-v1","version":1})"},
      {R"({"id":"a1","type":"receipt_query"})", R"({"type":"receipt_query","id":"a1"})", true},
      {R"({"type":"receipt_query","id":"a1","extra":true})", "unknown field `extra`", true},
      {R"({"type":"query","id":"a1"})", "unknown variant `query`, expected one of `sync`, `command`, `receipt_query`, `read`",
       true},
      {R"({"type":"receipt_query","type":"receipt_query","id":"a1"})", "duplicate field `type`", true},
      {R"({"type":"read","id":"verlith-document-sync-v1","request":{"document":{"surface":"workspace"},"revision":null,"offset":0,"limit":1}})",
       R"({"type":"read","id":"verlith-document-sync-v1","request":{"document":{"surface":"workspace"},"revision":null,"offset":0,"limit":1}})",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<std::string> written = base::fail(std::string());
    if (c.control) {
      auto read = wc::read_control(c.text);
      written = read ? wc::write_control(*read) : base::Result<std::string>(base::fail(read.error()));
    } else {
      auto read = wc::read_reply(c.text);
      written = read ? wc::write_reply(*read) : base::Result<std::string>(base::fail(read.error()));
    }
    if (written) EXPECT_EQ(*written, c.result);
    else EXPECT_EQ(written.error().rfind(c.result, 0), 0u) << written.error();
  }
  // The command control carries the command's compact text unchanged.
  const wc::Command command = message_command();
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
  for (const Sizes& s : {Sizes{12288, 1, 12288}, Sizes{12289, 2, 1}, Sizes{2097152, 171, 8192}}) {
    SCOPED_TRACE(s.text);
    const wc::ClientControl control = control_of_size(s.text);
    auto pieces = wc::fragments(control);
    ASSERT_TRUE(pieces) << pieces.error();
    ASSERT_EQ(pieces->size(), s.fragments);
    EXPECT_EQ(pieces->back().command_fragment.bytes.size(), s.last);
    EXPECT_EQ(pieces->back().command_fragment.offset, (s.fragments - 1) * 12288);
    wc::CommandAssembly assembly;
    for (std::size_t i = 0; i < pieces->size(); ++i) {
      auto read = wc::read_fragment(*wc::write_fragment((*pieces)[i]));
      ASSERT_TRUE(read) << read.error();
      auto step = assembly.apply(read->command_fragment, now_ms + i);
      ASSERT_TRUE(step) << step.error();
      EXPECT_EQ(step->has_value(), i + 1 == pieces->size());
      if (*step) EXPECT_EQ(*wc::write_control(**step), *wc::write_control(control));
    }
    EXPECT_FALSE(assembly.collecting()) << "back to idle";
  }
  auto over = wc::fragments(control_of_size(2097153));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Command exceeds upload limit");

  const auto two = *wc::fragments(control_of_size(12289));
  const wc::Fragment& first = two[0].command_fragment;
  const wc::Fragment& second = two[1].command_fragment;
  struct Case {
    std::string name;
    std::vector<std::pair<wc::Fragment, std::uint64_t>> sequence;  // fragments with their arrival time
    std::string result;  // the refusal of the last fragment, or "" when the upload completes
  };
  const auto with = [](wc::Fragment f, auto change) {
    change(f);
    return f;
  };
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
  ASSERT_TRUE(assembly.apply(first, now_ms));
  ASSERT_TRUE(assembly.apply(second, now_ms + 1));
  ASSERT_TRUE(assembly.apply(first, now_ms + 40'000));
  auto done = assembly.apply(second, now_ms + 40'001);
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->has_value());
}

// What a real peer process sent: its own report first, then its messages.
struct PeerRun {
  base::json::Value report;
  std::vector<std::string> messages;
};

PeerRun run_peer(const std::string& scenario) {
  base::process::SpawnOptions options;
  options.program = "/usr/bin/python3";
  options.args = {std::string(build_paths::source_dir()) + "/runtime/tests/command_upload_peer.py", scenario,
                  std::to_string(now_ms + 60'000)};
  auto child = base::process::spawn(options);
  if (!child) throw std::runtime_error(child.error());
  auto out = base::fs::read_to_end(child->stdout_pipe().get(), 64 << 20);
  if (!out) throw std::runtime_error(out.error());
  EXPECT_TRUE(child->wait()->success());
  PeerRun run;
  std::size_t at = 0;
  while (at + 4 <= out->size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(out->data() + at);
    const std::size_t n = (std::size_t(p[0]) << 24) | (std::size_t(p[1]) << 16) | (std::size_t(p[2]) << 8) | p[3];
    run.messages.push_back(out->substr(at + 4, n));
    at += 4 + n;
  }
  run.report = *base::json::parse(run.messages.front());
  run.messages.erase(run.messages.begin());
  return run;
}

TEST(WorkspaceCommandUpload, TheOwnerTakesARealPeersUploadAndEndsTheSessionOnMisbehaviour) {
  const wc::HumanContext phone{"account-7", "phone", "remote-w", "host-1", base::WorkspaceId(1), now_ms + 600'000};
  struct Case {
    std::string scenario;
    std::string result;  // the sentence that ends the session, "" for a command handed on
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
    const PeerRun run = run_peer(c.scenario);
    wc::OwnerIntake intake;
    wc::Intake last = wc::Ignore{};
    for (std::size_t i = 0; i < run.messages.size(); ++i) {
      const bool final = i + 1 == run.messages.size();
      last = intake.receive(run.messages[i], now_ms + (final ? c.last_delay : 0));
      if (std::holds_alternative<wc::EndSession>(last)) break;
      if (!final) EXPECT_TRUE(std::holds_alternative<wc::Ignore>(last)) << "incomplete uploads are not answered";
    }
    if (!c.result.empty()) {
      ASSERT_TRUE(std::holds_alternative<wc::EndSession>(last));
      EXPECT_EQ(std::get<wc::EndSession>(last).sentence, c.result);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<wc::HostRequest>(last));
    const auto& control = std::get<wc::HostRequest>(last).control;
    ASSERT_TRUE(std::holds_alternative<wc::CommandControl>(control));
    const wc::Command& command = std::get<wc::CommandControl>(control).command;
    EXPECT_EQ(*wc::digest(command), run.report.at("digest").as_string()) << "the peer's own digest";
    EXPECT_EQ(phone.receipt_key(command.id), run.report.at("receipt_key").as_string());
    EXPECT_EQ(run.messages.size(), static_cast<std::size_t>(run.report.at("fragments").as_int64()));
    auto admitted = phone.check(command, now_ms, true);
    if (c.scenario == "huge") {
      EXPECT_EQ(run.messages.size(), 171u);
      ASSERT_FALSE(admitted);
      EXPECT_EQ(admitted.error(), "Command exceeds size limit");
    } else {
      EXPECT_TRUE(admitted) << admitted.error();
    }
  }
}

TEST(WorkspaceCommandUpload, TheOwnerAnswersProbesAndDropsWhatItMustNotServe) {
  struct Case {
    std::string message;
    std::string result;  // "ignore", "request", "replicate" or the direct answer
  };
  const std::string sync_96 = std::string(96, 'a');
  const std::vector<Case> cases = {
      {R"({"type":"read","id":"verlith-document-sync-v1","request":{"document":{"surface":"workspace"},"revision":null,"offset":0,"limit":1}})",
       R"({"type":"sync_capabilities","id":"verlith-document-sync-v1","version":1})"},
      {R"({"type":"read","id":"verlith-document-sync-v1","request":{"document":{"surface":"workspace"},"revision":null,"offset":5,"limit":1}})",
       "request"},
      {R"({"type":"receipt_query","id":"a1"})", "request"},
      {R"({"type":"receipt_query","id":")" + std::string(8193, 'a') + R"("})", "ignore"},
      {R"({"type":"sync","id":")" + sync_96 + R"(","request":{}})", "replicate"},
      {R"({"type":"sync","id":")" + sync_96 + R"(a","request":{}})", "ignore"},
      {R"({"type":"sync","id":"a_b","request":{}})", "ignore"},
      {R"({"type":"nonsense"})", "ignore"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 80));
    wc::OwnerIntake intake;
    const wc::Intake got = intake.receive(c.message, now_ms);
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
  auto command_with = [](int i) {
    wc::Command c = message_command();
    c.id = std::to_string(now_ms + 60'000) + "-c" + std::to_string(100 + i);
    return wc::ClientControl{wc::CommandControl{c}};
  };
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(outbox.push(command_with(i)));
    auto sent = outbox.next();
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->size(), 1u);
    EXPECT_TRUE(wc::read_fragment(sent->front())) << "commands go out as uploads";
  }
  ASSERT_TRUE(outbox.push(command_with(64)));
  EXPECT_FALSE(outbox.next());
  ASSERT_EQ(outbox.local_refusals().size(), 1u);
  EXPECT_EQ(outbox.local_refusals()[0].second, "Too many commands are awaiting receipts; this request was not sent");
  outbox.received(wc::CommandReceipt{std::get<wc::CommandControl>(command_with(0)).command.id, wc::Outcome::Queued, ""});
  ASSERT_TRUE(outbox.push(command_with(65)));
  EXPECT_TRUE(outbox.next()) << "room again after a receipt";

  for (int i = 0; i < 32; ++i) ASSERT_TRUE(outbox.push(wc::ReceiptQuery{"q"}));
  auto full = outbox.push(wc::ReceiptQuery{"q"});
  ASSERT_FALSE(full);

  wc::ViewerOutbox three;
  for (int i : {2, 0, 1}) {
    ASSERT_TRUE(three.push(command_with(i)));
    ASSERT_TRUE(three.next());
  }
  const auto again = three.reconnected();
  ASSERT_EQ(again.size(), 4u);
  EXPECT_EQ(again[0],
            R"({"type":"read","id":"verlith-document-sync-v1","request":{"document":{"surface":"workspace"},"revision":null,"offset":0,"limit":1}})");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(again[1 + i], *wc::write_control(wc::ReceiptQuery{std::get<wc::CommandControl>(command_with(i)).command.id}));
  }
}

}  // namespace
