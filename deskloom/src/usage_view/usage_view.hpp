#pragma once
// How much of a provider's limits and of an agent's context window is used: full labelled bars
// for the account cards, and compact one-line tracks for dense places such as the identity card.
//
// The limit reports arrive as the provider sends them (a JSON object of windows, each with
// "usedPercent", "windowDurationMins", "resetsAt" and an optional "scope"). What a report means is
// worked out by the pure functions below, which the drawing functions then draw; nothing here
// changes application state, and every function is cheap enough to run every frame.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.hpp"

namespace usage_view {

// One full bar: label, the text after it and the share filled.
struct Bar {
  std::string label;
  bool reported = false;
  std::string text;
  float fraction = 0;
};

// One compact track: the short name at its left, the hover text and the percent shown.
struct Track {
  std::string label;
  bool reported = false;
  std::string hover;
  float percent = 0;
};

// The window lengths the compact account tracks accept.
bool fn_window_5h(std::uint64_t minutes);
bool fn_window_day(std::uint64_t minutes);
bool fn_window_week(std::uint64_t minutes);
bool fn_window_month(std::uint64_t minutes);

// A window's used percent when it counts: a finite number that is not negative.
std::optional<double> used_percent(const base::json::Value* window);

// What the drawing functions below draw, for `now` in whole seconds since the Unix epoch.
std::vector<Bar> quota_rows(const base::json::Value& report, std::uint64_t now);
Bar context_row(std::optional<std::uint64_t> used, std::optional<std::uint64_t> window);
// Kiro's "Credits": the credits of its latest usage report, never a fill (its balance is not told).
Bar credits_row(std::optional<double> credits);
std::vector<Track> compact_quota_rows(const base::json::Value& report);
Track compact_context_row(std::optional<std::uint64_t> used, std::optional<std::uint64_t> window);
Track compact_context_percent_row(bool reported, float percent);
std::vector<Track> compact_plan_rows(const base::json::Value& report);

// The drawing functions, at the layout cursor of the current window.
void usage_bar(const std::string& label, bool reported, const std::string& text, float fraction);
void quota_bars(const base::json::Value& report);
void context_bar(std::optional<std::uint64_t> used, std::optional<std::uint64_t> window);
void credits_bar(std::optional<double> credits);
void compact_track(const std::string& label, bool reported, const std::string& hover, float percent);
void compact_quota_bars(const base::json::Value& report);
void compact_context_bar(std::optional<std::uint64_t> used, std::optional<std::uint64_t> window);
void compact_context_percent(bool reported, float percent);
void compact_quota_bars_present(const base::json::Value& report);

// The height of one compact track, in points.
inline constexpr float compact_track_height = 13.0f;
inline constexpr float compact_track_min_width = 72.0f;

}  // namespace usage_view
