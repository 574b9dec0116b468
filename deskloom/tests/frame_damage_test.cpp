// Which part of the window a frame changes: the comparison of draw lists and the cut of the renderer's
// scissor boxes to that part.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>

#include <imgui.h>

#include "base/build_paths.hpp"
#include "gui/frame_damage.hpp"
#include "gui/headless.hpp"
#include "window_test_support.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace frame_damage_test {

namespace {

using gui::DamageKind;
using gui::DamageRect;

// Two windows side by side: a counter on the left, fixed text on the right, and, when asked, a
// popup window over the middle.
struct Scene {
  std::string counter = "count 1";
  bool popup = false;

  void draw() const {
    const ImGuiWindowFlags fixed = ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_NoResize;
    ImGui::SetNextWindowPos(ImVec2(20, 20));
    ImGui::SetNextWindowSize(ImVec2(300, 200));
    ImGui::Begin("Counter", nullptr, fixed);
    ImGui::TextUnformatted("always the same");
    ImGui::TextUnformatted(counter.c_str());
    ImGui::End();
    ImGui::SetNextWindowPos(ImVec2(700, 20));
    ImGui::SetNextWindowSize(ImVec2(300, 200));
    ImGui::Begin("Still", nullptr, fixed);
    ImGui::TextUnformatted("nothing here changes");
    ImGui::End();
    if (popup) {
      ImGui::SetNextWindowPos(ImVec2(400, 300));
      ImGui::SetNextWindowSize(ImVec2(200, 100));
      // Not focused on appearing: the focused window's title bar would change colour too.
      ImGui::Begin("Popup", nullptr, fixed | ImGuiWindowFlags_NoFocusOnAppearing);
      ImGui::TextUnformatted("over the middle");
      ImGui::End();
    }
  }
};

bool inside(const DamageRect& rect, const DamageRect& bounds) {
  return rect.x0 >= bounds.x0 && rect.y0 >= bounds.y0 && rect.x1 <= bounds.x1 && rect.y1 <= bounds.y1;
}

TEST(FrameDamage, OnlyWhatChangedIsDrawnAgainAndAnUnchangedFrameNotAtAll) {
  gui::HeadlessHost host(1024, 600);
  Scene scene;
  gui::FrameDamage damage;
  auto next = [&](std::uint64_t textures = 0) {
    host.raw_frame([&] { scene.draw(); });
    return damage.compare(*host.draw_data(), textures);
  };
  // The toolkit settles its windows' sizes over the first frames.
  for (int i = 0; i < 3; ++i) next();
  EXPECT_EQ(next().kind, DamageKind::none);

  scene.counter = "count 22";
  const auto counted = next();
  ASSERT_EQ(counted.kind, DamageKind::part);
  // Within the counter's window, below its first line, and nowhere near the still window.
  EXPECT_TRUE(inside(counted.rect, {19, 19, 321, 221})) << counted.rect.x0 << "," << counted.rect.y0 << " "
                                                       << counted.rect.x1 << "," << counted.rect.y1;
  EXPECT_GT(counted.rect.y0, 40);
  EXPECT_LT(counted.rect.area(), 300 * 40);
  EXPECT_EQ(next().kind, DamageKind::none);

  // A window that opens, then closes: drawn again where it is, then where it was.
  scene.popup = true;
  const auto opened = next();
  ASSERT_EQ(opened.kind, DamageKind::part);
  EXPECT_TRUE(inside({400, 300, 600, 400}, opened.rect));
  EXPECT_TRUE(inside(opened.rect, {396, 296, 604, 404})) << opened.rect.x0 << "," << opened.rect.y0 << " "
                                                       << opened.rect.x1 << "," << opened.rect.y1;
  scene.popup = false;
  const auto closed = next();
  ASSERT_EQ(closed.kind, DamageKind::part);
  EXPECT_TRUE(inside({400, 300, 600, 400}, closed.rect));
  EXPECT_TRUE(inside(closed.rect, {396, 296, 604, 404}));

  // A new texture may carry the name of a deleted one: the whole window, once.
  EXPECT_EQ(next(1).kind, DamageKind::whole);
  EXPECT_EQ(next(1).kind, DamageKind::none);
  // An idle window gives back its scratch copy and still knows its last frame: a frame that shows
  // nothing new is not drawn.
  damage.release();
  EXPECT_EQ(next(1).kind, DamageKind::none);
  // What changes after a release is found where it changed, as before.
  damage.release();
  scene.counter = "count 23";
  const auto recounted = next(1);
  ASSERT_EQ(recounted.kind, DamageKind::part);
  EXPECT_TRUE(inside(recounted.rect, {19, 19, 321, 221})) << recounted.rect.x0 << "," << recounted.rect.y0 << " "
                                                         << recounted.rect.x1 << "," << recounted.rect.y1;
  // Pixels kept of the last frame are gone (the window was uncovered): the whole window, once.
  damage.forget();
  EXPECT_EQ(next(1).kind, DamageKind::whole);
  EXPECT_EQ(next(1).kind, DamageKind::none);
}

TEST(FrameDamage, ANewSizeDrawsTheWholeWindow) {
  gui::FrameDamage damage;
  Scene scene;
  gui::HeadlessHost small(800, 600);
  for (int i = 0; i < 3; ++i) small.raw_frame([&] { scene.draw(); });
  EXPECT_EQ(damage.compare(*small.draw_data(), 0).kind, DamageKind::whole);
  EXPECT_EQ(damage.compare(*small.draw_data(), 0).kind, DamageKind::none);
  gui::HeadlessHost large(1024, 600);
  for (int i = 0; i < 3; ++i) large.raw_frame([&] { scene.draw(); });
  EXPECT_EQ(damage.compare(*large.draw_data(), 0).kind, DamageKind::whole);
}

// The renderer's box after the cut is exactly its box before, within the damaged rectangle, for
// clip rectangles that fall between pixels and scales whose products are not whole.
TEST(FrameDamage, TheCutScissorBoxIsTheRenderersBoxWithinTheDamage) {
  struct Case {
    ImVec2 scale;
    ImVec4 clip;
    DamageRect damage;
  };
  const Case cases[] = {
      {{1, 1}, {10.5f, 20.5f, 200.7f, 300.2f}, {100, 100, 150, 150}},   // inside the clip
      {{1, 1}, {10.5f, 20.5f, 200.7f, 300.2f}, {0, 0, 1000, 700}},      // all of the clip
      {{1, 1}, {10.5f, 20.5f, 200.7f, 300.2f}, {199, 299, 400, 400}},   // across its far corner
      {{1, 1}, {10.5f, 20.5f, 200.7f, 300.2f}, {0, 0, 11, 21}},         // across its near corner
      {{1, 1}, {0, 0, 1000, 700}, {0, 0, 1000, 700}},                    // the whole window
      {{1, 1}, {0, 0, 1000, 700}, {0, 699, 1000, 700}},                  // the last row
      {{1.25f, 1.25f}, {10.3f, 7.9f, 333.3f, 250.1f}, {13, 10, 417, 313}},
      {{1.25f, 1.25f}, {10.3f, 7.9f, 333.3f, 250.1f}, {50, 60, 70, 80}},
      {{2, 2}, {-5, -5, 100.25f, 100.75f}, {0, 0, 2000, 1400}},          // a clip starting off screen
      {{1.5f, 1.75f}, {3.1f, 2.9f, 601.6f, 399.9f}, {7, 6, 901, 699}},
      {{1, 1}, {10, 10, 20, 20}, {30, 30, 40, 40}},                      // apart: nothing drawn
  };
  gui::HeadlessHost host;  // the toolkit's context, which draw lists need
  for (const Case& c : cases) {
    ImDrawList list(ImGui::GetDrawListSharedData());
    ImDrawCmd command;
    command.ClipRect = c.clip;
    list.CmdBuffer.push_back(command);
    ImDrawList* lists[] = {&list};
    ImDrawData data;
    data.Valid = true;
    data.CmdLists = lists;
    data.CmdListsCount = 1;
    data.DisplayPos = ImVec2(0, 0);
    data.DisplaySize = ImVec2(1000, 700);
    data.FramebufferScale = c.scale;
    const DamageRect before = gui::scissor_box(data, c.clip);
    gui::clip_to_damage(data, c.damage);
    const DamageRect after = gui::scissor_box(data, list.CmdBuffer[0].ClipRect);
    DamageRect expected{std::max(before.x0, c.damage.x0), std::max(before.y0, c.damage.y0),
                        std::min(before.x1, c.damage.x1), std::min(before.y1, c.damage.y1)};
    if (expected.empty()) {
      EXPECT_TRUE(after.empty()) << c.clip.x << " " << c.damage.x0;
    } else {
      EXPECT_EQ(after, expected) << "scale " << c.scale.x << " clip " << c.clip.x << "," << c.clip.y << " damage "
                                 << c.damage.x0 << "," << c.damage.y0 << ": got " << after.x0 << "," << after.y0
                                 << " " << after.x1 << "," << after.y1;
    }
    data.CmdLists = nullptr;  // the list is the test's own
  }
}

// The window drawn step by step, each frame only where it changed, ends as the same picture as the
// last step drawn whole; so does the window that rests halfway, long enough to go idle and release
// its kept frame, and then goes on. Under the software renderer those frames are also shown only
// where they changed: what the X server then shows in the window is exactly what it shows when
// every frame is shown whole.
TEST(FrameDamageWindow, FramesDrawnOnlyWhereTheyChangedAddUpToTheWholeFrame) {
  namespace fs = std::filesystem;
  using namespace std::chrono_literals;
  if (!window_test::have("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
  char pattern[] = "/tmp/loomhall-damage-XXXXXX";
  const fs::path out = mkdtemp(pattern);
  fs::create_directory(out / "whole");
  for (const auto& [mode, folder, whole] : {std::tuple{"steps", out, false}, std::tuple{"rested", out, false},
                                            std::tuple{"final", out, false}, std::tuple{"steps", out / "whole", true}}) {
    base::process::EnvPairs env{{"LOOMHALL_TRACE", "1"}};
    if (whole) env.emplace_back("LOOMHALL_WHOLE_PRESENT", "1");
    const window_test::XvfbRun run =
        window_test::run({"-a", "-n", window_test::display(), "-s", "-screen 0 1600x1000x24",
                          std::string(build_paths::binary_dir()) + "/damage_window", folder.string(), mode},
                         env, 120s);
    ASSERT_EQ(run.code, 0) << mode << (whole ? ", shown whole" : "") << ": the window did not close by itself";
  }
  const auto steps = window_test::picture(out / "steps.png");
  const auto final = window_test::picture(out / "final.png");
  ASSERT_TRUE(steps && final);
  int whole = 0, part = 0, unchanged = 0;
  ASSERT_EQ(std::sscanf(window_test::slurp(out / "steps.counts").c_str(), "whole %d part %d unchanged %d", &whole,
                        &part, &unchanged), 3);
  // Every step changes the counter, the block and the list: drawn in part, nearly all of them.
  EXPECT_GE(part, 35) << "whole " << whole << " part " << part << " unchanged " << unchanged;
  ASSERT_EQ(steps->width, final->width);
  ASSERT_EQ(steps->height, final->height);
  const auto rested = window_test::picture(out / "rested.png");
  ASSERT_TRUE(rested);
  // The steps were shown in part, unless every frame is to be shown whole.
  const auto shown_in_part = [](const fs::path& trace_file) {
    const std::string trace = window_test::slurp(trace_file);
    std::size_t count = 0;
    for (std::size_t at = trace.find("frame: shown in part"); at != std::string::npos;
         at = trace.find("frame: shown in part", at + 1)) {
      ++count;
    }
    return count;
  };
  EXPECT_GE(shown_in_part(out / "steps.trace"), 30u);
  EXPECT_EQ(shown_in_part(out / "whole" / "steps.trace"), 0u);
  const auto steps_shown = window_test::picture(out / "steps-shown.png");
  const auto rested_shown = window_test::picture(out / "rested-shown.png");
  const auto shown_whole = window_test::picture(out / "whole" / "steps-shown.png");
  ASSERT_TRUE(steps_shown && rested_shown && shown_whole);
  std::size_t differing = 0;
  const auto compare = [&differing](const char* name, const base::image::Image& drawn, const base::image::Image& want) {
    ASSERT_EQ(drawn.width, want.width) << name;
    ASSERT_EQ(drawn.height, want.height) << name;
    for (std::size_t i = 0; i < drawn.rgba.size(); i += 4) {
      if (drawn.rgba[i] != want.rgba[i] || drawn.rgba[i + 1] != want.rgba[i + 1] || drawn.rgba[i + 2] != want.rgba[i + 2]) {
        if (differing++ == 0) {
          ADD_FAILURE() << name << ": first differing pixel at " << (i / 4) % drawn.width << "," << (i / 4) / drawn.width;
        }
      }
    }
  };
  compare("steps", *steps, *final);
  compare("rested", *rested, *final);
  compare("steps shown in part", *steps_shown, *shown_whole);
  compare("rested shown in part", *rested_shown, *shown_whole);
  EXPECT_EQ(differing, 0u);
  std::error_code ignored;
  if (differing == 0) fs::remove_all(out, ignored);
}

}  // namespace

}  // namespace frame_damage_test
