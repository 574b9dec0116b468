// Loading saved sessions: the replayed history fills the transcript without events, and a Kiro
// session saved under another account's home is brought into the running Kiro's home first.

#include <gtest/gtest.h>

#include "acp_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace acp_session_load_test {

namespace {

using namespace acp_test;
namespace fs = std::filesystem;

// Creates the parent folders first, since an output stream does not make them. The stream is a
// temporary, so the file is closed and complete when the call returns.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Stops at the handshake and opens no session, unlike `open_session`, so the test can load one
// itself. Failures are thrown because gtest's ASSERT macros cannot be used in a function that
// returns a value.
acp::Conversation ready(const providers::Command& command, const std::string& folder, std::uint8_t provider,
                        acp::EnvPairs env, Events& events) {
  auto started = acp::Conversation::start_with_env(command, folder, provider, std::move(env));
  if (!started) throw std::runtime_error(started.error());
  auto conversation = std::move(*started);
  if (!poll_until(conversation, events, [&] { return conversation.state().initialized; }))
    throw std::runtime_error("no handshake");
  return conversation;
}

TEST(AcpSessionLoad, ReplayedHistoryFillsTheTranscriptWithoutEvents) {
  if (!peers_installed()) GTEST_SKIP() << "npm test peers are not installed (scripts/install-peers)";
  TempDir dir;
  Events events;
  auto log = dir / "requests.jsonl";
  auto conversation = ready(sdk_agent(log), dir.str(), acp::provider_code::cursor, {}, events);
  // A blank ID is refused with the same text as a load at the wrong time.
  EXPECT_EQ(conversation.load_session_at("   ", std::nullopt).error(), "Conversation is not ready for session loading");
  // The spaces around the ID are kept, as the later checks on the state and the logged request
  // show. The path names a file that does not exist, and for this provider that does not stop the
  // load.
  ASSERT_TRUE(conversation.load_session_at(" saved-1 ", dir / "ignored.json"));
  // Nothing has been polled since the first load, so that one is still running and a second is
  // refused.
  EXPECT_EQ(conversation.load_session_at("saved-2", std::nullopt).error(), "Conversation is not ready for session loading");
  const auto& state = conversation.state();
  ASSERT_TRUE(poll_until(conversation, events, [&] { return !state.busy; }));
  EXPECT_TRUE(state.session_established);
  EXPECT_EQ(state.session_id, " saved-1 ");
  ASSERT_EQ(state.messages.size(), 2u);
  EXPECT_EQ(state.messages[0].text, "earlier question");
  EXPECT_EQ(state.messages[1].author, "Cursor");
  // `poll_until` gathers the queued events in `events`, so a replayed message announced as new
  // text would show up here.
  EXPECT_TRUE(events.of<structured::MessageDelta>().empty());
  auto load = logged(log, "session/load");
  ASSERT_TRUE(load);
  EXPECT_FALSE(load->as_object().contains("_meta"));
  EXPECT_EQ(load->at("sessionId").as_string(), " saved-1 ");
  ASSERT_TRUE(conversation.send_prompt("hello"));
}

TEST(AcpSessionLoad, KiroSessionMovesIntoTheRunningAccountsHome) {
  TempDir dir;
  TempDir first_home;
  TempDir second_home;
  Events events;
  const std::string id = "0b7c4f5e-1d2a-4c3b-9e8f-123456789abc";
  // A saved session is two files named after its ID plus a folder of the same name. The folder is
  // there to check that its contents come along too.
  const auto source = first_home.path() / "sessions/cli";
  write_file(source / (id + ".json"), R"({"session_id":")" + id + R"(","title":"Saved"})");
  write_file(source / (id + ".jsonl"), "{\"n\":1}\n");
  write_file(source / id / "notes.md", "# notes\n");

  auto conversation =
      ready(fixture("kiro"), dir.str(), acp::provider_code::kiro, {{"KIRO_HOME", second_home.str()}}, events);
  EXPECT_EQ(conversation.kiro_home(), second_home.path());
  // The session exists so far under the first home alone, and the lookup covers the running home.
  EXPECT_FALSE(conversation.session_file(id));
  // The path given is the `.jsonl` file, yet the load below names the `.json` file beside it.
  ASSERT_TRUE(conversation.load_session_at(id, source / (id + ".jsonl")));
  const auto& state = conversation.state();
  ASSERT_TRUE(poll_until(conversation, events, [&] { return !state.busy; }));

  const auto installed = second_home.path() / "sessions/cli" / (id + ".json");
  ASSERT_FALSE(state.messages.empty());
  // The peer answers with the path it was told to load, which proves that the request named the
  // installed copy and not the source.
  EXPECT_EQ(state.messages[0].text, "loaded " + installed.string());
  EXPECT_TRUE(fs::exists(second_home.path() / "sessions/cli" / id / "notes.md"));
  // The source stays where it was: the session is copied, not moved.
  EXPECT_TRUE(fs::exists(source / (id + ".json")));
  EXPECT_EQ(conversation.session_file(id), installed.string());
  EXPECT_FALSE(conversation.session_file("../" + id));
}

TEST(AcpSessionLoad, KiroRefusesAMissingSnapshot) {
  TempDir dir;
  TempDir home;
  Events events;
  auto conversation = ready(fixture("kiro"), dir.str(), acp::provider_code::kiro, {{"KIRO_HOME", home.str()}}, events);
  // A path that is given must exist. The refusal leaves no session ID behind and does not leave
  // the conversation busy, so the next load is accepted.
  EXPECT_EQ(conversation.load_session_at("abc", dir / "abc.jsonl").error(),
            "The original Kiro session file is unavailable. No new conversation was created.");
  EXPECT_FALSE(conversation.state().session_id);
  // Without a file anywhere the load goes out without naming one.
  ASSERT_TRUE(conversation.load_session_at("abc", std::nullopt));
  ASSERT_TRUE(poll_until(conversation, events, [&] { return !conversation.state().busy; }));
  EXPECT_EQ(conversation.state().messages[0].text, "loaded no file");
}

}  // namespace

}  // namespace acp_session_load_test
