// Usage bars and compact tracks: how each kind of limit report reads at its thresholds, and the
// compact track's geometry in a headless frame.

#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "gui/headless.hpp"
#include "agent_card/agent_card.hpp"
#include "theme/palette.hpp"
#include "usage_view/usage_view.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace usage_view_test {

namespace {

using base::json::Value;

// A parse failure is recorded with the offending text but does not stop the test: the caller gets
// a default Value, and its own expectations then run against that.
Value json(std::string_view text) {
  auto parsed = base::json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(Value());
}

// An unreported track gets a trailing "?", so one vector comparison covers the number of tracks,
// their order, their labels and their reported flags. The plan placeholder, for example, reads as
// "PLAN?".
std::vector<std::string> labels(const std::vector<usage_view::Track>& tracks) {
  std::vector<std::string> out;
  for (const auto& track : tracks) out.push_back(track.label + (track.reported ? "" : "?"));
  return out;
}

// Five hours, a day and a week must match to the minute, as 299 shows next to 300. A month is a
// range from 40000 to 50000 minutes, both ends included, with 39999 and 50001 just outside it.
TEST(UsageView, WindowLengthPredicatesAcceptTheirLengthsOnly) {
  struct Case {
    std::uint64_t minutes;
    bool five, day, week, month;
  };
  // The exact lengths are 5 × 60 = 300, 24 × 60 = 1440 and 7 × 1440 = 10080. A month of 30 days is
  // 43200, inside its range. Every case checks all four predicates, so a length accepted by two of
  // them would fail.
  for (const Case& c : {Case{300, true, false, false, false}, Case{299, false, false, false, false},
                        Case{1440, false, true, false, false}, Case{10080, false, false, true, false},
                        Case{39999, false, false, false, false}, Case{40000, false, false, false, true},
                        Case{43200, false, false, false, true}, Case{50000, false, false, false, true},
                        Case{50001, false, false, false, false}}) {
    EXPECT_EQ(usage_view::fn_window_5h(c.minutes), c.five) << c.minutes;
    EXPECT_EQ(usage_view::fn_window_day(c.minutes), c.day) << c.minutes;
    EXPECT_EQ(usage_view::fn_window_week(c.minutes), c.week) << c.minutes;
    EXPECT_EQ(usage_view::fn_window_month(c.minutes), c.month) << c.minutes;
  }
}

TEST(UsageView, UsedPercentCountsOnlyFiniteNonNegativeNumbers) {
  struct Case {
    const char* window;
    std::optional<double> used;
  };
  // Zero is a real reading, while a negative number, a numeric string, null and a missing key all
  // give no value. There is no upper limit here: 150 comes back as 150, and clamping is left to
  // the views.
  for (const Case& c : {Case{R"({"usedPercent":42})", 42.0}, Case{R"({"usedPercent":12.5})", 12.5},
                        Case{R"({"usedPercent":0})", 0.0}, Case{R"({"usedPercent":-0.0})", 0.0},
                        Case{R"({"usedPercent":-5})", std::nullopt}, Case{R"({"usedPercent":"40"})", std::nullopt},
                        Case{R"({"usedPercent":null})", std::nullopt}, Case{R"({})", std::nullopt},
                        Case{R"({"usedPercent":150})", 150.0}}) {
    const Value window = json(c.window);
    EXPECT_EQ(usage_view::used_percent(&window), c.used) << c.window;
    // Negative zero compares equal to 0.0, so the comparison above cannot tell them apart. The
    // sign bit is checked separately because a kept sign could print as "-0".
    if (c.used && *c.used == 0) {
      EXPECT_FALSE(std::signbit(*usage_view::used_percent(&window))) << c.window;
    }
  }
}

TEST(UsageView, FullAccountBarsNameTheWindowAndItsReset) {
  // The reset times below are read against this clock, in seconds: 1005400 lies 5400 seconds
  // ahead, which reads as "1h 30m", and a reset equal to the clock already counts as due.
  const std::uint64_t now = 1'000'000;
  struct Case {
    std::string report;
    std::vector<std::pair<std::string, std::string>> bars;  // label, text; empty: not reported
  };
  // The label comes from the window's length, with "60-minute" for a length that has no name of
  // its own, and falls back to the window's key when no length is sent. A reset written as
  // 1005400.0 adds no reset text. A blank scope still makes a window scoped, so "Alpha" is shown,
  // but once trimmed it adds no parentheses.
  const Case cases[] = {
      {R"({"primary":{"usedPercent":150,"windowDurationMins":300}})", {{"5-hour limit", "150% used"}}},
      {R"({"primary":{"usedPercent":20,"windowDurationMins":10080,"resetsAt":1005400}})",
       {{"Weekly limit", "20% used · resets in 1h 30m"}}},
      {R"({"primary":{"usedPercent":20,"windowDurationMins":60,"resetsAt":1000000}})",
       {{"60-minute limit", "20% used · reset due; awaiting update"}}},
      {R"({"primary":{"usedPercent":20,"resetsAt":1005400.0}})", {{"primary limit", "20% used"}}},
      {R"({"secondary":{"usedPercent":7.4,"windowDurationMins":300,"scope":"  pro  "}})",
       {{"5-hour limit (pro)", "7% used"}}},
      {R"({"primary":{"usedPercent":-5,"windowDurationMins":300}})", {}},
      {R"({"primary":{"usedPercent":"5","windowDurationMins":300}})", {}},
      {R"([1,2])", {}},
      // Other scoped windows follow primary and secondary in byte order of their names; unscoped
      // ones are not shown.
      {R"({"zeta":{"usedPercent":1,"scope":"z"},"Alpha":{"usedPercent":2,"scope":" "},"plain":{"usedPercent":3},)"
       R"("primary":{"usedPercent":4,"windowDurationMins":300}})",
       {{"5-hour limit", "4% used"}, {"Alpha limit", "2% used"}, {"zeta limit (z)", "1% used"}}},
  };
  for (const Case& c : cases) {
    const auto bars = usage_view::quota_rows(json(c.report), now);
    // With nothing usable in the report, quota_rows returns one placeholder row, not an empty
    // list. The size is asserted before bars[0] is read.
    if (c.bars.empty()) {
      ASSERT_EQ(bars.size(), 1u) << c.report;
      EXPECT_EQ(bars[0].label, "Account limits");
      EXPECT_FALSE(bars[0].reported);
      EXPECT_EQ(bars[0].text, "not reported by provider");
      continue;
    }
    ASSERT_EQ(bars.size(), c.bars.size()) << c.report;
    for (std::size_t i = 0; i < bars.size(); ++i) {
      EXPECT_TRUE(bars[i].reported);
      EXPECT_EQ(bars[i].label, c.bars[i].first) << c.report;
      EXPECT_EQ(bars[i].text, c.bars[i].second) << c.report;
    }
  }
  // The fraction is the percent over 100, so 150 gives 1.5.
  EXPECT_FLOAT_EQ(usage_view::quota_rows(json(cases[0].report), now)[0].fraction, 1.5f)
      << "the meter clamps the fill, the text keeps 150 %";
}

TEST(UsageView, ContextReadsNotReportedWithoutAWindow) {
  EXPECT_FALSE(usage_view::context_row(10, 0).reported) << "a window of 0 tokens divides nothing";
  EXPECT_EQ(usage_view::context_row(10, 0).text, "not reported yet");
  EXPECT_FALSE(usage_view::context_row(std::nullopt, 100).reported);
  // 52000 / 200000 = 0.26: the text shows it as a whole percent and the fraction keeps it as a
  // share of one.
  EXPECT_EQ(usage_view::context_row(52'000, 200'000).text, "26% used · 52000 / 200000 tokens");
  EXPECT_FLOAT_EQ(usage_view::context_row(52'000, 200'000).fraction, 0.26f);

  EXPECT_EQ(usage_view::compact_context_row(10, 0).hover, "Context · not reported yet");
  // 300 of 200 tokens would be 150 %. The compact track stops at 100, while its hover text keeps
  // the two counts as given.
  const auto over = usage_view::compact_context_row(300, 200);
  EXPECT_EQ(over.percent, 100.0f);
  EXPECT_EQ(over.hover, "Context · 300 / 200 tokens");
  struct Case {
    bool reported;
    float percent;
    bool shown;
    float clamped;
    const char* hover;
  };
  // Values outside 0 to 100 are clamped before the hover text is made, so -3 reads 0.0% and 250
  // reads 100.0%. NaN is treated as unreported even when the flag says otherwise, and an
  // unreported track holds percent 0 whatever was passed in.
  for (const Case& c : {Case{true, 12.34f, true, 12.34f, "Context · 12.3% used"},
                        Case{true, -3, true, 0, "Context · 0.0% used"},
                        Case{true, 250, true, 100, "Context · 100.0% used"},
                        Case{true, NAN, false, 0, "Context · not reported yet"},
                        Case{false, 50, false, 0, "Context · not reported yet"}}) {
    const auto track = usage_view::compact_context_percent_row(c.reported, c.percent);
    EXPECT_EQ(track.label, "CTX");
    EXPECT_EQ(track.reported, c.shown) << c.percent;
    EXPECT_FLOAT_EQ(track.percent, c.clamped) << c.percent;
    EXPECT_EQ(track.hover, c.hover);
  }
}

TEST(UsageView, CompactAccountTracksPickTheFirstWindowOfEachLength) {
  struct Case {
    std::string report;
    std::vector<std::pair<std::string, float>> reported;  // the rest of 5H, DAY, WEEK, MONTH are "—"
  };
  // In the WEEK case "a" wins with 10 although "b" comes first in the text, so the order of
  // writing does not decide. The expected percents are clamped ones: 150 is listed as 100.
  const Case cases[] = {
      {R"({"primary":{"usedPercent":150,"windowDurationMins":300}})", {{"5H", 100}}},
      {R"({"m":{"usedPercent":30,"windowDurationMins":45000}})", {{"MONTH", 30}}},
      {R"({"m":{"usedPercent":30,"windowDurationMins":43200}})", {{"MONTH", 30}}},
      {R"({"b":{"usedPercent":60,"windowDurationMins":10080},"a":{"usedPercent":10,"windowDurationMins":10080}})",
       {{"WEEK", 10}}},
      // The first window of a length decides even when its percent does not count.
      {R"({"a":{"usedPercent":-1,"windowDurationMins":1440},"b":{"usedPercent":5,"windowDurationMins":1440}})", {}},
      {R"("not an object")", {}},
  };
  for (const Case& c : cases) {
    const auto tracks = usage_view::compact_quota_rows(json(c.report));
    // All four tracks come back in a fixed order even for a report that is not an object, which
    // lets the loop below index them by position.
    ASSERT_EQ(tracks.size(), 4u);
    const char* names[] = {"5H", "DAY", "WEEK", "MONTH"};
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(tracks[i].label, names[i]);
      auto found = std::find_if(c.reported.begin(), c.reported.end(), [&](const auto& r) { return r.first == names[i]; });
      if (found == c.reported.end()) {
        EXPECT_FALSE(tracks[i].reported) << c.report << " " << names[i];
        EXPECT_EQ(tracks[i].hover, std::string(names[i]) + " account limit · not reported");
      } else {
        EXPECT_TRUE(tracks[i].reported) << c.report << " " << names[i];
        EXPECT_FLOAT_EQ(tracks[i].percent, found->second) << c.report;
        // The hover text is built from the clamped percent, so a report of 150 reads "100% used"
        // here, whereas the full bar for the same report says 150%.
        EXPECT_EQ(tracks[i].hover, fmt::format("{} account limit · {:.0f}% used", names[i], found->second));
      }
    }
  }
}

TEST(UsageView, PlanTracksOrderScopesAfterTheirWindowAndDrawEachLabelOnce) {
  struct Case {
    std::string report;
    std::vector<std::string> labels;
  };
  // A scoped window takes its scope in capitals as its label. Two windows with the same label give
  // one track: the same scope twice gives one "X", and 43200 and 45000 minutes both read as MONTH.
  // In the "PLAN?" case one window has a negative percent and the other a length without a track,
  // so only the placeholder is left.
  const Case cases[] = {
      {R"({"w2":{"usedPercent":5,"windowDurationMins":10080,"scope":" opus "},)"
       R"("w1":{"usedPercent":9,"windowDurationMins":10080},"d":{"usedPercent":1,"windowDurationMins":300}})",
       {"5H", "WEEK", "OPUS"}},
      {R"({"a":{"usedPercent":5,"windowDurationMins":10080,"scope":"x"},"b":{"usedPercent":7,"windowDurationMins":10080,"scope":"x"}})",
       {"X"}},
      {R"({"a":{"usedPercent":5,"windowDurationMins":43200},"b":{"usedPercent":7,"windowDurationMins":45000}})",
       {"MONTH"}},
      {R"({"a":{"usedPercent":-5,"windowDurationMins":300},"b":{"usedPercent":7,"windowDurationMins":60}})", {"PLAN?"}},
      {R"(null)", {"PLAN?"}},
  };
  for (const Case& c : cases) EXPECT_EQ(labels(usage_view::compact_plan_rows(json(c.report))), c.labels) << c.report;

  const auto scoped = usage_view::compact_plan_rows(json(cases[0].report));
  EXPECT_EQ(scoped[2].hover, "WEEK plan limit (opus) · 5% used") << "the scope as sent, trimmed";
  EXPECT_EQ(scoped[1].hover, "WEEK plan limit · 9% used");
  EXPECT_EQ(usage_view::compact_plan_rows(json("null"))[0].hover, "Plan limits · not reported by provider");
}

// The compact track takes 13 points and at least 72 wide; its fill reaches the percent of the
// track between 38 points from the left and 24 from the right.
TEST(UsageView, CompactTrackFillsItsShareOfTheTrack) {
  gui::HeadlessHost host(800, 600);
  struct Case {
    float available;
    float percent;
    float width;
  };
  // At 300 wide the track is 300 - 38 - 24 = 238 points, so 50 % fills 119 of them. With 40
  // available the width rises to the minimum of 72, leaving a track of 10 points.
  for (const Case& c : {Case{300, 50, 300}, Case{40, 100, 72}, Case{200, 0, 200}}) {
    ImRect item;
    // The rectangle starts inside out, so the first point added sets both corners. It stays
    // inverted when nothing is filled.
    ImRect filled(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
    host.frame([&] {
      ImGui::SetCursorScreenPos(ImVec2(20, 30));
      ImGui::BeginChild("##host", ImVec2(c.available, 40));
      // Only vertices added after this point belong to the track.
      const int before = ImGui::GetWindowDrawList()->VtxBuffer.Size;
      usage_view::compact_track("WEEK", true, "hover", c.percent);
      // Read before EndChild, which submits the child window as an item itself and would replace
      // the last item's rectangle.
      item = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
      const ImDrawList* list = ImGui::GetWindowDrawList();
      for (int i = before; i < list->VtxBuffer.Size; ++i) {
        // The fill is recognised by its exact colour. The transparent outer vertices of its
        // anti-aliased edge do not match, hence the tolerances further down.
        if (list->VtxBuffer[i].col != theme::to_im(theme::rgb(0x00EDFF))) continue;
        filled.Add(list->VtxBuffer[i].pos);
      }
      ImGui::EndChild();
    });
    EXPECT_FLOAT_EQ(item.GetHeight(), 13) << c.available;
    EXPECT_FLOAT_EQ(item.GetWidth(), c.width) << c.available;
    const float track_width = c.width - 38 - 24;
    // Nothing is drawn in the fill colour at 0 %, so there is no extent to measure.
    if (c.percent == 0) continue;
    EXPECT_NEAR(filled.Min.x, item.Min.x + 38, 0.6f) << c.available;
    EXPECT_NEAR(filled.Max.x, item.Min.x + 38 + track_width * c.percent / 100, 0.6f) << c.available;
    // 4 points high; the anti-aliased edge lies half a point inside on each side.
    EXPECT_NEAR(filled.GetHeight(), 3.5f, 0.6f);
  }
}

}  // namespace

namespace {

// The identity card draws the account tracks under its retire button, inside its right column
// and within its 92-point identity row.
TEST(UsageView, IdentityCardTracksStayInTheRightColumnOfTheIdentityRow) {
  gui::HeadlessHost host(900, 600);
  theme::apply(host.context().imgui());
  // The card keeps only a pointer to this value, so it has to outlive both frames.
  const Value limits = json(R"({"primary":{"usedPercent":50,"windowDurationMins":300},)"
                            R"("secondary":{"usedPercent":100,"windowDurationMins":10080}})");
  ImRect filled(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
  ImVec2 origin, end;
  auto draw = [&] {
    inspector_card::HeaderCard card;
    card.provider = "Claude";
    card.name = "Agent";
    card.can_retire = true;
    card.account_limits = &limits;
    origin = ImGui::GetCursorScreenPos();
    const int before = ImGui::GetWindowDrawList()->VtxBuffer.Size;
    inspector_card::identity_card(card, nullptr);
    end = ImGui::GetCursorScreenPos();
    const ImDrawList* list = ImGui::GetWindowDrawList();
    // Reset on each run, so the expectations see the second frame's extent alone and not the union
    // of both.
    filled = ImRect(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
    for (int i = before; i < list->VtxBuffer.Size; ++i) {
      if (list->VtxBuffer[i].col == theme::to_im(theme::rgb(0x00EDFF))) filled.Add(list->VtxBuffer[i].pos);
    }
  };
  host.frame(draw);
  host.frame(draw);
  // This must stop the test: a rectangle that was never filled is still inside out and would pass
  // all the bounds below.
  ASSERT_LT(filled.Min.x, filled.Max.x) << "the 5H and WEEK tracks are filled";
  const float inner = 900 - 2 * 14;  // the root window's margins hold the card
  // 900 - 28 leaves 872 for the card, and 872 - 28 = 844 is the width that gets split into
  // columns.
  const inspector_card::Columns cols = inspector_card::columns(inner - 2 * 14, 10);
  EXPECT_GE(filled.Min.x, origin.x + cols.left) << "in the right column";
  EXPECT_LE(filled.Max.x, 900);
  EXPECT_LE(filled.Max.y, origin.y + 14 + 92) << "within the identity row";
  EXPECT_GT(end.y, origin.y);
}

}  // namespace

}  // namespace usage_view_test
