// Usage bars and compact tracks. The reading of a report is kept apart from its drawing so that
// each threshold can be checked without a frame; the drawing functions only lay out what the
// readers return.

#include "usage_view/usage_view.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "base/json/access.hpp"
#include "base/text.hpp"
#include "theme/controls.hpp"
#include "theme/kit.hpp"

namespace usage_view {

namespace {

using base::json::Value;
using base::json::access::member;
using base::json::access::unsigned_of;

constexpr theme::Color grey = theme::rgb(0xA0A0AA);
constexpr theme::Color value_text = theme::rgb(0xD4D4DA);
constexpr theme::Color fill = theme::rgb(0x00EDFF);
// The fourth byte is the alpha: 0x8C is 140 of 255, so a track's unfilled part is about 55%
// opaque.
constexpr theme::Color ground{0x1D, 0x1D, 0x1F, 0x8C};

std::optional<std::uint64_t> duration_of(const Value* window) {
  // A null window simply has no duration, so a failed lookup can be passed straight in.
  return window ? unsigned_of(member(*window, "windowDurationMins")) : std::nullopt;
}

// A scope that is a string with something in it besides white space.
std::optional<std::string> scope_of(const Value* window) {
  if (!window) return std::nullopt;
  const Value* scope = member(*window, "scope");
  if (!scope || !scope->is_string()) return std::nullopt;
  std::string trimmed(base::text::trim(std::string_view(scope->get_string())));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The members of an object report in ascending byte order of their names.
std::vector<std::pair<std::string_view, const Value*>> sorted_members(const Value& report) {
  // The names and pointers borrow from `report`, which must outlive the list and stay unchanged
  // while it is used. A report that is not an object gives an empty list.
  std::vector<std::pair<std::string_view, const Value*>> members;
  if (const auto* object = report.if_object()) {
    members.reserve(object->size());
    for (const auto& entry : *object) members.emplace_back(std::string_view(entry.key()), &entry.value());
  }
  // Sorting makes the readers below independent of the order in which the report lists its
  // members.
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return members;
}

std::uint64_t wall_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0 here; a plain cast would wrap the negative count to a huge
  // time and make each reset look overdue.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace

bool fn_window_5h(std::uint64_t minutes) { return minutes == 300; }
bool fn_window_day(std::uint64_t minutes) { return minutes == 1440; }
bool fn_window_week(std::uint64_t minutes) { return minutes == 10080; }
// Months vary in length, so a range is accepted: 28 days are 40320 minutes and 31 days are 44640.
bool fn_window_month(std::uint64_t minutes) { return minutes >= 40000 && minutes <= 50000; }

// Empty means there is no usable reading: no window, no such member, not a number, negative or not
// finite. Zero is a real reading. Values above 100 pass through unchanged, and the compact readers
// cap them themselves.
std::optional<double> used_percent(const Value* window) {
  if (!window) return std::nullopt;
  const Value* used = member(*window, "usedPercent");
  if (!used) return std::nullopt;
  double percent = 0;
  if (used->is_uint64()) percent = static_cast<double>(used->get_uint64());
  else if (used->is_int64()) percent = static_cast<double>(used->get_int64());
  else if (used->is_double()) percent = used->get_double();
  else return std::nullopt;
  if (!std::isfinite(percent) || percent < 0) return std::nullopt;
  // -0.0 is not below zero, so it gets past the check above and would otherwise be printed as "-0%
  // used".
  return percent == 0 ? 0.0 : percent;  // negative zero reads as zero
}

// Rows come out as primary, secondary, then the other members that carry a scope string, by name.
// `now` is in seconds since the epoch, the same scale as `resetsAt`, and is passed in so that the
// reset text can be checked against a fixed time.
std::vector<Bar> quota_rows(const Value& report, std::uint64_t now) {
  std::vector<std::string> names = {"primary", "secondary"};
  for (const auto& [name, window] : sorted_members(report)) {
    if (name == "primary" || name == "secondary") continue;
    const Value* scope = member(*window, "scope");
    // The raw string is enough to be listed here. A scope of only spaces still gets its row, but
    // `scope_of` then finds nothing and the label has no brackets.
    if (scope && scope->is_string()) names.emplace_back(name);
  }
  std::vector<Bar> rows;
  for (const std::string& name : names) {
    const Value* window = member(report, name);
    const std::optional<double> used = used_percent(window);
    // This also covers primary or secondary being absent from the report: a null window has no
    // percentage, so the code below can dereference `window`.
    if (!used) continue;
    std::string label;
    // The label prefers the duration over the member's name: 300 gives "5-hour limit", 1440 gives
    // "1440-minute limit", and a window "extra" without a duration gives "extra limit".
    if (auto minutes = duration_of(window)) {
      if (*minutes == 300) label = "5-hour limit";
      else if (*minutes == 10080) label = "Weekly limit";
      else label = fmt::format("{}-minute limit", *minutes);
    } else {
      label = fmt::format("{} limit", name);
    }
    if (auto scope = scope_of(window)) label = fmt::format("{} ({})", label, *scope);
    std::string reset;
    if (auto at = unsigned_of(member(*window, "resetsAt"))) {
      // The times are unsigned, so the subtraction must wait for this test or a past reset would
      // wrap around. With 9000 seconds left the text says "2h 30m"; hours are not folded into
      // days, so three days read "72h 0m".
      if (*at > now) {
        const std::uint64_t left = *at - now;
        reset = fmt::format(" · resets in {}h {}m", left / 3600, (left % 3600) / 60);
      } else {
        reset = " · reset due; awaiting update";
      }
    }
    // Nothing is capped here: a reading of 130 gives "130% used" and a fraction of 1.3.
    rows.push_back({std::move(label), true, fmt::format("{:.0f}% used{}", *used, reset),
                     static_cast<float>(*used / 100.0)});
  }
  if (rows.empty()) rows.push_back({"Account limits", false, "not reported by provider", 0});
  return rows;
}

Bar context_row(std::optional<std::uint64_t> used, std::optional<std::uint64_t> window) {
  // A window of zero tokens counts as not reported, which also keeps the division below from
  // dividing by zero. With 50000 used of 200000 the share is 0.25 and the text starts "25% used".
  if (!used || !window || *window == 0) return {"Context", false, "not reported yet", 0};
  const double share = static_cast<double>(*used) / static_cast<double>(*window);
  return {"Context", true, fmt::format("{:.0f}% used · {} / {} tokens", share * 100.0, *used, *window),
          static_cast<float>(share)};
}

Bar credits_row(std::optional<double> credits) {
  if (!credits) return {"Credits", false, "balance not exposed through this connection", 0};
  // The row stays unreported even with an amount, because a usage figure without a balance has no
  // fraction to draw. `usage_bar` therefore shows it as a line of text instead of a meter.
  return {"Credits", false, fmt::format("{:.2f} in latest usage report · balance unavailable", *credits), 0};
}

// Gives one row for each of the four lengths, in this fixed order, whether or not the report has
// such a window. Windows are matched by duration, never by member name.
std::vector<Track> compact_quota_rows(const Value& report) {
  struct Name {
    const char* label;
    bool (*accepts)(std::uint64_t);
  };
  static constexpr Name names[] = {
      {"5H", fn_window_5h}, {"DAY", fn_window_day}, {"WEEK", fn_window_week}, {"MONTH", fn_window_month}};
  const auto windows = sorted_members(report);
  std::vector<Track> rows;
  rows.reserve(4);
  for (const Name& name : names) {
    const Value* chosen = nullptr;
    for (const auto& [key, window] : windows) {
      const auto minutes = duration_of(window);
      if (minutes && name.accepts(*minutes)) {
        // The first match by name wins: if primary and secondary both last 300 minutes, primary
        // fills the 5H row.
        chosen = window;
        break;
      }
    }
    const std::optional<double> used = used_percent(chosen);
    if (used) {
      // A track holds a percentage from 0 to 100, unlike a bar's fraction from 0 to 1. The cap
      // applies to the hover text too, so 130 reads "100% used".
      const double percent = std::min(*used, 100.0);
      rows.push_back({name.label, true, fmt::format("{} account limit · {:.0f}% used", name.label, percent),
                      static_cast<float>(percent)});
    } else {
      rows.push_back({name.label, false, fmt::format("{} account limit · not reported", name.label), 0});
    }
  }
  return rows;
}

Track compact_context_row(std::optional<std::uint64_t> used, std::optional<std::uint64_t> window) {
  if (!used || !window || *window == 0) return {"CTX", false, "Context · not reported yet", 0};
  // Only the drawn percentage is capped. With 250000 used of 200000 the track is full, while the
  // hover text still gives both counts.
  const double percent = std::min(static_cast<double>(*used) / static_cast<double>(*window) * 100.0, 100.0);
  return {"CTX", true, fmt::format("Context · {} / {} tokens", *used, *window), static_cast<float>(percent)};
}

Track compact_context_percent_row(bool reported, float percent) {
  // NaN has to be caught before the clamp, which would hand it back unchanged. A negative
  // percentage is raised to 0 here, whereas `used_percent` rejects it.
  if (!reported || !std::isfinite(percent)) return {"CTX", false, "Context · not reported yet", 0};
  const float clamped = std::clamp(percent, 0.0f, 100.0f);
  return {"CTX", true, fmt::format("Context · {:.1f}% used", clamped), clamped};
}

// Unlike `compact_quota_rows`, this lists just the windows that have a reading, and gives scoped
// windows rows of their own.
std::vector<Track> compact_plan_rows(const Value& report) {
  struct Entry {
    int order = 0;
    Track track;
  };
  std::vector<Entry> entries;
  for (const auto& [key, window] : sorted_members(report)) {
    const auto minutes = duration_of(window);
    if (!minutes) continue;
    const char* name = nullptr;
    int order = 0;
    // Lengths must match exactly here, so a month is 43200 minutes and no other value. The
    // `continue` in the default case moves on to the next window of the loop. The even orders
    // leave a gap after each length for its scoped windows.
    switch (*minutes) {
      case 300: name = "5H", order = 0; break;
      case 1440: name = "DAY", order = 2; break;
      case 10080: name = "WEEK", order = 4; break;
      case 43200: name = "MONTH", order = 6; break;
      default: continue;
    }
    const std::optional<double> used = used_percent(window);
    if (!used) continue;
    const double percent = std::min(*used, 100.0);
    Entry entry;
    entry.order = order;
    entry.track.reported = true;
    entry.track.percent = static_cast<float>(percent);
    if (auto scope = scope_of(window)) {
      // A scoped window sorts directly after the plain one of its length: a scoped 5-hour window
      // gets 1, between 5H at 0 and DAY at 2. Its label comes from the scope, so its length
      // appears only in the hover text.
      entry.order += 1;
      entry.track.label = theme::upper(*scope);
      entry.track.hover = fmt::format("{} plan limit ({}) · {:.0f}% used", name, *scope, percent);
    } else {
      entry.track.label = name;
      entry.track.hover = fmt::format("{} plan limit · {:.0f}% used", name, percent);
    }
    entries.push_back(std::move(entry));
  }
  // Entries equal in order and label keep their order by member name, because the sort is stable.
  // The loop below relies on this when it keeps the first of them: of two plain 300-minute
  // windows, primary stays and secondary is dropped.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.order != b.order) return a.order < b.order;
    return a.track.label < b.track.label;
  });
  std::vector<Track> rows;
  for (Entry& entry : entries) {
    if (!rows.empty() && rows.back().label == entry.track.label) continue;
    rows.push_back(std::move(entry.track));
  }
  if (rows.empty()) rows.push_back({"PLAN", false, "Plan limits · not reported by provider", 0});
  return rows;
}

void usage_bar(const std::string& label, bool reported, const std::string& text, float fraction) {
  // A fraction that is not finite falls through to the plain text line, even when the row is
  // marked as reported.
  if (reported && std::isfinite(fraction)) {
    theme::meter(label, text, fraction);
    return;
  }
  const std::string full = fmt::format("{} · {}", label, text);
  gui::LayoutOptions options;
  // The available width can shrink to zero or less in a narrow panel, so at least one point is
  // kept for the layout.
  options.wrap_width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  options.max_rows = 1;
  options.break_anywhere = true;
  const gui::TextLayout laid =
      theme::layout({{full, gui::Family::Proportional, 10.5f, theme::to_im(grey)}}, options);
  // The text is laid out before room is allocated, since its measured size decides the rectangle
  // it is then painted in.
  const theme::Response response = theme::allocate(ImVec2(laid.width, laid.height), theme::Sense::Hover);
  laid.paint(ImGui::GetWindowDrawList(), response.rect.Min.x, response.rect.Min.y);
  // The text goes in as an argument, not as the format, because it may contain "%" itself.
  if (response.hovered) ImGui::SetTooltip("%s", full.c_str());
}

void quota_bars(const Value& report) {
  // The clock is read once per call, so the resets of all rows are counted from the same moment.
  for (const Bar& bar : quota_rows(report, wall_seconds())) usage_bar(bar.label, bar.reported, bar.text, bar.fraction);
}

void context_bar(std::optional<std::uint64_t> used, std::optional<std::uint64_t> window) {
  const Bar bar = context_row(used, window);
  usage_bar(bar.label, bar.reported, bar.text, bar.fraction);
}

void credits_bar(std::optional<double> credits) {
  const Bar bar = credits_row(credits);
  usage_bar(bar.label, bar.reported, bar.text, bar.fraction);
}

// `percent` must lie between 0 and 100 when `reported` is true. It is not clamped here, and a
// larger value would draw the fill beyond the track and under the number.
void compact_track(const std::string& label, bool reported, const std::string& hover, float percent) {
  const float width = std::max(ImGui::GetContentRegionAvail().x, compact_track_min_width);
  const theme::Response response = theme::allocate(ImVec2(width, compact_track_height), theme::Sense::Hover);
  const ImRect& r = response.rect;
  const float c = r.GetCenter().y;
  ImDrawList* list = ImGui::GetWindowDrawList();
  const gui::TextLayout name = theme::line(label, gui::Family::Proportional, 9.0f, grey);
  name.paint(list, r.Min.x, c - name.height / 2);
  // The label gets 38 points on the left and the value 24 on the right. A row 200 wide leaves a
  // track of 138, and 50 percent fills 69 of it.
  const ImRect track(r.Min.x + 38, c - 2, r.Max.x - 24, c + 2);
  list->AddRectFilled(track.Min, track.Max, theme::col(ground), 2.0f);
  std::string value = "—";
  if (reported) {
    const ImVec2 end(track.Min.x + track.GetWidth() * percent / 100.0f, track.Max.y);
    list->AddRectFilled(track.Min, end, theme::col(fill), 2.0f);
    value = fmt::format("{:.0f}%", percent);
  }
  const gui::TextLayout shown = theme::line(value, gui::Family::Proportional, 9.0f, reported ? value_text : grey);
  shown.paint(list, r.Max.x - shown.width, c - shown.height / 2);
  if (response.hovered) ImGui::SetTooltip("%s", hover.c_str());
}

void compact_quota_bars(const Value& report) {
  for (const Track& track : compact_quota_rows(report)) {
    compact_track(track.label, track.reported, track.hover, track.percent);
  }
}

void compact_context_bar(std::optional<std::uint64_t> used, std::optional<std::uint64_t> window) {
  const Track track = compact_context_row(used, window);
  compact_track(track.label, track.reported, track.hover, track.percent);
}

void compact_context_percent(bool reported, float percent) {
  const Track track = compact_context_percent_row(reported, percent);
  compact_track(track.label, track.reported, track.hover, track.percent);
}

// Draws a track for each row of `compact_plan_rows`, so the number of tracks follows the report;
// with no usable window a single PLAN track says so.
void compact_quota_bars_present(const Value& report) {
  for (const Track& track : compact_plan_rows(report)) {
    compact_track(track.label, track.reported, track.hover, track.percent);
  }
}

}  // namespace usage_view
