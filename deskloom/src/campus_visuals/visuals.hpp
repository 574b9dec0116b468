#pragma once
// How an agent looks wherever it is shown as a robot: the campus status and role words with
// their captions and colours, the provider colours, and the robot figures of the built-in atlas
// (figure and tint chosen from the role and the FNV-1a hash of the display name, so the same
// agent looks the same everywhere without a stored choice).

#include <cstdint>
#include <span>
#include <string_view>

#include <imgui.h>
#include <imgui_internal.h>

#include "base/json/codec.hpp"
#include "gui/context.hpp"
#include "gui/textures.hpp"
#include "theme/palette.hpp"

namespace campus_visuals {

enum class Status : std::uint8_t { Ready, Connecting, Working, Completed, Approval, Error, Quota, Paused, Offline, Terminal };
enum class Role : std::uint8_t { Worker, GroupManager, WorkspaceManager };

inline auto json_enum(base::json::tag<Status>) {
  return base::json::enumeration<Status>({{Status::Ready, "Ready"},
                                          {Status::Connecting, "Connecting"},
                                          {Status::Working, "Working"},
                                          {Status::Completed, "Completed"},
                                          {Status::Approval, "Approval"},
                                          {Status::Error, "Error"},
                                          {Status::Quota, "Quota"},
                                          {Status::Paused, "Paused"},
                                          {Status::Offline, "Offline"},
                                          {Status::Terminal, "Terminal"}});
}
inline auto json_enum(base::json::tag<Role>) {
  return base::json::enumeration<Role>(
      {{Role::Worker, "Worker"}, {Role::GroupManager, "GroupManager"}, {Role::WorkspaceManager, "WorkspaceManager"}});
}

// "Needs approval", "Turn finished", …
std::string_view status_caption(Status status);
theme::Color status_colour(Status status);
// The status light of a desk: grey for Paused, Offline and Terminal, else the caption colour.
theme::Color status_light(Status status);
// "Worker", "Group manager", "Workspace manager".
std::string_view role_caption(Role role);

// The campus colour of a provider by its exact display name; #A0A0AA for any other.
theme::Color provider_color(std::string_view display_name);

// --- robots ---

inline constexpr int figure_count = 6;
inline constexpr theme::Color tint_palette[12] = {
    theme::rgb(0x40E1FF), theme::rgb(0xFF70A8), theme::rgb(0xA77FFF), theme::rgb(0xFFBF48),
    theme::rgb(0x46E89F), theme::rgb(0x62A0FF), theme::rgb(0xFF815C), theme::rgb(0xD0EA64),
    theme::rgb(0xE285FF), theme::rgb(0x63E0D5), theme::rgb(0xDFE7F7), theme::rgb(0xFF6874)};

std::uint64_t name_hash(std::string_view name);
// Workspace manager 0, group manager 1, a worker (hash ÷ 12) mod 6.
int figure(Role role, std::string_view name);
// Palette entry hash mod 12.
theme::Color tint(std::string_view name);

// The activity lights of a figure, in cell units of 64 × 84.
std::span<const ImVec2> lights(int figure);
// Brightness of each light of a Working robot at input time `t` (two lights alternate); 0.75
// for every light with reduced motion.
float light_brightness(std::size_t light, std::string_view name, double t, bool reduced_motion);

// The built-in pictures: the six robot figures (1536 × 336, cells of 256 × 336, heads in the top
// 200 pixels) and the eight role badges (2048 × 256, in specialty order).
std::span<const std::uint8_t> robots_png();
std::span<const std::uint8_t> role_badges_png();

// The atlas made grey (each colour channel the largest of the three), uploaded once per GUI
// context with nearest-neighbour sampling.
gui::TextureHandle robot_atlas(gui::Context& context);

// The role badges, uploaded once per GUI context with linear filtering.
gui::TextureHandle role_badge_atlas(gui::Context& context);
// The badge of one specialty (0–7) in `rect`, its colours multiplied by `tint` (white shows it as
// drawn).
void role_badge(ImDrawList* list, const ImRect& rect, std::uint8_t specialty, theme::Color tint);

// The head of the figure: as wide as `rect`, 50/64 of that high, centred.
void robot_head(ImDrawList* list, const ImRect& rect, Role role, std::string_view name);
// The whole figure, limited by the rectangle's height or width, centred; a Working robot's lights
// pulse (asking for a repaint within 50 ms unless motion is reduced).
void agent_robot(ImDrawList* list, const gui::TextureHandle& atlas, const ImRect& rect, Role role,
                 std::string_view name, Status status, bool reduced_motion);
// The avatar of a card: a 40 × 40 robot head on a rounded 48 × 48 tile centred on `square`.
void avatar_tile(ImDrawList* list, const ImRect& square, Role role, std::string_view name);

}  // namespace campus_visuals
