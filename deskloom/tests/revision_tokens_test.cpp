// Revision tokens against an independent reading: a /usr/bin/python3 script compacts each record
// as the settings file writes it and hashes it; ours must agree, with the keys in the stated order.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hash.hpp"
#include "python_script.hpp"
#include "remote_host/revision_tokens.hpp"
#include "storage/settings.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace revision_tokens_test {

namespace {

// Sets only some of the fields. collaboration, room_frames and plugins keep their defaults yet
// still appear in the expected key list, so the settings form writes them even when untouched. The
// name holds a non-ASCII letter and escaped quotes, so the digests agree only if both sides encode
// such text the same way.
storage::Workspace workspace() {
  storage::Workspace w;
  w.id = base::WorkspaceId(41);
  w.name = "Lüm \"loom\"";
  w.directory = "/home/me/projects/loom";
  w.groups = {"Lobby", "Workshop"};
  w.group_ids = {base::GroupId(42), base::GroupId(43)};
  w.seats = {4, 6};
  return w;
}

// Leaves last_session unset, and the expected keys for this record then end at startup: that key
// is written only once it has a value.
storage::LaunchProfile launch_profile() {
  storage::LaunchProfile p;
  p.id = 50;
  p.own_history = true;
  p.account_id = 7;
  p.name = "Shell";
  p.workspace = 0;
  p.group = 1;
  p.executable = "/bin/bash";
  p.args = {"-l", "-c", "echo ✓"};
  return p;
}

storage::ConversationProfile conversation_profile() {
  storage::ConversationProfile p;
  p.agent_id = base::AgentId(60);
  p.workspace_id = base::WorkspaceId(41);
  p.group_id = base::GroupId(43);
  p.name = "Reviewer";
  p.group = 1;
  p.thread_id = "thread-9";
  p.allow_edits = true;
  return p;
}

storage::ProviderSessionRecord session_record() {
  storage::ProviderSessionRecord r;
  r.session_id = "0199-abc";
  r.label = "Fix the build";
  r.workspace_id = base::WorkspaceId(41);
  r.model = "gpt-5";
  r.reasoning_effort = "high";
  r.rollout_path = "/home/me/.codex/sessions/r.jsonl";
  return r;
}

// A SHA-256 digest is 32 bytes, hence 64 hex digits. Upper-case digits fail, and so does an empty
// string, by its length.
bool is_token(const std::string& token) {
  return token.size() == 64 && token.find_first_not_of("0123456789abcdef") == std::string::npos;
}

struct Case {
  std::string name;
  std::string token;           // ours
  std::string settings_form;   // the record as the settings file writes it
  // Joined by commas without spaces, since the text is compared as it stands with the script's
  // output.
  std::string keys;            // the keys in the order the tokens are bound to
};

template <class Record>
std::string pretty(const Record& record) {
  return base::json::to_pretty(record).value();
}

TEST(RevisionTokens, AgreeWithAnIndependentDigestOfTheSettingsForm) {
  // Differs from launch_profile() in this one field, so its key list is the same with
  // ",last_session" appended.
  storage::LaunchProfile resumed = launch_profile();
  resumed.last_session = "session-3";
  storage::Workspace renamed = workspace();
  // Turns "Workshop" into "Studio" while its id 43 stays, so the keys match those of the first
  // case and only a value differs.
  renamed.groups[1] = "Studio";
  const std::string workspace_keys = "collaboration,id,room_frames,name,directory,groups,group_ids,seats,plugins";
  const std::string launch_keys = "id,own_history,account_id,name,workspace,group,executable,args,startup";
  // The checks after the loop pick cases by position: 0 and 1 are the workspaces, 2 and 3 the
  // launch profiles. A new case belongs at the end, or those indices must move with it.
  const std::vector<Case> cases = {
      {"workspace", remote_host::workspace_configuration_revision(workspace()), pretty(workspace()), workspace_keys},
      {"workspace with a renamed room", remote_host::workspace_configuration_revision(renamed), pretty(renamed),
       workspace_keys},
      {"launch profile", remote_host::workspace_profile_revision(launch_profile()), pretty(launch_profile()),
       launch_keys},
      {"launch profile with its last session", remote_host::workspace_profile_revision(resumed), pretty(resumed),
       launch_keys + ",last_session"},
      {"conversation profile", remote_host::workspace_profile_revision(conversation_profile()),
       pretty(conversation_profile()),
       "runtime,agent_id,workspace_id,group_id,provider,name,workspace,group,thread_id,allow_edits,coordination"},
      {"provider session", remote_host::provider_history_key(session_record()), pretty(session_record()),
       "provider,account_id,session_id,label,workspace_id,model,reasoning_effort,rollout_path"},
  };
  test_support::PythonScript script("deskloom/tests/revision_tokens.py", "revision-tokens");
  std::vector<std::string> files;
  for (std::size_t i = 0; i < cases.size(); ++i)
    files.push_back(script.file("record-" + std::to_string(i) + ".json", cases[i].settings_form));
  // Files are passed in case order, so line i answers case i.
  const std::vector<std::string> lines = script.lines(files);
  // Stops the test here when the script printed too little, because the loop below would index
  // past the end of lines.
  ASSERT_GE(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(is_token(cases[i].token)) << cases[i].token;
    // One comparison covers both the digest and the key order.
    EXPECT_EQ(lines[i], cases[i].token + " " + cases[i].keys);
  }
  // What a token is bound to: any saved change, the compact form itself.
  EXPECT_NE(cases[0].token, cases[1].token) << "a room's name is part of the workspace";
  EXPECT_NE(cases[2].token, cases[3].token) << "the last session is part of the profile once it is set";
  EXPECT_EQ(remote_host::workspace_configuration_revision(workspace()), cases[0].token) << "the same record twice";
  // Hashes the indented text directly, which must give another digest than the compact form.
  EXPECT_NE(base::sha256_hex(cases[0].settings_form), cases[0].token) << "white space is not part of the form";
}

}  // namespace

}  // namespace revision_tokens_test
