#pragma once
// The program's own release notes and the "What's new" window's state. The notes are a constant
// table, newest first; the settings remember the version whose notes the user last confirmed, and
// the releases newer than it in semantic-version order are the unseen ones.
//
//   for (const Release* release : release_notes::unseen(settings.release_notes_seen)) ...
//
// `Notes` is the application's part: whether the window is open, whether it lists every release,
// and where its buttons were drawn. The window itself is drawn by `release_notes::window`, which
// only reports what the user asked for; the application carries it out.

#include <array>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace release_notes {

struct Release {
  std::string_view version;
  // Year-month-day.
  std::string_view date;
  std::span<const std::string_view> items;
};

// Every release, newest first; the newest carries the running program's version.
std::span<const Release> all();

// The releases newer than the seen version, in table order. A seen text that is not a semantic
// version (empty: nothing was ever confirmed) leaves every release unseen; a release whose own
// version does not read is then never unseen. White space around either version is ignored.
std::vector<const Release*> unseen(std::string_view seen);

// The same rule over another table (for tests of the rule itself).
std::vector<const Release*> unseen_in(std::span<const Release> releases, std::string_view seen);

// What the window reported in one frame.
struct Outcome {
  bool show_all = false;
  // "Got it" or the window's close button.
  bool dismissed = false;
};

class Notes {
 public:
  // At start: opens listing the unseen releases when the seen text is not the newest version and
  // something is unseen. A run that does not save its settings, or a self-test, never opens it.
  void open_at_start(std::string_view seen, bool saving, bool self_test);
  // "What's new": every release.
  void open_all();
  void show_all() { show_all_ = true; }
  void close();

  bool shown() const { return shown_; }
  bool showing_all() const { return show_all_; }

  // The releases the window lists for this seen version: all of them while showing all.
  std::vector<const Release*> listed(std::string_view seen) const;
  // "What's new in Verlith 0.1.4" when exactly one unseen release is listed, else without version.
  std::string title(std::string_view seen) const;

  // Where the window's buttons were drawn in the last frame that drew them, by their text.
  std::map<std::string, std::array<float, 4>> drawn;
  // The height the listed releases took when last drawn; the window fits them up to its limit.
  float list_height = 0;

 private:
  bool shown_ = false;
  bool show_all_ = false;
};

// Draws the window while it is shown: 560 points wide, at most 80 % of `content_height` high, the
// releases scrolling above the footer; centred when it opens and kept inside the application's
// window below `top` (its title bar), however the window was sized since it last showed. Reports
// "Show all releases" and a dismissal; changes nothing else.
Outcome window(Notes& notes, std::string_view seen, float content_height, float top);

}  // namespace release_notes
