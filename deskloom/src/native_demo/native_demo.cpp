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
#include "deskloom.hpp"
#include "manager/engine.hpp"
#include "profile/profile.hpp"

namespace native_demo {

namespace {

using conversation_view::ChatAgent;
using deskloom::Deskloom;
using structured::ProviderKind;

constexpr float room_size = 820.0F;

// Writes one line to standard error at once: the lines are read by whoever records the run.
template <class... Args>
void line(fmt::format_string<Args...> format, Args&&... args) {
  const std::string text = fmt::format(format, std::forward<Args>(args)...);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

void skipped(const Deskloom& app, std::string_view reason) {
  line("NATIVE_DEMO_STEP_SKIPPED stage={}: {}", app.demo.stage, reason);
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

ChatAgent* find(Deskloom& app, std::string_view name) {
  auto at = position_of(app.chat_agents, name);
  return at ? &app.chat_agents[*at] : nullptr;
}

// The demonstration's workspace, when the user has not deleted it.
const storage::Workspace* workspace(const Deskloom& app) {
  return app.settings().workspaces.empty() ? nullptr : &app.settings().workspaces[0];
}

// A change of the settings kept in memory: the demonstration never saves them.
base::Status change_settings(Deskloom& app, const std::function<base::Result<bool>(storage::Settings&)>& change) {
  return app.commit(change, Deskloom::saved_outside_self_test("Could not change the demonstration: "));
}

// Changes the settings in memory. Such a change is never refused, and never saved while the
// demonstration runs, so it has no failure to report.
void keep(Deskloom& app, const std::function<void(storage::Settings&)>& change) {
  base::ignore(change_settings(app, [&](storage::Settings& next) -> base::Result<bool> {
    change(next);
    return true;
  }));
}

// The manager host shows its state by revision: each change of the demonstration's state is
// handed back to it as a whole, which moves the revision on and keeps it read-only.
void publish(Deskloom& app, manager::ManagerSnapshot state) { app.managers.adopt(std::move(state)); }

void set_manager(Deskloom& app, const manager::ManagerScope& scope, std::uint64_t agent) {
  manager::ManagerEngine* engine = app.managers.engine();
  if (!engine) return skipped(app, "the manager state is not available");
  if (auto set = engine->set_manager(scope, base::AgentId(agent), std::nullopt); !set) return skipped(app, set.error());
  publish(app, engine->snapshot());
}

void select(Deskloom& app, std::size_t position) {
  if (position >= app.chat_agents.size()) {
    return skipped(app, fmt::format("no structured agent at position {}", position));
  }
  app.selected_chat = position;
}

void set_composer(Deskloom& app, std::string_view text) {
  if (ChatAgent* astra = find(app, "Astra")) {
    if (astra->console.draft != text) astra->console.draft.assign(text);
  }
}

void place_agents(Deskloom& app) {
  struct Spot {
    std::string_view name;
    std::uint16_t x;
    std::uint16_t y;
  };
  static constexpr Spot spots[] = {
      {"Forge", 9000, 12000}, {"Prism", 56000, 12000}, {"Scout", 9000, 56000}, {"Lens", 56000, 56000}};
  std::vector<std::pair<base::AgentId, collaboration_graph::Placement>> placements;
  for (const Spot& spot : spots) {
    if (const ChatAgent* agent = find(app.chat_agents, spot.name)) {
      placements.emplace_back(agent->id, collaboration_graph::Placement{agent->group, spot.x, spot.y});
    }
  }
  if (placements.empty() || !workspace(app)) return;
  keep(app, [&](storage::Settings& next) {
    for (const auto& [agent, placement] : placements) {
      next.workspaces[0].collaboration.positions.insert_or_assign(agent, placement);
    }
  });
}

std::uint64_t spawn_in(Deskloom& app, std::string_view name, ProviderKind provider, std::size_t room,
                       std::initializer_list<Specialty> specialties) {
  auto id = spawn(app, name, provider, room, std::span<const Specialty>(specialties.begin(), specialties.size()));
  return id.value_or(0);
}

void manage_room(Deskloom& app, std::uint64_t agent, std::optional<std::size_t> room) {
  if (agent != 0 && room) set_room_manager(app, agent, *room);
}

// --- the stages ---

struct Stage {
  double seconds;
  // The agents that must have finished; empty names are unused places.
  std::array<std::string_view, 2> finished;
  void (*action)(Deskloom&);
};

void stage_type_opening(Deskloom& app) { set_composer(app, opening_text); }

void stage_send_opening(Deskloom& app) {
  ChatAgent* astra = find(app, "Astra");
  if (!astra) return skipped(app, "no agent named Astra");
  std::string text = std::move(astra->console.draft);
  astra->console.draft.clear();
  prompt(app, "Astra", text);
}

void stage_atlas(Deskloom& app) {
  const std::uint64_t atlas = spawn_in(app, "Atlas", ProviderKind::Codex, 0, {Specialty::Planner, Specialty::Orchestrator});
  manage_room(app, atlas, 0);
  prompt(app, "Atlas", "Plan the launch page before implementation begins.");
}

void stage_forge_prism(Deskloom& app) {
  spawn_in(app, "Forge", ProviderKind::Cursor, 0, {Specialty::Builder});
  spawn_in(app, "Prism", ProviderKind::Kiro, 0, {Specialty::Reviewer});
  link(app, "Atlas", "Forge", LinkKind::Handoff, Specialty::Planner, Specialty::Builder);
  select(app, 2);
}

void stage_build(Deskloom& app) {
  prompt(app, "Forge", "The plan is ready. Implement the launch page, then hand the finished result to Prism.");
}

void stage_review(Deskloom& app) {
  link(app, "Forge", "Prism", LinkKind::Handoff, Specialty::Builder, Specialty::Reviewer);
  prompt(app, "Prism", "Forge has finished. Review the completed changes against Atlas's plan.");
}

void stage_scout_lens(Deskloom& app) {
  spawn_in(app, "Scout", ProviderKind::OpenCode, 0, {Specialty::Explorer});
  spawn_in(app, "Lens", ProviderKind::Kiro, 0, {Specialty::Explorer});
  link(app, "Forge", "Scout", LinkKind::Collaborate, Specialty::Builder, Specialty::Explorer);
  link(app, "Prism", "Lens", LinkKind::Collaborate, Specialty::Reviewer, Specialty::Explorer);
  prompt(app, "Scout", "Find implementation context for Forge's next task.");
  prompt(app, "Lens", "Gather independent review context for Prism.");
}

void stage_advisor(Deskloom& app) {
  const ChatAgent* forge = find(app.chat_agents, "Forge");
  if (!forge || !workspace(app)) return skipped(app, "no agent named Forge");
  const base::AgentId agent = forge->id;
  keep(app, [&](storage::Settings& next) {
    next.workspaces[0].collaboration.specialties[agent].insert(Specialty::Advisor);
  });
  prompt(app, "Forge", "Keep your Builder role and also advise the team on reuse and implementation strategy.");
}

void stage_second_stream(Deskloom& app) {
  const std::optional<std::size_t> build_two = room(app, "Build II");
  if (build_two) {
    manage_room(app, spawn_in(app, "Lyra", ProviderKind::Codex, *build_two, {Specialty::Orchestrator}), build_two);
    spawn_in(app, "Nova", ProviderKind::Cursor, *build_two, {Specialty::Builder});
  }
  prompt(app, "Nova", "Prepare an independent second implementation stream.");
}

void stage_more_rooms(Deskloom& app) {
  const std::optional<std::size_t> research = room(app, "Research");
  const std::optional<std::size_t> review = room(app, "Review");
  if (research) {
    manage_room(app, spawn_in(app, "Sage", ProviderKind::OpenCode, *research, {Specialty::Orchestrator}), research);
  }
  if (review) {
    manage_room(app, spawn_in(app, "Iris", ProviderKind::Kiro, *review, {Specialty::Orchestrator}), review);
  }
  if (research) spawn_in(app, "Vega", ProviderKind::OpenCode, *research, {Specialty::Explorer});
  if (review) spawn_in(app, "Orbit", ProviderKind::Codex, *review, {Specialty::Reviewer});
  prompt(app, "Vega", "Investigate the next feature in the research room.");
  prompt(app, "Orbit", "Prepare the next review in the review room.");
  select(app, 0);
}

void stage_nothing(Deskloom&) {}
void stage_select_first(Deskloom& app) { select(app, 0); }
void stage_select_builder(Deskloom& app) { select(app, 2); }

void stage_clear_composer(Deskloom& app) {
  select(app, 0);
  set_composer(app, "");
}

void stage_manager_page(Deskloom& app) {
  set_composer(app, "");
  seed_tasks(app);
  app.current_page = deskloom::page_manager_tasks;
  app.selected_chat.reset();
}

void stage_file_changes(Deskloom& app) {
  app.current_page = deskloom::page_office;
  app.demo.sidebar_flag = true;
  select(app, 2);
}

void stage_history(Deskloom& app) {
  app.demo.sidebar_flag = false;
  select(app, 0);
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

void advance(Deskloom& app, base::MonoTime now) {
  place_agents(app);
  ++app.demo.stage;
  app.demo.stage_start = now;
  app.demo.stage_changed = true;
  app.demo.screenshot_taken = false;
  line("NATIVE_DEMO_STAGE {}", app.demo.stage);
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
void type_into_composer(Deskloom& app, float t) {
  const float typed = std::floor(std::max(t - 1.0F, 0.0F) * 12.0F);
  const std::size_t n = typed >= static_cast<float>(typed_text.size()) ? typed_text.size() : static_cast<std::size_t>(typed);
  set_composer(app, typed_text.substr(0, n));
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

void setup(Deskloom& app) {
  Timers& demo = app.demo;
  // 1–2. The entry point allows the demonstration only with a candidate profile; from here on
  // the run counts as a self-test, which keeps its changes unsaved.
  app.self_test_started = demo.clock->now_mono();
  app.forms.terminal.save_profile = false;
  // 3. No provider tool is located for the run, and the discovery started at construction is
  // never taken.
  app.rescan_results.reset();
  app.providers.clear();
  // 4.
  app.current_page = deskloom::page_office;
  app.selected_workspace = 0;
  app.selected_room = 0;
  // 5 and 7.
  if (auto seeded = change_settings(app, seed_settings); !seeded) {
    skipped(app, seeded.error());
  } else {
    // 6. A fresh manager state with the one room.
    auto engine = manager::ManagerEngine::create(fresh_state(*workspace(app)));
    if (!engine) skipped(app, engine.error());
    else publish(app, engine->snapshot());
    // 8. The workspace's manager.
    if (auto astra = spawn(app, "Astra", ProviderKind::Codex, 0, std::array{Specialty::Orchestrator})) {
      set_manager(app, manager::WorkspaceScope{workspace(app)->id}, *astra);
    }
  }
  // 9. The host runs no manager work: the agents act only on the script's prompts.
  app.managers.hold_read_only(std::string(store_failure));
  // 10.
  if (!app.chat_agents.empty()) app.selected_chat = 0;
  demo.stage_start = demo.clock->now_mono();
}

std::optional<std::uint64_t> spawn(Deskloom& app, std::string_view name, ProviderKind provider, std::size_t room,
                                   std::span<const Specialty> specialties) {
  const storage::Workspace* shown = workspace(app);
  if (!shown || room >= shown->group_ids.size()) {
    skipped(app, fmt::format("{} has no room to start in", name));
    return std::nullopt;
  }
  const base::WorkspaceId workspace_id = shown->id;
  const base::GroupId group = shown->group_ids[room];
  // 1. The identity, kept in memory with the rest of the seed.
  std::uint64_t id = 0;
  keep(app, [&](storage::Settings& next) {
    id = next.allocate_agent_id();
  });
  // 2–3. The promo provider speaks Codex's protocol, or with "--acp" the Agent Client Protocol.
  std::vector<std::string> arguments = {app.demo.provider.empty() ? promo_script() : app.demo.provider,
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
  app.arm_tool_bridge(agent);
  app.chat_agents.push_back(std::move(agent));
  // 5.
  const std::set<Specialty> roles(specialties.begin(), specialties.end());
  keep(app, [&](storage::Settings& next) {
    next.workspaces[0].collaboration.specialties[base::AgentId(id)] = roles;
  });
  // 6.
  if (manager::ManagerEngine* engine = app.managers.engine()) {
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
    publish(app, std::move(state));
  }
  return id;
}

std::optional<std::size_t> room(Deskloom& app, std::string_view name) {
  std::optional<std::size_t> added;
  auto changed = change_settings(app, [&](storage::Settings& next) -> base::Result<bool> {
    auto position = next.add_room(0, name);
    if (!position) return base::fail(position.error());
    next.workspaces[0].room_frames[*position] = room_frame(*position);
    added = *position;
    return true;
  });
  if (!changed) {
    skipped(app, fmt::format("Could not add room {}: {}", name, changed.error()));
    return std::nullopt;
  }
  const storage::Workspace& shown = *workspace(app);
  if (manager::ManagerEngine* engine = app.managers.engine()) {
    manager::ManagerSnapshot state = engine->snapshot();
    state.groups.push_back(manager::GroupRecord{shown.group_ids[*added], shown.id, std::string(name)});
    publish(app, std::move(state));
  }
  return added;
}

void set_room_manager(Deskloom& app, std::uint64_t agent, std::size_t room) {
  const storage::Workspace* shown = workspace(app);
  if (!shown || room >= shown->group_ids.size()) return skipped(app, fmt::format("room {} no longer exists", room));
  set_manager(app, manager::GroupScope{shown->id, shown->group_ids[room]}, agent);
}

void link(Deskloom& app, std::string_view from, std::string_view to, LinkKind kind, Specialty from_role,
          Specialty to_role) {
  const ChatAgent* source = find(app.chat_agents, from);
  const ChatAgent* target = find(app.chat_agents, to);
  if (!source || !target || !workspace(app)) {
    return skipped(app, fmt::format("no agent named {}", source ? to : from));
  }
  // Appended as the script wrote it, without the graph's own admission checks.
  collaboration_graph::Link route{source->id, target->id, "", kind, from_role, to_role};
  keep(app, [&](storage::Settings& next) {
    next.workspaces[0].collaboration.links.push_back(route);
  });
}

void prompt(Deskloom& app, std::string_view name, std::string_view text) {
  const std::optional<std::size_t> at = position_of(app.chat_agents, name);
  if (!at) return skipped(app, fmt::format("no agent named {}", name));
  // The agent sends it as soon as its session is open; its row appears as it goes.
  app.chat_agents[*at].queued_prompt = std::string(text);
  app.selected_chat = *at;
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

void seed_tasks(Deskloom& app) {
  const storage::Workspace* shown = workspace(app);
  manager::ManagerEngine* engine = app.managers.engine();
  if (!shown || !engine) return skipped(app, "the demonstration workspace is gone");
  const ChatAgent* prism = find(app.chat_agents, "Prism");
  const std::uint64_t forge = id(app.chat_agents);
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
  if (!read) return skipped(app, "the seeded task does not read: " + read.error());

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
  publish(app, std::move(state));
  app.manager_ui.selected_task = base::ManagedTaskId(seeded_task);
}

void tick(Deskloom& app) {
  Timers& demo = app.demo;
  if (!demo.on) return;
  const base::MonoTime now = demo.clock->now_mono();
  if (recording()) {
    const std::optional<base::MonoTime> previous = std::exchange(demo.last_frame, now);
    if (previous) {
      const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - *previous).count();
      if (gap >= 151) line("NATIVE_DEMO_FRAME_GAP_MS {} stage={}", gap, demo.stage);
    }
  }
  const float t = demo.stage_start ? seconds_since(*demo.stage_start, now) : 0.0F;
  if (demo.stage == 14) type_into_composer(app, t);
  if (demo.stage >= final_stage) return;
  const Stage& stage = stages[demo.stage];
  if (t < stage.seconds) return;
  for (std::string_view name : stage.finished) {
    if (!name.empty() && !finished(app.chat_agents, name)) return;
  }
  stage.action(app);
  advance(app, now);
}

}  // namespace native_demo
