// Loading saved sessions on the ACP road; a Kiro session is first brought into the Kiro home the
// running provider reads.

#include "acp/acp_road.hpp"
#include "acp/kiro_session_transfer.hpp"
#include "base/text.hpp"

namespace acp::detail {

namespace json = boost::json;

namespace {

// Brings a saved session back into a conversation that has none yet. load_session_at() refuses
// what cannot be loaded now, has the Kiro snapshot prepared if there is one, and sends
// session/load. session_file() looks for that snapshot by id; the id becomes a file name, so only
// ASCII letters, digits and hyphens are accepted, and "../a" finds nothing.
bool plain_session_id(std::string_view id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

}  // namespace

std::optional<std::string> AcpRoad::session_file(std::string_view session_id) const {
  if (provider_ != provider_code::kiro || !kiro_home_ || !plain_session_id(session_id)) return std::nullopt;
  auto path = *kiro_home_ / "sessions" / "cli" / (std::string(session_id) + ".json");
  std::error_code error;
  // With the error_code overload a failing file query counts as no file instead of throwing.
  if (!path.is_absolute() || !std::filesystem::is_regular_file(path, error)) return std::nullopt;
  return base::text::to_utf8_lossy(path.native());
}

base::Status AcpRoad::load_session_at(std::string_view session_id,
                                           const std::optional<std::filesystem::path>& file) {
  if (!state_.turn_block.empty()) return base::fail(state_.turn_block);
  if (!can_load_session_) return base::fail("This provider does not support saved session loading");
  if (!state_.initialized || state_.busy || state_.session_id || base::text::is_blank(session_id))
    return base::fail("Conversation is not ready for session loading");
  json::object params{{"sessionId", session_id}, {"cwd", cwd_}, {"mcpServers", mcp_servers()}};
  if (provider_ == provider_code::kiro) {
    std::optional<std::filesystem::path> source = file;
    if (!source)
      if (auto found = session_file(session_id)) source = std::filesystem::path(*found);
    // Without a snapshot the request goes out with no _meta, and the provider has only the id to
    // go by.
    if (source) {
      auto snapshot = *source;
      // A path to a sibling file of the session leads to its snapshot: "ab-1.jsonl" becomes
      // "ab-1.json".
      snapshot.replace_extension("json");
      std::error_code error;
      if (!snapshot.is_absolute() || !std::filesystem::is_regular_file(snapshot, error))
        return base::fail("The original Kiro session file is unavailable. No new conversation was created.");
      if (!kiro_home_) return base::fail("Cannot locate the selected Kiro account's session store");
      auto prepared = kiro_session::prepare(session_id, snapshot, *kiro_home_);
      if (!prepared) return base::fail(std::move(prepared.error()));
      params["_meta"] = json::object{{kiro_session_file_key, base::text::to_utf8_lossy(prepared->native())}};
    }
  }
  // Set before the request and taken back if sending fails, so that another load can be tried; the
  // check above refuses once an id is set.
  state_.session_id = std::string(session_id);
  if (auto sent = request("session/load", std::move(params), pending::LoadSession{}); !sent) {
    state_.session_id.reset();
    return sent;
  }
  // Until this is lifted, check_prompt() and check_choice() refuse prompts and changes.
  state_.busy = true;
  return {};
}

}  // namespace acp::detail
