// A window that shows the notification strip along its bottom for tests under a real X server.
// Usage: strip_window <out folder>
//
// The strip holds two approvals (one with a title far wider than a card, both with button labels
// wider than half a card), a permission request and a task notice, with a status line in its
// summary column. Once the window has settled it
// writes "<out>/strip.png" with the rendered window and "<out>/layout", one line per entry with
// fields separated by tabs (window pixels):
//   panel X0 Y0 X1 Y1
//   card  KEY X0 Y0 X1 Y1
//   button LABEL X0 Y0 X1 Y1   (the buttons of the card above, as drawn)
// and then closes itself.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <imgui.h>

#include "gui/png.hpp"
#include "gui/window.hpp"
#include "notification_strip/strip_view.hpp"
#include "theme/palette.hpp"

namespace {

namespace fs = std::filesystem;
namespace ns = notification_strip;

ns::NotificationCard approval(std::uint64_t agent, std::string title, std::string body,
                              std::vector<codex::ApprovalDecision> decisions) {
  const std::string request = std::to_string(agent);
  return ns::NotificationCard{
      .source_agent = ns::SourceAgent{base::AgentId(agent), 1, base::WorkspaceId(1)},
      .source_task = std::nullopt,
      .kind = ns::card_kind::Approval{request, "b", std::move(decisions)},
      .key = ns::approval_key(base::AgentId(agent), 1, request),
      .title = std::move(title),
      .body = std::move(body),
      .icon = "!",
      .workspace = base::WorkspaceId(1),
      .colour = theme::rgb(0xFFB20A)};
}

std::vector<ns::NotificationCard> sample_cards() {
  std::vector<ns::NotificationCard> cards;
  using D = codex::ApprovalDecision;
  cards.push_back(approval(1, "Codex 1 · Run a command", "touch marker.txt", {D::Accept, D::AcceptForSession}));
  std::string wide = "Codex 2 · ";
  for (int i = 0; i < 30; ++i) wide += "a title that goes on\nand on ";
  cards.push_back(approval(2, wide, std::string(400, 'w'), {D::AcceptWithCommandRule, D::Decline}));
  cards.push_back(ns::NotificationCard{
      .source_agent = ns::SourceAgent{base::AgentId(3), 1, base::WorkspaceId(1)},
      .source_task = std::nullopt,
      .kind = ns::card_kind::Permission{"\"p\"", "b", {{"yes", "Allow"}, {"no", "Reject"}}},
      .key = ns::permission_key(base::AgentId(3), 1, "\"p\""),
      .title = "OpenCode 3 · Write a file",
      .body = {},
      .icon = "!",
      .workspace = base::WorkspaceId(1),
      .colour = theme::rgb(0xFFB20A)});
  cards.push_back(ns::notice_card(ns::TaskNotice{"task:4:accepted:2", "Ship the release notes", base::ManagedTaskId(4),
                                                 2, true, ns::NoticeKind::Completed, manager::ManagedTaskState::Done},
                                  base::WorkspaceId(1)));
  return ns::filter_and_dedup(std::move(cards), base::WorkspaceId(1));
}

class StripWindow final : public gui::App {
 public:
  explicit StripWindow(fs::path out) : out_(std::move(out)), cards_(sample_cards()) {}

  void update(gui::Context& context) override {
    if (auto shot = context.take_screenshot()) {
      if (auto written = gui::write_png((out_ / "strip.png").string(), *shot); !written) {
        std::fprintf(stderr, "%s\n", written.error().c_str());
      }
      write_layout();
      context.shell().close();
    }
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ns::StripInputs inputs;
    inputs.cards = &cards_;
    inputs.counts = ns::Counts{1, 3, ns::need_input(cards_), 0};
    inputs.status = "Could not save workspace: the disk is full and the write of workspaces.json was refused";
    layout_ = ns::strip_panel(gui::Rect{0, display.y - ns::panel_height, display.x, display.y}, inputs).layout;
    if (++frames_ == 10) context.request_screenshot();
    context.request_repaint_after(0.05);
  }

 private:
  void write_layout() const {
    std::ostringstream lines;
    const auto rect = [&](const gui::Rect& r) {
      lines << r.x0 << '\t' << r.y0 << '\t' << r.x1 << '\t' << r.y1 << '\n';
    };
    lines << "panel\t";
    rect(layout_.panel);
    for (const auto& card : layout_.cards) {
      lines << "card\t" << card.key << '\t';
      rect(card.rect);
      for (const auto& button : card.buttons) {
        lines << "button\t" << button.label << '\t';
        rect(button.rect);
      }
    }
    std::ofstream(out_ / "layout", std::ios::trunc) << lines.str();
  }

  fs::path out_;
  std::vector<ns::NotificationCard> cards_;
  ns::StripLayout layout_;
  int frames_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: strip_window <out folder>\n");
    return 2;
  }
  gui::WindowOptions options;
  options.title = "Strip test";
  options.width = 1380;
  options.height = 600;
  auto setup = [](gui::Context& context) { theme::apply(context.imgui()); };
  const fs::path out = argv[1];
  base::Status status = gui::run_native(options, setup, [&](gui::Context&) -> std::unique_ptr<gui::App> {
    return std::make_unique<StripWindow>(out);
  });
  if (!status) {
    std::fprintf(stderr, "Error: %s\n", status.error().c_str());
    return 1;
  }
  return 0;
}
