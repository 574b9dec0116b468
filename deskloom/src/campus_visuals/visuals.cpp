/*
 * Draws agents as tinted robots and decides which caption, colour, figure and tint a status, role
 * or name gets. Tint, and a worker's figure, are computed from the name's hash, so no choice is
 * stored per agent. Pictures are decoded and uploaded on the first request in a GUI context and
 * kept in that context's memory, where later calls find them. The robot and badge functions test
 * the clip rectangle first and then add textured quads to the caller's draw list; a Working robot
 * also gets pulsing lights.
 */
#include "campus_visuals/visuals.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include <GL/gl.h>

#include "base/diag.hpp"
#include "base/hash.hpp"
#include "base/image.hpp"
#include "theme/kit.hpp"

namespace campus_visuals {

namespace {

struct StatusLook {
  std::string_view caption;
  theme::Color colour;
};

// Indexed by the numeric value of Status, so the rows must keep the enum's order: Completed is 3
// and finds "Turn finished". A status added to the enum needs its row at the same place.
constexpr StatusLook status_looks[] = {
    {"Ready", theme::rgb(0x00F5A0)},         {"Connecting", theme::rgb(0x00EDFF)},
    {"Working", theme::rgb(0x00EDFF)},       {"Turn finished", theme::rgb(0x00F5A0)},
    {"Needs approval", theme::rgb(0xFFB20A)}, {"Needs attention", theme::rgb(0xFF6A8A)},
    {"Account limit", theme::rgb(0xFFB20A)}, {"Paused", theme::rgb(0xA0A0AA)},
    {"Offline", theme::rgb(0xA0A0AA)},       {"Terminal running", theme::rgb(0xA0A0AA)}};

// Row i belongs to figure i. Figures 1 and 4 have one light; their second point is filler that
// light_counts keeps out of the span.
const ImVec2 figure_lights[][2] = {{{22.5f, 8}, {41.5f, 8}}, {{32, 5}, {0, 0}},       {{16.5f, 10.5f}, {47.5f, 10.5f}},
                                       {{10, 17}, {54, 17}},     {{32, 10}, {0, 0}},     {{9.5f, 14}, {54.5f, 14}}};
constexpr std::size_t light_counts[] = {2, 1, 2, 2, 1, 2};

// The key under which each GUI context keeps its atlas.
constexpr std::string_view atlas_key = "website-robots-tint-v2";

// A rectangle that only touches the clip edge still counts as visible. With an empty clip stack
// the rectangle in the list's command header is used.
bool outside_clip(ImDrawList* list, const ImRect& rect) {
  const ImVec4 clip = list->_ClipRectStack.Size ? list->_ClipRectStack.back() : list->_CmdHeader.ClipRect;
  return rect.Max.x < clip.x || rect.Min.x > clip.z || rect.Max.y < clip.y || rect.Min.y > clip.w;
}

ImVec2 figure_uv(int figure) { return ImVec2(static_cast<float>(figure) / figure_count, 0); }

}  // namespace

std::string_view status_caption(Status status) { return status_looks[static_cast<std::size_t>(status)].caption; }
theme::Color status_colour(Status status) { return status_looks[static_cast<std::size_t>(status)].colour; }
theme::Color status_light(Status status) {
  switch (status) {
    case Status::Paused:
    case Status::Offline:
    case Status::Terminal:
      return theme::TEXT_DIM;
    default:
      return status_colour(status);
  }
}

std::string_view role_caption(Role role) {
  switch (role) {
    case Role::GroupManager:
      return "Group manager";
    case Role::WorkspaceManager:
      return "Workspace manager";
    case Role::Worker:
      break;
  }
  return "Worker";
}

theme::Color provider_color(std::string_view name) {
  if (name == "Codex") return theme::rgb(0x55EBC1);
  if (name == "Cursor") return theme::rgb(0x5FB0FF);
  if (name == "Kiro CLI") return theme::rgb(0xB67BFF);
  if (name == "OpenCode") return theme::rgb(0xDAE0EB);
  if (name == "Claude Code") return theme::rgb(0xF8A171);
  return theme::rgb(0xA0A0AA);
}

std::uint64_t name_hash(std::string_view name) { return base::fnv1a64(name); }

int figure(Role role, std::string_view name) {
  switch (role) {
    case Role::WorkspaceManager:
      return 0;
    case Role::GroupManager:
      return 1;
    case Role::Worker:
      break;
  }
  // Dividing by 12 drops the part of the hash that tint uses, so figure and tint vary separately:
  // hash 100 gives tint 4 and figure 8 mod 6 = 2.
  return static_cast<int>((name_hash(name) / 12) % figure_count);
}

theme::Color tint(std::string_view name) { return tint_palette[name_hash(name) % 12]; }

// A figure out of range is clamped to 0–5. The span points into static arrays, so it stays valid
// after the call.
std::span<const ImVec2> lights(int figure) {
  const auto i = static_cast<std::size_t>(std::clamp(figure, 0, figure_count - 1));
  return {figure_lights[i], light_counts[i]};
}

float light_brightness(std::size_t light, std::string_view name, double t, bool reduced_motion) {
  if (reduced_motion) return 0.75f;
  // The name shifts the start by less than a second, so robots with different names need not pulse
  // in step. The two lights run in opposite phase: when the sine is 1, light 0 has k = 1 and
  // brightness 1.0, light 1 has k = 0 and brightness 0.18.
  const double phase = static_cast<double>(name_hash(name) % 997) / 997.0 + t;
  const double s = std::sin(phase * 2 * std::numbers::pi / 0.9);
  const double k = light == 0 ? s * 0.5 + 0.5 : -s * 0.5 + 0.5;
  return static_cast<float>(k * 0.82 + 0.18);
}

gui::TextureHandle robot_atlas(gui::Context& context) {
  const std::uint32_t key = ImHashStr(atlas_key.data(), atlas_key.size());
  if (auto* kept = context.memory().find<gui::TextureHandle>(key)) return *kept;
  auto decoded = base::image::decode(robots_png());
  if (!decoded || decoded->rgba.size() < static_cast<std::size_t>(decoded->width) * decoded->height * 4) {
    // The atlas is part of the build; a picture that does not decode is a broken build.
    base::diag::emit("campus: the built-in robot atlas does not decode");
    std::abort();
  }
  gui::Image grey = std::move(*decoded);
  // Alpha is left alone and the colour goes to its brightest channel: (200, 120, 40) becomes (200,
  // 200, 200). The robot's tint, multiplied in when it is drawn, then supplies the hue.
  for (std::size_t i = 0; i + 3 < grey.rgba.size(); i += 4) {
    const std::uint8_t top = std::max({grey.rgba[i], grey.rgba[i + 1], grey.rgba[i + 2]});
    grey.rgba[i] = grey.rgba[i + 1] = grey.rgba[i + 2] = top;
  }
  gui::TextureHandle texture = context.textures().create_grey(std::string(atlas_key), grey);
  if (texture->on_gpu) {
    // The figures are pixel art: sampled nearest so that they stay crisp at every scale.
    GLint previous = 0;
    // The texture binding is global GL state, so the previous one is read and put back; later code
    // that relies on it would otherwise work on the atlas.
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture->id));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
  }
  context.memory().put(key, texture);
  return texture;
}

gui::TextureHandle role_badge_atlas(gui::Context& context) {
  constexpr std::string_view key = "campus-role-badges";
  const std::uint32_t id = ImHashStr(key.data(), key.size());
  if (auto* kept = context.memory().find<gui::TextureHandle>(id)) return *kept;
  auto decoded = base::image::decode(role_badges_png());
  if (!decoded) {
    base::diag::emit("campus: the built-in role badges do not decode");
    std::abort();
  }
  gui::TextureHandle texture = context.textures().create(std::string(key), *decoded);
  context.memory().put(id, texture);
  return texture;
}

void role_badge(ImDrawList* list, const ImRect& rect, std::uint8_t specialty, theme::Color tint) {
  // A specialty of 8 or more has no cell in the strip and draws nothing; specialty 3 spans u from
  // 0.375 to 0.5.
  if (outside_clip(list, rect) || !gui::has_current() || specialty >= 8) return;
  const gui::TextureHandle atlas = role_badge_atlas(gui::current());
  list->AddImage(atlas->im_id(), rect.Min, rect.Max, ImVec2(specialty / 8.0f, 0), ImVec2((specialty + 1) / 8.0f, 1),
                 theme::col(tint));
}

void robot_head(ImDrawList* list, const ImRect& rect, Role role, std::string_view name) {
  if (outside_clip(list, rect) || !gui::has_current()) return;
  const gui::TextureHandle atlas = robot_atlas(gui::current());
  const int chosen = figure(role, name);
  const float width = rect.GetWidth();
  const float height = width * 50.0f / 64.0f;
  const ImVec2 c = rect.GetCenter();
  const ImVec2 uv0 = figure_uv(chosen);
  // The head is the top 50 of a cell's 84 units, which is 200 of its 336 pixels. The quad has the
  // same 64:50 shape, so the picture is not stretched.
  const ImVec2 uv1(static_cast<float>(chosen + 1) / figure_count, 200.0f / 336.0f);
  list->AddImage(atlas->im_id(), ImVec2(c.x - width / 2, c.y - height / 2), ImVec2(c.x + width / 2, c.y + height / 2),
                 uv0, uv1, theme::col(tint(name)));
}

void agent_robot(ImDrawList* list, const gui::TextureHandle& atlas, const ImRect& rect, Role role,
                 std::string_view name, Status status, bool reduced_motion) {
  if (outside_clip(list, rect)) return;
  const int chosen = figure(role, name);
  // The smaller of two heights fits the 64:84 figure into the rectangle: 100 × 84 gives min(84,
  // 131.25) = 84 and width 64, while 32 × 100 gives 42 and width 32.
  const float height = std::min(rect.GetHeight(), rect.GetWidth() * 84.0f / 64.0f);
  const float width = height * 64.0f / 84.0f;
  const ImVec2 c = rect.GetCenter();
  const ImVec2 min(c.x - width / 2, c.y - height / 2);
  const theme::Color colour = tint(name);
  list->AddImage(atlas->im_id(), min, ImVec2(min.x + width, min.y + height), figure_uv(chosen),
                 ImVec2(static_cast<float>(chosen + 1) / figure_count, 1), theme::col(colour));
  if (status != Status::Working) return;
  // Screen size of one cell unit: at height 168, u is 2 and a light at (22.5, 8) lands 45 right of
  // and 16 below the figure's corner.
  const float u = height / 84.0f;
  const double t = ImGui::GetCurrentContext() ? ImGui::GetTime() : 0.0;
  const std::span<const ImVec2> points = lights(chosen);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const float k = light_brightness(i, name, t, reduced_motion);
    const ImVec2 at(min.x + points[i].x * u, min.y + points[i].y * u);
    list->AddCircleFilled(at, 6 * u, theme::col(theme::scaled(colour, k * 0.06f)), 16);
    list->AddCircleFilled(at, 4 * u, theme::col(theme::scaled(colour, k * 0.13f)), 16);
    list->AddCircleFilled(at, 2.5f * u, theme::col(theme::scaled(colour, k * 0.35f)), 12);
    const float half = 1.25f * u;
    list->AddRectFilled(ImVec2(at.x - half, at.y - half), ImVec2(at.x + half, at.y + half),
                        theme::col(theme::scaled(colour, k)));
  }
  // The lights' pulse (0.9 s) in ten steps a second, the rate of the other working signs: a
  // working agent's floor keeps a window whose conversation streams unseen at ten frames a second.
  if (!reduced_motion && gui::has_current()) gui::current().request_repaint_after(0.1);
}

void avatar_tile(ImDrawList* list, const ImRect& square, Role role, std::string_view name) {
  const ImVec2 c = square.GetCenter();
  // Only the centre of `square` is used, so a smaller or larger one moves the tile but does not
  // resize it.
  list->AddRectFilled(ImVec2(c.x - 24, c.y - 24), ImVec2(c.x + 24, c.y + 24), theme::col(theme::rgb(0x20232A)), 10.0f);
  robot_head(list, ImRect(ImVec2(c.x - 20, c.y - 20), ImVec2(c.x + 20, c.y + 20)), role, name);
}

}  // namespace campus_visuals
