#pragma once
// The application's part for application connections: the connections owner, the agents' tool
// calls it holds by ticket until a later frame answers them, and the connections page.
//
// The owner knows nothing of the application's agents: the frame step tells it which workspaces
// and agents exist, answers the bridge calls itself and gives the answers of native Codex calls
// to the calling agent if it is still the same generation.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "application_desktop/applications.hpp"
#include "application_view/view.hpp"
#include "base/channel.hpp"
#include "base/ids.hpp"
#include "base/json/json.hpp"
#include "base/result.hpp"
#include "codex/conversation.hpp"
#include "local_tools/local_tools.hpp"

namespace conversation_view {
class ChatAgent;
}
namespace gui {
class Context;
}
namespace storage {
struct Settings;
}

namespace application_view {

using application_desktop::Applications;
using application_desktop::AgentPresence;
using application_desktop::LoadOptions;

// Where the answer of an application tool call goes: the bridge call's reply, or the calling
// Codex agent (identifier and generation) with its dynamic tool call.
struct NativeApplicationRoute {
  base::AgentId agent;
  std::uint64_t generation = 0;
  codex::ToolCall call;
};
using PendingApplicationCall = std::variant<base::OneshotSender<local_tools::OwnerReply>, NativeApplicationRoute>;

// The answer of a native call, for the application to finish on its agent.
struct NativeApplicationReply {
  NativeApplicationRoute route;
  base::Result<base::json::Value> result;
};

// The agent that makes an application tool call, as the owner needs it.
struct ApplicationCaller {
  std::uint64_t agent_id = 0;
  std::string name;
  bool stopped = false;
  // The identifier of the agent's workspace; none when the workspace is gone.
  std::optional<std::uint64_t> workspace_id;
};

class ConnectionsPart {
 public:
  // Starts the owner for these workspaces; `wake` wakes the frame loop when a job finishes.
  void load(const std::vector<std::uint64_t>& workspace_ids, LoadOptions options, std::function<void()> wake);

  // The owner; null until loaded.
  Applications* owner() { return owner_ ? &*owner_ : nullptr; }
  const Applications* owner() const { return owner_ ? &*owner_ : nullptr; }

  // --- the agents' tool calls ---
  // Hands a call to the owner: its ticket, under which `hold` keeps the answer's route, or the
  // refusal sentence. No caller: the calling agent no longer exists.
  base::Result<std::uint64_t> submit_call(const std::optional<ApplicationCaller>& caller, std::string call_id,
                                          std::string tool, base::json::Value arguments);
  void hold(std::uint64_t ticket, PendingApplicationCall route);
  std::size_t held_calls() const { return held_.size(); }

  // --- owner operations on behalf of the user's other devices ---
  // Submits an owner operation (pair, reconnect, forget, ...) for a connection of the workspace:
  // the owner's call number, whose end `take_finished_owner_calls` reports once, or the owner's
  // refusal sentence.
  base::Result<std::uint64_t> submit_owner_call(std::uint64_t workspace_id, application_desktop::OwnerAction action);
  // The owner operations submitted above that ended since the last call, by call number.
  std::map<std::uint64_t, application_desktop::JobResult> take_finished_owner_calls();

  // --- the frame ---
  // Follows the workspaces and agents that exist, starts the due polls and takes the finished
  // jobs: a bridge call is answered here, a native call's answer is returned, an owner operation's
  // end is kept for `take_finished_owner_calls`. Answers whose ticket is none of these are dropped.
  std::vector<NativeApplicationReply> step(const std::vector<std::uint64_t>& workspace_ids,
                                           const std::vector<AgentPresence>& agents);
  // The frame's step over the application's structured agents: the workspaces and agents the
  // owner follows, and each native answer finished on its agent; `answered` is told whether it
  // reached the agent.
  void frame_step(const storage::Settings& settings, std::vector<conversation_view::ChatAgent>& agents,
                  const std::function<void(const base::Status&)>& answered, gui::Context& context);
  // A job runs or a call waits: the frame should come back soon.
  bool wants_frames() const;
  // Work is running or a connection is up; the exit asks first.
  bool busy() const;
  // The approved exit: disconnects every connection; true while the owner still winds down, and
  // once it is idle its last jobs are joined.
  bool winding_down();

  // --- the connections page ---
  bool page_open() const { return page_open_; }
  void open_page() { page_open_ = true; }
  void close_page() { page_open_ = false; }
  // The page's drafts and where it drew its controls.
  application_view::State& page() { return page_; }
  const application_view::State& page() const { return page_; }
  // Draws the page for a workspace (none: no workspace is selected) and the agents it offers.
  void draw_page(std::optional<std::uint64_t> workspace_id, const std::vector<AgentChoice>& agents);
  // The page of the selected workspace with its structured agents.
  void draw_page_for(const storage::Settings& settings, const std::vector<conversation_view::ChatAgent>& agents,
                     std::size_t selected_workspace);

 private:
  std::optional<Applications> owner_;
  std::map<std::uint64_t, PendingApplicationCall> held_;
  // Owner operations submitted for other devices and not yet ended, and those that ended.
  std::set<std::uint64_t> owner_calls_;
  std::map<std::uint64_t, application_desktop::JobResult> finished_owner_calls_;
  bool page_open_ = false;
  application_view::State page_;
};

// The structured agent at that place as the owner sees a caller; none when it is gone.
std::optional<ApplicationCaller> application_caller(const storage::Settings& settings,
                                                    const std::vector<conversation_view::ChatAgent>& agents,
                                                    std::size_t agent_index);
// The agents the connections page offers for a workspace index.
std::vector<AgentChoice> application_agents(const std::vector<conversation_view::ChatAgent>& agents,
                                            std::size_t workspace);

}  // namespace application_view
