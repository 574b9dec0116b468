#pragma once
// Drawing helpers the collaboration views share; not part of the module's offer.

#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "collaboration_view/collaboration_view.hpp"

namespace collaboration_view::detail {

// The graph stores this link (equal in all six fields).
bool has_link(const Graph& graph, const Link& link);
// The role's icon, or the four-icon "Any role" picture for none, filling `box`.
void role_picture(ImDrawList* painter, const ImRect& box, std::optional<Specialty> role, theme::Color tint);
// Proportional text centred on a point, clipped to `clip` when given.
void centred_text(ImDrawList* painter, ImVec2 centre, float size, theme::Color colour, std::string_view text,
                  const ImRect* clip);
float text_width(float size, std::string_view text);
// The display name of the first participant with that agent, else "Agent " and the identifier.
std::string agent_name(const std::vector<Participant>& participants, AgentId agent);
// A label in a colour, drawn as wrapped text.
void coloured_line(theme::Color colour, std::string_view text);
void small_text(std::string_view text);
// Content inside margins on a filled ground, with a one-point border when `border` is given.
ImRect filled_frame(float margin, theme::Color fill, std::optional<theme::Color> border,
                    const std::function<void()>& content);

}  // namespace collaboration_view::detail
