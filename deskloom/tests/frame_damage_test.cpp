// Which part of the window a frame changes: the comparison of draw lists and the cut of the renderer's
// scissor boxes to that part.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <imgui.h>

#include "base/build_paths.hpp"
#include "base/fs/fd.hpp"
#include "base/process/process.hpp"
#include "gui/frame_damage.hpp"
#include "gui/headless.hpp"
#include "window_program.hpp"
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

// Two small changes far apart in one window (a spinner at the top, a clock at the bottom, text that
// stays between them) are two small parts, not the rectangle around both; the parts lie within the
// bounds, which still hold both.
TEST(FrameDamage, ChangesFarApartAreSeparatePartsWithoutWhatLiesBetween) {
  gui::HeadlessHost host(1024, 600);
  std::string top = "tick 1", bottom = "tock 1";
  gui::FrameDamage damage;
  auto next = [&] {
    host.raw_frame([&] {
      ImGui::SetNextWindowPos(ImVec2(20, 20));
      ImGui::SetNextWindowSize(ImVec2(600, 540));
      ImGui::Begin("Both", nullptr, ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove);
      ImGui::TextUnformatted(top.c_str());
      for (int i = 0; i < 24; ++i) ImGui::Text("a line of text that stays the same, number %d", i);
      ImGui::TextUnformatted(bottom.c_str());
      ImGui::End();
    });
    return damage.compare(*host.draw_data(), 0);
  };
  for (int i = 0; i < 3; ++i) next();
  ASSERT_EQ(next().kind, DamageKind::none);
  top = "tick 2";
  bottom = "tock 2";
  const auto changed = next();
  ASSERT_EQ(changed.kind, DamageKind::part);
  ASSERT_EQ(changed.parts.size(), 2u);
  for (const DamageRect& part : changed.parts) {
    EXPECT_TRUE(inside(part, changed.rect));
    EXPECT_LT(part.area(), 120 * 30) << part.x0 << "," << part.y0 << " " << part.x1 << "," << part.y1;
  }
  const DamageRect& upper = changed.parts[0].y0 < changed.parts[1].y0 ? changed.parts[0] : changed.parts[1];
  const DamageRect& lower = changed.parts[0].y0 < changed.parts[1].y0 ? changed.parts[1] : changed.parts[0];
  EXPECT_LT(upper.y1, 80);
  EXPECT_GT(lower.y0, 300);
  EXPECT_EQ(next().kind, DamageKind::none);
  // Where the number of triangles changes, the triangles between cannot be paired: all of them
  // are drawn again, in one part that holds both changes.
  top = "tick 3";
  bottom = "tock 3, longer";
  const auto spread = next();
  ASSERT_EQ(spread.kind, DamageKind::part);
  ASSERT_EQ(spread.parts.size(), 1u);
  EXPECT_EQ(spread.parts[0], spread.rect);
  EXPECT_LT(spread.rect.y0, 80);
  EXPECT_GT(spread.rect.y1, 300);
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

// One pass over several parts: each command once for each part it draws into, cut to it, over the
// triangles that reach into that part; parts that overlap are left to a pass each.
TEST(FrameDamage, APassOverSeveralPartsRunsEachCommandOverItsTrianglesInEachPart) {
  gui::HeadlessHost host;  // the toolkit's context, which draw lists need
  ImDrawList list(ImGui::GetDrawListSharedData());
  const auto triangle = [&list](float x, float y) {
    const auto first = static_cast<ImDrawIdx>(list.VtxBuffer.Size);
    for (const ImVec2 at : {ImVec2(x, y), ImVec2(x + 10, y), ImVec2(x, y + 10)}) {
      ImDrawVert vertex{};
      vertex.pos = at;
      list.VtxBuffer.push_back(vertex);
    }
    for (ImDrawIdx i = 0; i < 3; ++i) list.IdxBuffer.push_back(static_cast<ImDrawIdx>(first + i));
  };
  // The whole window's command, with a triangle near each corner and one in the middle; then a
  // command clipped to the top left, whose triangle lies outside the first part.
  triangle(10, 10);
  triangle(500, 300);
  triangle(900, 600);
  ImDrawCmd everywhere;
  everywhere.ClipRect = ImVec4(0, 0, 1000, 700);
  everywhere.ElemCount = 9;
  list.CmdBuffer.push_back(everywhere);
  triangle(50, 50);
  ImDrawCmd corner;
  corner.ClipRect = ImVec4(0, 0, 100, 100);
  corner.IdxOffset = 9;
  corner.ElemCount = 3;
  list.CmdBuffer.push_back(corner);
  const ImVector<ImDrawIdx> indices = list.IdxBuffer;
  ImDrawList* lists[] = {&list};
  ImDrawData data;
  data.Valid = true;
  data.CmdLists = lists;
  data.CmdListsCount = 1;
  data.DisplayPos = ImVec2(0, 0);
  data.DisplaySize = ImVec2(1000, 700);
  data.FramebufferScale = ImVec2(1, 1);

  gui::PartsPass pass;
  const std::vector<DamageRect> parts = {{5, 5, 30, 30}, {495, 295, 520, 320}};
  ASSERT_TRUE(pass.prepare(data, parts));
  ASSERT_EQ(list.CmdBuffer.Size, 2);
  for (int p = 0; p < 2; ++p) {
    const ImDrawCmd& cut = list.CmdBuffer[p];
    EXPECT_EQ(gui::scissor_box(data, cut.ClipRect), parts[static_cast<std::size_t>(p)]);
    ASSERT_EQ(cut.ElemCount, 3u);
    // The first command's triangle in that part, and no other.
    for (unsigned int v = 0; v < 3; ++v)
      EXPECT_EQ(list.IdxBuffer[static_cast<int>(cut.IdxOffset + v)], indices[p * 3 + static_cast<int>(v)]);
  }
  pass.restore(data);
  ASSERT_EQ(list.CmdBuffer.Size, 2);
  EXPECT_EQ(list.CmdBuffer[1].ElemCount, 3u);
  EXPECT_EQ(list.CmdBuffer[0].ClipRect.z, 1000.0f);
  ASSERT_EQ(list.IdxBuffer.Size, indices.Size);
  EXPECT_TRUE(std::equal(indices.begin(), indices.end(), list.IdxBuffer.begin()));

  // A part that reaches over another's pixels: nothing is changed.
  EXPECT_FALSE(pass.prepare(data, {{5, 5, 30, 30}, {29, 29, 60, 60}}));
  EXPECT_EQ(list.CmdBuffer.Size, 2);
  EXPECT_EQ(list.IdxBuffer.Size, indices.Size);
  pass.restore(data);
  EXPECT_EQ(list.CmdBuffer.Size, 2);
  data.CmdLists = nullptr;  // the list is the test's own
}

// The window drawn step by step, each frame only where it changed, ends as the same picture as the
// last step drawn whole; so does the window that rests halfway, long enough to go idle and release
// its kept frame, and then goes on. Under the software renderer those frames are also shown only
// where they changed: what the X server then shows in the window is exactly what it shows when
// every frame is shown whole.
TEST(FrameDamageWindow, FramesDrawnOnlyWhereTheyChangedAddUpToTheWholeFrame) {
  namespace fs = std::filesystem;
  using namespace std::chrono_literals;
  if (!window_test::have("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  char pattern[] = "/tmp/loomhall-damage-XXXXXX";
  const fs::path out = mkdtemp(pattern);
  fs::create_directory(out / "whole");
  for (const auto& [mode, folder, whole] : {std::tuple{"steps", out, false}, std::tuple{"rested", out, false},
                                            std::tuple{"final", out, false}, std::tuple{"steps", out / "whole", true}}) {
    base::process::EnvPairs env{{"LOOMHALL_TRACE", "1"}};
    if (whole) env.emplace_back("LOOMHALL_WHOLE_PRESENT", "1");
    const window_test::XvfbRun run =
        window_test::run({std::string(build_paths::binary_dir()) + "/damage_window", folder.string(), mode},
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

namespace fs = std::filesystem;

// True as soon as `holds()` is; false when it still does not once `limit` has passed by the steady
// clock (asked once more then, so that a pause that overslept is not taken for an answer).
template <typename Condition>
bool wait_until(Condition&& holds, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const bool late = std::chrono::steady_clock::now() >= deadline;
    if (holds()) return true;
    if (late) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A private X server with openbox managing its windows. The server picks its display itself and
// writes the number once it accepts connections; it never resets, so the short-lived xdotool and
// xprop that come and go never meet a server in the middle of a reset.
struct ManagedDisplay {
  base::process::Child server;
  base::process::Child manager;
  std::string name;
};

// What a short-lived tool prints on the display.
std::string tool_output(const std::string& display, const std::string& program, std::vector<std::string> args) {
  base::process::SpawnOptions options;
  options.program = program;
  options.args = std::move(args);
  options.env.set = {{"DISPLAY", display}};
  options.stdout_mode = base::process::Stdio::Pipe;
  options.stderr_mode = base::process::Stdio::Null;
  auto child = base::process::spawn(options);
  if (!child) return "";
  auto out = base::fs::read_to_end(child->stdout_pipe().get(), 1 << 16);
  (void)child->wait_for(std::chrono::seconds(60));
  return out ? *out : "";
}

std::string start_managed_display(ManagedDisplay& x) {
  auto own = window_test::start_own_x_server("1600x1000x24", std::chrono::seconds(120));
  if (!own) return own.error();
  x.server = std::move(own->server);
  x.name = own->name;
  base::process::SpawnOptions manager;
  manager.program = "openbox";
  manager.args = {"--sm-disable"};
  manager.env.set = {{"DISPLAY", x.name}};
  manager.stdout_mode = base::process::Stdio::Null;
  manager.stderr_mode = base::process::Stdio::Null;
  auto managing = base::process::spawn(manager);
  if (!managing) return "openbox did not start: " + managing.error();
  x.manager = std::move(*managing);
  if (!wait_until([&] { return tool_output(x.name, "xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") !=
                               std::string::npos; },
                  std::chrono::seconds(120)))
    return "openbox never took the screen";
  return "";
}

// The damage window in one of its resized modes, opened on `display` at a size, with the requests
// it takes from the test.
class SizedWindow {
 public:
  SizedWindow(const ManagedDisplay& display, fs::path folder, std::string mode, int width, int height, bool whole)
      : display_(display.name), folder_(std::move(folder)), mode_(std::move(mode)) {
    fs::create_directories(folder_);
    base::process::SpawnOptions options;
    options.program = std::string(build_paths::binary_dir()) + "/damage_window";
    options.args = {folder_.string(), mode_, std::to_string(width), std::to_string(height)};
    options.env.set = {{"DISPLAY", display_}, {"LOOMHALL_TRACE", "1"}, {"ASAN_OPTIONS", "detect_leaks=0"}};
    if (whole) options.env.set.emplace_back("LOOMHALL_WHOLE_PRESENT", "1");
    options.stdout_mode = base::process::Stdio::Null;
    options.stderr_mode = base::process::Stdio::Null;
    auto child = base::process::spawn(options);
    EXPECT_TRUE(child) << (child ? "" : child.error());
    if (child) child_ = std::move(*child);
  }
  ~SizedWindow() {
    if (!child_.valid()) return;
    // Closed as a user closes it; killed only when it does not close.
    (void)child_.signal(SIGTERM);
    (void)child_.wait_for(std::chrono::seconds(30));
    child_.kill_and_reap();
  }

  // The window's X id once it shows; empty when it never does.
  std::string id() {
    if (!id_.empty()) return id_;
    wait_until([&] {
      std::istringstream found(tool_output(display_, "xdotool", {"search", "--pid", std::to_string(child_.pid()),
                                                                 "--name", "^Damage test$"}));
      found >> id_;
      return !id_.empty() || (child_.valid() && child_.try_wait() && child_.status());
    }, std::chrono::seconds(120));
    return id_;
  }
  void xdotool(std::vector<std::string> args) { tool_output(display_, "xdotool", std::move(args)); }
  void request(int number, const std::string& what) {
    window_program::publish(folder_ / "request", std::to_string(number) + " " + what + "\n");
  }
  // Whether the window took request `number` and now shows output that changes in every frame.
  bool ticking(int number) { return window_test::slurp(folder_ / "ticking") == std::to_string(number) + "\n"; }
  // What "<out>/shown" says: "N W H" once the window has shown its picture at rest for request N.
  std::string shown() { return window_test::slurp(folder_ / "shown"); }
  // Whether the window went idle after the last frame it showed: it cleared the buffer it draws
  // into and gave back the memory it keeps.
  bool idle_since_drawn() {
    const std::string trace = window_test::slurp(folder_ / (mode_ + ".trace"));
    const std::size_t idle = trace.rfind("frame: idle release");
    const std::size_t swapped = trace.rfind("frame: swapped"), in_part = trace.rfind("frame: shown in part");
    const std::size_t drawn = swapped == std::string::npos ? in_part
                              : in_part == std::string::npos ? swapped
                                                             : std::max(swapped, in_part);
    return idle != std::string::npos && (drawn == std::string::npos || idle > drawn);
  }
  fs::path picture(int number) const { return folder_ / ("shown-" + std::to_string(number) + ".png"); }
  bool running() { return child_.valid() && !(child_.try_wait() && child_.status()); }

 private:
  std::string display_;
  fs::path folder_;
  std::string mode_;
  base::process::Child child_;
  std::string id_;
};

// Where two pictures of one size differ: their count and the first.
struct Difference {
  std::size_t pixels = 0;
  int x = -1, y = -1;
};

Difference difference(const base::image::Image& a, const base::image::Image& b) {
  Difference d;
  for (std::size_t i = 0; i + 3 < a.rgba.size() && i + 3 < b.rgba.size(); i += 4) {
    if (a.rgba[i] == b.rgba[i] && a.rgba[i + 1] == b.rgba[i + 1] && a.rgba[i + 2] == b.rgba[i + 2]) continue;
    if (d.pixels++ == 0) {
      d.x = static_cast<int>((i / 4) % static_cast<std::size_t>(a.width));
      d.y = static_cast<int>((i / 4) / static_cast<std::size_t>(a.width));
    }
  }
  return d;
}

// The window resized from outside, as a user's window manager does it, grown and shrunk in width,
// in height and in both, twice in a moment, and exposed by a window that covered it: each time what
// the X server shows in it is exactly what a window opened at that size shows once it has drawn
// its first frames whole. Once with output that goes on through every resize (frames kept and shown
// in part), once with nothing changing, when every resize comes after the window went idle, and once
// more so with every frame shown whole.
TEST(FrameDamageWindow, AResizedOrExposedWindowShowsItsWholeFrameAtItsNewSize) {
  for (const char* tool : {"Xvfb", "openbox", "xdotool", "xprop"}) {
    if (!window_test::have(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  char pattern[] = "/tmp/loomhall-resized-XXXXXX";
  const fs::path out = mkdtemp(pattern);
  ManagedDisplay x;
  const std::string why = start_managed_display(x);
  ASSERT_EQ(why, "");
  // The pointer rests in the screen's far corner, over none of the windows: a window under it would
  // show its hover.
  tool_output(x.name, "xdotool", {"mousemove", "1599", "999"});

  struct Step {
    int width = 0, height = 0;
    bool expose = false;
    // A size the window goes to on the way, in the same moment.
    int by_width = 0, by_height = 0;
  };
  const std::vector<Step> steps = {
      {960, 600},                        // as opened
      {1024, 640},                       // grown
      {1280, 720},                       // grown
      {1280, 600},                       // shorter
      {960, 600},                        // narrower
      {1280, 600},                       // wider
      {1280, 720},                       // taller
      {960, 600},                        // shrunk
      {960, 600, true},                  // exposed
      {1280, 720, false, 1024, 640},     // grown twice in a moment
      {1024, 640},                       // shrunk
      {1024, 640, true},                 // exposed
  };
  constexpr auto limit = std::chrono::seconds(120);
  const auto size_of = [](int width, int height) { return std::to_string(width) + " " + std::to_string(height); };
  // What windows opened at each size show once their first frames are drawn, every frame shown whole.
  std::map<std::tuple<std::string, int, int>, fs::path> opened;
  for (const std::string mode : {"changing", "still"}) {
    for (const Step& step : steps) {
      const auto key = std::tuple(mode, step.width, step.height);
      if (opened.contains(key)) continue;
      const fs::path folder = out / ("opened-" + mode + "-" + std::to_string(step.width) + "x" +
                                     std::to_string(step.height));
      SizedWindow window(x, folder, mode, step.width, step.height, true);
      ASSERT_NE(window.id(), "") << folder << ": the window never showed";
      window.request(1, "size " + size_of(step.width, step.height));
      const std::string want = "1 " + size_of(step.width, step.height) + "\n";
      ASSERT_TRUE(wait_until([&] { return window.shown() == want || !window.running(); }, limit) &&
                  window.shown() == want)
          << folder << ": the window says \"" << window.shown() << "\"";
      opened[key] = window.picture(1);
    }
  }
  // The last journey shows every frame whole, as LOOMHALL_WHOLE_PRESENT has it: the idle window's
  // clear leaves the driver at the old size there too.
  const std::pair<std::string, bool> journeys[] = {{"changing", false}, {"still", false}, {"still", true}};
  for (const auto& [mode, whole] : journeys) {
    const std::string journey = mode + (whole ? ", shown whole" : "");
    SizedWindow window(x, out / (mode + (whole ? "-whole" : "")), mode, steps[0].width, steps[0].height, whole);
    ASSERT_NE(window.id(), "") << journey << ": the window never showed";
    // Shown whole, grown and shrunk once is enough.
    for (std::size_t i = 0; i < (whole ? 4 : steps.size()); ++i) {
      const Step& step = steps[i];
      const int number = static_cast<int>(i) + 1;
      // With nothing changing, each resize comes after the window went idle and cleared what it
      // keeps for the driver.
      if (mode == "still" && i > 0) {
        ASSERT_TRUE(wait_until([&] { return window.idle_since_drawn(); }, limit))
            << journey << " step " << number << ": the window never went idle";
      }
      window.request(number, step.expose ? std::string("expose") : "size " + size_of(step.width, step.height));
      if (mode == "changing") {
        ASSERT_TRUE(wait_until([&] { return window.ticking(number); }, limit)) << journey << " step " << number;
      }
      if (i > 0 && !step.expose) {
        if (step.by_width != 0)
          window.xdotool({"windowsize", window.id(), std::to_string(step.by_width), std::to_string(step.by_height)});
        window.xdotool({"windowsize", window.id(), std::to_string(step.width), std::to_string(step.height)});
      }
      const std::string want = std::to_string(number) + " " + size_of(step.width, step.height) + "\n";
      ASSERT_TRUE(wait_until([&] { return window.shown() == want || !window.running(); }, limit) &&
                  window.shown() == want)
          << journey << " step " << number << ": the window says \"" << window.shown() << "\"";
      const auto drawn = window_test::picture(window.picture(number));
      const auto whole = window_test::picture(opened[std::tuple(mode, step.width, step.height)]);
      ASSERT_TRUE(drawn && whole) << window.picture(number);
      ASSERT_EQ(drawn->width, whole->width) << window.picture(number);
      ASSERT_EQ(drawn->height, whole->height) << window.picture(number);
      const Difference d = difference(*drawn, *whole);
      EXPECT_EQ(d.pixels, 0u) << journey << " step " << number << " at " << step.width << "x" << step.height << ": "
                              << d.pixels << " pixels differ, the first at " << d.x << "," << d.y << " ("
                              << window.picture(number) << ")";
      // Every size fits on the screen from its top left corner.
      if (i == 0) window.xdotool({"windowmove", window.id(), "0", "0"});
    }
  }
  std::error_code ignored;
  if (!HasFailure()) fs::remove_all(out, ignored);
}
}  // namespace

}  // namespace frame_damage_test
