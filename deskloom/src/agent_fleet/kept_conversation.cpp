// The kept-conversation sync. It runs for every structured agent in every frame that may save, so
// it compares the live state with the saved records in place and builds nothing while they agree.

#include "agent_fleet/kept_conversation.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "base/text.hpp"
#include "profile/profile.hpp"

namespace deskloom {

namespace {

namespace fs = std::filesystem;
using conversation_view::ChatAgent;
using structured::ProviderKind;

// Converts by number, so both enumerations must give the same provider the same value; a provider
// added to one needs the same place in the other.
storage::StructuredProvider stored_provider(ProviderKind kind) {
  return static_cast<storage::StructuredProvider>(static_cast<std::uint8_t>(kind));
}

bool regular_file(const fs::path& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

// The session id becomes part of a file name in the search below, so just ASCII letters, digits
// and hyphens pass, which keeps out separators and dots. Empty is ruled out separately because the
// test over all characters is true for an empty text.
bool searchable_session(std::string_view session) {
  if (session.empty()) return false;
  return std::all_of(session.begin(), session.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Brings the agent's session file up to date before it is compared with the saved records. A file
// the live conversation reports as its rollout replaces the one held; the other sources are
// consulted when none is held.
void refresh_session_file(ChatAgent& agent, const std::optional<std::string_view>& session) {
  const bool kiro = agent.provider == ProviderKind::Kiro;
  if (kiro && agent.session_file) {
    fs::path path(*agent.session_file);
    // For Kiro the file of the same name ending in "json" is preferred once it exists:
    // "/s/abc.log" becomes "/s/abc.json". A relative path, or one without such a file beside it,
    // stays as it is.
    path.replace_extension("json");
    if (path.is_absolute() && regular_file(path)) {
      std::string text = base::text::to_utf8_lossy(path.native());
      if (text != *agent.session_file) agent.session_file = std::move(text);
    }
  }
  if (auto rollout = agent.conversation ? agent.conversation->rollout_file() : std::nullopt) {
    if (agent.session_file != rollout) agent.session_file = std::move(rollout);
  }
  if (agent.session_file) return;
  if (auto file = agent.conversation ? agent.conversation->found_session_file() : std::nullopt) {
    agent.session_file = std::move(*file);
  }
  if (!kiro || !session || !searchable_session(*session) || agent.account_switch.attempted.empty()) return;
  const auto dirs = profile::project_dirs();
  if (!dirs) return;
  std::vector<fs::path> found;
  // The session may lie in the folder of any account the agent has tried. An account listed twice
  // gives the same path and is counted once, so it does not look like two matches.
  for (std::uint64_t account : agent.account_switch.attempted) {
    fs::path path = dirs->data_local_dir / "accounts" / fmt::format("kiro-{}", account) / "sessions" / "cli" /
                    fmt::format("{}.json", *session);
    if (regular_file(path) && std::find(found.begin(), found.end(), path) == found.end()) found.push_back(path);
  }
  // Two different accounts holding the same session id leave no way to choose, so the file is set
  // just for a single match.
  if (found.size() == 1) agent.session_file = base::text::to_utf8_lossy(found.front().native());
}

// What of the agent the saved document cannot hold, in its own sentence.
std::optional<std::string> unkeepable(const ChatAgent& agent, const std::optional<std::string_view>& session,
                                      std::string_view model) {
  // The first limit exceeded gives the reason. Lengths are in bytes, and a value exactly at its
  // limit still passes.
  std::string_view reason;
  if (session && session->size() > storage::max_thread_id_bytes) {
    reason = "its provider session id is longer than 200 bytes";
  } else if (model.size() > storage::max_model_bytes) {
    reason = "its model name is longer than 512 bytes";
  } else if (agent.effort.size() > max_session_effort_bytes) {
    reason = "its reasoning effort is longer than 128 bytes";
  } else if (base::text::is_blank(agent.name)) {
    reason = "it has no name";
  } else {
    return std::nullopt;
  }
  return fmt::format("{} could not be kept: {}.", agent.name, reason);
}

// Records the session unless the same record is stored already; true when the list changed.
bool record_session(const ChatAgent& agent, storage::Settings& settings, std::string_view session,
                    std::string_view model, const storage::Workspace& workspace) {
  const storage::StructuredProvider provider = stored_provider(agent.provider);
  // The label is cut before the comparison, not just before storing. Otherwise a name longer than
  // the limit would differ from its stored form each time and the record would be rewritten in
  // every frame.
  const std::string_view label = base::text::cut_to_bytes(agent.name, max_session_label_bytes);
  for (const storage::ProviderSessionRecord& existing : settings.session_history) {
    // Provider, account and session id together identify a record; the remaining fields are its
    // contents. On a match with different contents the search stops and a full replacement record
    // is handed to the settings.
    if (existing.provider != provider || existing.account_id != agent.account || existing.session_id != session) {
      continue;
    }
    if (existing.label == label && existing.workspace_id == workspace.id && existing.model == model &&
        existing.reasoning_effort == agent.effort && existing.rollout_path == agent.session_file) {
      return false;
    }
    break;
  }
  storage::ProviderSessionRecord record;
  record.provider = provider;
  record.account_id = agent.account;
  record.session_id = std::string(session);
  record.label = std::string(label);
  record.workspace_id = workspace.id;
  record.model = std::string(model);
  record.reasoning_effort = agent.effort;
  record.rollout_path = agent.session_file;
  return settings.remember_provider_session(std::move(record));
}

// The startup-disabled flag is left out because the agent has no say in it. A saved runtime not
// marked for restore counts as different, so the next sync marks it again.
bool same_runtime(const storage::ConversationRuntime& runtime, const ChatAgent& agent, std::string_view model) {
  return runtime.account_id == agent.account && runtime.reasoning_effort == agent.effort &&
         runtime.switch_ == agent.account_switch && runtime.model == model && runtime.restore &&
         runtime.codex_permissions == agent.permissions;
}

storage::ConversationRuntime runtime_of(const ChatAgent& agent, std::string_view model, bool startup_disabled) {
  storage::ConversationRuntime runtime;
  runtime.account_id = agent.account;
  runtime.reasoning_effort = agent.effort;
  runtime.switch_ = agent.account_switch;
  runtime.model = std::string(model);
  runtime.restore = true;
  runtime.codex_permissions = agent.permissions;
  runtime.startup_disabled = startup_disabled;
  return runtime;
}

}  // namespace

// Decides which of several agents on the same provider, account and session may write the history
// record, so that they do not overwrite each other's label and model by turns. A running agent
// comes before a stopped one, then the lower identity wins: if 3 is stopped and 7 is running, 7
// owns it; if both run, 3 does. An agent without a session has nothing to contest and gets true.
bool owns_session_record(std::span<const ChatAgent> agents, std::size_t index) {
  const ChatAgent& agent = agents[index];
  const std::optional<std::string_view> session = agent.session_view();
  if (!session || session->empty()) return true;
  // Ordered by (stopped, identity, position): the smallest owns the record.
  auto before = [&](const ChatAgent& other, std::size_t at) {
    if (other.stopped != agent.stopped) return !other.stopped;
    if (other.id != agent.id) return other.id.value < agent.id.value;
    return at < index;
  };
  for (std::size_t i = 0; i < agents.size(); ++i) {
    const ChatAgent& other = agents[i];
    if (i == index || other.provider != agent.provider || other.account != agent.account) continue;
    if (other.session_view() != session) continue;
    if (before(other, i)) return false;
  }
  return true;
}

// Carries one agent's live state into the settings in two independent parts: the provider session
// history, then the saved conversation. The result's changed flag tells whether the settings were
// modified, and the refusal why a running agent could not be kept. An agent whose workspace or
// room position no longer exists is left alone, and nothing is changed.
KeptSync sync_kept_conversation(ChatAgent& agent, storage::Settings& settings, bool records_session) {
  KeptSync outcome;
  if (agent.workspace >= settings.workspaces.size()) return outcome;
  const storage::Workspace& workspace = settings.workspaces[agent.workspace];
  if (agent.room >= workspace.group_ids.size() || agent.room >= workspace.groups.size()) return outcome;

  const std::optional<std::string_view> session = agent.session_view();
  refresh_session_file(agent, session);
  const std::string_view model = agent.selected_model_view();
  const std::optional<std::string> refusal = unkeepable(agent, session, model);
  // A session file path over 8192 bytes keeps the session out of the history but does not stop the
  // conversation itself from being saved.
  const bool rollout_fits = !agent.session_file || agent.session_file->size() <= 8192;

  // Stands before the stopped branch, so an agent that has just stopped still leaves its session
  // in the history while its conversation is removed.
  if (records_session && session && !session->empty() && !refusal && rollout_fits) {
    outcome.changed = record_session(agent, settings, *session, model, workspace);
  }

  // Stopping is handled ahead of the refusal: an agent that could not be kept, say for an overlong
  // model name, must still have its saved conversation removed.
  if (agent.stopped) {
    const auto removed = std::remove_if(settings.conversations.begin(), settings.conversations.end(),
                                        [&](const storage::ConversationProfile& c) { return c.agent_id == agent.id; });
    if (removed != settings.conversations.end()) {
      settings.conversations.erase(removed, settings.conversations.end());
      // A task assigned to the removed conversation keeps its assignee's name, not its identity:
      // an identity naming no saved conversation is refused by every later save.
      for (storage::Task& task : settings.tasks) {
        if (task.assignee_id == agent.id.value) task.assignee_id.reset();
      }
      outcome.changed = true;
    }
    return outcome;
  }
  // An earlier saved copy of the conversation stays as it was; just this update is withheld.
  if (refusal) {
    outcome.refusal = refusal;
    return outcome;
  }

  const std::string_view thread = session.value_or(std::string_view());
  const base::GroupId group_id = workspace.group_ids[agent.room];
  auto found = std::find_if(settings.conversations.begin(), settings.conversations.end(),
                            [&](const storage::ConversationProfile& c) { return c.agent_id == agent.id; });
  if (found == settings.conversations.end()) {
    // A full list takes no new conversation, while those already in it go on being updated below.
    if (settings.conversations.size() >= storage::max_conversations) return outcome;
    storage::ConversationProfile profile;
    profile.runtime = runtime_of(agent, model, false);
    profile.agent_id = agent.id;
    profile.workspace_id = workspace.id;
    profile.group_id = group_id;
    profile.provider = stored_provider(agent.provider);
    profile.name = agent.name;
    profile.workspace = agent.workspace;
    profile.group = agent.room;
    profile.thread_id = std::string(thread);
    profile.allow_edits = agent.allow_edits;
    profile.coordination = agent.coordination;
    settings.conversations.push_back(std::move(profile));
    outcome.changed = true;
    return outcome;
  }
  storage::ConversationProfile& saved = *found;
  // Each field assigned below must be compared here as well, or a change to that field alone would
  // not be saved. This is the usual way out while nothing changes, and it compares in place
  // without building a runtime record.
  if (saved.coordination == agent.coordination && saved.group == agent.room && saved.name == agent.name &&
      saved.allow_edits == agent.allow_edits && same_runtime(saved.runtime, agent, model) &&
      saved.thread_id == thread && saved.group_id == group_id && saved.workspace_id == workspace.id) {
    return outcome;
  }
  // The startup-disabled flag is carried over from the saved record, since rebuilding the runtime
  // from the agent alone would lose that choice.
  saved.runtime = runtime_of(agent, model, saved.runtime.startup_disabled);
  saved.thread_id = std::string(thread);
  saved.name = agent.name;
  saved.allow_edits = agent.allow_edits;
  saved.coordination = agent.coordination;
  saved.group = agent.room;
  saved.group_id = group_id;
  saved.workspace_id = workspace.id;
  outcome.changed = true;
  return outcome;
}

}  // namespace deskloom
