// How full Claude Code's context window is and how much of the account's plan limits each
// rate-limit window has used: asked for after the handshake and after every turn, and also
// reported unasked through rate-limit events.

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "acp/detail.hpp"
#include "acp_claude/claude.hpp"
#include "acp_claude/road.hpp"
#include "base/text.hpp"

namespace acp::claude {

namespace json = boost::json;
using namespace acp::detail;

namespace {

// A number of either JSON kind, as long as it is finite.
std::optional<double> finite_number(const json::value* value) {
  if (!value) return std::nullopt;
  double number = 0;
  if (value->is_double()) number = value->get_double();
  else if (value->is_int64()) number = static_cast<double>(value->get_int64());
  else if (value->is_uint64()) number = static_cast<double>(value->get_uint64());
  else return std::nullopt;
  // NaN would pass through the std::clamp in limit_window unchanged, so it is stopped here.
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

std::optional<std::uint64_t> reset_time(const json::value* value) {
  auto text = text_of(value);
  if (!text) return std::nullopt;
  return epoch_seconds(*text);
}

// Digits only, with an optional sign when allowed; none on overflow.
std::optional<std::int64_t> decimal(std::string_view text, bool minus_allowed) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || (minus_allowed && text.front() == '-'))) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Checked once the sign is gone, so a lone "+" gives none, and so does "+-5", whose "-5"
  // std::from_chars would accept.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return negative ? -value : value;
}

// Splits at `separator` into at most `count` pieces; the last piece keeps the rest.
std::vector<std::string_view> split_at_most(std::string_view text, char separator, std::size_t count) {
  std::vector<std::string_view> pieces;
  // Stops one piece short of `count`: "10:20:30:40" split into 3 gives "10", "20" and "30:40", and
  // `decimal` then rejects the last piece.
  while (pieces.size() + 1 < count) {
    auto at = text.find(separator);
    if (at == std::string_view::npos) break;
    pieces.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  pieces.push_back(text);
  return pieces;
}

// Days from 1970-01-01 in the proleptic Gregorian calendar.
__int128 days_from_civil(__int128 year, __int128 month, __int128 day) {
  // Counting the year from March puts the leap day last, so January and February belong to the
  // year before. For 1970-01-01 that gives year 1969, era 4, year_of_era 369, day_of_year 306 and
  // day_of_era 135080, and 4 * 146097 + 135080 - 719468 is 0.
  year -= month <= 2 ? 1 : 0;
  const __int128 era = (year >= 0 ? year : year - 399) / 400;
  const __int128 year_of_era = year - era * 400;
  const __int128 day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const __int128 day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

}  // namespace

// Needs a date, a 'T', a clock with seconds and a zone, and counts whole seconds since the Unix
// epoch in UTC. A part that does not parse gives none, and limit_window then leaves the reset time
// out.
std::optional<std::uint64_t> epoch_seconds(std::string_view text) {
  text = base::text::trim(text);
  const auto t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  const std::string_view date = text.substr(0, t);
  const std::string_view time = text.substr(t + 1);

  auto date_parts = split_at_most(date, '-', 3);
  if (date_parts.size() != 3) return std::nullopt;
  auto year = decimal(date_parts[0], true);
  auto month = decimal(date_parts[1], false);
  auto day = decimal(date_parts[2], false);
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;

  // The search starts at the second character, so a sign in front of the hour is not taken for the
  // zone.
  const auto zone_at = time.find_first_of("+-Zz", 1);
  if (zone_at == std::string_view::npos) return std::nullopt;
  std::string_view clock = time.substr(0, zone_at);
  const std::string_view zone = time.substr(zone_at);
  // The fraction is dropped, not rounded: "10:20:30.999" counts as 30 seconds.
  if (auto dot = clock.find('.'); dot != std::string_view::npos) clock = clock.substr(0, dot);
  auto clock_parts = split_at_most(clock, ':', 3);
  if (clock_parts.size() != 3) return std::nullopt;
  auto hour = decimal(clock_parts[0], false);
  auto minute = decimal(clock_parts[1], false);
  auto second = decimal(clock_parts[2], false);
  // Second 60 admits a leap second, which runs on into the next minute: 23:59:60 equals 00:00:00
  // of the following day.
  if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  __int128 offset = 0;
  if (zone != "Z" && zone != "z") {
    const std::string_view rest = zone.substr(1);
    const auto colon = rest.find(':');
    auto hours = decimal(rest.substr(0, colon), false);
    std::optional<std::int64_t> minutes = std::int64_t{0};
    if (colon != std::string_view::npos) minutes = decimal(rest.substr(colon + 1), false);
    if (!hours || !minutes) return std::nullopt;
    offset = static_cast<__int128>(*hours) * 3600 + static_cast<__int128>(*minutes) * 60;
  }
  // The year may be as large as 64 bits allow, so the product needs 128 bits; the range check
  // below then decides whether the result fits.
  __int128 seconds = days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
  // A clock ahead of UTC shows a later time for the same instant, so a '+' offset is subtracted:
  // 1970-01-01T02:00:00+02:00 is 7200 - 7200 = 0.
  seconds += zone.front() == '+' ? -offset : offset;
  if (seconds < 0 || seconds > static_cast<__int128>(UINT64_MAX)) return std::nullopt;
  return static_cast<std::uint64_t>(seconds);
}

// Builds the one window form that both the plan answer and the rate-limit events store. `percent`
// is on the 0 to 100 scale, and an unknown reset time leaves the key out instead of writing null.
json::value limit_window(std::uint64_t minutes, std::optional<std::uint64_t> resets_at, double percent) {
  json::object window{{"usedPercent", std::clamp(percent, 0.0, 100.0)}, {"windowDurationMins", minutes}};
  if (resets_at) window["resetsAt"] = *resets_at;
  return window;
}

// Accepts two shapes of the answer: a "limits" array, or one member per window. The array wins
// whenever it is present, even if it is empty. Both shapes end in the same keys: "primary",
// "secondary" and "weekly:" plus a model name.
json::value plan_windows(const json::value& limits) {
  json::object windows;
  if (const auto* list = member(limits, "limits"); list && list->is_array()) {
    for (const auto& entry : list->get_array()) {
      auto percent = finite_number(member(entry, "percent"));
      if (!percent) continue;
      const auto resets = reset_time(member(entry, "resets_at"));
      std::string model(base::text::trim(text_at(entry, "/scope/model/display_name").value_or("")));
      const auto group = text_member(entry, "group");
      if (group == "session") {
        windows["primary"] = limit_window(300, resets, *percent);
      } else if (group == "weekly" && !model.empty()) {
        auto window = limit_window(10080, resets, *percent);
        window.as_object()["scope"] = model;
        // The model name is part of the key, so weekly limits of different models stand side by
        // side, while a repeated name overwrites the earlier window.
        windows["weekly:" + model] = std::move(window);
      } else if (group == "weekly") {
        windows["secondary"] = limit_window(10080, resets, *percent);
      }
    }
  } else {
    struct Row {
      std::string_view key, member;
      std::uint64_t minutes;
      std::string_view scope;
    };
    // Here "utilization" is already a percentage, unlike the fraction that Road::rate_limit
    // receives.
    static constexpr Row rows[] = {{"primary", "five_hour", 300, ""},
                                   {"secondary", "seven_day", 10080, ""},
                                   {"weekly:Opus", "seven_day_opus", 10080, "Opus"},
                                   {"weekly:Sonnet", "seven_day_sonnet", 10080, "Sonnet"}};
    for (const auto& row : rows) {
      const auto* window_member = member(limits, row.member);
      if (!window_member) continue;
      auto used = finite_number(member(*window_member, "utilization"));
      if (!used) continue;
      auto window = limit_window(row.minutes, reset_time(member(*window_member, "resets_at")), *used);
      if (!row.scope.empty()) window.as_object()["scope"] = row.scope;
      windows[row.key] = std::move(window);
    }
  }
  // With no usable window the result is null, not an empty object.
  if (windows.empty()) return nullptr;
  return windows;
}

// The two requests are independent: if the first cannot be sent, that is noted as an activity and
// the second is still tried.
void Road::request_usage() {
  if (process_exited()) return;
  if (auto sent = send_control(json::object{{"subtype", "get_context_usage"}, {"detail", "summary"}},
                                 claude::control::ContextUsage{});
      !sent)
    state_.add_activity("Context usage unknown · " + sent.error());
  if (auto sent = send_control(json::object{{"subtype", "get_usage"}, {"skip_behaviors", true}},
                                 claude::control::PlanUsage{});
      !sent)
    state_.add_activity("Plan usage unknown · " + sent.error());
}

void Road::context_usage(const json::value& answer) {
  auto used = unsigned_of(member(answer, "totalTokens"));
  auto size = unsigned_of(member(answer, "maxTokens"));
  // An answer without both counts, or with a zero size, leaves the last known values standing and
  // pushes no event.
  if (!used || !size || *size == 0) return;
  state_.context_used = *used;
  state_.context_size = *size;
  auto percent = finite_number(member(answer, "percentage"));
  if (percent && *percent >= 0 && *percent <= 100) state_.context_percent = *percent;
  else state_.context_percent.reset();
  push_event(structured::ContextUsage{*used, *size}, current_turn());
}

// Replaces the whole stored usage, including windows that rate_limit merged in since the last
// answer; without available limits it becomes null.
void Road::plan_usage(const json::value& answer) {
  const auto* available = member(answer, "rate_limits_available");
  if (available && available->is_bool() && available->get_bool()) {
    const auto* limits = member(answer, "rate_limits");
    state_.usage = plan_windows(limits ? *limits : json::value(nullptr));
  } else {
    state_.usage = nullptr;
  }
}

// Updates a single window and keeps the others. An event of another type, or one without a
// utilization, changes no window but is still added as an activity.
void Road::rate_limit(const json::value& info) {
  const auto type = text_member(info, "rateLimitType");
  const auto utilization = finite_number(member(info, "utilization"));
  std::optional<std::pair<std::string_view, std::uint64_t>> window;
  if (type == "five_hour") window = {"primary", 300};
  else if (type == "seven_day") window = {"secondary", 10080};
  if (window && utilization) {
    if (!state_.usage.is_object()) state_.usage = json::object{};
    // The event gives a fraction and a numeric reset time: 0.42 is stored as 42, and the activity
    // ends in "42%".
    state_.usage.as_object()[window->first] =
        limit_window(window->second, unsigned_of(member(info, "resetsAt")), *utilization * 100);
  }
  std::string suffix;
  if (utilization) suffix = fmt::format(" · {}%", std::lround(std::clamp(*utilization * 100, 0.0, 100.0)));
  state_.add_activity(
      fmt::format("Usage {} · {}{}", type.value_or("usage"), text_member(info, "status").value_or("allowed"), suffix));
}

}  // namespace acp::claude
