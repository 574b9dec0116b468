#pragma once
// The offline demonstration: a scripted tour of twelve structured agents that needs no provider
// tool, account or network. `setup` replaces what the run loaded by the demonstration's seed (one
// workspace, three demonstration accounts, a fresh manager state held read-only, one orchestrating
// agent); `tick`, first in every frame, moves a fixed script of 18 stages forward, at most one
// stage a frame, each advance announced on standard error.
//
// Every agent is served by the local promo provider script, so nothing here calls a model. The
// seeded settings and manager state live in memory only: while the demonstration runs the
// application writes neither (its screenshots are the only files it makes).

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "collaboration_graph/collaboration_graph.hpp"
#include "structured/structured.hpp"

namespace conversation_view {
class ChatAgent;
}
namespace deskloom {
class Deskloom;
}

namespace native_demo {

using collaboration_graph::LinkKind;
using collaboration_graph::Specialty;

// The demonstration's clock and flags, members of the application object.
struct Timers {
  // "--demo-smoke" was among the program arguments; decided once at construction.
  bool on = false;
  // The current stage, 0 to 18; it only moves forward.
  std::uint64_t stage = 0;
  std::optional<base::MonoTime> stage_start;
  // The frame before this one while recording; none until the first recorded frame.
  std::optional<base::MonoTime> last_frame;
  // Set at every advance; the office clears it and asks the campus to fit its camera.
  bool stage_changed = false;
  // The sidebar shows the workspace's file changes while this is set.
  bool sidebar_flag = false;
  // The current stage's screenshot has been asked for.
  bool screenshot_taken = false;
  // The clock of the script and its screenshots (tests move it by hand).
  const base::Clock* clock = &base::system_clock();
  // The provider script every agent runs; empty: the promo provider.
  std::string provider;
};

inline constexpr std::uint64_t final_stage = 18;
inline constexpr std::string_view workspace_name = "Launch workspace · DEMO";
inline constexpr std::string_view store_failure = "Offline demonstration; orchestration execution disabled";
inline constexpr std::string_view opening_text =
    "Bring in a planner, then spawn a builder and a reviewer. Build the launch page and review it before moving on.";
inline constexpr std::string_view typed_text =
    "Explore the best approach, make a plan, and ask the team to review it.";
inline constexpr std::string_view screenshot_file = "target/deskloom-native-demo.png";
// Seconds into a stage at which its screenshot is taken.
inline constexpr double screenshot_after = 1.5;
inline constexpr std::uint64_t seeded_task = 7001;
// The environment variable whose presence (any value, also empty) turns recording on.
inline constexpr const char* recording_variable = "VERLITH_DEMO_RECORDING";

// Some argument equals "--demo-smoke" exactly.
bool enabled(std::span<const std::string> args);
// Recording is on: the variable is present, read anew on every call.
bool recording();
// The absolute path of the promo provider script, fixed when the program is built.
std::string promo_script();

// Seeds the demonstration into an application whose construction has loaded everything else.
void setup(deskloom::Deskloom& app);
// One frame of the script; returns at once unless the demonstration runs.
void tick(deskloom::Deskloom& app);

// --- the script's operations ---
// Starts a structured agent of workspace 0 in room k, served by the promo provider; its identity,
// or none (with a skipped-step line) when that room is gone.
std::optional<std::uint64_t> spawn(deskloom::Deskloom& app, std::string_view name, structured::ProviderKind provider, std::size_t room,
                    std::span<const Specialty> specialties);
// Adds a room to workspace 0 with its frame on the floor and its group record; its position, or
// none (with a skipped-step line) when the settings refuse it.
std::optional<std::size_t> room(deskloom::Deskloom& app, std::string_view name);
void set_room_manager(deskloom::Deskloom& app, std::uint64_t agent, std::size_t room);
void link(deskloom::Deskloom& app, std::string_view from, std::string_view to, LinkKind kind, Specialty from_role,
          Specialty to_role);
void prompt(deskloom::Deskloom& app, std::string_view name, std::string_view text);
// The first agent of that name has no queued prompt, no setting waiting, no turn running and a reply.
bool finished(std::span<const conversation_view::ChatAgent> agents, std::string_view name);
// Forge's identity; 0 when there is no Forge.
std::uint64_t id(std::span<const conversation_view::ChatAgent> agents);
void seed_tasks(deskloom::Deskloom& app);

}  // namespace native_demo
