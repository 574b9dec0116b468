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
#include <functional>
#include <utility>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/ids.hpp"
#include "base/result.hpp"
#include "collaboration_graph/collaboration_graph.hpp"
#include "structured/structured.hpp"

namespace conversation_view {
class ChatAgent;
}
namespace gui {
class Context;
}
namespace manager_runtime {
class Managers;
}
namespace storage {
struct Settings;
}

namespace native_demo {

using collaboration_graph::LinkKind;
using collaboration_graph::Specialty;

// The demonstration's clock and flags.
struct Timers {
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
};

// The pages the script opens.
enum class Page : std::uint8_t { Floor, ManagerTasks };

class Part;

// What the demonstration asks of the application, and all it may change there.
class Host {
 public:
  virtual ~Host() = default;
  virtual const storage::Settings& settings() const = 0;
  // Changes the settings in memory: while the demonstration runs nothing is saved. A refused
  // change leaves nothing of it.
  virtual base::Status change_settings(const std::function<base::Result<bool>(storage::Settings&)>& change) = 0;
  // The structured agents, in the order they were started.
  virtual std::vector<conversation_view::ChatAgent>& structured_agents() = 0;
  // The desks in use in a room of a workspace (its workspace manager takes none).
  virtual std::size_t occupied_desks(std::size_t workspace, std::size_t room) const = 0;
  // Appends a started agent with its tool bridge armed.
  virtual void add_structured_agent(conversation_view::ChatAgent agent) = 0;
  virtual manager_runtime::Managers& manager_host() = 0;
  virtual void select_structured(std::optional<std::size_t> position) = 0;
  virtual void show(Page page) = 0;
  // The manager board's selected task.
  virtual void select_task(base::ManagedTaskId task) = 0;
  // The run becomes a self-test from `now` on: no saved launch profile, no provider tool located
  // (the discovery in flight is dropped), the floor of workspace 0 and its first room shown.
  virtual void begin_demonstration(base::MonoTime now) = 0;
  // The demonstration part itself: its stage and the provider script its agents run.
  virtual Part& demonstration() = 0;
};

// The demonstration as a part of the application: its clock and flags, and the frame's two
// demonstration steps.
class Part {
 public:
  // `clock` null: the system clock; `provider` empty: the promo provider script.
  Part(bool on, const base::Clock* clock, std::string provider);

  // "--demo-smoke" was among the program arguments; decided once at construction.
  bool on() const { return on_; }
  const Timers& timers() const { return timers_; }
  const base::Clock& clock() const { return *clock_; }
  // The provider script every agent runs.
  std::string_view provider() const { return provider_; }

  // Seeds the demonstration into an application whose construction has loaded everything else.
  void setup(Host& host);
  // One frame of the script (first in the frame); a recording asks for the next frame in 16 ms.
  void step_script(Host& host, gui::Context* context);
  // The stage's screenshot 1.5 s in, unless the run is being recorded; the window stays open.
  void step_screenshots(gui::Context& context);
  // Whether a stage began since the office last asked; the office then fits the campus.
  bool take_stage_change() { return std::exchange(timers_.stage_changed, false); }
  // The sidebar shows the demonstration workspace's file changes.
  bool shows_file_changes() const { return on_ && timers_.sidebar_flag; }

  // The script's steps change the stage's flags.
  Timers& timers_for_script() { return timers_; }

 private:
  bool on_ = false;
  const base::Clock* clock_;
  std::string provider_;
  Timers timers_;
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

// One frame of the script; returns at once unless the demonstration runs.
void tick(Part& part, Host& host);

// --- the script's operations ---
// Starts a structured agent of workspace 0 in room k, served by the promo provider; its identity,
// or none (with a skipped-step line) when that room is gone.
std::optional<std::uint64_t> spawn(Host& host, std::string_view name, structured::ProviderKind provider, std::size_t room,
                    std::span<const Specialty> specialties);
// Adds a room to workspace 0 with its frame on the floor and its group record; its position, or
// none (with a skipped-step line) when the settings refuse it.
std::optional<std::size_t> room(Host& host, std::string_view name);
void set_room_manager(Host& host, std::uint64_t agent, std::size_t room);
void link(Host& host, std::string_view from, std::string_view to, LinkKind kind, Specialty from_role,
          Specialty to_role);
void prompt(Host& host, std::string_view name, std::string_view text);
// The first agent of that name has no queued prompt, no setting waiting, no turn running and a reply.
bool finished(std::span<const conversation_view::ChatAgent> agents, std::string_view name);
// Forge's identity; 0 when there is no Forge.
std::uint64_t id(std::span<const conversation_view::ChatAgent> agents);
void seed_tasks(Host& host);

}  // namespace native_demo
