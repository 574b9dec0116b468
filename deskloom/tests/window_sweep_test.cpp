// The whole window at the sizes it allows: every page and dialog a user reaches from the title bar,
// the sidebar, the campus and an agent, at 960×600, 1024×640 and 1280×720, with no inspector, a
// terminal's and a structured agent's (idle, and with an approval waiting); on the campus and in
// the Retire confirmation also an ACP agent's (idle, and with a permission request waiting), whose
// inspector and composer are its own while the pages beside it are those of any structured agent's
// inspector. Each is drawn in headless frames of the real application with real agents and judged
// by the layout rules of layout_probe.hpp; the title bar's controls are also pointed at one by one, and each must be the
// one the pointer reaches.

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <SDL_keycode.h>
#include <fmt/format.h>

#include "campus/campus.hpp"
#include "campus/drawn.hpp"
#include "collaboration_view/collaboration_view.hpp"
#include "deskloom_test_support.hpp"
#include "frame_picture.hpp"
#include "git_changes/git_changes.hpp"
#include "git_changes_view/git_changes_view.hpp"
#include "layout_probe.hpp"
#include "media_viewer/media_viewer.hpp"
#include "plans_view/page.hpp"
#include "transcript_probe.hpp"
#include "shell/title_bar.hpp"
#include "workspace_commands/workspace_commands.hpp"

namespace window_sweep_test {
namespace {

using conversation_view::ChatAgent;
using deskloom::Provider;
using deskloom_test::source;
using structured::ProviderKind;
using namespace std::chrono_literals;

struct Size {
  float width, height;
};
constexpr Size sizes[] = {{960, 600}, {1024, 640}, {1280, 720}};

enum class Inspector { None, Terminal, Structured, Approval, Acp, AcpPermission, Working, Question };
constexpr Inspector inspectors[] = {Inspector::None,     Inspector::Terminal, Inspector::Structured,
                                    Inspector::Approval, Inspector::Acp,      Inspector::AcpPermission,
                                    Inspector::Working,  Inspector::Question};
constexpr const char* inspector_names[] = {"no inspector",
                                           "terminal inspector",
                                           "structured inspector",
                                           "structured inspector with an approval waiting",
                                           "ACP agent's inspector",
                                           "ACP agent's inspector with a permission request waiting",
                                           "structured inspector with a turn running",
                                           "structured inspector with a question waiting"};

class WindowSweep : public deskloom_test::AppTest {
 public:
  // The rows of the table reach the application as the test body does.
  using AppTest::app;
  using AppTest::root;
  using AppTest::frame;
  using AppTest::host;
  using AppTest::frames_until;

  // A repository in the project folder whose one commit, `message`, holds `file` reading `text`.
  void commit_file(const std::string& file, const std::string& text, const std::string& message) {
    const std::filesystem::path repo = root / "project";
    deskloom_test::write_file(repo / file, text);
    for (std::vector<std::string> args : {std::vector<std::string>{"init", "-q"},
                                          {"-c", "user.email=t@e", "-c", "user.name=t", "add", file},
                                          {"-c", "user.email=t@e", "-c", "user.name=t", "commit", "-qm", message}}) {
      auto ran = git_changes::run(repo.string(), args);
      ASSERT_TRUE(ran.has_value()) << ran.error();
    }
  }
  void use_fixtures() {
    drop_discovery();
    app->discovery.providers = {
        {Provider::Codex, providers::Command{"/usr/bin/python3", {source("runtime/tests/fixture_app_server.py")}}},
        {Provider::Claude, std::nullopt},
        {Provider::Kiro,
         providers::Command{"/usr/bin/python3", {source("runtime/tests/fixture_acp_server.py"), "--mode", "kiro"}}},
        {Provider::Cursor, std::nullopt},
        {Provider::OpenCode,
         providers::Command{"/usr/bin/python3", {source("runtime/tests/fixture_acp_server.py"), "--mode", "opencode"}}}};
  }

  void resize(const Size& size) {
    ImGui::SetCurrentContext(host->context().imgui());
    ImGui::GetIO().DisplaySize = ImVec2(size.width, size.height);
  }

  // A Codex agent of the first workspace's `room` whose thread has started; with `approval`, a
  // command of its first turn waits for the user's answer.
  std::size_t start_codex(bool approval, std::size_t room = 0) {
    auto started = app->structured_agents.start_structured_at(ProviderKind::Codex, 0, room, std::nullopt);
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
    const std::size_t index = app->fleet.chat_agents.size() - 1;
    ChatAgent& agent = app->fleet.chat_agents[index];
    EXPECT_TRUE(frames_until([&] { return agent.codex() && agent.codex()->chat().thread_id.has_value(); }))
        << agent.error;
    if (approval) {
      agent.outgoing_message = "approve";
      EXPECT_TRUE(frames_until([&] { return !agent.codex()->chat().approvals.empty(); })) << agent.error;
    }
    return index;
  }

  // A Codex agent of the first room whose first turn, from `prompt`, came to where `reached` holds:
  // a turn left running ("hang") or a question waiting ("ask").
  std::size_t start_codex_turn(const char* prompt, bool (*reached)(const codex::ChatState&)) {
    const std::size_t index = start_codex(false);
    ChatAgent& agent = app->fleet.chat_agents[index];
    agent.outgoing_message = prompt;
    EXPECT_TRUE(frames_until([&] { return reached(agent.codex()->chat()); })) << agent.error;
    return index;
  }

  // An OpenCode agent of the first room whose session has started; with `permission`, a file write
  // of its first prompt waits for the user's answer.
  std::size_t start_acp(bool permission) {
    auto started = app->structured_agents.start_structured_at(ProviderKind::OpenCode, 0, 0, std::nullopt);
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
    const std::size_t index = app->fleet.chat_agents.size() - 1;
    ChatAgent& agent = app->fleet.chat_agents[index];
    EXPECT_TRUE(frames_until([&] { return agent.acp() && agent.acp()->state().session_id.has_value(); }))
        << agent.error;
    if (permission) {
      agent.outgoing_message = "permission";
      EXPECT_TRUE(frames_until([&] { return !agent.acp()->state().permissions.empty(); })) << agent.error;
    }
    return index;
  }

  // Every page and dialog starts from the campus with nothing open.
  void reset() {
    ImGui::SetCurrentContext(host->context().imgui());
    if (GImGui->OpenPopupStack.Size > 0) ImGui::ClosePopupToLevel(0, false);
    shell::ShellState& shell = app->shell_state;
    shell.current_page = deskloom::page_office;
    shell.settings_page_open = false;
    shell.selected_room = 0;
    app->applications.close_page();
    app->release_notes.close();
    shell::Forms& forms = app->forms;
    forms.room = {};
    forms.workspace.create_open = false;
    forms.workspace.settings_open = false;
    forms.folder_picker.path.reset();
    forms.pending = {};
    forms.terminal.open = false;
    forms.exit.confirmation = false;
    for (ChatAgent& agent : app->fleet.chat_agents) agent.confirm_retire = false;
    host->move_mouse(-10, -10);
  }

  void select(Inspector inspector) {
    shell::ShellState& shell = app->shell_state;
    shell.selected_terminal.reset();
    shell.selected_chat.reset();
    if (inspector == Inspector::Terminal) shell.selected_terminal = terminal;
    if (inspector == Inspector::Structured) shell.selected_chat = idle;
    if (inspector == Inspector::Approval) shell.selected_chat = asking;
    if (inspector == Inspector::Acp) shell.selected_chat = acp_idle;
    if (inspector == Inspector::AcpPermission) shell.selected_chat = acp_asking;
    if (inspector == Inspector::Working) shell.selected_chat = working;
    if (inspector == Inspector::Question) shell.selected_chat = questioning;
  }

  layout_probe::Recording recorded_frame() {
    layout_probe::start();
    frame();
    ImGui::SetCurrentContext(host->context().imgui());
    return layout_probe::stop();
  }

  // The control whose label reads `label` in the frame just recorded, pressed where it shows.
  bool press(const std::string& label, bool leave_pointer = false) {
    const layout_probe::Recording recording = recorded_frame();
    for (const layout_probe::Item& item : recording.items) {
      if (item.id == 0 || item.label != label || !item.window->Active) continue;
      ImRect seen = item.rect;
      seen.ClipWithFull(item.clip);
      if (seen.GetWidth() <= 0 || seen.GetHeight() <= 0) continue;
      const ImVec2 at = seen.GetCenter();
      host->move_mouse(at.x, at.y);
      frame();
      host->mouse_down(true);
      frame();
      host->mouse_down(false);
      frame();
      if (!leave_pointer) host->move_mouse(-10, -10);
      return true;
    }
    return false;
  }

  // Opens or closes the section under the header whose label reads `label`, as a click on it
  // would; where the inspector's top scrolls, scrolled to its end first, where the header is, as a
  // user scrolls to reach it, and back to where it was once the section is closed, or when the
  // header is not found.
  bool set_section(const std::string& label, bool open) {
    for (int tries = 0; tries < 2; ++tries) {
      const layout_probe::Recording recording = recorded_frame();
      for (const layout_probe::Item& item : recording.items) {
        if (item.id == 0 || item.label != label || !item.window->Active) continue;
        item.window->DC.StateStorage->SetInt(item.id, open ? 1 : 0);
        if (!open) scroll_tops(false);
        return true;
      }
      scroll_tops(true);
      for (int i = 0; i < 3; ++i) frame();
    }
    scroll_tops(false);
    return false;
  }

  // Scrolls the window whose identifier holds `window_part` from its top down, a page at a time,
  // until the item whose label reads `label` shows in its top half, as a user scrolls to it; false
  // when it never shows.
  bool scroll_to(const std::string& window_part, const std::string& label) {
    ImGui::SetCurrentContext(host->context().imgui());
    for (ImGuiWindow* window : GImGui->Windows) {
      if (std::string_view(window->Name).find(window_part) != std::string_view::npos) ImGui::SetScrollY(window, 0);
    }
    for (int i = 0; i < 2; ++i) frame();
    for (int page = 0; page < 40; ++page) {
      const layout_probe::Recording recording = recorded_frame();
      ImGuiWindow* scrolled = nullptr;
      for (const layout_probe::Item& item : recording.items) {
        if (std::string_view(item.window->Name).find(window_part) == std::string_view::npos) continue;
        // The window itself, not one of its children.
        if (!scrolled || std::strlen(item.window->Name) < std::strlen(scrolled->Name)) scrolled = item.window;
        if (item.id == 0 || item.label != label || !item.window->Active) continue;
        ImGuiWindow* window = item.window;
        ImGui::SetScrollY(window, window->Scroll.y + item.rect.Min.y - window->InnerClipRect.Min.y -
                                      window->InnerClipRect.GetHeight() / 4);
        for (int i = 0; i < 3; ++i) frame();
        return true;
      }
      if (!scrolled || scrolled->Scroll.y >= scrolled->ScrollMax.y) return false;
      ImGui::SetScrollY(scrolled, scrolled->Scroll.y + scrolled->InnerClipRect.GetHeight() / 2);
      for (int i = 0; i < 2; ++i) frame();
    }
    return false;
  }

  // Opens the section under the header whose label reads `label` in the window whose identifier
  // holds `window_part`, scrolled to it as a user does.
  bool open_section_in(const std::string& window_part, const std::string& label) {
    if (!scroll_to(window_part, label)) return false;
    const layout_probe::Recording recording = recorded_frame();
    for (const layout_probe::Item& item : recording.items) {
      if (item.id == 0 || item.label != label || !item.window->Active) continue;
      item.window->DC.StateStorage->SetInt(item.id, 1);
      return true;
    }
    return false;
  }

  // Application settings with every section open (the campus's appearance, closed at first) and
  // an account of the first provider being added; and the page as it was.
  bool open_settings_sections() {
    app->shell_state.settings_page_open = true;
    app->shell_state.cards.add_form = provider_catalog::Provider::Codex;
    return open_section_in("##application-settings", "Campus appearance");
  }
  void close_settings_sections() {
    app->shell_state.cards.add_form.reset();
    ImGui::SetCurrentContext(host->context().imgui());
    for (ImGuiWindow* window : GImGui->Windows) {
      if (std::string_view(window->Name).find("##application-settings") == std::string_view::npos) continue;
      ImGui::SetScrollY(window, 0);
      window->DC.StateStorage->Clear();
    }
  }

  // Scrolls the inspectors' tops to their end to reach a section, or back to where they were: an
  // inspector places its own top (a request waiting keeps the agent's card in view), and a state
  // after this one sees it placed so.
  void scroll_tops(bool to_end) {
    for (ImGuiWindow* window : GImGui->Windows) {
      if (!window->Active || std::string_view(window->Name).find("##panel-top") == std::string_view::npos) continue;
      if (to_end) {
        scrolled_tops_.try_emplace(window->ID, window->Scroll.y);
        ImGui::SetScrollY(window, window->ScrollMax.y);
      } else if (auto was = scrolled_tops_.find(window->ID); was != scrolled_tops_.end()) {
        ImGui::SetScrollY(window, was->second);
      }
    }
    if (!to_end) scrolled_tops_.clear();
  }

  // Scrolls the shown window whose name holds `part` to its end or back to its start.
  void scroll_window(std::string_view part, bool to_end) {
    ImGui::SetCurrentContext(host->context().imgui());
    for (ImGuiWindow* window : GImGui->Windows) {
      if (window->Active && std::string_view(window->Name).find(part) != std::string_view::npos) {
        ImGui::SetScrollY(window, to_end ? window->ScrollMax.y : 0);
      }
    }
  }

  bool press_remembered(const std::string& label) {
    frame();
    for (const office::TaskButtonLayout& control : app->shell_state.shell_layout.controls) {
      if (control.label != label) continue;
      host->move_mouse((control.rect.x0 + control.rect.x1) / 2, (control.rect.y0 + control.rect.y1) / 2);
      frame();
      host->mouse_down(true);
      frame();
      host->mouse_down(false);
      frame();
      return true;
    }
    return false;
  }

  // The idle agent as the whole workspace's manager, or no manager; as the console's assign and
  // "Remove role" make it.
  bool set_manager(bool assigned) {
    if (!managers_settled()) return false;
    const base::WorkspaceId workspace = app->settings().workspaces[0].id;
    std::uint64_t revision = 0;
    for (const manager::ManagerRecord& m : app->managers.state().managers) revision = m.role_revision;
    const std::optional<base::AgentId> agent =
        assigned ? std::optional(app->fleet.chat_agents[idle].id) : std::nullopt;
    const auto done = app->managers.edit([&](manager::ManagerEngine& engine) {
      return workspace_commands::apply_domain_action(
          engine, workspace, workspace_commands::Role{manager::WorkspaceScope{workspace}, revision, agent, std::nullopt},
          0);
    });
    EXPECT_TRUE(done.has_value()) << (done ? "" : done.error());
    return done.has_value() && managers_settled();
  }

  // The manager state saved, so that the next change is taken.
  bool managers_settled() {
    return frames_until([&] { return !app->managers.has_unsaved() && app->managers.storage_healthy(); });
  }

  // The plans page with the sweep's plan selected and loaded, its lifecycle controls shown: the
  // index holds the plan from its first refresh while selected.
  bool select_plan() {
    app->shell_state.current_page = deskloom::page_plans;
    app->plans_ui.select_request = plan;
    if (!frames_until([&] { return app->plans_ui.state.document.has_value(); })) return false;
    app->plans_ui.last_refresh.reset();
    return frames_until([] {
      return plans_view::last_frame().control("Complete plan") || plans_view::last_frame().control("Reopen plan");
    });
  }

  // Renames the first room and every agent to a long name, or back.
  void long_names(bool on) {
    constexpr std::string_view longer = " of the overnight release and migration crew";
    auto renamed = app->commit(
        [&](storage::Settings& next) -> base::Result<bool> {
          std::string& room = next.workspaces[0].groups[0];
          room = on ? room + std::string(longer) : room.substr(0, room.find(longer));
          return true;
        },
        {.unsaved = true});
    EXPECT_TRUE(renamed.has_value()) << (renamed ? "" : renamed.error());
    const auto rename = [&](std::string& name) {
      name = on ? name + std::string(longer) : name.substr(0, name.find(longer));
    };
    for (deskloom::Agent& agent : app->fleet.agents) rename(agent.name);
    for (ChatAgent& agent : app->fleet.chat_agents) rename(agent.name);
  }

  // The handoff route from the idle Codex agent to the one asking, in the first workspace's
  // collaboration graph, or out of it again.
  collaboration_graph::Link route() const {
    const std::vector<ChatAgent>& agents = app->fleet.chat_agents;
    return {agents[idle].id, agents[asking].id, "", collaboration_graph::LinkKind::Handoff,
            collaboration_graph::Specialty::Builder, collaboration_graph::Specialty::Reviewer};
  }
  void set_route(bool on) {
    const collaboration_graph::Link link = route();
    auto changed = app->commit(
        [&](storage::Settings& next) -> base::Result<bool> {
          auto& links = next.workspaces[0].collaboration.links;
          std::erase(links, link);
          if (on) links.push_back(link);
          return true;
        },
        {.unsaved = true});
    EXPECT_TRUE(changed.has_value()) << (changed ? "" : changed.error());
    gui::Memory& memory = host->context().memory();
    memory.erase(collaboration_view::rule_editor_entry());
    if (on) {
      const std::string key = "local:" + std::to_string(app->settings().workspaces[0].id.value);
      memory.put(collaboration_view::rule_request_entry(), collaboration_view::RuleRequest{key, link});
    }
  }

  std::size_t terminal = 0, idle = 0, asking = 0, acp_idle = 0, acp_asking = 0, working = 0, questioning = 0;
  std::map<ImGuiID, float> scrolled_tops_;
  std::optional<base::ManagedTaskId> task;
  const std::string plan = "loom-design";
};

struct Row {
  std::string name;
  // Opens the page or dialog from the campus with nothing open; false when it could not.
  std::function<bool(WindowSweep&)> open;
  // The inspectors it is seen with. The pages beside an ACP agent's inspector are those beside a
  // Codex agent's: its own states are seen where the inspector's content is judged.
  std::vector<Inspector> with = {Inspector::None, Inspector::Terminal, Inspector::Structured, Inspector::Approval};
  // Undoes what `open` left that a reset does not.
  std::function<void(WindowSweep&)> close = {};
  // Whether `open` scrolled the inspector's top as a user does to reach a section: the card is then
  // where the user left it, judged whole but not kept in view.
  bool top_scrolled = false;
};

// Each state the rows open, at each size with each inspector a row names: opened from a reset
// window, drawn until settled and handed to `judge` with its name and frame, then closed. The states
// that would not open are added to `unopened`. While a layout is mended, LOOMHALL_SWEEP_ONLY names
// the states alone seen; LOOMHALL_SWEEP_DUMP describes a state's frame and LOOMHALL_SWEEP_SHOTS (a
// folder) keeps each state's frame as a picture, to be looked at.
void sweep_states(WindowSweep& s, const std::vector<Row>& rows, std::vector<std::string>& unopened,
                  const std::function<void(const Row&, const std::string&, const layout_probe::Recording&)>& judge) {
  for (const Size& size : sizes) {
    s.resize(size);
    for (const Inspector inspector : inspectors) {
      for (const Row& row : rows) {
        if (std::find(row.with.begin(), row.with.end(), inspector) == row.with.end()) continue;
        const std::string state = fmt::format("{}×{} · {} · {}", size.width, size.height,
                                              inspector_names[static_cast<int>(inspector)], row.name);
        if (const char* only = std::getenv("LOOMHALL_SWEEP_ONLY"); only && state.find(only) == std::string::npos)
          continue;
        s.reset();
        s.select(inspector);
        for (int i = 0; i < 3; ++i) s.frame();
        if (!row.open(s)) {
          unopened.push_back(state);
          if (row.close) row.close(s);
          continue;
        }
        for (int i = 0; i < 3; ++i) s.frame();
        const layout_probe::Recording recording = s.recorded_frame();
        if (const char* dump = std::getenv("LOOMHALL_SWEEP_DUMP"); dump && state.find(dump) != std::string::npos) {
          std::cout << "== " << state << "\n" << layout_probe::describe(recording);
        }
        if (const char* shots = std::getenv("LOOMHALL_SWEEP_SHOTS")) {
          std::string file = state;
          for (char& c : file) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
          frame_picture::write(*s.host, std::string(shots) + "/" + file + ".png");
        }
        judge(row, state, recording);
        if (row.close) row.close(s);
      }
    }
  }
}

// Each control of the title bar and the page header, pointed at where it shows in `recording`,
// is the control the pointer reaches: what each one that is not reaches instead.
std::vector<std::string> title_bar_misses(WindowSweep& s, const layout_probe::Recording& recording) {
  const auto label_of = [&](ImGuiID id) {
    for (const layout_probe::Item& item : recording.items) {
      if (item.id == id && !item.label.empty()) return "\"" + item.label + "\"";
    }
    return std::string(id ? "an unnamed control" : "nothing");
  };
  std::vector<std::string> misses;
  for (const layout_probe::Item& item : recording.items) {
    const std::string window = item.window->RootWindow->Name;
    if (item.id == 0 || !item.label_drawn || (window != "##page-header" && window != "##title-bar")) continue;
    ImRect seen = item.rect;
    seen.ClipWithFull(item.clip);
    if (seen.GetWidth() <= 1 || seen.GetHeight() <= 1) continue;
    s.host->move_mouse(seen.GetCenter().x, seen.GetCenter().y);
    s.frame();
    const ImGuiID reached = GImGui->HoveredId;
    if (reached != item.id) misses.push_back("pointing at \"" + item.label + "\" in the title bar reaches " + label_of(reached));
  }
  s.host->move_mouse(-10, -10);
  return misses;
}

// The findings of one sweep, each with the states it was seen in.
using Findings = std::map<std::string, std::vector<std::string>>;

// Each finding with where it was seen: the pages and dialogs, and the sizes and inspectors.
std::string report(const Findings& findings) {
  std::ostringstream out;
  for (const auto& [finding, states] : findings) {
    std::vector<std::string> rows, frames;
    for (const std::string& state : states) {
      const auto last = state.rfind(" · ");
      const std::string row = state.substr(last + 3), frame = state.substr(0, last);
      if (std::find(rows.begin(), rows.end(), row) == rows.end()) rows.push_back(row);
      if (std::find(frames.begin(), frames.end(), frame) == frames.end()) frames.push_back(frame);
    }
    out << "- " << finding << "\n    on " << fmt::format("{}", fmt::join(rows, "; ")) << "\n    at "
        << fmt::format("{}", fmt::join(frames, "; ")) << "\n";
  }
  return out.str();
}

constexpr const char* acp_details = "Additional provider settings and session details";

std::vector<Row> rows() {
  using S = WindowSweep;
  const auto page = [](unsigned page) {
    return [page](S& s) {
      s.app->shell_state.current_page = page;
      return true;
    };
  };
  const std::vector<Inspector> with_common = Row{}.with;
  // A task of the first room, opened from the task board.
  const auto open_task = [](S& s) {
    s.app->shell_state.current_page = deskloom::page_manager_tasks;
    s.app->manager_ui.selected_task = s.task;
    return s.task.has_value();
  };
  const auto close_task = [](S& s) {
    s.app->manager_ui.selected_task.reset();
    s.app->manager_ui.link_target.reset();
  };
  // The page lists the plan again with nothing selected, as it stands at first.
  const auto close_plan = [](S& s) {
    plans_state::PlansState& plans = s.app->plans_ui.state;
    plans.cancel_edit();
    plans.selected.reset();
    plans.document.reset();
  };
  return {
      // Every section of the page open, an account of the first provider being added: seen where
      // the account's sign-in methods show and where the campus's appearance shows.
      {"application settings with its sections open and an account being added",
       [](S& s) {
         // The accounts start again for the workspace's folder as the page first shows.
         return s.open_settings_sections() && s.frames_until([&] {
           s.app->shell_state.cards.add_form = provider_catalog::Provider::Codex;
           return s.scroll_to("##application-settings", "Codex login");
         });
       }, {Inspector::None, Inspector::Terminal, Inspector::Structured, Inspector::Approval},
       [](S& s) { s.close_settings_sections(); }},
      {"application settings with its sections open, at the campus's appearance",
       [](S& s) { return s.open_settings_sections(); }, {Inspector::None, Inspector::Terminal, Inspector::Structured, Inspector::Approval},
       [](S& s) { s.close_settings_sections(); }},
      {"campus with a route selected", [](S& s) {
         s.set_route(true);
         return true;
       }, {Inspector::None, Inspector::Terminal, Inspector::Structured, Inspector::Approval},
       [](S& s) { s.set_route(false); }},
      {"campus with a route selected between agents of long names", [](S& s) {
         s.long_names(true);
         s.set_route(true);
         return true;
       }, {Inspector::None, Inspector::Structured},
       [](S& s) {
         s.set_route(false);
         s.long_names(false);
       }},
      {"campus with long room and agent names", [](S& s) {
         s.long_names(true);
         return true;
       }, {std::begin(inspectors), std::end(inspectors)}, [](S& s) { s.long_names(false); }},
      {"room window of a room with a long name", [](S& s) {
         s.long_names(true);
         const std::string& name = s.app->settings().workspaces[0].groups[0];
         s.host->context().memory().put(campus::memory_id("room-rename", 0), campus::RoomEditor{0, name});
         return true;
       }, {Inspector::None, Inspector::Structured},
       [](S& s) {
         s.host->context().memory().erase(campus::memory_id("room-rename", 0));
         s.long_names(false);
       }},
      {"Choose project folder deep in folders of long names", [](S& s) {
         std::filesystem::path deep = s.root / "project";
         for (const char* name : {"customer-integrations", "payments-reconciliation-service", "nightly-batch-jobs"})
           deep /= name;
         std::filesystem::create_directories(deep / "reports");
         s.app->forms.workspace.create_open = true;
         s.app->forms.folder_picker.path = deep.string();
         s.app->forms.folder_picker.target = shell::FolderPicker::Target::NewWorkspace;
         return true;
       }, {Inspector::None, Inspector::Structured}},
      {"campus", [](S&) { return true; }, {std::begin(inspectors), std::end(inspectors)}},
      {"campus with the New room form", [](S& s) {
         s.app->forms.room.open = true;
         return true;
       }},
      {"campus with the last room selected", [](S& s) {
         s.app->shell_state.selected_room = 2;
         return true;
       }},
      {"tasks", page(deskloom::page_tasks)},
      {"plans", page(deskloom::page_plans)},
      {"workspace manager's task board", page(deskloom::page_manager_tasks)},
      {"workspace manager's console", page(deskloom::page_managers)},
      {"plugins", page(deskloom::page_plugins)},
      {"plugins with a card asking to remove it and the form open", [](S& s) {
         auto added = s.app->commit(
             [&](storage::Settings& next) -> base::Result<bool> {
               storage::WorkspacePlugin entry;
               entry.id = 950;
               entry.panel = true;
               entry.manifest = ".verlith/tabs/payments-reconciliation-dashboard";
               entry.server = plugins::PluginServer{"payments-reconciliation", "/usr/bin/python3",
                                                    {"/home/me/plugins/payments-reconciliation/server.py", "--verbose"},
                                                    {{"PAYMENTS_ACCOUNT", "x"}, {"PAYMENTS_REGION", "y"}}};
               next.workspaces[0].plugins.push_back(std::move(entry));
               return true;
             },
             {.unsaved = true});
         if (!added) return false;
         s.app->shell_state.current_page = deskloom::page_plugins;
         // The page binds itself to the workspace as it is first drawn.
         s.frame();
         plugin_tools::PluginsPage& plugins = s.app->plugins.page();
         plugins.form = plugin_tools::edit_form(s.app->settings().workspaces[0].plugins.back());
         plugins.confirm_remove = 950;
         plugins.error = "A plugin named \"payments-reconciliation\" already exists in this workspace";
         return true;
       }, {Inspector::None, Inspector::Terminal},
       [](S& s) {
         s.app->plugins.page() = plugin_tools::PluginsPage{};
         base::ignore(s.app->commit(
             [](storage::Settings& next) -> base::Result<bool> {
               std::erase_if(next.workspaces[0].plugins, [](const auto& entry) { return entry.id == 950; });
               return true;
             },
             {.unsaved = true}));
       }},
      {"diagnostics", page(deskloom::page_diagnostics)},
      {"application settings", [](S& s) {
         s.app->shell_state.settings_page_open = true;
         return true;
       }},
      {"application connections", [](S& s) {
         s.app->applications.open_page();
         return true;
       }},
      {"application connections with the manual connection open", [](S& s) {
         s.app->applications.open_page();
         for (int i = 0; i < 3; ++i) s.frame();
         return s.set_section("Advanced: manual connection", true);
       }, with_common, [](S& s) { s.set_section("Advanced: manual connection", false); }},
      {"workspace actions menu", [](S& s) { return s.press("⋯"); }},
      {"add agent menu", [](S& s) { return s.press("    agent"); }},
      {"Launch local agent process", [](S& s) {
         s.app->forms.terminal.open = true;
         return true;
       }},
      // Opened by its button, with the pointer left on it as a user's hand stays.
      {"Create workspace", [](S& s) { return s.press_remembered("Create workspace"); }},
      {"Choose project folder", [](S& s) {
         s.app->forms.workspace.create_open = true;
         s.app->forms.folder_picker.path = (s.root / "project").string();
         s.app->forms.folder_picker.target = shell::FolderPicker::Target::NewWorkspace;
         return true;
       }},
      {"Workspace settings", [](S& s) {
         s.app->forms.workspace.settings_open = true;
         return true;
       }},
      {"Delete workspace?", [](S& s) {
         s.app->forms.pending.workspace_deletion = 1;
         return true;
       }},
      {"Delete room?", [](S& s) {
         s.app->forms.pending.room_deletion = std::pair<std::size_t, std::size_t>{0, 2};
         return true;
       }},
      {"What's new", [](S& s) {
         s.app->release_notes.open_all();
         return true;
       }},
      {"Stop agents and exit?", [](S& s) {
         s.app->forms.exit.confirmation = true;
         return true;
       }},
      {"Retire confirmation", [](S& s) {
         s.app->fleet.chat_agents[*s.app->shell_state.selected_chat].confirm_retire = true;
         return true;
       }, {Inspector::Structured, Inspector::Approval, Inspector::Acp, Inspector::AcpPermission}},
      {"ACP agent's provider settings and session details",
       [](S& s) { return s.set_section(acp_details, true); }, {Inspector::Acp, Inspector::AcpPermission},
       [](S& s) { s.set_section(acp_details, false); }, true},
      {"a task's detail", open_task, with_common, close_task},
      {"a task's detail with its sections open", [open_task](S& s) {
         if (!open_task(s)) return false;
         // The sections lie below the detail's first screen: scrolled to, as a user does.
         for (int i = 0; i < 3; ++i) s.frame();
         s.scroll_window("##manager-board", true);
         for (int i = 0; i < 3; ++i) s.frame();
         if (!s.set_section("Amend task", true)) return false;
         s.scroll_window("##manager-board", false);
         s.app->manager_ui.link_target = s.task;
         return true;
       }, with_common, [close_task](S& s) {
         s.set_section("Amend task", false);
         close_task(s);
       }},
      {"a plan selected", [](S& s) { return s.select_plan(); }, with_common, close_plan},
      {"a plan in edit", [](S& s) {
         return s.select_plan() && s.app->plans_ui.state.begin_edit().has_value() &&
                s.app->plans_ui.state.editing().has_value();
       }, with_common, close_plan},
      {"workspace manager's console with a manager", [](S& s) {
         s.app->shell_state.current_page = deskloom::page_managers;
         return s.set_manager(true);
       }, with_common, [](S& s) { s.set_manager(false); }},
      {"workspace manager's console with its configuration open", [](S& s) {
         s.app->shell_state.current_page = deskloom::page_managers;
         if (!s.set_manager(true)) return false;
         const manager::ManagerRecord& m = s.app->managers.state().managers.front();
         s.app->manager_ui.configuring_agent = m.agent_id.value;
         s.app->manager_ui.configuring_revision = m.role_revision;
         s.app->manager_ui.policy_edit = m.policy;
         return true;
       }, with_common, [](S& s) {
         s.app->manager_ui.configuring_agent = 0;
         s.set_manager(false);
       }},
  };
}

// What the sweep counts as a fault in the window.
layout_probe::Rules sweep_rules() {
  return {.title_bar_height = shell::title_bar_height,
          .unscrolled = {"##docked-request", "##strip-cards"},
          .pannable = {"/##campus-"},
          // A structured agent's card keeps its controls in view however short its inspector is,
          // and its rail shows whole where it shows.
          .kept_in_view = {"##agent-name", "Interrupt", "Retire"},
          .kept_whole = {"find", "live"}};
}

TEST_F(WindowSweep, EveryPageAndDialogKeepsItsControlsWholeAndApartAtTheSmallSizes) {
  // A waiting request's answers, in the inspector and on the notification strip, show whole.
  const layout_probe::Rules rules = sweep_rules();
  Findings findings;
  // A new profile opens "What's new" as the window first shows, at the smallest size: the first
  // frame is drawn at the size the window was made with, before the window manager's size comes.
  write_settings(two_workspaces());
  keep_release_notes = true;
  open();
  ASSERT_TRUE(app->release_notes.shown());
  frame();
  resize(sizes[0]);
  for (int i = 0; i < 6; ++i) {
    const layout_probe::Recording recording = recorded_frame();
    if (i < 3) continue;
    for (const std::string& fault : layout_probe::faults(recording, rules)) {
      auto& states = findings[fault];
      const std::string state = fmt::format("{}×{} · no inspector · What's new as it opens at start",
                                            sizes[0].width, sizes[0].height);
      if (std::find(states.begin(), states.end(), state) == states.end()) states.push_back(state);
    }
  }
  use_fixtures();
  add_running_agent("Shell");
  terminal = app->fleet.agents.size() - 1;
  idle = start_codex(false);
  asking = start_codex(true);
  acp_idle = start_acp(false);
  acp_asking = start_acp(true);
  // A plan of the workspace, and a task of its first room on the task board.
  deskloom_test::write_file(root / "project" / "plans" / (plan + ".md"),
                            "# Loom design\n\nThe warp is laid before the weft.\n");
  {
    const storage::Workspace& workspace = app->settings().workspaces[0];
    manager::ManagerCommand::CreateTask create;
    create.title = "Lay the warp";
    create.description = "Lay two hundred warp threads.";
    create.acceptance_criteria = "The threads are even.";
    create.group_id = workspace.group_ids[0];
    ASSERT_TRUE(managers_settled()) << app->managers.storage_error();
    const auto created = app->managers.command(manager::Actor{}, create);
    ASSERT_TRUE(created.has_value()) << created.error();
    ASSERT_FALSE(app->managers.tasks().empty());
    task = app->managers.tasks().back().id;
  }
  working = start_codex_turn("hang", [](const codex::ChatState& chat) { return chat.turn_id.has_value(); });
  questioning = start_codex_turn("ask", [](const codex::ChatState& chat) { return !chat.approvals.empty(); });
  ASSERT_FALSE(HasFailure());

  std::vector<std::string> unopened;
  sweep_states(*this, rows(), unopened, [&](const Row& row, const std::string& state, const layout_probe::Recording& recording) {
    layout_probe::Rules judged = rules;
    if (row.top_scrolled) judged.kept_in_view.clear();
    for (const std::string& fault : layout_probe::faults(recording, judged)) findings[fault].push_back(state);
  });
  // Each control of the title bar, pointed at where it shows, is the control the pointer reaches.
  const char* headers[] = {"campus", "plugins", "diagnostics", "application settings", "application connections"};
  for (const Size& size : sizes) {
    resize(size);
    for (const Row& row : rows()) {
      if (std::find(std::begin(headers), std::end(headers), row.name) == std::end(headers)) continue;
      reset();
      select(Inspector::None);
      ASSERT_TRUE(row.open(*this));
      for (int i = 0; i < 3; ++i) frame();
      for (const std::string& miss : title_bar_misses(*this, recorded_frame()))
        findings[miss].push_back(fmt::format("{}×{} · no inspector · {}", size.width, size.height, row.name));
    }
  }
  reset();
  EXPECT_TRUE(unopened.empty()) << "could not open:\n" << fmt::format("{}", fmt::join(unopened, "\n"));

  EXPECT_TRUE(findings.empty()) << findings.size() << " faults:\n" << report(findings);
}

// An inspector beside the campus narrows the floor; closed again, the floor is fitted to the wide
// area as the campus's own fit takes it there, every room and its "Add agent" whole. A floor first
// fitted beside the inspector once kept that fit's arrangement in the wide area.
TEST_F(WindowSweep, TheCampusIsFittedAgainWhenTheInspectorBesideItCloses) {
  write_settings(two_workspaces());
  open();
  for (int i = 1; i <= 7; ++i) ASSERT_NO_FATAL_FAILURE(add_running_agent(fmt::format("Weaver {}", i), 0, 0));
  terminal = 0;
  for (int i = 1; i <= 2; ++i) ASSERT_NO_FATAL_FAILURE(add_running_agent(fmt::format("Spinner {}", i), 0, 1));
  const auto floor = [&] {
    const campus::Drawn* drawn = campus::drawn(host->context(), 0);
    EXPECT_NE(drawn, nullptr);
    return drawn ? *drawn : campus::Drawn{};
  };
  const auto fit_asked = [&] {
    host->context().memory().put<bool>(campus::memory_id("campus-view-request", 0), true);
  };
  const auto whole = [](const campus::Drawn& drawn, const std::string& when) {
    ImRect inside = drawn.area;
    inside.Expand(0.5f);
    ASSERT_EQ(drawn.rooms.size(), 3u) << when;
    for (const campus::DrawnRoom& room : drawn.rooms) EXPECT_TRUE(inside.Contains(room.rect)) << when << ", room " << room.index;
    ASSERT_EQ(drawn.add_agent.size(), 3u) << when;
    for (const ImRect& add : drawn.add_agent) EXPECT_TRUE(inside.Contains(add)) << when << ", \"Add agent\"";
  };
  const auto shot = [&](const Size& size, const char* when) {
    if (const char* shots = std::getenv("LOOMHALL_SWEEP_SHOTS")) {
      frame_picture::write(*host, fmt::format("{}/campus-{}x{}-{}.png", shots, size.width, size.height, when));
    }
  };
  for (const Size& size : {sizes[0], sizes[2]}) {
    const std::string at = fmt::format("{}×{}", size.width, size.height);
    resize(size);
    reset();
    // The floor fitted with the inspector open, as when the user fits it there.
    select(Inspector::Terminal);
    fit_asked();
    for (int i = 0; i < 3; ++i) frame();
    const campus::Drawn beside = floor();
    shot(size, "inspector-open");
    whole(beside, at + " beside the inspector");
    select(Inspector::None);
    for (int i = 0; i < 3; ++i) frame();
    const campus::Drawn closed = floor();
    shot(size, "inspector-closed");
    whole(closed, at + " with the inspector closed");
    EXPECT_GT(closed.area.GetWidth(), beside.area.GetWidth() + 200) << at << ": the inspector took its part";
    // The floor as the campus's own fit takes it in the same area.
    fit_asked();
    for (int i = 0; i < 3; ++i) frame();
    const campus::Drawn fitted = floor();
    EXPECT_NEAR(closed.transform.scale, fitted.transform.scale, 1e-4f) << at;
    ASSERT_EQ(closed.rooms.size(), fitted.rooms.size()) << at;
    for (std::size_t i = 0; i < closed.rooms.size(); ++i) {
      const ImRect& a = closed.rooms[i].rect;
      const ImRect& b = fitted.rooms[i].rect;
      EXPECT_TRUE(std::abs(a.Min.x - b.Min.x) < 1 && std::abs(a.Min.y - b.Min.y) < 1 && std::abs(a.Max.x - b.Max.x) < 1 &&
                  std::abs(a.Max.y - b.Max.y) < 1)
          << at << ": room " << i << " at " << a.Min.x << "," << a.Min.y << "–" << a.Max.x << "," << a.Max.y
          << " where the fit puts it at " << b.Min.x << "," << b.Min.y << "–" << b.Max.x << "," << b.Max.y;
    }
  }
}

// The notification strip with five agents waiting, scrolled by Shift+wheel over its cards a step at
// a time at each size, with no inspector, a terminal's and a waiting agent's, and once an answer
// in the inspector took that agent's card away: each card that shows enough of itself for a word
// draws its title there, whole or cut with "…", never its ground alone; and the whole window keeps
// the layout rules.
TEST_F(WindowSweep, TheStripScrolledShowsEachCardItShows) {
  const layout_probe::Rules rules = sweep_rules();
  write_settings(two_workspaces());
  open();
  use_fixtures();
  add_running_agent("Shell");
  terminal = app->fleet.agents.size() - 1;
  std::vector<std::size_t> waiting;
  // Spread over the rooms, each of which seats four.
  for (std::size_t i = 0; i < 5; ++i) waiting.push_back(start_codex(true, i % 3));
  asking = waiting[0];
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(frames_until([&] { return app->shell_state.strip_layout.cards.size() == 5; }));

  Findings findings;
  // One frame of the state, judged.
  const auto judge = [&](const std::string& state) {
    const layout_probe::Recording recording = recorded_frame();
    for (const std::string& fault : layout_probe::faults(recording, rules)) findings[fault].push_back(state);
    std::map<std::string, std::string> titles;
    for (const notification_strip::NotificationCard& card : app->notifications.collect_cards()) {
      titles[card.key] = card.title;
    }
    const notification_strip::StripLayout& strip = app->shell_state.strip_layout;
    for (const notification_strip::DrawnCard& card : strip.cards) {
      const float x0 = std::max(card.rect.x0, strip.scroll_area.x0), x1 = std::min(card.rect.x1, strip.scroll_area.x1);
      if (x1 - x0 < 64) continue;  // out of sight, or too little of it for a word
      const std::string& title = titles[card.key];
      const bool titled = std::any_of(recording.texts.begin(), recording.texts.end(), [&](const layout_probe::Text& text) {
        const bool cut = text.text.size() > 3 && text.text.ends_with("…") &&
                         title.starts_with(std::string_view(text.text).substr(0, text.text.size() - 3));
        return (text.text == title || cut) && text.rect.Min.x >= x0 - 1 && text.rect.Max.x <= x1 + 1 &&
               text.rect.Min.y >= card.rect.y0 && text.rect.Max.y <= card.rect.y1;
      });
      if (!titled) findings["a card of the notification strip shown in part draws no title there"].push_back(state);
    }
  };
  // Shift+wheel over the strip's cards, `steps` steps to the right (negative: to the left).
  const auto scroll = [&](int steps) {
    const gui::Rect area = app->shell_state.strip_layout.scroll_area;
    host->move_mouse((area.x0 + area.x1) / 2, (area.y0 + area.y1) / 2);
    host->key_code(SDLK_LSHIFT, true, gui::kShift);
    host->wheel(0, static_cast<float>(-steps));
    frame();
    host->key_code(SDLK_LSHIFT, false);
    frame();
  };
  const Inspector seen_with[] = {Inspector::None, Inspector::Terminal, Inspector::Approval};
  for (const Size& size : sizes) {
    resize(size);
    for (const Inspector inspector : seen_with) {
      reset();
      select(inspector);
      for (int i = 0; i < 3; ++i) frame();
      scroll(-40);
      for (int step = 0; step <= 8; ++step) {
        if (step > 0) scroll(1);
        judge(fmt::format("{}×{} · {} · the strip scrolled {} steps", size.width, size.height,
                          inspector_names[static_cast<int>(inspector)], step));
      }
    }
  }
  // Answered in the inspector: its card goes, and the others move under the scroll as it stands.
  resize(sizes[2]);
  reset();
  select(Inspector::Approval);
  for (int i = 0; i < 3; ++i) frame();
  scroll(-40);
  scroll(2);
  const layout_probe::Recording recording = recorded_frame();
  const auto answer = std::find_if(recording.items.begin(), recording.items.end(), [](const layout_probe::Item& item) {
    return item.id != 0 && item.label == "Approve once" && item.window->Active &&
           std::string_view(item.window->RootWindow->Name) == "##structured-inspector";
  });
  ASSERT_NE(answer, recording.items.end()) << "the inspector offers no \"Approve once\"";
  click(gui::Rect{answer->rect.Min.x, answer->rect.Min.y, answer->rect.Max.x, answer->rect.Max.y});
  ASSERT_TRUE(frames_until([&] { return app->shell_state.strip_layout.cards.size() == 4; }));
  for (int i = 0; i < 2; ++i) {
    judge(fmt::format("{}×{} · {} · the strip scrolled 2 steps, then a card answered in the inspector", sizes[2].width,
                      sizes[2].height, inspector_names[static_cast<int>(Inspector::Approval)]));
  }
  reset();
  EXPECT_TRUE(findings.empty()) << findings.size() << " faults:\n" << report(findings);
}

// Where `rect` leaves the application's window below its title bar: empty when it lies inside.
std::string outside_window(const ImRect& rect) {
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  if (rect.Min.x >= -1 && rect.Min.y >= shell::title_bar_height - 1 && rect.Max.x <= display.x + 1 &&
      rect.Max.y <= display.y + 1)
    return "";
  return fmt::format("{:.0f},{:.0f}–{:.0f},{:.0f} in a window of {:.0f}×{:.0f}", rect.Min.x, rect.Min.y, rect.Max.x,
                     rect.Max.y, display.x, display.y);
}

// A room's window opened by its "•••" at 1920×1080 and dragged by its title to the bottom right
// corner, then the window made smaller: the room window stays inside the window, and "•••" shows
// it again at its first place, in front.
TEST_F(WindowSweep, ARoomWindowDraggedToTheEdgeStaysInsideAsTheWindowShrinks) {
  write_settings(two_workspaces());
  open();
  const auto floor = [&] {
    const campus::Drawn* drawn = campus::drawn(host->context(), 0);
    EXPECT_NE(drawn, nullptr);
    return drawn ? *drawn : campus::Drawn{};
  };
  const auto press = [&](const ImRect& rect) {
    click(gui::Rect{rect.Min.x, rect.Min.y, rect.Max.x, rect.Max.y});
    for (int i = 0; i < 2; ++i) frame();
  };
  const auto shot = [&](const std::string& name) {
    if (const char* shots = std::getenv("LOOMHALL_SWEEP_SHOTS")) {
      frame_picture::write(*host, fmt::format("{}/room-window-{}.png", shots, name));
    }
  };
  for (const Size& size : sizes) {
    const std::string at = fmt::format("{}×{}", size.width, size.height);
    resize({1920, 1080});
    reset();
    for (int i = 0; i < 3; ++i) frame();
    ASSERT_FALSE(floor().rooms.empty());
    press(floor().rooms[0].dots);
    const ImRect first = floor().room_window;
    ASSERT_GT(first.GetWidth(), 0) << at << ": \"•••\" opened no room window";
    // Dragged by its title past the bottom right corner.
    ImVec2 pointer(first.Min.x + 60, first.Min.y + 10);
    host->move_mouse(pointer.x, pointer.y);
    frame();
    host->mouse_down(true);
    frame();
    for (int part = 1; part <= 8; ++part) {
      host->move_mouse(pointer.x + (1915 - pointer.x) * part / 8, pointer.y + (1075 - pointer.y) * part / 8);
      frame();
    }
    host->mouse_down(false);
    for (int i = 0; i < 2; ++i) frame();
    host->move_mouse(-10, -10);
    frame();
    const ImRect dragged = floor().room_window;
    EXPECT_GT(dragged.Min.x, first.Min.x + 400) << at << ": the drag did not move the room window";
    EXPECT_EQ(outside_window(dragged), "") << at << ": dragged to the corner at 1920×1080";
    resize(size);
    for (int i = 0; i < 3; ++i) frame();
    shot(at + "-shrunk");
    const ImRect shrunk = floor().room_window;
    ASSERT_GT(shrunk.GetWidth(), 0) << at << ": the room window closed as the window shrank";
    EXPECT_EQ(outside_window(shrunk), "") << at << ": dragged to the corner at 1920×1080, the window shrunk";
    // "•••" shows it where it first showed, in front of the campus, its buttons reached there.
    press(floor().rooms[0].dots);
    shot(at + "-dots-again");
    const campus::Drawn again = floor();
    const ImVec2 first_place(again.area.GetCenter().x - 170, again.area.Min.y + 110);
    EXPECT_NEAR(again.room_window.Min.x, first_place.x, 1) << at << ": \"•••\" again";
    EXPECT_NEAR(again.room_window.Min.y, first_place.y, 1) << at << ": \"•••\" again";
    EXPECT_EQ(outside_window(again.room_window), "") << at << ": \"•••\" again";
    for (const campus::DrawnButton& button : again.room_buttons) {
      if (button.label != "Close") continue;
      host->move_mouse(button.rect.GetCenter().x, button.rect.GetCenter().y);
      frame();
      EXPECT_TRUE(GImGui->HoveredWindow && std::string_view(GImGui->HoveredWindow->Name).find("campus-room-window") !=
                                               std::string_view::npos)
          << at << ": the room window's \"Close\" is not the window the pointer reaches";
      host->move_mouse(-10, -10);
      press(button.rect);
    }
    EXPECT_EQ(floor().room_window.GetWidth(), 0) << at << ": \"Close\" left the room window open";
  }
}

// Twenty changed files under one long folder, in the sidebar's "File changes" at each size: each
// row drawn shows its file name whole after its folders, cut with "…" where the row is too
// narrow for the whole path, and says the whole path on hover.
TEST_F(WindowSweep, FileChangesOfLongPathsKeepTheirFileNames) {
  write_settings(two_workspaces());
  open();
  const std::filesystem::path repo = root / "project";
  const std::string folder = "src/very/long/path/to/the/module/of/the/settlement/engine/";
  std::vector<std::string> paths;
  commit_file("README.md", "loom\n", "loom");
  ASSERT_FALSE(HasFailure());
  for (int i = 1; i <= 20; ++i) {
    paths.push_back(fmt::format("{}lane_{:02}_signal_router.rs", folder, i));
    deskloom_test::write_file(repo / paths.back(), "fn main() {}\n");
  }
  // The untracked files are listed one by one.
  auto added = git_changes::run(repo.string(), {"add", "-N", "."});
  ASSERT_TRUE(added.has_value()) << added.error();
  const std::string key = fmt::format("local:{}", app->settings().workspaces[0].id);
  const auto name_of = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };
  Findings findings;
  for (const Size& size : sizes) {
    resize(size);
    reset();
    host->context().memory().put<bool>(git_changes_view::switch_identity(key), true);
    const std::string at = fmt::format("{}×{}", size.width, size.height);
    // The rows drawn, each with the path it shows.
    std::map<std::string, layout_probe::Text> rows;
    ASSERT_TRUE(frames_until([&] {
      const layout_probe::Recording recording = recorded_frame();
      rows.clear();
      for (const layout_probe::Text& text : recording.texts) {
        if (!text.text.starts_with("src/") && !text.text.starts_with("…") && !text.text.starts_with("lane_")) continue;
        // Each row is told by the number in its file name ("lane_07").
        for (const std::string& path : paths) {
          if (text.text.find(name_of(path).substr(0, 7)) != std::string::npos) rows.emplace(path, text);
        }
      }
      return rows.size() >= 3;
    })) << at << ": the file changes were not listed";
    if (const char* shots = std::getenv("LOOMHALL_SWEEP_SHOTS")) {
      frame_picture::write(*host, fmt::format("{}/file-changes-long-paths-{}x{}.png", shots, size.width, size.height));
    }
    for (const auto& [path, text] : rows) {
      const std::string state = at + " · " + name_of(path);
      if (text.rect.Max.x > text.clip.Max.x + 1 || text.rect.Min.x < text.clip.Min.x - 1)
        findings["a row of File changes is cut at its edge"].push_back(state);
      if (text.text != path && !(text.text.ends_with("/" + name_of(path)) && text.text.find("…") != std::string::npos))
        findings["a row of File changes too narrow for its path drops its file name: " + text.text].push_back(state);
    }
    // The whole path on hover.
    const auto& [path, text] = *rows.begin();
    host->move_mouse(text.rect.Min.x + 20, text.rect.GetCenter().y);
    frame();
    const layout_probe::Recording over = recorded_frame();
    const bool told = std::any_of(over.texts.begin(), over.texts.end(), [&](const layout_probe::Text& shown) {
      for (const ImGuiWindow* w : GImGui->Windows) {
        if (w->DrawList == shown.list && w->Active && (w->RootWindow->Flags & ImGuiWindowFlags_Tooltip))
          return shown.text == path;
      }
      return false;
    });
    if (!told) findings["a row of File changes says nothing whole on hover"].push_back(at + " · " + name_of(path));
    host->move_mouse(-10, -10);
  }
  reset();
  host->context().memory().put<bool>(git_changes_view::switch_identity(key), false);
  EXPECT_TRUE(findings.empty()) << findings.size() << " faults:\n" << report(findings);
}

// A Codex transcript of long replies read in a wider window, the window then made each of the
// small sizes: every wheel notch up over the transcript, the first from the newest output
// included, moves the text in view by the same distance.
TEST_F(WindowSweep, EveryWheelNotchAfterAResizeMovesTheTranscriptAlike) {
  write_settings(two_workspaces());
  open();
  use_fixtures();
  const std::size_t talker = start_codex(false);
  ChatAgent& agent = app->fleet.chat_agents[talker];
  for (int i = 1; i <= 12; ++i) {
    agent.outgoing_message = "long-reply 2";
    ASSERT_TRUE(frames_until([&] {
      const auto& rows = agent.console.rows();
      return !agent.outgoing_message && !agent.codex()->chat().busy &&
             std::count_if(rows.begin(), rows.end(), [](const structured_console::Row& row) {
               return row.body.starts_with("Paragraph 1 of the reply");
             }) >= i;
    })) << agent.error;
  }
  Findings findings;
  for (const Size& size : sizes) {
    const std::string at = fmt::format("{}×{}", size.width, size.height);
    // Read in a wider window with the inspector widened, which the smaller window then narrows.
    resize({size.width + 420, size.height + 100});
    reset();
    app->shell_state.selected_chat = talker;
    app->shell_state.structured_inspector_width = size.width;
    agent.console_view.jump_to_end = true;
    for (int i = 0; i < 4; ++i) frame();
    ASSERT_NE(transcript_probe::scroll_window(agent.console.console_id), nullptr) << at;
    const float read_at = transcript_probe::scroll_window(agent.console.console_id)->InnerRect.GetWidth();
    resize(size);
    for (int i = 0; i < 4; ++i) frame();
    ImGuiWindow* window = transcript_probe::scroll_window(agent.console.console_id);
    ASSERT_NE(window, nullptr) << at;
    ASSERT_LT(window->InnerRect.GetWidth(), read_at - 40) << at << ": the smaller window did not narrow the transcript";
    const ImVec2 middle = window->InnerRect.GetCenter();
    host->move_mouse(middle.x, middle.y);
    frame();
    // Where the row in the middle of the view stands in it.
    const auto shown_at = [&](const std::string& id) {
      const auto index = agent.console.find_row(id);
      return index ? agent.console.tops()[*index] - agent.console.scroll_offset : 0.0f;
    };
    std::vector<float> moves;
    for (int notch = 0; notch < 16; ++notch) {
      const float view = transcript_probe::scroll_window(agent.console.console_id)->InnerRect.GetHeight();
      const std::string id = agent.console.rows()[agent.console.row_at(agent.console.scroll_offset + view / 2)].id;
      const float before = shown_at(id);
      host->wheel(0, 1);
      frame();
      frame();
      moves.push_back(shown_at(id) - before);
      if (agent.console.scroll_offset <= 0) break;
    }
    if (const char* shots = std::getenv("LOOMHALL_SWEEP_SHOTS")) {
      frame_picture::write(*host, fmt::format("{}/transcript-notches-{}x{}.png", shots, size.width, size.height));
    }
    host->move_mouse(-10, -10);
    if (moves.size() < 4 || !(moves.front() > 20)) findings["the wheel does not move the transcript"].push_back(at);
    for (const float moved : moves) {
      if (std::abs(moved - moves.front()) > 0.5f) {
        findings[fmt::format("a wheel notch after a resize moves the transcript unlike the others ({:.0f})",
                             fmt::join(moves, ", "))]
            .push_back(at);
        break;
      }
    }
    agent.console.follow = true;
    agent.console.scroll_anchor.reset();
  }
  reset();
  EXPECT_TRUE(findings.empty()) << findings.size() << " faults:\n" << report(findings);
}

// Whether `rect`, drawn under `clip`, shows whole from top to bottom (a line cut at its side still
// shows).
bool shows_upright(const ImRect& rect, const ImRect& clip) {
  return rect.Min.y >= clip.Min.y - 1 && rect.Max.y <= clip.Max.y + 1 && rect.Min.x < clip.Max.x &&
         rect.Max.x > clip.Min.x;
}

// A request that asks much and a transcript taller than its view, in the structured inspector at
// each size: the approval of a long command shows the line that names what would run and its
// details' header wherever its answers show; the question of many options opens on its first
// question's options and has "Send answers" after every question; the transcript moves at each
// wheel step over it and with its scrollbar's thumb. Each state keeps the layout rules too.
TEST_F(WindowSweep, ALongRequestShowsWhatItAsksAndALongTranscriptScrolls) {
  const layout_probe::Rules rules = sweep_rules();
  write_settings(two_workspaces());
  open();
  use_fixtures();
  const auto waiting = [](const codex::ChatState& chat) { return !chat.approvals.empty(); };
  const std::size_t long_command = start_codex_turn("approve-long", waiting);
  const std::size_t many_options = start_codex_turn("ask-many", waiting);
  const std::size_t talker = start_codex(false);
  {
    ChatAgent& agent = app->fleet.chat_agents[talker];
    for (int i = 1; i <= 10; ++i) {
      agent.outgoing_message = fmt::format("hello {}", i);
      ASSERT_TRUE(frames_until([&] {
        const auto& rows = agent.console.rows();
        return !agent.outgoing_message && !agent.codex()->chat().busy &&
               std::count_if(rows.begin(), rows.end(), [](const structured_console::Row& row) {
                 return row.body == "Hello from the application-server fixture.";
               }) >= i;
      })) << agent.error;
    }
  }
  ASSERT_FALSE(HasFailure());

  Findings findings;
  // The state's frame, judged by the layout rules and drawn as a picture; none where the sweep is
  // told to see other states.
  const auto seen = [&](const std::string& state) -> std::optional<layout_probe::Recording> {
    if (const char* only = std::getenv("LOOMHALL_SWEEP_ONLY"); only && state.find(only) == std::string::npos)
      return std::nullopt;
    layout_probe::Recording recording = recorded_frame();
    if (const char* dump = std::getenv("LOOMHALL_SWEEP_DUMP"); dump && state.find(dump) != std::string::npos) {
      std::cout << "== " << state << "\n" << layout_probe::describe(recording);
    }
    if (const char* shots = std::getenv("LOOMHALL_SWEEP_SHOTS")) {
      std::string file = state;
      for (char& c : file) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
      frame_picture::write(*host, std::string(shots) + "/" + file + ".png");
    }
    for (const std::string& fault : layout_probe::faults(recording, rules)) findings[fault].push_back(state);
    return recording;
  };
  const auto in_inspector = [](const layout_probe::Item& item) {
    return item.window->Active && std::string_view(item.window->RootWindow->Name) == "##structured-inspector";
  };
  const auto choose = [&](std::size_t agent) {
    reset();
    app->shell_state.selected_terminal.reset();
    app->shell_state.selected_chat = agent;
    for (int i = 0; i < 6; ++i) frame();
  };
  const std::vector<std::string> first_options = {
      "Staging cluster in the European region", "Staging cluster in the American region",
      "Production read replica for the reporting database", "Ephemeral review environment of this branch",
      "Local container stack on the build machine", "Disaster recovery standby in the secondary region"};
  for (const Size& size : sizes) {
    resize(size);
    const std::string at = fmt::format("{}×{} · structured inspector · ", size.width, size.height);

    choose(long_command);
    if (auto recording = seen(at + "an approval of a long command")) {
      const std::string state = at + "an approval of a long command";
      bool answers = false, details = false, summary = false;
      for (const layout_probe::Item& item : recording->items) {
        if (item.id == 0 || !in_inspector(item) || !shows_upright(item.rect, item.clip)) continue;
        if (item.label == "Approve once") answers = true;
        if (item.label == "Full request details") details = true;
      }
      for (const layout_probe::Text& text : recording->texts) {
        if (text.text.starts_with("rsync --archive") && shows_upright(text.rect, text.clip)) summary = true;
      }
      if (!answers) findings["the approval of a long command offers no \"Approve once\""].push_back(state);
      if (answers && !summary)
        findings["the approval's answers show without the line that names its command"].push_back(state);
      if (answers && !details)
        findings["the approval's answers show without its \"Full request details\""].push_back(state);
    }

    choose(many_options);
    if (auto recording = seen(at + "a question with many options")) {
      const std::string state = at + "a question with many options";
      const layout_probe::Item* send = nullptr;
      float form_end = 0;
      std::size_t first_shown = 0;
      for (const layout_probe::Item& item : recording->items) {
        if (item.id == 0 || !in_inspector(item)) continue;
        if (item.label == "Send answers") send = &item;
        const bool first = std::find(first_options.begin(), first_options.end(), item.label) != first_options.end();
        if (first && shows_upright(item.rect, item.clip) && item.rect.Max.x <= item.clip.Max.x + 1) ++first_shown;
        if (item.label == "##answer" || first || item.label.starts_with("Row counts") ||
            item.label.starts_with("Only after"))
          form_end = std::max(form_end, item.rect.Max.y);
      }
      if (!send) findings["the question form offers no \"Send answers\""].push_back(state);
      else if (send->rect.Min.y < form_end)
        findings["\"Send answers\" comes before an option or answer field of its questions"].push_back(state);
      // Where the inspector has the room, the whole first question; in a shorter one its text and
      // its options from the first, as many whole lines of them as the request's room holds.
      if (first_shown < (size.width >= 1280 ? first_options.size() : 1))
        findings["the question form opens without its first question's options in view"].push_back(state);
    }

    choose(talker);
    const std::string scrolled = at + "a transcript taller than its view scrolled by wheel steps and by its scrollbar";
    if (auto recording = seen(scrolled)) {
      const std::uint64_t console = app->fleet.chat_agents[talker].console.console_id;
      ImGuiWindow* window = transcript_probe::scroll_window(console);
      if (!window || window->ScrollMax.y < 200) {
        findings["the transcript of ten turns is not taller than its view by a few wheel steps"].push_back(scrolled);
        continue;
      }
      const ImVec2 middle = window->InnerRect.GetCenter();
      host->move_mouse(middle.x, middle.y);
      frame();
      const auto step = [&](float dy) {
        const float before = transcript_probe::scroll_window(console)->Scroll.y;
        host->wheel(0, dy);
        frame();
        frame();
        return transcript_probe::scroll_window(console)->Scroll.y - before;
      };
      for (int i = 0; i < 3; ++i) {
        if (!(step(1) < -1)) findings["a wheel step up over the transcript leaves it where it was"].push_back(scrolled);
      }
      seen(scrolled + ", after three wheel steps up");
      for (int i = 0; i < 2; ++i) {
        if (!(step(-1) > 1))
          findings["a wheel step down over the transcript leaves it where it was"].push_back(scrolled);
      }
      const ImVec2 thumb = transcript_probe::thumb_centre(transcript_probe::scroll_window(console));
      const float before = transcript_probe::scroll_window(console)->Scroll.y;
      host->move_mouse(thumb.x, thumb.y);
      frame();
      host->mouse_down(true);
      frame();
      for (int part = 1; part <= 3; ++part) {
        host->move_mouse(thumb.x, thumb.y - 10.0f * static_cast<float>(part));
        frame();
      }
      host->mouse_down(false);
      for (int i = 0; i < 3; ++i) frame();
      if (!(transcript_probe::scroll_window(console)->Scroll.y < before - 1))
        findings["the transcript's scrollbar thumb dragged up leaves it where it was"].push_back(scrolled);
      host->move_mouse(-10, -10);
      // Back to the newest output for the next size.
      app->fleet.chat_agents[talker].console_view.jump_to_end = true;
      app->fleet.chat_agents[talker].console.follow = true;
      app->fleet.chat_agents[talker].console.scroll_anchor.reset();
    }
  }
  reset();
  EXPECT_TRUE(findings.empty()) << findings.size() << " faults:\n" << report(findings);
}

// The long approval's "Full request details" opened and closed again with clicks at each size: the
// header stays in view, the details show below it in the room they get and scroll there (where
// that room holds no line of them, the request scrolls to them with the wheel), the transcript
// keeps at least its line, and a second click on the header closes them. The question of many options
// opens with its text and first options in view; a chosen option looks chosen, under the pointer
// too; "Send answers" with a question unanswered says why beside it. The details once took the
// header and the transcript away, and a chosen option looked like any other.
TEST_F(WindowSweep, ALongRequestsDetailsOpenInPlaceAndAQuestionsChoicesShow) {
  const layout_probe::Rules rules = sweep_rules();
  write_settings(two_workspaces());
  open();
  use_fixtures();
  const auto waiting = [](const codex::ChatState& chat) { return !chat.approvals.empty(); };
  const std::size_t long_command = start_codex_turn("approve-long", waiting);
  const std::size_t many_options = start_codex_turn("ask-many", waiting);
  ASSERT_FALSE(HasFailure());

  Findings findings;
  // The state's frame, drawn as a picture and, unless the user scrolled the request to where it
  // cuts its rows, judged by the layout rules.
  const auto seen = [&](const std::string& state, bool judged = true) {
    layout_probe::Recording recording = recorded_frame();
    if (const char* shots = std::getenv("LOOMHALL_SWEEP_SHOTS")) {
      std::string file = state;
      for (char& c : file) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
      frame_picture::write(*host, std::string(shots) + "/" + file + ".png");
    }
    if (judged) {
      for (const std::string& fault : layout_probe::faults(recording, rules)) findings[fault].push_back(state);
    }
    return recording;
  };
  const auto in_request = [](const ImGuiWindow* window) {
    return window->Active && std::string_view(window->Name).find("##docked-request") != std::string_view::npos;
  };
  const auto find_item = [&](const layout_probe::Recording& recording, const std::string& label) -> const layout_probe::Item* {
    for (const layout_probe::Item& item : recording.items) {
      if (item.id != 0 && item.label == label && in_request(item.window)) return &item;
    }
    return nullptr;
  };
  // The window a text was drawn in.
  const auto window_of = [](const layout_probe::Text& text) -> ImGuiWindow* {
    for (ImGuiWindow* window : GImGui->Windows) {
      if (window->DrawList == text.list && window->Active) return window;
    }
    return nullptr;
  };
  const auto click_item = [&](const layout_probe::Item& item) {
    const ImVec2 at = item.rect.GetCenter();
    host->move_mouse(at.x, at.y);
    frame();
    host->mouse_down(true);
    frame();
    host->mouse_down(false);
    frame();
  };
  // The fill a control is drawn on.
  const auto fill_of = [](const layout_probe::Item& item) {
    return layout_probe::fill_under(item.window->DrawList, item.rect.GetCenter());
  };

  const auto choose = [&](std::size_t agent) {
    reset();
    app->shell_state.selected_terminal.reset();
    app->shell_state.selected_chat = agent;
    for (int i = 0; i < 3; ++i) frame();
    scroll_window("##docked-request", false);
    for (int i = 0; i < 3; ++i) frame();
  };
  // The text of the open details that shows in view, if any: the window it shows in.
  const auto details_text = [&](const layout_probe::Recording& recording) -> ImGuiWindow* {
    for (const layout_probe::Text& text : recording.texts) {
      ImGuiWindow* window = window_of(text);
      if (!window || std::string_view(window->Name).find("/details_") == std::string_view::npos) continue;
      // A line of it at least, wherever the details were last scrolled.
      const float top = std::max(text.rect.Min.y, text.clip.Min.y), bottom = std::min(text.rect.Max.y, text.clip.Max.y);
      if (bottom - top >= 12) return window;
    }
    return nullptr;
  };
  const std::string header = "Full request details";
  for (const Size& size : sizes) {
    resize(size);
    const std::string at = fmt::format("{}×{} · ", size.width, size.height);

    // The long approval's details, opened and closed with clicks on their header.
    choose(long_command);
    {
      const std::string state = at + "an approval of a long command with its details opened";
      const layout_probe::Recording before = recorded_frame();
      const layout_probe::Item* closed = find_item(before, header);
      const std::uint64_t console = app->fleet.chat_agents[long_command].console.console_id;
      const auto transcript_line = [&] {
        const ImGuiWindow* transcript = transcript_probe::scroll_window(console);
        return transcript && transcript->InnerRect.GetHeight() >= 16;
      };
      const bool had_line = transcript_line();
      if (!closed || !shows_upright(closed->rect, closed->clip)) {
        findings["the long approval shows no \"Full request details\""].push_back(at + "an approval of a long command");
      } else {
        click_item(*closed);
        host->move_mouse(-10, -10);
        for (int i = 0; i < 4; ++i) frame();
        const layout_probe::Recording opened = seen(state);
        const layout_probe::Item* open = find_item(opened, header);
        if (!open || !shows_upright(open->rect, open->clip))
          findings["the details' header does not stay in view once opened"].push_back(state);
        // The details' text shows below the header, in a part of its own; where the request's room
        // holds no line of it, the wheel over the request brings it.
        ImGuiWindow* details = details_text(opened);
        for (int notch = 0; notch < 4 && !details && open; ++notch) {
          host->move_mouse(open->rect.GetCenter().x, open->rect.GetCenter().y);
          host->wheel(0, -1);
          for (int i = 0; i < 2; ++i) frame();
          details = details_text(recorded_frame());
        }
        if (!details) findings["the opened details show none of their text"].push_back(state);
        else if (details->Active) seen(state + ", their text in view", false);
        if (had_line && !transcript_line())
          findings["the transcript gives up its last line to the opened details"].push_back(state);
        // Taller than their room, the details scroll there with the wheel.
        if (details && details->ScrollMax.y > 0) {
          // Past the toolkit's hold of the wheel on the window it last scrolled.
          host->advance_time(3);
          frame();
          ImGui::SetScrollY(details, 0);
          frame();
          const ImVec2 middle = details->InnerClipRect.GetCenter();
          host->move_mouse(middle.x, middle.y);
          frame();
          host->wheel(0, -1);
          for (int i = 0; i < 2; ++i) frame();
          if (!(details->Scroll.y > 0)) findings["the opened details do not scroll with the wheel"].push_back(state);
          host->move_mouse(-10, -10);
          frame();
        }
        // The header, where it shows now, closes them again.
        const layout_probe::Recording now = recorded_frame();
        if (const layout_probe::Item* again = find_item(now, header); again && shows_upright(again->rect, again->clip)) {
          click_item(*again);
          host->move_mouse(-10, -10);
          for (int i = 0; i < 4; ++i) frame();
          const layout_probe::Recording closed_again =
              seen(at + "an approval of a long command with its details closed again");
          const layout_probe::Item* shut = find_item(closed_again, header);
          const bool gone = std::none_of(GImGui->Windows.begin(), GImGui->Windows.end(), [](const ImGuiWindow* w) {
            return w->Active && std::string_view(w->Name).find("/details_") != std::string_view::npos;
          });
          if (!shut || !gone || !shows_upright(shut->rect, shut->clip))
            findings["a second click on the details' header does not close them"].push_back(state);
        } else {
          findings["the details' header cannot be clicked again to close them"].push_back(state);
        }
        scroll_window("##docked-request", false);
      }
    }

    // The question of many options: its text and first options in view, a chosen one seen chosen.
    choose(many_options);
    {
      const std::string state = at + "a question with many options";
      const layout_probe::Recording recording = seen(state);
      const bool text_shown = std::any_of(recording.texts.begin(), recording.texts.end(), [&](const layout_probe::Text& text) {
        const ImGuiWindow* window = window_of(text);
        return window && in_request(window) &&
               text.text == "Which environment should the migration run against first?" &&
               shows_upright(text.rect, text.clip);
      });
      if (!text_shown) findings["the question opens without its text in view"].push_back(state);
      const layout_probe::Item* pick = find_item(recording, "Staging cluster in the European region");
      if (!pick || !shows_upright(pick->rect, pick->clip)) {
        findings["the question opens without its first option in view"].push_back(state);
        continue;
      }
      click_item(*pick);
      // The chosen option against one not chosen, under the pointer and away from it.
      for (const bool pointed : {true, false}) {
        if (!pointed) host->move_mouse(-10, -10);
        frame();
        const layout_probe::Recording chosen = recorded_frame();
        const layout_probe::Item* picked = find_item(chosen, "Staging cluster in the European region");
        const layout_probe::Item* other = find_item(chosen, "Staging cluster in the American region");
        const auto a = picked ? fill_of(*picked) : std::nullopt, b = other ? fill_of(*other) : std::nullopt;
        if (!a || !b || *a == *b)
          findings[pointed ? "a chosen option under the pointer looks like one not chosen"
                           : "a chosen option looks like one not chosen"]
              .push_back(state);
      }
      seen(state + ", its first option chosen");
      // "Send answers" with the other questions unanswered: the refusal shows beside it.
      // Reached with the wheel over the request, as a user scrolls to it.
      layout_probe::Recording end = recorded_frame();
      const layout_probe::Item* send = find_item(end, "Send answers");
      for (int notch = 0; notch < 30 && !(send && shows_upright(send->rect, send->clip)); ++notch) {
        const layout_probe::Item* first = find_item(end, "Staging cluster in the American region");
        ImGuiWindow* request = first ? first->window : nullptr;
        if (!request) break;
        const ImVec2 middle = request->InnerClipRect.GetCenter();
        host->move_mouse(middle.x, middle.y);
        host->wheel(0, -1);
        for (int i = 0; i < 2; ++i) frame();
        end = recorded_frame();
        send = find_item(end, "Send answers");
      }
      host->move_mouse(-10, -10);
      if (!send || !shows_upright(send->rect, send->clip)) {
        findings["\"Send answers\" cannot be reached"].push_back(state);
      } else {
        click_item(*send);
        host->move_mouse(-10, -10);
        for (int i = 0; i < 2; ++i) frame();
        const layout_probe::Recording refused = seen(state + ", sent with questions unanswered", false);
        const layout_probe::Item* button = find_item(refused, "Send answers");
        const bool beside = button && std::any_of(refused.texts.begin(), refused.texts.end(), [&](const layout_probe::Text& text) {
          const ImGuiWindow* window = window_of(text);
          return window && in_request(window) && text.text == "Answer every question before sending" &&
                 shows_upright(text.rect, text.clip) && text.rect.Min.y < button->rect.Max.y + 40 &&
                 text.rect.Max.y > button->rect.Min.y - 1;
        });
        if (!beside) findings["the refusal of \"Send answers\" does not show beside it"].push_back(state);
      }
      app->fleet.chat_agents[many_options].answer_drafts.clear();
      app->fleet.chat_agents[many_options].error.clear();
    }
  }
  reset();
  EXPECT_TRUE(findings.empty()) << findings.size() << " faults:\n" << report(findings);
}

// The pop-ups and menus a user opens with a click, each opened at every size by a click on its
// control and closed three ways: by a click outside it, by a click on the control that opened it
// and by Escape. Each must then be closed and stay closed, and the window must take the next click
// (the title bar's "tasks"). The "Links" pop-up also lies inside the window with every control of
// it reached with the wheel, and a close request drawn over it ("Stop agents and exit?") takes
// its first click. The pop-up once opened itself again every frame, and nothing else took a click.
void set_plugins(WindowSweep& s, std::size_t count);

struct PopupRow {
  std::string name;
  // Brings the window to where the control shows; false when it could not.
  std::function<bool(WindowSweep&)> prepare;
  // The control that opens it, by the start of its label.
  std::string opener;
  // The controls inside it that must each be reached, with the wheel where it scrolls.
  std::vector<std::string> reached = {};
  std::function<void(WindowSweep&)> undo = {};
  // Whether the control shows at every size (the menu of the plugin tabs only where they lack room).
  bool everywhere = true;
  // Whether `prepare` scrolled the inspector's top as a user does: its card is where the user left it.
  bool top_scrolled = false;
};

std::vector<PopupRow> popup_rows() {
  using S = WindowSweep;
  const auto inspect = [](Inspector inspector) {
    return [inspector](S& s) {
      s.select(inspector);
      return true;
    };
  };
  const std::vector<std::string> link_controls = {"Choose target on canvas", "Collaborate", "Hand off", "Receive"};
  return {
      {"workspace actions menu", inspect(Inspector::None), "⋯"},
      {"add agent menu", inspect(Inspector::None), "    agent"},
      {"menu of the plugin tabs without room", [](S& s) {
         set_plugins(s, 6);
         return true;
       }, "…", {}, [](S& s) { set_plugins(s, 0); }, false},
      {"structured agent's room choice", inspect(Inspector::Structured), "Room"},
      {"structured agent's conversation layout", inspect(Inspector::Structured), "##conversation-layout"},
      {"terminal agent's room choice", inspect(Inspector::Terminal), "Room"},
      {"Links pop-up of a structured agent", inspect(Inspector::Structured), "Links · 0", link_controls},
      {"Links pop-up of a structured agent with a route listed", [](S& s) {
         s.set_route(true);
         s.host->context().memory().erase(collaboration_view::rule_request_entry());
         s.select(Inspector::Structured);
         return true;
       }, "Links · 1", link_controls, [](S& s) { s.set_route(false); }},
      // The inspector keeps the card's identity row in view while a request waits: its top is
      // scrolled to the card's foot, as a user scrolls it.
      {"Links pop-up of an agent with an approval waiting", [](S& s) {
         s.select(Inspector::Approval);
         for (int i = 0; i < 3; ++i) s.frame();
         s.scroll_tops(true);
         return true;
       }, "Links · 0", link_controls, [](S& s) { s.scroll_tops(false); }, true, true},
  };
}

TEST_F(WindowSweep, EveryPopUpClosesOnAClickOutsideOnItsControlOrOnEscapeAndTheWindowTakesTheNextClick) {
  const layout_probe::Rules rules = sweep_rules();
  write_settings(two_workspaces());
  open();
  use_fixtures();
  add_running_agent("Shell");
  terminal = app->fleet.agents.size() - 1;
  idle = start_codex(false);
  asking = start_codex(true);
  ASSERT_FALSE(HasFailure());

  Findings findings;
  std::vector<std::string> unopened;
  const auto open_popups = [] { return GImGui->OpenPopupStack.Size; };
  // The pop-up and menu windows shown.
  const auto popup_windows = [] {
    std::vector<ImGuiWindow*> shown;
    for (ImGuiWindow* window : GImGui->Windows) {
      if (window->Active && !window->Hidden && (window->Flags & ImGuiWindowFlags_Popup) &&
          !(window->Flags & ImGuiWindowFlags_Tooltip))
        shown.push_back(window);
    }
    return shown;
  };
  const auto click_at = [&](ImVec2 at) {
    host->move_mouse(at.x, at.y);
    frame();
    host->mouse_down(true);
    frame();
    host->mouse_down(false);
    frame();
  };
  // The opener's place in the frame just drawn, where it shows.
  const auto opener_at = [&](const std::string& opener) -> std::optional<ImRect> {
    const layout_probe::Recording recording = recorded_frame();
    for (const layout_probe::Item& item : recording.items) {
      if (item.id == 0 || !item.label.starts_with(opener) || !item.window->Active) continue;
      ImRect seen = item.rect;
      seen.ClipWithFull(item.clip);
      if (seen.GetWidth() > 0 && seen.GetHeight() > 0) return seen;
    }
    return std::nullopt;
  };
  // A place in the window away from every pop-up and from the opener, where a click lands outside.
  const auto outside = [&](const ImRect& opener) {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    const ImVec2 candidates[] = {{display.x * 0.35f, display.y * 0.6f}, {display.x * 0.2f, display.y - 30},
                                 {display.x * 0.5f, display.y - 20}, {40, display.y * 0.5f}};
    for (const ImVec2 at : candidates) {
      bool clear = !opener.Contains(at);
      for (const ImGuiWindow* window : popup_windows()) clear = clear && !window->Rect().Contains(at);
      if (clear) return at;
    }
    return candidates[0];
  };
  // After a close, nothing is open for a few frames and the sidebar's "Application settings" takes
  // a click.
  const auto closed_and_taking = [&](const std::string& state) {
    bool stayed = true;
    for (int i = 0; i < 4; ++i) {
      frame();
      stayed = stayed && open_popups() == 0;
    }
    if (!stayed) findings["a pop-up or menu is still open after it was closed"].push_back(state);
    host->move_mouse(-10, -10);
    frame();
    app->shell_state.settings_page_open = false;
    for (int i = 0; i < 2; ++i) frame();
    if (!press("Application settings") || !app->shell_state.settings_page_open)
      findings["the window does not take the click after a pop-up or menu closed"].push_back(state);
    app->shell_state.settings_page_open = false;
    for (int i = 0; i < 2; ++i) frame();
  };
  // Every listed control of the open pop-up shows whole inside it and inside the window, there at
  // once or reached with the wheel over the pop-up.
  const auto controls_reached = [&](const PopupRow& row, const std::string& state) {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    std::set<std::string> missing(row.reached.begin(), row.reached.end());
    for (int step = 0; step < 24 && !missing.empty(); ++step) {
      const layout_probe::Recording recording = recorded_frame();
      for (const layout_probe::Item& item : recording.items) {
        if (item.id == 0 || !missing.contains(item.label) || !item.window->Active ||
            !(item.window->RootWindow->Flags & ImGuiWindowFlags_Popup))
          continue;
        const ImRect inner = item.window->InnerClipRect;
        if (item.rect.Min.y >= inner.Min.y - 1 && item.rect.Max.y <= inner.Max.y + 1 && item.rect.Min.x >= -1 &&
            item.rect.Max.x <= display.x + 1 && item.rect.Min.y >= -1 && item.rect.Max.y <= display.y + 1)
          missing.erase(item.label);
      }
      const std::vector<ImGuiWindow*> shown = popup_windows();
      if (shown.empty()) break;
      const ImVec2 middle = shown.back()->Rect().GetCenter();
      host->move_mouse(middle.x, middle.y);
      host->wheel(0, -1);
      frame();
    }
    if (const char* shots = std::getenv("LOOMHALL_SWEEP_SHOTS")) {
      std::string file = state;
      for (char& c : file) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
      frame_picture::write(*host, std::string(shots) + "/popup-scrolled-" + file + ".png");
    }
    for (const std::string& label : missing)
      findings["\"" + label + "\" of the pop-up cannot be reached inside the window"].push_back(state);
    for (const ImGuiWindow* window : popup_windows()) {
      const ImRect rect = window->Rect();
      if (rect.Min.x < -1 || rect.Min.y < -1 || rect.Max.x > display.x + 1 || rect.Max.y > display.y + 1)
        findings["a pop-up lies past the window's edge"].push_back(state);
    }
  };

  enum class Close { Outside, Opener, Escape };
  constexpr std::pair<Close, const char*> closes[] = {
      {Close::Outside, "a click outside"}, {Close::Opener, "a click on its control"}, {Close::Escape, "Escape"}};
  for (const Size& size : sizes) {
    resize(size);
    for (const PopupRow& row : popup_rows()) {
      for (const auto& [close, how] : closes) {
        const std::string state = fmt::format("{}×{} · {}, closed by {}", size.width, size.height, row.name, how);
        if (const char* only = std::getenv("LOOMHALL_SWEEP_ONLY"); only && state.find(only) == std::string::npos)
          continue;
        reset();
        const bool prepared = row.prepare(*this);
        for (int i = 0; i < 3; ++i) frame();
        const std::optional<ImRect> opener = prepared ? opener_at(row.opener) : std::nullopt;
        if (opener) click_at(opener->GetCenter());
        host->move_mouse(-10, -10);
        for (int i = 0; i < 3; ++i) frame();
        if (!opener && !row.everywhere) {
          if (row.undo) row.undo(*this);
          continue;
        }
        if (!opener || open_popups() == 0) {
          unopened.push_back(state);
          if (row.undo) row.undo(*this);
          continue;
        }
        const layout_probe::Recording recording = recorded_frame();
        if (const char* shots = std::getenv("LOOMHALL_SWEEP_SHOTS")) {
          std::string file = fmt::format("{}×{} · {}", size.width, size.height, row.name);
          for (char& c : file) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
          if (close == Close::Outside) frame_picture::write(*host, std::string(shots) + "/popup-" + file + ".png");
        }
        layout_probe::Rules judged = rules;
        if (row.top_scrolled) judged.kept_in_view.clear();
        for (const std::string& fault : layout_probe::faults(recording, judged)) findings[fault].push_back(state);
        if (close == Close::Outside && !row.reached.empty()) controls_reached(row, state);
        if (close == Close::Outside) click_at(outside(*opener));
        if (close == Close::Opener) click_at(opener->GetCenter());
        if (close == Close::Escape) {
          host->key_code(SDLK_ESCAPE, true);
          frame();
          host->key_code(SDLK_ESCAPE, false);
          frame();
        }
        closed_and_taking(state);
        if (row.undo) row.undo(*this);
      }
    }
  }

  // A close request while the "Links" pop-up is open: "Stop agents and exit?" takes its first
  // click.
  for (const Size& size : sizes) {
    resize(size);
    const std::string state = fmt::format("{}×{} · Stop agents and exit? over the Links pop-up", size.width, size.height);
    reset();
    select(Inspector::Structured);
    for (int i = 0; i < 3; ++i) frame();
    const std::optional<ImRect> opener = opener_at("Links · 0");
    if (!opener) {
      unopened.push_back(state);
      continue;
    }
    click_at(opener->GetCenter());
    for (int i = 0; i < 3; ++i) frame();
    app->forms.exit.confirmation = true;
    for (int i = 0; i < 3; ++i) frame();
    if (!press("Keep working") || app->forms.exit.confirmation)
      findings["\"Stop agents and exit?\" does not take its first click over an open pop-up"].push_back(state);
    closed_and_taking(state);
  }
  reset();
  EXPECT_TRUE(unopened.empty()) << "could not open:\n" << fmt::format("{}", fmt::join(unopened, "\n"));
  EXPECT_TRUE(findings.empty()) << findings.size() << " faults:\n" << report(findings);
}

// The crowded states, each seen at every size: two to six plugin tabs of long names in the title
// bar, rooms grown past their four desks to seven and eight agents, six terminals of one long name
// told apart by their numbers in the sidebar, on their desks, under Saved terminals and on the
// processes page, and the windows that float over the application, the diff window and the image
// reader, the reader also after the window shrank under it, and the campus of a workspace with a
// long name. Besides the layout rules: each name cut with "…" says itself whole on hover, each
// control of the title bar is the one the pointer reaches and every plugin tab is reached there, no
// room's "Add agent" lies over a desk, and each row of the processes page shows its number and its
// state.
constexpr const char* plugin_names[] = {"observability-dashboards-staging",   "release-train-coordination-board",
                                        "incident-response-runbook-viewer",   "customer-feedback-triage-queue",
                                        "infrastructure-cost-explorer-nightly", "dependency-upgrade-campaign-tracker"};
constexpr const char* alike_name = "Integration test runner for the payments service";

// The first workspace's panel plugins: the first `count` of the long names, each with a tab.
void set_plugins(WindowSweep& s, std::size_t count) {
  auto changed = s.app->commit(
      [&](storage::Settings& next) -> base::Result<bool> {
        auto& plugins = next.workspaces[0].plugins;
        plugins.clear();
        for (std::size_t i = 0; i < count; ++i) {
          storage::WorkspacePlugin entry;
          entry.id = 900 + i;
          entry.panel = true;
          entry.server = plugins::PluginServer{plugin_names[i], "/usr/bin/python3",
                                               {source("deskloom/tests/fixtures/plugins/panel_plugin.py")}, {}};
          plugins.push_back(std::move(entry));
        }
        return true;
      },
      {.unsaved = true});
  EXPECT_TRUE(changed.has_value()) << (changed ? "" : changed.error());
}

// The first workspace's name made long, or back.
bool rename_workspace(WindowSweep& s, bool on) {
  constexpr std::string_view longer = " payments reconciliation and nightly settlement workspace for the overnight crew";
  auto renamed = s.app->commit(
      [&](storage::Settings& next) -> base::Result<bool> {
        std::string& name = next.workspaces[0].name;
        name = on ? name + std::string(longer) : name.substr(0, name.find(longer));
        return true;
      },
      {.unsaved = true});
  EXPECT_TRUE(renamed.has_value()) << (renamed ? "" : renamed.error());
  return renamed.has_value();
}

std::vector<Row> crowded_rows() {
  using S = WindowSweep;
  std::vector<Row> rows;
  for (std::size_t count = 2; count <= 6; ++count) {
    rows.push_back({fmt::format("title bar with {} plugin tabs of long names", count),
                    [count](S& s) {
                      set_plugins(s, count);
                      return true;
                    },
                    {Inspector::None, Inspector::Terminal}, [](S& s) { set_plugins(s, 0); }});
  }
  rows.push_back({"campus with rooms of seven and eight agents", [](S&) { return true; },
                  {Inspector::None, Inspector::Terminal}});
  rows.push_back({"campus with the room of eight agents selected", [](S& s) {
                    s.app->shell_state.selected_room = 2;
                    return true;
                  }, {Inspector::None}});
  rows.push_back({"campus of a workspace with a long name", [](S& s) { return rename_workspace(s, true); },
                  {Inspector::None, Inspector::Terminal}, [](S& s) { rename_workspace(s, false); }});
  rows.push_back({"processes page with alike long names", [](S& s) {
                    s.app->shell_state.current_page = deskloom::page_diagnostics;
                    return true;
                  }, {Inspector::None, Inspector::Terminal}});
  rows.push_back({"diff window of a changed file", [](S& s) {
                    const std::string key = fmt::format("local:{}", s.app->settings().workspaces[0].id);
                    gui::Memory& memory = s.host->context().memory();
                    memory.put<bool>(git_changes_view::switch_identity(key), true);
                    memory.put<std::string>(git_changes_view::panel_identity(key), "warp.txt");
                    for (int i = 0; i < 3; ++i) s.frame();
                    // Open, and showing the file's diff once the listing came.
                    return s.frames_until([&] {
                      const layout_probe::Recording recording = s.recorded_frame();
                      return std::any_of(recording.texts.begin(), recording.texts.end(), [](const layout_probe::Text& text) {
                        return text.text.find("warp thread 1") != std::string::npos;
                      });
                    });
                  }, {Inspector::None},
                  [](S& s) {
                    const std::string key = fmt::format("local:{}", s.app->settings().workspaces[0].id);
                    s.host->context().memory().erase(git_changes_view::panel_identity(key));
                  }});
  const auto open_reader = [](S& s, std::optional<Size> first) {
    const ImVec2 now = ImGui::GetIO().DisplaySize;
    if (first) s.resize(*first);
    ChatAgent& agent = s.app->fleet.chat_agents[s.idle];
    agent.console_view.pending_image =
        std::pair<std::string, std::optional<std::string>>{source("assets/campus/robots.png"), std::nullopt};
    for (int i = 0; i < 3; ++i) s.frame();
    if (first) s.resize({now.x, now.y});
    return s.frames_until([&] { return agent.media_viewer.has_value() &&
                                        std::holds_alternative<media_viewer::MediaViewer::Loaded>(agent.media_viewer->image); });
  };
  rows.push_back({"image reader", [open_reader](S& s) { return open_reader(s, std::nullopt); },
                  {Inspector::Structured}, [](S& s) { s.app->fleet.chat_agents[s.idle].media_viewer.reset(); }});
  rows.push_back({"image reader opened at 1280×720, the window shrunk since",
                  [open_reader](S& s) { return open_reader(s, Size{1280, 720}); }, {Inspector::Structured},
                  [](S& s) { s.app->fleet.chat_agents[s.idle].media_viewer.reset(); }});
  return rows;
}

// The diff window and the image reader, resized by their grips, closed and opened again: each
// comes back at the size the user gave it (the reader for another image too), inside the window,
// also after the window shrank below that size.
TEST_F(WindowSweep, TheDiffWindowAndTheImageReaderOpenAgainAtTheSizeTheUserGave) {
  write_settings(two_workspaces());
  open();
  use_fixtures();
  const std::filesystem::path repo = root / "project";
  commit_file("warp.txt", "warp\n", "warp");
  ASSERT_FALSE(HasFailure());
  deskloom_test::write_file(repo / "warp.txt", "warp thread laid across the loom's beam\n");
  idle = start_codex(false);
  ASSERT_FALSE(HasFailure());
  const std::string key = fmt::format("local:{}", app->settings().workspaces[0].id);
  gui::Memory& memory = host->context().memory();
  const auto shown_window = [&](std::string_view part) -> ImGuiWindow* {
    ImGui::SetCurrentContext(host->context().imgui());
    for (ImGuiWindow* window : GImGui->Windows) {
      if (window->Active && !(window->Flags & ImGuiWindowFlags_ChildWindow) &&
          std::string_view(window->Name).find(part) != std::string_view::npos)
        return window;
    }
    return nullptr;
  };
  struct Viewer {
    const char* name;
    const char* window;
    std::function<void(const char* image)> open;
    std::function<void()> close;
  };
  const std::vector<Viewer> viewers = {
      {"diff window", "###git-diff-",
       [&](const char*) {
         memory.put<bool>(git_changes_view::switch_identity(key), true);
         memory.put<std::string>(git_changes_view::panel_identity(key), "warp.txt");
       },
       [&] { memory.erase(git_changes_view::panel_identity(key)); }},
      {"image reader", "###media-viewer:",
       [&](const char* image) {
         app->shell_state.selected_chat = idle;
         app->fleet.chat_agents[idle].console_view.pending_image =
             std::pair<std::string, std::optional<std::string>>{source(image), std::nullopt};
       },
       [&] { app->fleet.chat_agents[idle].media_viewer.reset(); }},
  };
  for (const Viewer& viewer : viewers) {
    resize(sizes[2]);
    reset();
    viewer.open("assets/campus/robots.png");
    ASSERT_TRUE(frames_until([&] { return shown_window(viewer.window) != nullptr; })) << viewer.name;
    for (int i = 0; i < 3; ++i) frame();
    ImGuiWindow* window = shown_window(viewer.window);
    const ImVec2 first = window->Size;
    // Made smaller by the grip at its lower right corner.
    const ImVec2 grip(window->Pos.x + window->Size.x - 4, window->Pos.y + window->Size.y - 4);
    host->move_mouse(grip.x, grip.y);
    frame();
    host->mouse_down(true);
    frame();
    for (int part = 1; part <= 6; ++part) {
      host->move_mouse(grip.x - 40.0f * part, grip.y - 25.0f * part);
      frame();
    }
    host->mouse_down(false);
    for (int i = 0; i < 2; ++i) frame();
    host->move_mouse(-10, -10);
    const ImVec2 given = shown_window(viewer.window)->Size;
    ASSERT_LT(given.x, first.x - 100) << viewer.name << ": the grip did not make it smaller";
    viewer.close();
    for (int i = 0; i < 3; ++i) frame();
    ASSERT_EQ(shown_window(viewer.window), nullptr) << viewer.name;
    viewer.open("assets/campus/role_badges.png");
    ASSERT_TRUE(frames_until([&] { return shown_window(viewer.window) != nullptr; })) << viewer.name;
    for (int i = 0; i < 3; ++i) frame();
    const ImGuiWindow* again = shown_window(viewer.window);
    EXPECT_NEAR(again->Size.x, given.x, 1) << viewer.name << " opened again";
    EXPECT_NEAR(again->Size.y, given.y, 1) << viewer.name << " opened again";
    EXPECT_EQ(outside_window(again->Rect()), "") << viewer.name << " opened again";
    // Opened again after the window shrank: inside it.
    viewer.close();
    resize(sizes[0]);
    for (int i = 0; i < 3; ++i) frame();
    viewer.open("assets/campus/robots.png");
    ASSERT_TRUE(frames_until([&] { return shown_window(viewer.window) != nullptr; })) << viewer.name;
    for (int i = 0; i < 3; ++i) frame();
    EXPECT_EQ(outside_window(shown_window(viewer.window)->Rect()), "") << viewer.name << " opened in a smaller window";
    viewer.close();
    for (int i = 0; i < 2; ++i) frame();
  }
  reset();
}

// "Choose target on canvas" in the "Links" pop-up of an agent's card, pressed beside the workspace
// manager's console: the campus shows, with the pick's banner, for the destination to be chosen
// there; once the pop-up closed and the page stayed, with no word of the pick.
TEST_F(WindowSweep, ChoosingATargetOnCanvasFromTheManagerPageShowsTheCampus) {
  write_settings(two_workspaces());
  open();
  use_fixtures();
  idle = start_codex(false);
  asking = start_codex(false);
  ASSERT_FALSE(HasFailure());
  resize({1600, 1000});
  reset();
  app->shell_state.current_page = deskloom::page_managers;
  app->shell_state.selected_chat = idle;
  for (int i = 0; i < 3; ++i) frame();
  const auto press_starting = [&](const std::string& start) {
    const layout_probe::Recording recording = recorded_frame();
    for (const layout_probe::Item& item : recording.items) {
      if (item.id == 0 || !item.label.starts_with(start) || !item.window->Active) continue;
      ImRect seen = item.rect;
      seen.ClipWithFull(item.clip);
      if (seen.GetWidth() <= 0 || seen.GetHeight() <= 0) continue;
      click(gui::Rect{seen.Min.x, seen.Min.y, seen.Max.x, seen.Max.y});
      for (int i = 0; i < 2; ++i) frame();
      return true;
    }
    return false;
  };
  ASSERT_TRUE(press_starting("Links · ")) << "the agent's card offers no \"Links\"";
  ASSERT_TRUE(press_starting("Choose target on canvas")) << "the pop-up offers no \"Choose target on canvas\"";
  for (int i = 0; i < 2; ++i) frame();
  EXPECT_EQ(app->shell_state.current_page, deskloom::page_office);
  const layout_probe::Recording recording = recorded_frame();
  EXPECT_TRUE(std::any_of(recording.texts.begin(), recording.texts.end(), [](const layout_probe::Text& text) {
    return text.text == "Choose an agent on the canvas · hover to preview";
  })) << "the pick's banner is not shown";
  if (const char* shots = std::getenv("LOOMHALL_SWEEP_SHOTS")) {
    frame_picture::write(*host, fmt::format("{}/pick-from-manager-page.png", shots));
  }
  press_starting("Cancel link");
  reset();
}

// Six plugin tabs of long names at each size, each opened in turn: the open tab is named in the
// title bar, whole or cut with "…", also one the row has no room for (it takes the row's last
// place); once only the "…" of the menu was lit.
TEST_F(WindowSweep, AnOpenPluginTabIsNamedInTheTitleBar) {
  write_settings(two_workspaces());
  open();
  set_plugins(*this, 6);
  Findings findings;
  for (const Size& size : sizes) {
    resize(size);
    for (std::size_t i = 0; i < std::size(plugin_names); ++i) {
      reset();
      app->shell_state.current_page = deskloom::page_plugin_tabs + static_cast<unsigned>(i);
      for (int f = 0; f < 3; ++f) frame();
      const layout_probe::Recording recording = recorded_frame();
      const std::string name = plugin_names[i];
      const bool named = std::any_of(recording.items.begin(), recording.items.end(), [&](const layout_probe::Item& item) {
        const std::string window = item.window->RootWindow->Name;
        if (item.id == 0 || !item.label_drawn || (window != "##page-header" && window != "##title-bar")) return false;
        const std::string stem = item.label.ends_with("…") ? item.label.substr(0, item.label.size() - 3) : "";
        return item.label == name || (stem.size() >= 3 && name.starts_with(stem));
      });
      if (!named) findings["an open plugin tab is named nowhere in the title bar"].push_back(
          fmt::format("{}×{} · {}", size.width, size.height, name));
      for (const std::string& fault : layout_probe::faults(recording, sweep_rules()))
        findings[fault].push_back(fmt::format("{}×{} · {} open", size.width, size.height, name));
      if (const char* shots = std::getenv("LOOMHALL_SWEEP_SHOTS"); shots && i == std::size(plugin_names) - 1) {
        frame_picture::write(*host, fmt::format("{}/plugin-tab-open-{}x{}.png", shots, size.width, size.height));
      }
    }
  }
  reset();
  set_plugins(*this, 0);
  EXPECT_TRUE(findings.empty()) << findings.size() << " faults:\n" << report(findings);
}

// The processes page with a terminal and a Codex conversation whose names end in numbers, at each
// size beside no inspector, a terminal's and a structured agent's: each row keeps its number and
// its state in view, the conversation's as the terminal's ("Codex 13 · Codex conversation ·
// conne…" once cut its state).
TEST_F(WindowSweep, TheProcessesPageKeepsEveryRowsNumberAndState) {
  write_settings(two_workspaces());
  open();
  use_fixtures();
  ASSERT_NO_FATAL_FAILURE(add_running_agent(fmt::format("{} 3", alike_name), 0, 0));
  terminal = app->fleet.agents.size() - 1;
  idle = start_codex(false);
  app->fleet.chat_agents[idle].name = "Codex 13";
  ASSERT_FALSE(HasFailure());
  Findings findings;
  for (const Size& size : sizes) {
    resize(size);
    for (const Inspector inspector : {Inspector::None, Inspector::Terminal, Inspector::Structured}) {
      reset();
      select(inspector);
      app->shell_state.current_page = deskloom::page_diagnostics;
      for (int f = 0; f < 3; ++f) frame();
      const layout_probe::Recording recording = recorded_frame();
      const std::string state =
          fmt::format("{}×{} · {}", size.width, size.height, inspector_names[static_cast<int>(inspector)]);
      const std::vector<office::TaskButtonLayout>& rows = app->shell_state.shell_layout.process_rows;
      if (rows.size() < 2) findings["the processes page lists fewer rows than processes"].push_back(state);
      for (const office::TaskButtonLayout& row : rows) {
        // The number that ends the name and the state that ends the row.
        const std::string name = row.label.substr(0, row.label.find(" · "));
        const std::string number = name.substr(name.rfind(' '));
        const std::string ending = row.label.substr(row.label.rfind(" · "));
        const bool kept = std::any_of(recording.texts.begin(), recording.texts.end(), [&](const layout_probe::Text& text) {
          return text.text.ends_with(ending) && text.text.find(number + " · ") != std::string::npos &&
                 text.rect.Min.x >= row.rect.x0 - 1 && text.rect.Max.x <= row.rect.x1 + 1 &&
                 text.rect.Min.y >= row.rect.y0 - 1 && text.rect.Max.y <= row.rect.y1 + 1;
        });
        if (!kept) findings["the row \"" + row.label + "\" hides its number or its state"].push_back(state);
      }
      if (const char* shots = std::getenv("LOOMHALL_SWEEP_SHOTS"); shots && inspector == Inspector::Terminal) {
        frame_picture::write(*host, fmt::format("{}/processes-{}x{}.png", shots, size.width, size.height));
      }
    }
  }
  reset();
  EXPECT_TRUE(findings.empty()) << findings.size() << " faults:\n" << report(findings);
}

TEST_F(WindowSweep, CrowdedStatesKeepTheirControlsApartAndTellTheirNames) {
  const layout_probe::Rules rules = sweep_rules();
  write_settings(two_workspaces());
  open();
  use_fixtures();
  // A changed file for the diff window.
  {
    const std::filesystem::path repo = root / "project";
    commit_file("warp.txt", "warp\n", "warp");
    ASSERT_FALSE(HasFailure());
    std::string text;
    for (int i = 0; i < 80; ++i) text += fmt::format("warp thread {} laid across the loom's beam\n", i);
    deskloom_test::write_file(repo / "warp.txt", text);
  }
  // Six alike names in the first room and under Saved terminals; seven and eight agents in the
  // other rooms, which seat four.
  for (int i = 1; i <= 6; ++i) ASSERT_NO_FATAL_FAILURE(add_running_agent(fmt::format("{} {}", alike_name, i), 0, 0));
  terminal = 0;
  for (int i = 1; i <= 7; ++i) ASSERT_NO_FATAL_FAILURE(add_running_agent(fmt::format("Weaver {}", i), 0, 1));
  for (int i = 1; i <= 8; ++i) ASSERT_NO_FATAL_FAILURE(add_running_agent(fmt::format("Spinner {}", i), 0, 2));
  {
    auto saved = app->commit(
        [&](storage::Settings& next) -> base::Result<bool> {
          for (int i = 1; i <= 6; ++i) {
            storage::LaunchProfile profile;
            profile.name = fmt::format("{} {} (saved)", alike_name, i);
            profile.workspace = 0;
            profile.group = next.workspaces[0].group_ids[0].value;
            profile.executable = "/bin/cat";
            next.profiles.push_back(std::move(profile));
          }
          return true;
        },
        {.unsaved = true});
    ASSERT_TRUE(saved.has_value()) << saved.error();
  }
  idle = start_codex(false);
  ASSERT_FALSE(HasFailure());

  Findings findings;
  const auto pointed = [&](float x, float y) {
    host->move_mouse(x, y);
    frame();
    return recorded_frame();
  };
  // Whether `stem` begins a name the user gave: an agent's, a saved terminal's, a plugin's or a
  // workspace's.
  const auto named = [&](const std::string& stem) {
    std::vector<std::string> names;
    for (const deskloom::Agent& agent : app->fleet.agents) names.push_back(agent.name);
    for (const ChatAgent& agent : app->fleet.chat_agents) names.push_back(agent.name);
    for (const storage::LaunchProfile& profile : app->settings().profiles) names.push_back(profile.name);
    for (const storage::WorkspacePlugin& plugin : app->settings().workspaces[0].plugins) names.push_back(plugin.server.name);
    for (const storage::Workspace& workspace : app->settings().workspaces) names.push_back(workspace.name);
    return std::any_of(names.begin(), names.end(), [&](const std::string& name) { return name.starts_with(stem); });
  };
  // Each name cut with "…" in the side-by-side panels, pointed at, is said whole in a hover:
  // alike names that differ only at their ends are told apart there.
  const auto hovers_tell = [&](const layout_probe::Recording& recording, const std::string& state) {
    std::set<std::string> checked;
    for (const layout_probe::Text& text : recording.texts) {
      if (!text.text.ends_with("…") || text.text.size() <= 3) continue;
      const ImGuiWindow* window = nullptr;
      for (ImGuiWindow* w : GImGui->Windows) {
        if (w->DrawList == text.list) window = w;
      }
      if (!window || !window->Active || !layout_probe::is_panel(window->RootWindow)) continue;
      ImRect seen = text.rect;
      seen.ClipWithFull(text.clip);
      if (seen.GetWidth() < 4 || seen.GetHeight() < 4) continue;
      if (!checked.insert(text.text).second) continue;
      std::string stem = text.text.substr(0, text.text.size() - 3);
      while (!stem.empty() && stem.back() == ' ') stem.pop_back();
      if (stem.empty() || !named(stem)) continue;
      const layout_probe::Recording over = pointed(seen.GetCenter().x, seen.GetCenter().y);
      // Under a window laid over it (the diff window, the image reader) the pointer reaches that.
      if (!GImGui->HoveredWindow || GImGui->HoveredWindow->RootWindow != window->RootWindow) continue;
      const bool told = std::any_of(over.texts.begin(), over.texts.end(), [&](const layout_probe::Text& shown) {
        for (const ImGuiWindow* w : GImGui->Windows) {
          if (w->DrawList == shown.list && w->Active && (w->RootWindow->Flags & ImGuiWindowFlags_Tooltip)) {
            return shown.text.find(stem) != std::string::npos && !shown.text.ends_with("…");
          }
        }
        return false;
      });
      if (!told) {
        findings["the cut text \"" + text.text + "\" in " + window->RootWindow->Name + " says nothing whole on hover"]
            .push_back(state);
      }
    }
    host->move_mouse(-10, -10);
    frame();
  };
  // Each control of the title bar is the one the pointer reaches where it shows.
  const auto title_bar_reached = [&](const layout_probe::Recording& recording, const std::string& state) {
    for (const std::string& miss : title_bar_misses(*this, recording)) findings[miss].push_back(state);
    frame();
  };
  // Every plugin tab of the workspace shows in the title bar, whole or cut, or in the menu of those
  // it has no room for.
  const auto tabs_reached = [&](const layout_probe::Recording& recording, const std::string& state) {
    const auto in_bar = [](const layout_probe::Item& item) {
      const std::string window = item.window->RootWindow->Name;
      return item.id != 0 && item.label_drawn && (window == "##page-header" || window == "##title-bar");
    };
    std::vector<std::string> missing;
    for (const storage::WorkspacePlugin& plugin : app->settings().workspaces[0].plugins) {
      const std::string& name = plugin.server.name;
      const bool shown = std::any_of(recording.items.begin(), recording.items.end(), [&](const layout_probe::Item& item) {
        if (!in_bar(item)) return false;
        if (item.label == name) return true;
        const std::string stem = item.label.ends_with("…") ? item.label.substr(0, item.label.size() - 3) : "";
        return stem.size() >= 3 && name.starts_with(stem);
      });
      if (!shown) missing.push_back(name);
    }
    if (missing.empty()) return;
    // The menu of the tabs that find no room, opened by its chip.
    for (const layout_probe::Item& item : recording.items) {
      if (!in_bar(item) || item.label != "…") continue;
      click(gui::Rect{item.rect.Min.x, item.rect.Min.y, item.rect.Max.x, item.rect.Max.y});
      const layout_probe::Recording menu = recorded_frame();
      std::erase_if(missing, [&](const std::string& name) {
        return std::any_of(menu.items.begin(), menu.items.end(), [&](const layout_probe::Item& listed) {
          return listed.id != 0 && listed.label == name && (listed.window->RootWindow->Flags & ImGuiWindowFlags_Popup);
        });
      });
      for (const std::string& fault : layout_probe::faults(menu, rules)) findings[fault].push_back(state + ", its menu");
      break;
    }
    reset();
    for (const std::string& name : missing) findings["the plugin tab \"" + name + "\" is reached nowhere"].push_back(state);
  };
  // No room's "Add agent" lies over a desk, the frame drawn around a selected one included.
  const auto desks_clear = [&](const std::string& state) {
    const campus::Drawn* drawn = campus::drawn(host->context(), 0);
    if (!drawn) return;
    // The frame around a selected desk's inset outline reaches past its rectangle by this much.
    const float s = drawn->transform.scale;
    const float halo = std::max(0.0f, 7 * std::max(s, 0.4f) - 4 * s) + 1;
    for (const ImRect& add : drawn->add_agent) {
      for (const campus::DrawnDesk& desk : drawn->desks) {
        ImRect framed = desk.rect;
        framed.Expand(halo);
        ImRect both = add;
        both.ClipWithFull(framed);
        if (both.GetWidth() > 1 && both.GetHeight() > 1) {
          findings["a room's \"Add agent\" lies over a desk"].push_back(state);
          return;
        }
      }
    }
  };
  // Each row of the processes page shows the number that ends its name and its state.
  const auto rows_numbered = [&](const std::string& state) {
    const std::vector<office::TaskButtonLayout>& rows = app->shell_state.shell_layout.process_rows;
    for (const deskloom::Agent& agent : app->fleet.agents) {
      if (agent.workspace != 0 || !agent.name.starts_with(alike_name)) continue;
      const std::string ending = agent.name.substr(agent.name.rfind(' ')) + " · terminal · running";
      for (const office::TaskButtonLayout& row : rows) {
        if (row.label != agent.name + " · terminal · running") continue;
        // What the row shows: its button's label as drawn.
        const layout_probe::Recording recording = recorded_frame();
        bool whole = false;
        for (const layout_probe::Text& text : recording.texts) {
          whole = whole || (text.text.ends_with(ending) && text.rect.Min.x >= row.rect.x0 - 1 &&
                            text.rect.Max.x <= row.rect.x1 + 1 && text.rect.Min.y >= row.rect.y0 - 1 &&
                            text.rect.Max.y <= row.rect.y1 + 1);
        }
        if (!whole) findings["a row of the processes page hides its number or its state"].push_back(state);
        break;
      }
    }
  };

  std::vector<std::string> unopened;
  sweep_states(*this, crowded_rows(), unopened, [&](const Row&, const std::string& state, const layout_probe::Recording& recording) {
    for (const std::string& fault : layout_probe::faults(recording, rules)) findings[fault].push_back(state);
    desks_clear(state);
    if (app->shell_state.current_page == deskloom::page_diagnostics) rows_numbered(state);
    hovers_tell(recording, state);
    title_bar_reached(recording, state);
    tabs_reached(recorded_frame(), state);
  });
  reset();
  EXPECT_TRUE(unopened.empty()) << "could not open:\n" << fmt::format("{}", fmt::join(unopened, "\n"));
  EXPECT_TRUE(findings.empty()) << findings.size() << " faults:\n" << report(findings);
}

}  // namespace
}  // namespace window_sweep_test
