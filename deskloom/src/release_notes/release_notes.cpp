/*
 * Holds the release notes as compile-time tables and decides which of them the "What's new" window
 * lists. The unseen releases come from comparing each table entry with the version the user last
 * confirmed, and both the decision to open at start and the window's list and title rest on that
 * one comparison. The open state and the show-all flag live in the window's state object, while
 * the confirmed version is passed in on each call and never stored here. Results are pointers into
 * the table, not copies.
 */
#include "release_notes/release_notes.hpp"

#include <fmt/format.h>

#include "base/semver.hpp"
#include "base/text.hpp"

namespace release_notes {

namespace {

// Each array stays at namespace scope because its release keeps only a span of it, so the texts
// must live as long as the program.
constexpr std::string_view notes_0_1_4[] = {
    "Structured agents for Codex, Claude Code, Kiro, Cursor and OpenCode, each in its own conversation panel.",
    "Terminal agents run any interactive CLI in a real terminal at a desk of a room.",
    "Workspaces start with three rooms: Build, Review and Research.",
    "Rooms are created, renamed, resized and arranged on the campus floor.",
    "Saved terminals start with the app and continue their last conversation where the CLI supports it.",
    "Kept conversations can start with the app; the toggle on their card turns it off.",
    "Recent provider sessions opened in a workspace are listed under Conversation history.",
    "A provider session opens temporarily unless you explicitly keep its agent.",
    "Approvals, permission requests and questions wait in the notification strip and are answered in place.",
    "The strip shows all cards or only the first twelve, and its summary counts what is running.",
    "Error details open from the strip with the full text of a failure.",
    "Agents are renamed in place from their identity card.",
    "The inspector shows an agent's status, its usage and its provider's version.",
    "Context-window and account-limit usage are drawn as bars, in full and compact form.",
    "Provider accounts are checked in the background and shown as cards.",
    "A terminal can run under a chosen provider account.",
    "When an account reaches its usage limit, an agent can switch to another one and resume.",
    "Claude Code conversations can be moved into a terminal's own history.",
    "The launch dialog takes arguments one per line, without shell quoting.",
    "Install / find CLIs opens the settings page where providers are located and installed.",
    "Provider tools can be updated from the application, with their installer's output shown.",
    "Managers assign tasks to workers, review their results and keep an audit trail.",
    "The managers' task board shows tasks by state, with their detail and history.",
    "Workspace plans are written as files and linked to tasks.",
    "Agents reach the application through a local tool bridge of their own.",
    "The shell tool client and an MCP server mode serve agents that speak either.",
    "Plugins add tabs and tools to a workspace.",
    "Application connections are paired, reconnected and granted per agent.",
    "Workspaces of your other signed-in devices appear in the sidebar.",
    "The local task board keeps a task list per workspace and sends tasks to an agent.",
    "The window draws only when something changed, and stays idle otherwise.",
    "The title bar carries the window buttons, the count of active agents and the update control.",
    "Updates are verified against their signature, size and digest before they are offered.",
    "Settings are saved atomically; a failed save leaves the previous file and says why.",
    "Leaving while agents work asks before stopping them.",
    "Campus colours and reduced motion can be set in the application settings.",
    "This What's new window: shown once after each update, and any time from the sidebar.",
};

constexpr std::string_view notes_0_1_3[] = {
    "Inspector control layout and notification improvements.",
    "Dashboard connection fixes.",
    "Recovery for large Codex session resumes.",
};

// A new release goes in front: the first row is read as the newest version at start, and lists
// keep the row order.
constexpr Release releases[] = {
    {"0.1.4", "2026-10-16", notes_0_1_4},
    {"0.1.3", "2026-09-29", notes_0_1_3},
};

}  // namespace

std::span<const Release> all() { return releases; }

// The returned pointers refer to elements of the caller's table, so that table must outlive the
// result.
std::vector<const Release*> unseen_in(std::span<const Release> table, std::string_view seen) {
  std::vector<const Release*> out;
  auto seen_version = base::semver::parse(base::text::trim(seen));
  for (const Release& release : table) {
    if (!seen_version) {
      out.push_back(&release);
      continue;
    }
    // The comparison is by version number, not by text, so 0.1.10 would rank above 0.1.9. It is
    // also strict: with 0.1.3 seen, 0.1.4 is listed and 0.1.3 itself is not.
    auto version = base::semver::parse(base::text::trim(release.version));
    if (version && base::semver::compare(*version, *seen_version) > 0) out.push_back(&release);
  }
  return out;
}

std::vector<const Release*> unseen(std::string_view seen) { return unseen_in(releases, seen); }

void Notes::open_at_start(std::string_view seen, bool saving, bool self_test) {
  if (!saving || self_test) return;
  // The second test covers a seen version above the whole table: 0.1.5 differs from the newest
  // text, yet nothing is newer than it, so the window stays closed instead of opening empty.
  if (base::text::trim(seen) == releases[0].version || unseen(seen).empty()) return;
  shown_ = true;
  show_all_ = false;
}

void Notes::open_all() {
  shown_ = true;
  show_all_ = true;
}

// Clearing the show-all flag here lets the next opening at start list only unseen releases.
void Notes::close() {
  shown_ = false;
  show_all_ = false;
  // A zero height means not measured yet, so the next opening starts from the window's height
  // limit rather than from the height of a list that may have been longer or shorter.
  list_height = 0;
}

// The list is built anew on each call, so it follows a change of the seen version or of the
// show-all flag at once.
std::vector<const Release*> Notes::listed(std::string_view seen) const {
  if (!show_all_) return unseen(seen);
  std::vector<const Release*> out;
  for (const Release& release : releases) out.push_back(&release);
  return out;
}

std::string Notes::title(std::string_view seen) const {
  if (!show_all_) {
    // With 0.1.3 seen, one release remains and the title names 0.1.4; with an empty seen text both
    // are listed and the title carries no version.
    const auto listed_now = unseen(seen);
    if (listed_now.size() == 1) return fmt::format("What's new in Verlith {}", listed_now[0]->version);
  }
  return "What's new in Verlith";
}

}  // namespace release_notes
