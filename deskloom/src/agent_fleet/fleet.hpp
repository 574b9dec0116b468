#pragma once
// The agents and launches, as plain types the views draw from: a terminal agent, a launch whose
// process a worker is starting, the fleet of both kinds of agent, the providers discovery
// located, and a rename the inspectors finish. The application holds them; the agents' parts
// change them, and views take them read-only or by span. The types keep the application's
// namespace, in which the viewers' requests declare them ahead.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/fs/temp_folder.hpp"
#include "conversation_view/chat_agent.hpp"
#include "local_tools/local_tools.hpp"
#include "providers/command.hpp"
#include "providers/provider_catalog.hpp"
#include "storage/settings.hpp"
#include "terminal/terminal.hpp"

namespace deskloom {

using Provider = provider_catalog::Provider;
using Clock = std::chrono::steady_clock;

// One terminal agent: an outside tool run in a pseudo-terminal at a desk of a room. Dropping it
// kills the terminal's process group.
struct Agent {
  std::optional<std::uint64_t> account;
  terminal::Terminal terminal;
  // The inspector's "Type a line for this process" field.
  std::string typed_line;
  // The optional session status line the user sets in the inspector.
  std::string activity;
  std::string name;
  // The command as launched, after repair and before account or tool additions.
  std::string executable;
  std::vector<std::string> arguments;
  std::optional<std::string> last_session;
  std::optional<Clock::time_point> last_probe;
  std::size_t workspace = 0;
  std::size_t room = 0;
  // The launch profile's identity; 0 means none.
  std::uint64_t identity = 0;
  bool own_history = true;
  std::optional<Provider> provider;
  // The agent's tool bridge, when it started with one.
  std::optional<local_tools::Bridge> bridge;
  // The private folder of a Claude Code terminal's MCP configuration; it goes with the agent.
  std::optional<base::fs::TempFolder> mcp_config;

  bool running() const { return !terminal.exit_status().has_value(); }
};

// What a launch worker sends back: the started terminal or the reason it did not start.
using LaunchOutcome = std::variant<terminal::Terminal, std::string>;

// A launch whose process a worker thread is starting.
struct PendingLaunch {
  storage::LaunchProfile profile;
  base::Receiver<LaunchOutcome> result;
  bool save = false;
  std::optional<Provider> provider;
  // The tool bridge whose variables the process was started with.
  std::optional<local_tools::Bridge> bridge;
  // The MCP configuration folder named on the process's command line.
  std::optional<base::fs::TempFolder> mcp_config;
  // Its place among the launches accepted since the window opened, from 1.
  std::uint64_t accepted = 0;
};

// Agents and launches: the terminal agents, the structured agents, the launches whose processes
// workers are starting, and the saved conversations still to restore at start-up.
struct Fleet {
  std::vector<PendingLaunch> pending_launches;
  std::vector<Agent> agents;
  std::vector<conversation_view::ChatAgent> chat_agents;
  // Saved conversations still to restore at start-up, one a frame; built once.
  std::optional<std::deque<storage::ConversationProfile>> restore_queue;
  // Numbers the user turns the frame sends for structured agents, so their rows follow them.
  std::uint64_t next_prompt_binding = 1;
  // The saved terminals marked to start with the window have been started.
  bool start_with_app_done = false;
};

// Provider discovery: every provider with its located tool (nothing located until the first
// result arrives) and the scan a worker is running.
struct Discovery {
  using Located = std::vector<std::pair<Provider, std::optional<providers::Command>>>;
  Located providers;
  std::optional<base::Receiver<Located>> rescan_results;
};

struct RenameRequest {
  bool commit = true;
  bool structured = false;
  std::size_t index = 0;
};

inline constexpr std::size_t retained_terminal_limit = 64;
inline constexpr std::size_t running_process_limit = 32;
inline constexpr std::size_t saved_profile_limit = 64;

}  // namespace deskloom

// The agents' parts name the same types from their own namespace.
namespace agent_fleet {

using deskloom::Agent;
using deskloom::Clock;
using deskloom::Discovery;
using deskloom::Fleet;
using deskloom::LaunchOutcome;
using deskloom::PendingLaunch;
using deskloom::Provider;
using deskloom::RenameRequest;
using deskloom::retained_terminal_limit;
using deskloom::running_process_limit;
using deskloom::saved_profile_limit;

// The first saved launch profile of the workspace with that name, or null.
storage::LaunchProfile* find_profile(storage::Settings& settings, std::size_t workspace, std::string_view name);
const storage::LaunchProfile* find_profile(const storage::Settings& settings, std::size_t workspace,
                                           std::string_view name);

// Whether an agent may start in the folder: it names an existing directory. The workspace dialogs
// say so beside the folder field by the same test, before any launch is refused for it.
bool project_folder_exists(std::string_view folder);

// Launches in flight, running terminals and structured agents not stopped: what the process
// limit counts.
std::size_t running_processes(const Fleet& fleet);

// Removes the structured agents `gone` picks, from the last to the first, and tells `removed`
// each one's position as it goes, so selections can follow the agents that stay.
void remove_structured_agents(Fleet& fleet, const std::function<bool(const conversation_view::ChatAgent&)>& gone,
                              const std::function<void(std::size_t)>& removed);

}  // namespace agent_fleet
