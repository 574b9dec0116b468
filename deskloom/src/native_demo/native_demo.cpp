// The offline demonstration's seed and script. Every change it makes goes through the same
// operations a user's would (the settings' commit, the manager engine), held in memory: the
// application writes nothing while the demonstration runs.
//
// A user may change the seeded state while the script runs (remove an agent, delete a room). A
// step whose target is gone is skipped with one "NATIVE_DEMO_STEP_SKIPPED" line; the gates keep
// waiting for the agents they name, without a time-out.

#include "native_demo/native_demo.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/build_paths.hpp"
#include "base/json/json.hpp"
#include "base/text.hpp"
#include "conversation_view/chat_agent.hpp"
#include "gui/context.hpp"
#include "gui/png.hpp"
#include "manager_runtime/managers.hpp"
#include "storage/settings.hpp"
#include "manager/engine.hpp"
#include "profile/profile.hpp"

namespace deskloom {
// The Python the provider scripts run with (the application's own).
std::string script_interpreter();
}  // namespace deskloom

namespace native_demo {

namespace {

using conversation_view::ChatAgent;
using structured::ProviderKind;

constexpr float room_size = 820.0F;

// Writes one line to standard error at once: the lines are read by whoever records the run.
template <class... Args>
void line(fmt::format_string<Args...> format, Args&&... args) {
  const std::string text = fmt::format(format, std::forward<Args>(args)...);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

void skipped(Host& host, std::string_view reason) {
  line("NATIVE_DEMO_STEP_SKIPPED stage={}: {}", host.demonstration().timers().stage, reason);
}

// The frame of room k on the workspace floor: two columns of 820-unit squares.
storage::RoomFrame room_frame(std::size_t k) {
  const float x = k % 2 == 0 ? 20.0F : 910.0F;
  const float y = 890.0F * static_cast<float>(k / 2) + 20.0F;
  return {x, y, room_size, room_size};
}

// The first agent with exactly that display name.
std::optional<std::size_t> position_of(std::span<const ChatAgent> agents, std::string_view name) {
  auto it = std::find_if(agents.begin(), agents.end(), [&](const ChatAgent& a) { return a.name == name; });
  if (it == agents.end()) return std::nullopt;
  return static_cast<std::size_t>(it - agents.begin());
}

const ChatAgent* find(std::span<const ChatAgent> agents, std::string_view name) {
  auto at = position_of(agents, name);
  return at ? &agents[*at] : nullptr;
}

ChatAgent* find(Host& host, std::string_view name) {
  auto at = position_of(host.structured_agents(), name);
  return at ? &host.structured_agents()[*at] : nullptr;
}

// The demonstration's workspace, when the user has not deleted it.
const storage::Workspace* workspace(Host& host) {
  return host.settings().workspaces.empty() ? nullptr : &host.settings().workspaces[0];
}

// A change of the settings kept in memory: the demonstration never saves them.
base::Status change_settings(Host& host, const std::function<base::Result<bool>(storage::Settings&)>& change) {
  return host.change_settings(change);
}

// Changes the settings in memory. Such a change is never refused, and never saved while the
// demonstration runs, so it has no failure to report.
void keep(Host& host, const std::function<void(storage::Settings&)>& change) {
  base::ignore(change_settings(host, [&](storage::Settings& next) -> base::Result<bool> {
    change(next);
    return true;
  }));
}

// The manager host shows its state by revision: each change of the demonstration's state is
// handed back to it as a whole, which moves the revision on and keeps it read-only.
void publish(Host& host, manager::ManagerSnapshot state) { host.manager_host().adopt(std::move(state)); }

void set_manager(Host& host, const manager::ManagerScope& scope, std::uint64_t agent) {
  manager::ManagerEngine* engine = host.manager_host().engine();
  if (!engine) return skipped(host, "the manager state is not available");
  if (auto set = engine->set_manager(scope, base::AgentId(agent), std::nullopt); !set) return skipped(host, set.error());
  publish(host, engine->snapshot());
}

void select(Host& host, std::size_t position) {
  if (position >= host.structured_agents().size()) {
    return skipped(host, fmt::format("no structured agent at position {}", position));
  }
  host.select_structured(position);
}

void set_composer(Host& host, std::string_view text) {
  if (ChatAgent* astra = find(host, "Astra")) {
    if (astra->console.draft != text) astra->console.draft.assign(text);
  }
}

void place_agents(Host& host) {
  struct Spot {
    std::string_view name;
    std::uint16_t x;
    std::uint16_t y;
  };
  // Astra, the workspace's manager, keeps a desk in Build like any worker: its place in the middle
  // of the room stays clear of the four corners the others take and of the room manager's slot.
  static constexpr Spot spots[] = {{"Forge", 9000, 12000},
                                   {"Prism", 56000, 12000},
                                   {"Scout", 9000, 56000},
                                   {"Lens", 56000, 56000},
                                   {"Astra", 32768, 34000}};
  std::vector<std::pair<base::AgentId, collaboration_graph::Placement>> placements;
  for (const Spot& spot : spots) {
    if (const ChatAgent* agent = find(host.structured_agents(), spot.name)) {
      placements.emplace_back(agent->id, collaboration_graph::Placement{agent->group, spot.x, spot.y});
    }
  }
  if (placements.empty() || !workspace(host)) return;
  keep(host, [&](storage::Settings& next) {
    for (const auto& [agent, placement] : placements) {
      next.workspaces[0].collaboration.positions.insert_or_assign(agent, placement);
    }
  });
}

std::uint64_t spawn_in(Host& host, std::string_view name, ProviderKind provider, std::size_t room,
                       std::initializer_list<Specialty> specialties) {
  auto id = spawn(host, name, provider, room, std::span<const Specialty>(specialties.begin(), specialties.size()));
  return id.value_or(0);
}

void manage_room(Host& host, std::uint64_t agent, std::optional<std::size_t> room) {
  if (agent != 0 && room) set_room_manager(host, agent, *room);
}

// --- the stages ---

struct Stage {
  double seconds;
  // The agents that must have finished; empty names are unused places.
  std::array<std::string_view, 2> finished;
  void (*action)(Host&);
};

void stage_type_opening(Host& host) { set_composer(host, opening_text); }

void stage_send_opening(Host& host) {
  ChatAgent* astra = find(host, "Astra");
  if (!astra) return skipped(host, "no agent named Astra");
  std::string text = std::move(astra->console.draft);
  astra->console.draft.clear();
  prompt(host, "Astra", text);
}

void stage_atlas(Host& host) {
  const std::uint64_t atlas = spawn_in(host, "Atlas", ProviderKind::Codex, 0, {Specialty::Planner, Specialty::Orchestrator});
  manage_room(host, atlas, 0);
  prompt(host, "Atlas", "Plan the launch page before implementation begins.");
}

void stage_forge_prism(Host& host) {
  spawn_in(host, "Forge", ProviderKind::Cursor, 0, {Specialty::Builder});
  spawn_in(host, "Prism", ProviderKind::Kiro, 0, {Specialty::Reviewer});
  link(host, "Atlas", "Forge", LinkKind::Handoff, Specialty::Planner, Specialty::Builder);
  select(host, 2);
}

void stage_build(Host& host) {
  prompt(host, "Forge", "The plan is ready. Implement the launch page, then hand the finished result to Prism.");
}

void stage_review(Host& host) {
  link(host, "Forge", "Prism", LinkKind::Handoff, Specialty::Builder, Specialty::Reviewer);
  prompt(host, "Prism", "Forge has finished. Review the completed changes against Atlas's plan.");
}

void stage_scout_lens(Host& host) {
  spawn_in(host, "Scout", ProviderKind::OpenCode, 0, {Specialty::Explorer});
  spawn_in(host, "Lens", ProviderKind::Kiro, 0, {Specialty::Explorer});
  link(host, "Forge", "Scout", LinkKind::Collaborate, Specialty::Builder, Specialty::Explorer);
  link(host, "Prism", "Lens", LinkKind::Collaborate, Specialty::Reviewer, Specialty::Explorer);
  prompt(host, "Scout", "Find implementation context for Forge's next task.");
  prompt(host, "Lens", "Gather independent review context for Prism.");
}

void stage_advisor(Host& host) {
  const ChatAgent* forge = find(host.structured_agents(), "Forge");
  if (!forge || !workspace(host)) return skipped(host, "no agent named Forge");
  const base::AgentId agent = forge->id;
  keep(host, [&](storage::Settings& next) {
    next.workspaces[0].collaboration.specialties[agent].insert(Specialty::Advisor);
  });
  prompt(host, "Forge", "Keep your Builder role and also advise the team on reuse and implementation strategy.");
}

void stage_second_stream(Host& host) {
  const std::optional<std::size_t> build_two = room(host, "Build II");
  if (build_two) {
    manage_room(host, spawn_in(host, "Lyra", ProviderKind::Codex, *build_two, {Specialty::Orchestrator}), build_two);
    spawn_in(host, "Nova", ProviderKind::Cursor, *build_two, {Specialty::Builder});
  }
  prompt(host, "Nova", "Prepare an independent second implementation stream.");
}

void stage_more_rooms(Host& host) {
  const std::optional<std::size_t> research = room(host, "Research");
  const std::optional<std::size_t> review = room(host, "Review");
  if (research) {
    manage_room(host, spawn_in(host, "Sage", ProviderKind::OpenCode, *research, {Specialty::Orchestrator}), research);
  }
  if (review) {
    manage_room(host, spawn_in(host, "Iris", ProviderKind::Kiro, *review, {Specialty::Orchestrator}), review);
  }
  if (research) spawn_in(host, "Vega", ProviderKind::OpenCode, *research, {Specialty::Explorer});
  if (review) spawn_in(host, "Orbit", ProviderKind::Codex, *review, {Specialty::Reviewer});
  prompt(host, "Vega", "Investigate the next feature in the research room.");
  prompt(host, "Orbit", "Prepare the next review in the review room.");
  select(host, 0);
}

void stage_nothing(Host&) {}
void stage_select_first(Host& host) { select(host, 0); }
void stage_select_builder(Host& host) { select(host, 2); }

void stage_clear_composer(Host& host) {
  select(host, 0);
  set_composer(host, "");
}

void stage_manager_page(Host& host) {
  set_composer(host, "");
  seed_tasks(host);
  host.show(Page::ManagerTasks);
  host.select_structured(std::nullopt);
}

void stage_file_changes(Host& host) {
  host.show(Page::Floor);
  host.demonstration().timers_for_script().sidebar_flag = true;
  select(host, 2);
}

void stage_history(Host& host) {
  host.demonstration().timers_for_script().sidebar_flag = false;
  select(host, 0);
}

constexpr Stage stages[final_stage] = {
    {2, {}, stage_type_opening},
    {3, {}, stage_send_opening},
    {2, {"Astra"}, stage_atlas},
    {2, {"Atlas"}, stage_forge_prism},
    {2, {}, stage_build},
    {2, {"Forge"}, stage_review},
    {2, {"Prism"}, stage_scout_lens},
    {2, {"Scout", "Lens"}, stage_advisor},
    {2, {"Forge"}, stage_second_stream},
    {4, {"Nova"}, stage_more_rooms},
    {3, {"Vega", "Orbit"}, stage_nothing},
    {4, {}, stage_select_first},
    {8, {}, stage_select_builder},
    {8, {}, stage_clear_composer},
    {9, {}, stage_manager_page},
    {10, {}, stage_file_changes},
    {10, {}, stage_history},
    {22, {}, stage_nothing},
};

void advance(Host& host, base::MonoTime now) {
  place_agents(host);
  Timers& demo = host.demonstration().timers_for_script();
  ++demo.stage;
  demo.stage_start = now;
  demo.stage_changed = true;
  demo.screenshot_taken = false;
  line("NATIVE_DEMO_STAGE {}", demo.stage);
}

// The seconds from `start` to `now`: the whole seconds and their fraction converted apart, so that
// a gate of whole seconds opens exactly when they have passed (nine seconds counted in
// nanoseconds as one float come out a little short of 9).
float seconds_since(base::MonoTime start, base::MonoTime now) {
  const auto elapsed = now - start;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto fraction = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
  return static_cast<float>(whole.count()) + static_cast<float>(fraction.count()) / 1e9F;
}

// The text typed into Astra's composer during stage 14: twelve characters a second after the first.
void type_into_composer(Host& host, float t) {
  const float typed = std::floor(std::max(t - 1.0F, 0.0F) * 12.0F);
  const std::size_t n = typed >= static_cast<float>(typed_text.size()) ? typed_text.size() : static_cast<std::size_t>(typed);
  set_composer(host, typed_text.substr(0, n));
}

manager::ManagerSnapshot fresh_state(const storage::Workspace& workspace) {
  manager::ManagerSnapshot state = manager::ManagerSnapshot::new_document();
  state.version = 2;
  state.next_id = 1;
  state.next_audit_sequence = 1;
  state.capacity_defaults_applied = true;
  state.daily_defaults_applied = true;
  state.groups = manager::SharedList<manager::GroupRecord>(
      {manager::GroupRecord{workspace.group_ids[0], workspace.id, std::string(workspace.groups[0])}});
  return state;
}

// The seeded settings: the first workspace alone, renamed, with one room "Build" that keeps the
// former first room's identity; no saved accounts but the three demonstration ones.
base::Result<bool> seed_settings(storage::Settings& next) {
  if (next.workspaces.empty()) return base::fail("No workspace to show");
  next.workspaces.resize(1);
  storage::Workspace& shown = next.workspaces[0];
  shown.name = std::string(workspace_name);
  const base::GroupId build = shown.group_ids.empty() ? base::GroupId(next.allocate_group_id()) : shown.group_ids[0];
  shown.groups = {"Build"};
  shown.group_ids = {build};
  shown.seats = {4};
  shown.room_frames = {{0, room_frame(0)}};
  shown.collaboration = {};
  next.accounts.clear();
  for (auto [id, name] : {std::pair<std::uint64_t, const char*>{900, "Personal · Demo"},
                          {901, "Studio · Demo"},
                          {902, "Research · Demo"}}) {
    next.accounts.push_back(accounts::ProviderAccount{false, id, name, storage::StructuredProvider::Codex});
  }
  return true;
}

}  // namespace

bool enabled(std::span<const std::string> args) {
  return std::find(args.begin(), args.end(), "--demo-smoke") != args.end();
}

bool recording() { return std::getenv(recording_variable) != nullptr; }

std::string promo_script() {
  return std::string(build_paths::source_dir()) + "/deskloom/demo/fixture_promo_provider.py";
}

Part::Part(bool on, const base::Clock* clock, std::string provider)
    : on_(on), clock_(clock ? clock : &base::system_clock()), provider_(std::move(provider)) {}

void Part::setup(Host& host) {
  // 1–4. The entry point allows the demonstration only with a candidate profile; from here on
  // the run counts as a self-test, which keeps its changes unsaved, locates no provider tool and
  // shows the floor of the one workspace.
  host.begin_demonstration(clock_->now_mono());
  // 5 and 7.
  if (auto seeded = change_settings(host, seed_settings); !seeded) {
    skipped(host, seeded.error());
  } else {
    // 6. A fresh manager state with the one room.
    auto engine = manager::ManagerEngine::create(fresh_state(*workspace(host)));
    if (!engine) skipped(host, engine.error());
    else publish(host, engine->snapshot());
    // 8. The workspace's manager.
    if (auto astra = spawn(host, "Astra", ProviderKind::Codex, 0, std::array{Specialty::Orchestrator})) {
      set_manager(host, manager::WorkspaceScope{workspace(host)->id}, *astra);
    }
  }
  // 9. The host runs no manager work: the agents act only on the script's prompts.
  host.manager_host().hold_read_only(std::string(store_failure));
  // 10.
  if (!host.structured_agents().empty()) host.select_structured(0);
  timers_.stage_start = clock_->now_mono();
}

std::optional<std::uint64_t> spawn(Host& host, std::string_view name, ProviderKind provider, std::size_t room,
                                   std::span<const Specialty> specialties) {
  const storage::Workspace* shown = workspace(host);
  if (!shown || room >= shown->group_ids.size()) {
    skipped(host, fmt::format("{} has no room to start in", name));
    return std::nullopt;
  }
  const base::WorkspaceId workspace_id = shown->id;
  const base::GroupId group = shown->group_ids[room];
  // A room whose desks are all in use gets one more, as the user's "+" would give it: the script
  // never seats an agent without a desk.
  if (room < shown->seats.size() && host.occupied_desks(0, room) >= shown->seats[room]) {
    keep(host, [&](storage::Settings& next) { ++next.workspaces[0].seats[room]; });
  }
  // 1. The identity, kept in memory with the rest of the seed.
  std::uint64_t id = 0;
  keep(host, [&](storage::Settings& next) {
    id = next.allocate_agent_id();
  });
  // 2–3. The promo provider speaks Codex's protocol, or with "--acp" the Agent Client Protocol.
  const std::string_view script = host.demonstration().provider();
  std::vector<std::string> arguments = {script.empty() ? promo_script() : std::string(script),
                                        std::string(name)};
  if (provider != ProviderKind::Codex) arguments.emplace_back("--acp");
  const providers::Command command{deskloom::script_interpreter(), std::move(arguments)};
  const std::string folder = base::text::to_utf8_lossy(profile::initial_workspace().string());
  ChatAgent agent = ChatAgent::start(provider, std::string(name), 0, group, command, folder, {});
  // 4.
  agent.id = base::AgentId(id);
  agent.room = room;
  agent.open_session = true;
  agent.allow_edits = false;
  agent.paused = false;
  host.add_structured_agent(std::move(agent));
  // 5.
  const std::set<Specialty> roles(specialties.begin(), specialties.end());
  keep(host, [&](storage::Settings& next) {
    next.workspaces[0].collaboration.specialties[base::AgentId(id)] = roles;
  });
  // 6.
  if (manager::ManagerEngine* engine = host.manager_host().engine()) {
    manager::ManagerSnapshot state = engine->snapshot();
    manager::AgentRecord record;
    record.id = base::AgentId(id);
    record.workspace_id = workspace_id;
    record.group_id = group;
    record.display_name = std::string(name);
    record.provider = provider;
    record.generation = 1;
    record.active = true;
    state.agents.push_back(std::move(record));
    publish(host, std::move(state));
  }
  return id;
}

std::optional<std::size_t> room(Host& host, std::string_view name) {
  std::optional<std::size_t> added;
  auto changed = change_settings(host, [&](storage::Settings& next) -> base::Result<bool> {
    auto position = next.add_room(0, name);
    if (!position) return base::fail(position.error());
    next.workspaces[0].room_frames[*position] = room_frame(*position);
    added = *position;
    return true;
  });
  if (!changed) {
    skipped(host, fmt::format("Could not add room {}: {}", name, changed.error()));
    return std::nullopt;
  }
  const storage::Workspace& shown = *workspace(host);
  if (manager::ManagerEngine* engine = host.manager_host().engine()) {
    manager::ManagerSnapshot state = engine->snapshot();
    state.groups.push_back(manager::GroupRecord{shown.group_ids[*added], shown.id, std::string(name)});
    publish(host, std::move(state));
  }
  return added;
}

void set_room_manager(Host& host, std::uint64_t agent, std::size_t room) {
  const storage::Workspace* shown = workspace(host);
  if (!shown || room >= shown->group_ids.size()) return skipped(host, fmt::format("room {} no longer exists", room));
  set_manager(host, manager::GroupScope{shown->id, shown->group_ids[room]}, agent);
}

void link(Host& host, std::string_view from, std::string_view to, LinkKind kind, Specialty from_role,
          Specialty to_role) {
  const ChatAgent* source = find(host.structured_agents(), from);
  const ChatAgent* target = find(host.structured_agents(), to);
  if (!source || !target || !workspace(host)) {
    return skipped(host, fmt::format("no agent named {}", source ? to : from));
  }
  // Appended as the script wrote it, without the graph's own admission checks.
  collaboration_graph::Link route{source->id, target->id, "", kind, from_role, to_role};
  keep(host, [&](storage::Settings& next) {
    next.workspaces[0].collaboration.links.push_back(route);
  });
}

void prompt(Host& host, std::string_view name, std::string_view text) {
  const std::optional<std::size_t> at = position_of(host.structured_agents(), name);
  if (!at) return skipped(host, fmt::format("no agent named {}", name));
  // The agent sends it as soon as its session is open; its row appears as it goes.
  host.structured_agents()[*at].queued_prompt = std::string(text);
  host.select_structured(*at);
}

bool finished(std::span<const ChatAgent> agents, std::string_view name) {
  const ChatAgent* agent = find(agents, name);
  if (!agent || agent->queued_prompt || !agent->pending_model.empty() || !agent->conversation) return false;
  if (agent->conversation->starting() || agent->conversation->working()) return false;
  return agent->latest_reply().has_value();
}

std::uint64_t id(std::span<const ChatAgent> agents) {
  const ChatAgent* forge = find(agents, "Forge");
  return forge ? forge->id.value : 0;
}

void seed_tasks(Host& host) {
  const storage::Workspace* shown = workspace(host);
  manager::ManagerEngine* engine = host.manager_host().engine();
  if (!shown || !engine) return skipped(host, "the demonstration workspace is gone");
  const ChatAgent* prism = find(host.structured_agents(), "Prism");
  const std::uint64_t forge = id(host.structured_agents());
  boost::json::object task{
      {"id", seeded_task},
      {"workspace_id", shown->id.value},
      {"group_id", shown->group_ids.empty() ? 0 : shown->group_ids[0].value},
      {"title", "Build the launch experience"},
      {"description", "Create the landing page, connect the signup flow and prepare the implementation for review."},
      {"acceptance_criteria", "Responsive layout, accessible controls, focused checks and an independent review."},
      {"state", "running"},
      {"assignee_id", forge},
      {"reviewer_id", prism ? prism->id.value : 0},
      {"parent_task_id", nullptr},
      {"dependencies", boost::json::array()},
      {"attempt", 1},
      {"revision", 1},
      {"result", nullptr},
      {"last_review", nullptr}};
  auto read = base::json::from_value<manager::ManagedTask>(boost::json::value(std::move(task)));
  if (!read) return skipped(host, "the seeded task does not read: " + read.error());

  manager::TaskStepJournal journal;
  journal.task_id = base::ManagedTaskId(seeded_task);
  journal.attempt = 1;
  journal.reported_by = base::AgentId(forge);
  journal.declared_task_revision = 1;
  journal.claims_verified = false;
  using manager::TaskStepState;
  const std::pair<const char*, TaskStepState> steps[] = {{"Inspect the existing design", TaskStepState::Done},
                                                         {"Plan the implementation", TaskStepState::Done},
                                                         {"Build responsive components", TaskStepState::Done},
                                                         {"Run focused checks", TaskStepState::InProgress},
                                                         {"Submit for independent review", TaskStepState::NotStarted}};
  std::uint64_t at = 1000;
  for (const auto& [label, state] : steps) {
    journal.steps.push_back(manager::TaskStep{label, state, at});
    at += 1000;
  }

  manager::ManagerSnapshot state = engine->snapshot();
  state.tasks = manager::SharedList<manager::ManagedTask>({std::move(*read)});
  state.task_step_journals = manager::SharedList<manager::TaskStepJournal>({std::move(journal)});
  publish(host, std::move(state));
  host.select_task(base::ManagedTaskId(seeded_task));
}

void Part::step_script(Host& host, gui::Context* context) {
  tick(*this, host);
  // A recording runs at about 60 frames a second without input.
  if (on_ && context && recording()) context->request_repaint_after(0.016);
}

void Part::step_screenshots(gui::Context& context) {
  if (!timers_.screenshot_taken && timers_.stage_start && !recording() &&
      std::chrono::duration<double>(clock_->now_mono() - *timers_.stage_start).count() >= screenshot_after) {
    context.request_screenshot();
    timers_.screenshot_taken = true;
  }
  if (auto image = context.take_screenshot()) gui::save_screenshot(screenshot_file, *image);
  // No verdict: the demonstration runs until the window is closed.
  context.request_repaint_after(0.100);
}

void tick(Part& part, Host& host) {
  if (!part.on()) return;
  Timers& demo = part.timers_for_script();
  const base::MonoTime now = part.clock().now_mono();
  if (recording()) {
    const std::optional<base::MonoTime> previous = std::exchange(demo.last_frame, now);
    if (previous) {
      const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - *previous).count();
      if (gap >= 151) line("NATIVE_DEMO_FRAME_GAP_MS {} stage={}", gap, demo.stage);
    }
  }
  const float t = demo.stage_start ? seconds_since(*demo.stage_start, now) : 0.0F;
  if (demo.stage == 14) type_into_composer(host, t);
  if (demo.stage >= final_stage) return;
  const Stage& stage = stages[demo.stage];
  if (t < stage.seconds) return;
  for (std::string_view name : stage.finished) {
    if (!name.empty() && !finished(host.structured_agents(), name)) return;
  }
  stage.action(host);
  advance(host, now);
}

}  // namespace native_demo
