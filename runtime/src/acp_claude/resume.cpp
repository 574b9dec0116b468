// Reopening a saved Claude Code session: the restart with "--resume=", the history read back from
// Claude Code's transcript, and the fresh start under a usable identity when the resume fails.

#include <fstream>
#include <regex>

#include <fmt/format.h>

#include "acp/detail.hpp"
#include "acp_claude/claude.hpp"
#include "acp_claude/road.hpp"
#include "base/json/json.hpp"
#include "base/text.hpp"

namespace acp::claude {

namespace json = boost::json;
using namespace acp::detail;

namespace {

// Limits the lines restore_history reads, counting those it skips; reading starts at the beginning
// of the file.
constexpr std::size_t max_transcript_lines = 20'000;

// Checked in load_session_at before the id is put on the command line or stored. It admits more
// than UUIDs, which is why resume_fallback tests with is_uuid as well.
bool plain_session_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

bool is_uuid(std::string_view id) {
  // regex_match must cover the whole id, so extra characters before or after a UUID fail. The
  // pattern is static and compiled once.
  static const std::regex pattern("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
  return std::regex_match(id.begin(), id.end(), pattern);
}

bool existing_file(const std::filesystem::path& path) {
  std::error_code error;
  return path.is_absolute() && std::filesystem::is_regular_file(path, error);
}

}  // namespace

// Without a configuration folder the result is empty, and protocol_args then leaves out the MCP
// option.
std::optional<std::filesystem::path> Road::mcp_config() const {
  if (!wire_.mcp_config_folder) return std::nullopt;
  return *wire_.mcp_config_folder / "mcp.json";
}

// Replaces the process but leaves session ids and messages to the caller. Callers must send
// "initialize" again, since the new process knows nothing of the earlier exchange.
base::Status Road::restart(std::vector<std::string> args) {
  if (process_) process_->stop();
  providers::Command command{wire_.program, wire_.program_args};
  auto process = RpcProcess::start(command, cwd_, wire_.environment, std::move(args), clock_);
  if (!process) return base::fail(std::move(process.error()));
  // Reached only after a successful start; on failure process_ still holds the stopped process.
  process_ = std::make_unique<RpcProcess>(std::move(*process));
  started_ = clock_->now_mono();
  // The stopped process's context figures were another conversation's; the new one reports its
  // own once it is initialised.
  state_.context_used.reset();
  state_.context_percent.reset();
  state_.context_size.reset();
  // Controls sent to the old process will get no answer from the new one, so they are forgotten
  // and cannot expire later.
  wire_.controls.clear();
  wire_.control_sent.clear();
  return {};
}

// Starts the resume and returns before it is known to work. Success here means that the process
// runs and "initialize" was sent; a resume that fails later arrives in on_result and leads to
// resume_fallback.
base::Status Road::load_session_at(std::string_view session_id, const std::optional<std::filesystem::path>& file) {
  if (!state_.initialized || state_.busy || active_turn_)
    return base::fail("Conversation is not ready for session loading");
  if (state_.session_id && !state_.messages.empty()) return base::fail("This conversation already has a session");
  if (!plain_session_id(session_id)) return base::fail("Saved Claude session identity is not valid");
  std::string target(session_id);
  std::optional<std::string> transcript;
  // An existing transcript is resumed by its path; otherwise the plain id is used and Claude Code
  // has to find the session itself.
  if (file && existing_file(*file)) {
    target = base::text::to_utf8_lossy(file->native());
    transcript = target;
  }
  if (auto restarted = restart(protocol_args(target, true, mcp_config())); !restarted) return restarted;
  wire_.message_id.reset();
  wire_.streamed.clear();
  wire_.permission_inputs.clear();
  wire_.interrupt_requested = false;
  wire_.session_id = std::string(session_id);
  // While this is set, provider_turn binds no turn and on_result takes an error result as a failed
  // resume.
  wire_.resume_pending = true;
  wire_.resume_target = target;
  wire_.transcript_path = transcript;
  state_.session_id = std::string(session_id);
  state_.session_established = false;
  state_.turn_tools.clear();
  state_.activities.clear();
  clear_permissions();
  state_.tasks.clear();
  state_.queued.clear();
  state_.pending_settings.clear();
  state_.busy = true;
  if (auto sent = send_control(json::object{{"subtype", "initialize"}}, claude::control::Initialize{}); !sent) {
    // The id was set in advance for the resume; it is taken back so that the conversation does not
    // appear to have a session.
    state_.session_id.reset();
    state_.busy = false;
    return sent;
  }
  return {};
}

std::optional<std::string> Road::session_file(std::string_view session_id) const {
  // The remembered path counts only for the current session and while the file still exists.
  // Otherwise the path is derived from the configuration folder, the working directory and the id.
  if (session_id == wire_.session_id && wire_.transcript_path && existing_file(*wire_.transcript_path))
    return wire_.transcript_path;
  auto path = transcript_path(wire_.config_dir, cwd_, session_id);
  if (!path) return std::nullopt;
  return base::text::to_utf8_lossy(path->native());
}

// Rebuilds the visible messages from the transcript. Only text is restored, so tool uses and their
// results do not appear, and the model last used becomes the current choice.
void Road::restore_history() {
  std::optional<std::filesystem::path> path;
  if (wire_.transcript_path && existing_file(*wire_.transcript_path)) path = *wire_.transcript_path;
  else path = transcript_path(wire_.config_dir, cwd_, wire_.session_id);
  if (!path) return;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return;
  // Cleared only after the file was opened, so a missing transcript leaves the messages as they
  // are.
  state_.messages.clear();
  std::optional<std::string> model;
  std::string line;
  for (std::size_t count = 0; count < max_transcript_lines && std::getline(in, line); ++count) {
    // Invalid UTF-8 ends the reading and keeps what was restored so far, whereas a line that is
    // only malformed JSON is skipped below.
    if (!base::text::is_valid_utf8(line)) break;
    auto parsed = base::json::parse(line);
    if (!parsed) continue;
    const auto& entry = *parsed;
    const auto flag = [&](std::string_view key) {
      const auto* value = member(entry, key);
      return value && value->is_bool() && value->get_bool();
    };
    // Entries marked as meta or as a side chain are not part of the main conversation and are left
    // out.
    if (flag("isMeta") || flag("isSidechain")) continue;
    auto type = text_member(entry, "type");
    if (type != "user" && type != "assistant") continue;
    const std::string author = type == "user" ? "You" : "Claude";
    auto uuid = text_member(entry, "uuid");
    // Each later assistant entry overwrites the model, so the last one that is not blank wins.
    if (type == "assistant")
      if (auto used = text_at(entry, "/message/model"); used && !base::text::is_blank(*used)) model = *used;
    const auto* content = at_pointer(entry, "/message/content");
    if (!content) continue;
    if (content->is_string()) {
      state_.add_message(author, std::string(content->get_string()), uuid);
    } else if (content->is_array()) {
      // An entry with several text blocks adds one message for each, all with the uuid of the
      // entry.
      for (const auto& block : content->get_array())
        if (text_member(block, "type") == "text")
          if (auto text = text_member(block, "text")) state_.add_message(author, *text, uuid);
    }
  }
  if (model) {
    state_.current_model = reported_model_choice(state_.models, state_.current_model, *model);
    refresh_effort_option();
  }
  state_.add_activity("Saved transcript restored");
}

void Road::resume_fallback(const std::string& reason) {
  // A fresh start needs an identity Claude Code accepts for a new session: a UUID whose transcript
  // does not exist yet. A saved id that is no UUID, or whose transcript is present, would make the
  // fresh start fail too, so such an id is replaced.
  const bool new_identity = !is_uuid(wire_.session_id) || transcript_path(wire_.config_dir, cwd_, wire_.session_id);
  if (new_identity) {
    auto fresh = new_session_id();
    if (!fresh) {
      state_.error = fmt::format("Saved Claude session could not be resumed ({}) and a fresh session could not start: {}",
                                 reason, fresh.error());
      // Both failure paths release the conversation: busy would otherwise keep refusing new work,
      // and a pending resume would keep provider_turn from binding turns.
      state_.busy = false;
      wire_.resume_pending = false;
      return;
    }
    wire_.session_id = std::move(*fresh);
  }
  // The identity is passed as a new session, not as a resume, so it must be settled before this
  // call.
  if (auto restarted = restart(protocol_args(wire_.session_id, false, mcp_config())); !restarted) {
    state_.error = fmt::format("Saved Claude session could not be resumed ({}) and a fresh session could not start: {}",
                               reason, restarted.error());
    state_.busy = false;
    wire_.resume_pending = false;
    return;
  }
  wire_.resume_pending = false;
  // A moved-from optional still counts as holding a value, so it is reset explicitly on the next
  // line.
  auto target = std::move(wire_.resume_target);
  wire_.resume_target.reset();
  wire_.transcript_path.reset();
  state_.session_id = wire_.session_id;
  state_.session_established = true;
  state_.messages.clear();
  // The reason is placed inside a longer line, so its closing periods are removed: " not found. "
  // becomes "not found". The second trim removes a space that stood before the periods.
  std::string shown(base::text::trim(reason));
  while (!shown.empty() && shown.back() == '.') shown.pop_back();
  shown = std::string(base::text::trim(shown));
  // The activity says which identity the fresh session has: the saved one, or a new one when the
  // saved one could not serve.
  state_.add_activity(fmt::format("Started fresh with {} identity · saved session not resumed · {}",
                                  new_identity ? "a new" : "the same", shown));
  // Shown when the target was a transcript path, or an id that has been replaced; with the same id
  // the line would add nothing.
  if (target && *target != wire_.session_id) state_.add_activity("Resume target was · " + *target);
  // The fresh process needs its own "initialize". If that cannot be sent, the conversation is
  // released with the error shown and does not stay busy.
  if (auto sent = send_control(json::object{{"subtype", "initialize"}}, claude::control::Initialize{}); !sent) {
    state_.error = sent.error();
    state_.busy = false;
  }
}

}  // namespace acp::claude
