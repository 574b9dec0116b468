// The settings pickers of ACP and Claude Code agents: what each picker shows and returns for a
// settings view (pending locks, fallbacks, Kiro's effort key), the widths at which they share a
// row, the lock a waiting change or a running turn puts on them, the connection's request policy
// answering a scripted agent's permission request, and a user changing the mode of the real
// OpenCode through the picker until OpenCode reports it.

#include <gtest/gtest.h>
#include "base/build_paths.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <imgui_internal.h>

#include "base/fs/temp_folder.hpp"
#include "conversation_view/acp_pickers.hpp"
#include "conversation_view/chat_agent.hpp"
#include "gui/headless.hpp"
#include "theme/panel_kit.hpp"
#include "theme/kit.hpp"
#include "mcp_server/mcp_server.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace acp_pickers_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using conversation_view::PickerView;
using conversation_view::SettingChange;

acp::ConfigOption option(std::string id, std::string category, std::string current,
                         std::vector<std::pair<std::string, std::string>> choices) {
  acp::ConfigOption made{std::move(id), "Name", std::move(category), std::move(current), {}};
  for (auto& [value, name] : choices) made.choices.push_back({value, name, name + " described"});
  return made;
}

TEST(AcpPickers, WhatTheModelAndEffortPickersShowAndReturn) {
  acp::SettingsView settings;
  settings.models = {{"m-small", "Small"}, {"m-large", "Large"}};
  settings.current_model = "m-small";

  // The models list alone: keyed "model", display names, pending from "model".
  PickerView model = conversation_view::model_picker_view(settings);
  EXPECT_EQ(model.field, "Small");
  EXPECT_EQ(model.change_key, "model");
  EXPECT_EQ(conversation_view::picked_change(model, "m-large"), (SettingChange{"model", "m-large"}));
  EXPECT_EQ(conversation_view::picked_change(model, "m-small"), std::nullopt) << "the current value is no change";
  settings.current_model = "unknown";
  EXPECT_EQ(conversation_view::model_picker_view(settings).field, "unknown");
  settings.current_model.clear();
  EXPECT_EQ(conversation_view::model_picker_view(settings).field, "Provider model");

  // A model option wins over the list; a pending value equal to the current one still locks.
  settings.config_options = {option("model-id", "Model", "a", {{"a", "Alpha"}, {"b", "Beta"}})};
  model = conversation_view::model_picker_view(settings);
  EXPECT_EQ(model.change_key, "config:model-id");
  EXPECT_EQ(model.field, "Alpha");
  EXPECT_FALSE(model.pending);
  settings.pending_settings["config:model-id"] = "a";
  model = conversation_view::model_picker_view(settings);
  EXPECT_TRUE(model.pending);
  EXPECT_EQ(conversation_view::picked_change(model, "b"), std::nullopt) << "a waiting picker returns nothing";
  settings.pending_settings["config:model-id"] = "b";
  EXPECT_EQ(conversation_view::model_picker_view(settings).field, "Beta") << "the requested value shows";

  // Effort: absent, then Kiro's option pending under "effort" and changed under "config:".
  EXPECT_FALSE(conversation_view::effort_picker_view(settings).advertised);
  settings.config_options.push_back(option("kiro-effort", "", "medium", {{"low", "Low"}, {"medium", "Medium"}}));
  settings.config_options.back().id = "kiro-effort";
  settings.config_options.back().category = "effort";
  PickerView effort = conversation_view::effort_picker_view(settings);
  EXPECT_EQ(effort.field, "Medium");
  EXPECT_EQ(conversation_view::picked_change(effort, "low"), (SettingChange{"config:kiro-effort", "low"}));
  settings.pending_settings["config:kiro-effort"] = "low";
  EXPECT_FALSE(conversation_view::effort_picker_view(settings).pending) << "Kiro's effort waits under \"effort\"";
  settings.pending_settings["effort"] = "low";
  effort = conversation_view::effort_picker_view(settings);
  EXPECT_TRUE(effort.pending);
  EXPECT_EQ(effort.field, "Low");
  settings.pending_settings["effort"] = "extreme";
  EXPECT_EQ(conversation_view::effort_picker_view(settings).field, "Provider effort") << "no raw effort value";

  EXPECT_EQ(conversation_view::request_policy_label(acp::RequestPolicy::Allow), "Allow requests");
  EXPECT_EQ(conversation_view::request_policy_label(acp::RequestPolicy::Reject), "Reject requests");
}

// Frames of the block alone in a region `width` wide.
struct Block {
  explicit Block(float width) : width(width) { theme::apply(host.context().imgui()); }
  gui::HeadlessHost host{1000, 800};
  float width;
  acp::SettingsView settings;
  acp::RequestPolicy policy = acp::RequestPolicy::Ask;
  bool with_policy = false;
  bool quiet = true;
  std::vector<SettingChange> changes;
  ImVec2 origin;
  float used = 0;

  void draw() {
    ImGui::SetCursorScreenPos(ImVec2(20, 20));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::BeginChild("block", ImVec2(width, 760));
    ImGui::PopStyleVar();
    origin = ImGui::GetCursorScreenPos();
    auto made = conversation_view::acp_settings_controls_with_permissions(settings, quiet,
                                                                          with_policy ? &policy : nullptr);
    changes.insert(changes.end(), made.begin(), made.end());
    used = ImGui::GetCursorScreenPos().y - origin.y;
    ImGui::EndChild();
  }
  std::function<void()> drawer() {
    return [this] { draw(); };
  }
  void frames(int n = 2) {
    for (int i = 0; i < n; ++i) host.frame(drawer());
  }
  // The open list of a select, if any.
  static ImGuiWindow* open_list() {
    for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
      if (window->Active && (window->Flags & ImGuiWindowFlags_Popup)) return window;
    }
    return nullptr;
  }
  // Clicks the first field (below its caption) and answers whether its list opened.
  bool open_first_field() {
    host.click(origin.x + 30, origin.y + 30, drawer());
    host.frame(drawer());
    return open_list() != nullptr;
  }
  // The middle of row `index` of an open list: rows of one line are 38 points tall, 6 apart.
  static ImVec2 row_centre(const ImGuiWindow& list, int index) {
    return ImVec2(list.DC.CursorStartPos.x + 20,
                  list.DC.CursorStartPos.y + (theme::inspector::option_row_height + 6) * static_cast<float>(index) +
                      theme::inspector::option_row_height / 2);
  }
  // Clicks row `index` of the open list.
  void click_row(int index) {
    ImGuiWindow* list = open_list();
    ASSERT_NE(list, nullptr);
    const ImVec2 at = row_centre(*list, index);
    host.click(at.x, at.y, drawer());
    host.frame(drawer());
  }
};

acp::SettingsView two_pickers() {
  acp::SettingsView settings;
  settings.config_options = {option("model-id", "model", "a", {{"a", "Alpha"}, {"b", "Beta"}}),
                             option("think", "thought_level", "low", {{"low", "Low"}, {"high", "High"}})};
  return settings;
}

// With the policy the three stack below 300 points; without it the two stack below 336.
TEST(AcpPickers, ThePickersShareARowFromTheirThresholds) {
  struct Case {
    float width;
    bool policy;
    bool one_row;
  };
  for (const Case& c : {Case{299, true, false}, Case{300, true, true}, Case{335, false, false},
                        Case{336, false, true}}) {
    Block block(c.width);
    block.settings = two_pickers();
    block.with_policy = c.policy;
    block.frames();
    // One field with its caption is under 100 points; stacked, the block is at least twice that.
    if (c.one_row) EXPECT_LT(block.used, 100.0f) << c.width;
    else EXPECT_GT(block.used, 110.0f) << c.width;
  }
}

// A waiting change or a running turn locks the Model picker; an open one returns the pick.
TEST(AcpPickers, AWaitingChangeOrARunningTurnLocksThePicker) {
  struct Case {
    bool busy;
    bool pending;
    bool opens;
  };
  for (const Case& c : {Case{false, false, true}, Case{true, false, false}, Case{false, true, false}}) {
    Block block(600);
    block.settings = two_pickers();
    block.settings.busy = c.busy;
    if (c.pending) block.settings.pending_settings["config:model-id"] = "a";
    block.frames();
    EXPECT_EQ(block.open_first_field(), c.opens) << c.busy << c.pending;
    if (!c.opens) {
      EXPECT_TRUE(block.changes.empty());
      continue;
    }
    block.click_row(1);
    ASSERT_EQ(block.changes.size(), 1u);
    EXPECT_EQ(block.changes[0], (SettingChange{"config:model-id", "b"}));
  }
}

// The Permissions select writes the policy at once and is not locked by a running turn.
TEST(AcpPickers, ThePermissionsSelectWritesThePolicy) {
  Block block(240);  // stacked: Model, Effort, then Permissions
  block.settings = two_pickers();
  block.settings.busy = true;
  block.with_policy = true;
  block.frames();
  const float permissions_y = block.origin.y + block.used - 20;
  block.host.click(block.origin.x + 30, permissions_y, block.drawer());
  block.host.frame(block.drawer());
  ASSERT_NE(Block::open_list(), nullptr) << "open while a turn runs";
  block.click_row(1);
  EXPECT_EQ(block.policy, acp::RequestPolicy::Allow);
  EXPECT_TRUE(block.changes.empty());
}

providers::Command acp_fixture(const std::string& mode) {
  return {"/usr/bin/python3",
          {std::string(build_paths::source_dir()) + "/runtime/tests/fixture_acp_server.py", "--mode", mode}};
}

bool poll_until(acp::Conversation& conversation, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    conversation.poll();
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Allow answers a new request with its "allow_once" option at once; Reject finds no
// "reject_once" option there and leaves it waiting, as Ask does.
TEST(AcpRequestPolicy, ANewPermissionRequestIsAnsweredByThePolicy) {
  struct Case {
    acp::RequestPolicy policy;
    bool answered;
  };
  for (const Case& c : {Case{acp::RequestPolicy::Ask, false}, Case{acp::RequestPolicy::Allow, true},
                        Case{acp::RequestPolicy::Reject, false}}) {
    auto folder = base::fs::TempFolder::create("loomhall-policy");
    ASSERT_TRUE(folder);
    auto started = acp::Conversation::start_with_env(acp_fixture("permission"), folder->path().string(),
                                                     acp::provider_code::kiro, {});
    ASSERT_TRUE(started) << started.error();
    acp::Conversation& conversation = *started;
    ASSERT_TRUE(poll_until(conversation, [&] { return conversation.state().initialized; }));
    ASSERT_TRUE(conversation.new_session());
    ASSERT_TRUE(poll_until(conversation, [&] { return conversation.state().session_id.has_value(); }));
    conversation.state().request_policy = c.policy;
    ASSERT_TRUE(conversation.send_prompt("wait"));
    std::vector<structured::ProviderEvent> events;
    const bool arrived = poll_until(conversation, [&] {
      for (auto& event : conversation.drain_events()) events.push_back(std::move(event));
      return !conversation.state().permissions.empty() ||
             std::any_of(events.begin(), events.end(), [](const structured::ProviderEvent& event) {
               return std::holds_alternative<structured::ApprovalResolved>(event.kind);
             });
    });
    ASSERT_TRUE(arrived);
    EXPECT_EQ(conversation.state().permissions.empty(), c.answered) << static_cast<int>(c.policy);
    conversation.stop();
  }
}

bool poll_agent(conversation_view::ChatAgent& agent, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    agent.poll();
    if (agent.bridge) mcp_server::answer_without_owner(*agent.bridge);
    if (agent.acp()) (void)agent.acp()->drain_events();
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// A user opens the Mode picker of a real OpenCode agent and picks the other mode; the picker
// sends it, and OpenCode's answer makes it the current mode.
TEST(AcpPickers, AUserChangesTheModeOfARealOpenCode) {
  const fs::path opencode = fs::path(build_paths::source_dir()) / "tests/peers/node_modules/.bin/opencode";
  if (!fs::exists(opencode)) GTEST_SKIP() << "npm test peers are not installed (scripts/install-peers)";
  auto home = base::fs::TempFolder::create("loomhall-opencode-home");
  auto project = base::fs::TempFolder::create("loomhall-opencode-project");
  ASSERT_TRUE(home && project);
  fs::create_directories(home->path() / ".config");
  const base::process::EnvPairs env = {{"HOME", home->path().string()},
                                       {"XDG_CONFIG_HOME", (home->path() / ".config").string()},
                                       {"XDG_DATA_HOME", (home->path() / ".local/share").string()},
                                       {"XDG_CACHE_HOME", (home->path() / ".cache").string()},
                                       {"XDG_STATE_HOME", (home->path() / ".local/state").string()}};
  auto agent = conversation_view::ChatAgent::start_acp_with_env(
      "OpenCode 1", 0, base::GroupId(1), structured::ProviderKind::OpenCode, {opencode.string(), {}},
      project->path().string(), env);
  ASSERT_TRUE(agent.acp()) << agent.error;
  ASSERT_TRUE(poll_agent(agent, [&] { return agent.session_id() && !agent.acp()->state().busy; }))
      << agent.acp()->state().error << " " << agent.acp()->diagnostics();
  const auto mode_option = [&]() -> const acp::ConfigOption* {
    for (const auto& candidate : agent.acp()->state().config_options)
      if (candidate.category == "mode") return &candidate;
    return nullptr;
  };
  ASSERT_NE(mode_option(), nullptr);
  const std::string before = mode_option()->current;
  int other = -1;
  const int rows = static_cast<int>(mode_option()->choices.size());
  for (int i = 0; i < rows; ++i)
    if (mode_option()->choices[static_cast<std::size_t>(i)].value != before) other = i;
  ASSERT_GE(other, 0);
  const std::string wanted = mode_option()->choices[static_cast<std::size_t>(other)].value;

  gui::HeadlessHost host(1000, 900);
  theme::apply(host.context().imgui());
  ImVec2 origin;
  auto draw = [&] {
    ImGui::SetCursorScreenPos(ImVec2(20, 20));
    ImGui::BeginChild("details", ImVec2(400, 860));
    origin = ImGui::GetCursorScreenPos();
    conversation_view::acp_option_pickers(*agent.acp(), agent.error);
    ImGui::EndChild();
  };
  host.frame(draw);
  host.frame(draw);
  host.click(origin.x + 30, origin.y + 30, draw);  // the Mode field, first below its caption
  host.frame(draw);
  ImGuiWindow* list = Block::open_list();
  ASSERT_NE(list, nullptr) << "the Mode list opened";
  const ImVec2 at = Block::row_centre(*list, other);
  host.click(at.x, at.y, draw);
  EXPECT_TRUE(agent.error.empty()) << agent.error;
  EXPECT_TRUE(agent.acp()->state().pending_settings.contains("config:" + mode_option()->id)) << "the pick was sent";
  ASSERT_TRUE(poll_agent(agent, [&] { return agent.acp()->state().pending_settings.empty(); }));
  EXPECT_TRUE(agent.acp()->state().setting_error.empty()) << agent.acp()->state().setting_error;
  EXPECT_EQ(mode_option()->current, wanted);
}

}  // namespace

}  // namespace acp_pickers_test
