// Reopening a saved Claude Code session: the restart with "--resume=", the history read back from
// Claude Code's transcript, and the fresh start under a usable identity when the resume fails.

#include <fstream>
#include <regex>

#include <fmt/format.h>

#include "acp/conversation.hpp"
#include "acp/detail.hpp"
#include "acp_claude/claude.hpp"
#include "base/json/json.hpp"
#include "base/text.hpp"

namespace acp {

namespace json = boost::json;
using namespace detail;

namespace {

constexpr std::size_t max_transcript_lines = 20'000;

bool plain_claude_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

bool is_uuid(std::string_view id) {
  static const std::regex pattern("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
  return std::regex_match(id.begin(), id.end(), pattern);
}

bool existing_file(const std::filesystem::path& path) {
  std::error_code error;
  return path.is_absolute() && std::filesystem::is_regular_file(path, error);
}

}  // namespace

std::optional<std::filesystem::path> Conversation::claude_mcp_config() const {
  if (!claude_->mcp_config_folder) return std::nullopt;
  return *claude_->mcp_config_folder / "mcp.json";
}

base::Status Conversation::claude_load_session(std::string_view session_id,
                                               const std::optional<std::filesystem::path>& file) {
  if (!state_.initialized || state_.busy || active_turn_)
    return base::fail("Conversation is not ready for session loading");
  if (state_.session_id && !state_.messages.empty()) return base::fail("This conversation already has a session");
  if (!plain_claude_id(session_id)) return base::fail("Saved Claude session identity is not valid");
  std::string target(session_id);
  std::optional<std::string> transcript;
  if (file && existing_file(*file)) {
    target = base::text::to_utf8_lossy(file->native());
    transcript = target;
  }
  auto args = claude::protocol_args(target, true, claude_mcp_config());
  if (process_) process_->stop();
  providers::Command command{claude_->program, claude_->program_args};
  auto process = RpcProcess::start(command, cwd_, claude_->environment, std::move(args), clock_);
  if (!process) return base::fail(std::move(process.error()));
  process_ = std::make_unique<RpcProcess>(std::move(*process));
  started_ = clock_->now_mono();
  claude_->controls.clear();
  claude_->message_id.reset();
  claude_->streamed.clear();
  claude_->permission_inputs.clear();
  claude_->interrupt_requested = false;
  claude_->session_id = std::string(session_id);
  claude_->resume_pending = true;
  claude_->resume_target = target;
  claude_->transcript_path = transcript;
  state_.session_id = std::string(session_id);
  state_.session_established = false;
  state_.turn_tools.clear();
  state_.activities.clear();
  state_.permissions.clear();
  state_.tasks.clear();
  state_.queued.clear();
  state_.pending_settings.clear();
  state_.busy = true;
  if (auto sent = claude_control(json::object{{"subtype", "initialize"}}, claude::control::Initialize{}); !sent) {
    state_.session_id.reset();
    state_.busy = false;
    return sent;
  }
  return {};
}

std::optional<std::string> Conversation::claude_session_file(std::string_view session_id) const {
  if (session_id == claude_->session_id && claude_->transcript_path && existing_file(*claude_->transcript_path))
    return claude_->transcript_path;
  auto path = claude::transcript_path(claude_->config_dir, cwd_, session_id);
  if (!path) return std::nullopt;
  return base::text::to_utf8_lossy(path->native());
}

void Conversation::claude_restore_history() {
  std::optional<std::filesystem::path> path;
  if (claude_->transcript_path && existing_file(*claude_->transcript_path)) path = *claude_->transcript_path;
  else path = claude::transcript_path(claude_->config_dir, cwd_, claude_->session_id);
  if (!path) return;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return;
  state_.messages.clear();
  std::optional<std::string> model;
  std::string line;
  for (std::size_t count = 0; count < max_transcript_lines && std::getline(in, line); ++count) {
    if (!base::text::is_valid_utf8(line)) break;
    auto parsed = base::json::parse(line);
    if (!parsed) continue;
    const auto& entry = *parsed;
    const auto flag = [&](std::string_view key) {
      const auto* value = member(entry, key);
      return value && value->is_bool() && value->get_bool();
    };
    if (flag("isMeta") || flag("isSidechain")) continue;
    auto type = text_member(entry, "type");
    if (type != "user" && type != "assistant") continue;
    const std::string author = type == "user" ? "You" : "Claude";
    auto uuid = text_member(entry, "uuid");
    if (type == "assistant")
      if (auto used = text_at(entry, "/message/model"); used && !base::text::is_blank(*used)) model = *used;
    const auto* content = at_pointer(entry, "/message/content");
    if (!content) continue;
    if (content->is_string()) {
      state_.add_message(author, std::string(content->get_string()), uuid);
    } else if (content->is_array()) {
      for (const auto& block : content->get_array())
        if (text_member(block, "type") == "text")
          if (auto text = text_member(block, "text")) state_.add_message(author, *text, uuid);
    }
  }
  if (model) {
    state_.current_model = claude::reported_model_choice(state_.models, state_.current_model, *model);
    claude_refresh_effort_option();
  }
  state_.add_activity("Saved transcript restored");
}

void Conversation::claude_resume_fallback(const std::string& reason) {
  // A fresh start needs an identity Claude Code accepts for a new session: a UUID whose transcript
  // does not exist yet. A saved id that is no UUID, or whose transcript is present, would make the
  // fresh start fail too, so such an id is replaced.
  if (!is_uuid(claude_->session_id) || claude::transcript_path(claude_->config_dir, cwd_, claude_->session_id)) {
    auto fresh = claude::new_session_id();
    if (!fresh) {
      state_.error = fmt::format("Saved Claude session could not be resumed ({}) and a fresh session could not start: {}",
                                 reason, fresh.error());
      state_.busy = false;
      claude_->resume_pending = false;
      return;
    }
    claude_->session_id = std::move(*fresh);
  }
  auto args = claude::protocol_args(claude_->session_id, false, claude_mcp_config());
  if (process_) process_->stop();
  providers::Command command{claude_->program, claude_->program_args};
  auto process = RpcProcess::start(command, cwd_, claude_->environment, std::move(args), clock_);
  if (!process) {
    state_.error = fmt::format("Saved Claude session could not be resumed ({}) and a fresh session could not start: {}",
                               reason, process.error());
    state_.busy = false;
    claude_->resume_pending = false;
    return;
  }
  process_ = std::make_unique<RpcProcess>(std::move(*process));
  started_ = clock_->now_mono();
  claude_->controls.clear();
  claude_->resume_pending = false;
  auto target = std::move(claude_->resume_target);
  claude_->resume_target.reset();
  claude_->transcript_path.reset();
  state_.session_id = claude_->session_id;
  state_.session_established = true;
  state_.messages.clear();
  std::string shown(base::text::trim(reason));
  while (!shown.empty() && shown.back() == '.') shown.pop_back();
  shown = std::string(base::text::trim(shown));
  state_.add_activity("Started fresh with the same identity · saved session not resumed · " + shown);
  if (target && *target != claude_->session_id) state_.add_activity("Resume target was · " + *target);
  if (auto sent = claude_control(json::object{{"subtype", "initialize"}}, claude::control::Initialize{}); !sent) {
    state_.error = sent.error();
    state_.busy = false;
  }
}

}  // namespace acp
