#include "notification_strip/strip_view.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "base/text.hpp"
#include "campus/campus.hpp"
#include "theme/gradients.hpp"
#include "theme/kit.hpp"
#include "theme/widgets.hpp"

namespace notification_strip {

namespace {

constexpr float title_size = 11.5f;
constexpr float small_size = 10.5f;
constexpr theme::Color dim = theme::rgb(0xA0A0AA);
constexpr theme::Color bright = theme::rgb(0xF4F4F5);
constexpr theme::Color rose = theme::rgb(0xFF6A8A);
constexpr theme::Color amber = theme::rgb(0xFFB20A);
constexpr theme::Color card_fill = theme::rgb(0x111113);
constexpr theme::Color card_stroke = theme::rgb(0x343438);
constexpr theme::Color button_fill = theme::rgb(0x28282C);
constexpr theme::Color button_hover_fill = theme::rgb(0x1E1E21);
constexpr float card_margin_x = 8.0f;
constexpr float card_margin_y = 5.0f;
constexpr float card_spacing_y = 2.0f;
// A text longer than this many bytes cannot fit any width the strip uses; only its start is laid
// out, so a provider's megabyte of text costs no more than a short one.
constexpr std::size_t measured_bytes = 4096;

gui::Rect rect_of(const ImRect& r) { return gui::Rect{r.Min.x, r.Min.y, r.Max.x, r.Max.y}; }

// Words joined by single spaces; line breaks and runs of white space disappear.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t offset = 0;
  while (offset < text.size()) {
    auto [character, length] = base::text::decode_at(text, offset);
    if (base::text::is_white_space(character)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(text.substr(offset, length));
    }
    offset += length == 0 ? 1 : length;
  }
  return out;
}

// A line of text at the cursor, taking its size in the layout.
theme::Response label(const gui::TextLayout& text, theme::Sense sense = theme::Sense::Hover, ImGuiID id = 0) {
  const theme::Response response = theme::allocate(ImVec2(text.width, text.height), sense, id);
  text.paint(ImGui::GetWindowDrawList(), response.rect.Min.x, response.rect.Min.y);
  return response;
}

// The width of one line of text at `size`: the sum of its glyphs' advances, added in order as the
// layout adds them.
float line_width(std::string_view text, float size) {
  ImFont* font = theme::font(gui::Family::Proportional, size);
  if (!font) return 0;
  const float scale = size / font->FontSize;
  float width = 0;
  for (const char* p = text.data(); p < text.data() + text.size();) {
    unsigned int character = 0;
    const int length = ImTextCharFromUtf8(&character, p, text.data() + text.size());
    p += length > 0 ? length : 1;
    width += font->GetCharAdvance(static_cast<ImWchar>(character)) * scale;
  }
  return width;
}

void tooltip(const theme::Response& response, std::string_view text) {
  if (response.hovered && !text.empty()) ImGui::SetTooltip("%.*s", static_cast<int>(text.size()), text.data());
}


}  // namespace

Geometry geometry(float width, std::size_t hidden, bool expanded) {
  Geometry g;
  g.card = std::min(std::max(width / 12.0f, 150.0f), 210.0f);
  g.toggle = hidden > 0 || expanded ? 96.0f : 0.0f;
  g.summary = std::min(std::min(std::max(0.28f * width, 72.0f), 230.0f), std::max(width - g.toggle - 10 - 48, 0.0f));
  g.cards = std::max(width - g.summary - g.toggle - 10, 0.0f);
  return g;
}

std::string ellipsized_text(std::string_view text, float size, theme::Color colour, float max_width) {
  (void)colour;
  const bool cut_short = text.size() > measured_bytes;
  const std::string whole = collapse_white_space(cut_short ? base::text::cut_to_bytes(text, measured_bytes) : text);
  // One line is as wide as the sum of its glyphs' advances, added up in order as the layout
  // does; so every prefix is measured in one pass instead of being laid out again.
  ImFont* font = theme::font(gui::Family::Proportional, size);
  const float scale = font ? size / font->FontSize : 0.0f;
  const auto advance = [&](unsigned int character) {
    return font ? font->GetCharAdvance(static_cast<ImWchar>(character)) * scale : 0.0f;
  };
  std::vector<std::pair<std::size_t, float>> prefixes;  // (end byte, width) after each character
  float width = 0;
  for (const char* p = whole.data(); p < whole.data() + whole.size();) {
    unsigned int character = 0;
    const int length = ImTextCharFromUtf8(&character, p, whole.data() + whole.size());
    p += length > 0 ? length : 1;
    width += advance(character);
    prefixes.emplace_back(static_cast<std::size_t>(p - whole.data()), width);
  }
  if (!cut_short && width <= max_width) return whole;
  const float ellipsis = advance(0x2026);
  // Never all the characters: at most all but one before the "…". Widths only grow with the
  // prefix, so the first prefix that does not fit ends the search.
  const std::size_t most = prefixes.empty() ? 0 : (cut_short ? prefixes.size() : prefixes.size() - 1);
  std::size_t kept = 0;
  while (kept < most && prefixes[kept].second + ellipsis <= max_width) ++kept;
  return kept == 0 ? std::string("…") : whole.substr(0, prefixes[kept - 1].first) + "…";
}

gui::TextLayout ellipsized(std::string_view text, float size, theme::Color colour, float max_width) {
  return theme::line(ellipsized_text(text, size, colour, max_width), gui::Family::Proportional, size, colour);
}

ButtonResponse keyed_button(std::string_view salt, std::string_view text, theme::Color colour, float width) {
  const gui::TextLayout laid = ellipsized(text, title_size, colour, std::max(width - 18, 24.0f));
  const ImGuiID id = ImGui::GetID(salt.data(), salt.data() + salt.size());
  const theme::Response response = theme::allocate(ImVec2(laid.width + 18, laid.height + 6), theme::Sense::Click, id);
  ImDrawList* list = ImGui::GetWindowDrawList();
  const bool lit = response.hovered || response.held;
  list->AddRectFilled(response.rect.Min, response.rect.Max, theme::col(lit ? button_hover_fill : button_fill), 4.0f);
  laid.paint(list, response.rect.Min.x + 9, response.rect.Min.y + 3);
  return ButtonResponse{response.clicked, response.hovered, rect_of(response.rect), laid.text()};
}

std::string counts_line(const Counts& counts, bool remote) {
  std::string line = remote ? fmt::format("remote · {}t · {}c", counts.terminals, counts.conversations)
                            : fmt::format("{}t · {}c · {} need input", counts.terminals, counts.conversations,
                                          counts.need_input);
  if (counts.starting > 0) line += fmt::format(" · starting {}", counts.starting);
  return line;
}

namespace {

// The status line wrapped at the column's width over the rows of `height`, the last cut with "…"
// when it needs more.
gui::TextLayout status_text(std::string_view status, float width, float height) {
  const bool cut_short = status.size() > measured_bytes;
  std::string text = collapse_white_space(cut_short ? base::text::cut_to_bytes(status, measured_bytes) : status);
  if (cut_short) text += "…";
  gui::LayoutOptions options;
  options.wrap_width = std::max(width, 1.0f);
  options.max_rows = std::max(static_cast<int>(height / small_size), 1);
  return theme::layout({{std::move(text), gui::Family::Proportional, small_size, theme::col(rose)}}, options);
}

}  // namespace

bool summary_column(float width, float height, const Counts& counts, const std::string& status, bool remote,
                    StripLayout& layout) {
  const float top = ImGui::GetCursorScreenPos().y;
  ImGui::BeginGroup();
  label(ellipsized("Notifications", title_size, dim, width));
  layout.counts_line = counts_line(counts, remote);
  label(ellipsized(layout.counts_line, small_size, counts.need_input > 0 ? amber : dim, width));
  bool clicked = false;
  if (!status.empty()) {
    const gui::TextLayout text = status_text(status, width, top + height - ImGui::GetCursorScreenPos().y);
    const theme::Response response = label(text, theme::Sense::Click, ImGui::GetID("status-line"));
    if (response.hovered && text.elided) {
      // The rows hold only the start: the whole sentence over it, as far as a tooltip can.
      ImGui::BeginTooltip();
      ImGui::PushTextWrapPos(ImGui::GetFontSize() * 30);
      const std::string_view start = base::text::cut_to_bytes(status, measured_bytes);
      ImGui::TextUnformatted(start.data(), start.data() + start.size());
      ImGui::PopTextWrapPos();
      ImGui::TextDisabled("Click to read or copy the full error");
      ImGui::EndTooltip();
    } else {
      tooltip(response, "Click to read or copy the full error");
    }
    layout.status_line = text.text();
    layout.status_rect = rect_of(response.rect);
    clicked = response.clicked;
  }
  ImGui::EndGroup();
  return clicked;
}

namespace {

// One button of a card's row, decided before the card is drawn so that its width is known.
struct CardButton {
  std::string salt;
  std::string label;
  std::string hover;
  // The label is a provider's text: it takes the room the card has and never widens it.
  bool provider_text = false;
  std::optional<StripAction> action;
};

// The buttons with at most `decisions` of an approval's answers.
std::vector<CardButton> buttons_with(const NotificationCard& card, std::size_t decisions) {
  std::vector<CardButton> buttons;
  if (const auto* approval = std::get_if<card_kind::Approval>(&card.kind)) {
    for (std::size_t i = 0; i < approval->decisions.size() && i < decisions; ++i) {
      const codex::ApprovalDecision decision = approval->decisions[i];
      const std::string_view text = decision_label(decision);
      std::optional<StripAction> action;
      if (card.source_agent) {
        action = strip_action::Approve{approval->request, approval->binding, *card.source_agent, decision};
      }
      buttons.push_back(CardButton{fmt::format("decision{}", text), std::string(text),
                                   std::string(decision_hover(decision)), false, std::move(action)});
    }
  } else if (const auto* permission = std::get_if<card_kind::Permission>(&card.kind)) {
    if (!permission->options.empty()) {
      const auto& [option, name] = permission->options.front();
      buttons.push_back(CardButton{"permission" + option, name,
                                   fmt::format("{} — Open to choose from all {} provider options", name,
                                               permission->options.size()),
                                   true, permission_action(card, option)});
    }
  } else {
    buttons.push_back(CardButton{"ok", "OK", {}, false, strip_action::Dismiss{card.key}});
  }
  if (buttons.size() < 2) {
    if (card.source_task) {
      buttons.push_back(
          CardButton{"open-task", "Open task", {}, false, strip_action::OpenTask{*card.source_task, card.workspace}});
    } else if (card.source_agent) {
      buttons.push_back(CardButton{"open-source", "Open", "Open the source inspector with every advertised option",
                                   false, strip_action::OpenConversation{*card.source_agent}});
    }
  }
  return buttons;
}

// The whole width of a button whose label is laid out uncut: its text, rounded up to whole points
// so that taking the padding off again gives the text's width exactly, and the padding.
float whole_button_width(std::string_view label) { return std::ceil(line_width(label, title_size)) + 18; }

// The narrowest width a button with a provider's label is given: room for "…" and a little.
constexpr float least_provider_button = 24 + 18;

// The width the card's button row needs with every label of this application's own uncut.
float buttons_width(const std::vector<CardButton>& buttons, float spacing) {
  float width = 0;
  for (const CardButton& button : buttons) {
    width += button.provider_text ? least_provider_button : whole_button_width(button.label);
  }
  return width + spacing * static_cast<float>(buttons.empty() ? 0 : buttons.size() - 1);
}

// The card's buttons, whose row takes at most `room` where it can: an approval whose first two
// answers do not fit side by side shows the first and "Open" to the inspector, where all of them
// are (or "Open" alone where even the first does not fit), rather than a label cut at the edge of
// the strip's area.
std::vector<CardButton> card_buttons(const NotificationCard& card, float room) {
  std::vector<CardButton> buttons = buttons_with(card, 2);
  if (!std::holds_alternative<card_kind::Approval>(card.kind)) return buttons;
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  for (std::size_t answers = 2; answers > 0 && buttons_width(buttons, spacing) > room;) {
    std::vector<CardButton> fewer = buttons_with(card, --answers);
    if (fewer.empty()) break;
    buttons = std::move(fewer);
  }
  return buttons;
}

}  // namespace

float card_width(const NotificationCard& card, float base, float room) {
  const std::vector<CardButton> buttons = card_buttons(card, std::max(room, base));
  return std::max(base, std::ceil(buttons_width(buttons, ImGui::GetStyle().ItemSpacing.x)));
}

namespace {

// The span of the strip's scrolling area that shows a card in part.
struct Seen {
  float left = 0, right = 0;
};

// The least width of a card's visible part that holds its icon and the start of its title.
constexpr float least_text_room = 40;

// One card of the given inner width. A card the area shows only in part (`seen`) shows what of it
// fits: its title and body over the part that shows, cut with "…", and every answer that lies
// whole inside, so that no text and no answer is a sliver. Its hover gives its title whole, and a
// click on it scrolls the area until it shows whole.
DrawnCard card_in(const NotificationCard& card, float card_width, std::vector<StripAction>& actions,
                  const std::optional<Seen>& seen) {
  DrawnCard drawn{card.key, {}, {}, {}, {}};
  ImDrawList* list = ImGui::GetWindowDrawList();
  theme::Slots ground(list, 1);
  const std::size_t queued = actions.size();
  const ImVec2 spacing = ImGui::GetStyle().ItemSpacing;
  const ImRect rect = theme::frame({card_margin_x, card_margin_x, card_margin_y, card_margin_y}, card_width, [&] {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(spacing.x, card_spacing_y));
    // The card body: what the card says above its separator. A card holds one notification, so
    // it has no list of entries to bound and no toggle of its own.
    campus::StripBody parts;
    parts.width = card_width;
    parts.header = [&] {
      // A card in part says what it says over the part that shows, cut with "…" where that is
      // narrower than the card; where too little shows for a word, it shows its icon where that
      // fits and keeps the rows' room.
      float from = ImGui::GetCursorScreenPos().x, room = card_width;
      if (seen) {
        const float to = std::min(from + card_width, seen->right - card_margin_x);
        from = std::max(from, seen->left + card_margin_x);
        room = to - from;
      }
      const bool says = room >= least_text_room;
      // Title row: the icon in the card's colour, then the title.
      const gui::TextLayout icon = theme::line(card.icon, gui::Family::Proportional, title_size, card.colour);
      ImGui::SetCursorScreenPos(ImVec2(from, ImGui::GetCursorScreenPos().y));
      if (says) {
        label(icon);
        ImGui::SameLine(0, spacing.x);
        const float title_room = seen ? room - icon.width - spacing.x : std::max(card_width - 26, 40.0f);
        const gui::TextLayout title = ellipsized(card.title, title_size, bright, title_room);
        label(title);
        drawn.title = title.text();
      } else if (room >= icon.width) {
        label(icon);
      } else {
        ImGui::Dummy(ImVec2(1, icon.height));
      }
      if (!card.body.empty()) {
        const gui::TextLayout body = ellipsized(card.body, small_size, dim, seen ? room : std::max(card_width - 16, 40.0f));
        ImGui::SetCursorScreenPos(ImVec2(from, ImGui::GetCursorScreenPos().y));
        if (says) {
          label(body);
          drawn.body = body.text();
        } else {
          ImGui::Dummy(ImVec2(1, body.height));
        }
      }
    };
    bool toggle = false;
    ImRect toggle_rect;
    campus::strip_card_body(parts, toggle, toggle_rect);
    // The button row: this application's labels are whole; a provider's label takes what is left.
    std::vector<CardButton> buttons = card_buttons(card, card_width);
    float own = 0;
    for (const CardButton& button : buttons) own += button.provider_text ? 0 : whole_button_width(button.label);
    const float gaps = spacing.x * static_cast<float>(buttons.empty() ? 0 : buttons.size() - 1);
    const float rest = std::max(card_width - own - gaps, least_provider_button);
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      CardButton& button = buttons[i];
      if (i > 0) ImGui::SameLine(0, spacing.x);
      const float width = button.provider_text ? rest : whole_button_width(button.label);
      if (seen) {
        // Where the button would lie, as `keyed_button` lays it out.
        const float x = ImGui::GetCursorScreenPos().x;
        const gui::TextLayout laid = ellipsized(button.label, title_size, bright, std::max(width - 18, 24.0f));
        if (x < seen->left - 0.5f || x + laid.width + 18 > seen->right + 0.5f) {
          ImGui::Dummy(ImVec2(laid.width + 18, laid.height + 6));
          continue;
        }
      }
      const ButtonResponse response = keyed_button(button.salt, button.label, bright, width);
      if (response.hovered && !button.hover.empty()) ImGui::SetTooltip("%s", button.hover.c_str());
      drawn.buttons.push_back(DrawnButton{response.label, std::move(button.hover), response.rect});
      if (response.clicked && button.action) actions.push_back(std::move(*button.action));
    }
    ImGui::PopStyleVar();
  });
  // The card's whole area, or the part that shows: a click that no button took opens the card's
  // source, or on a card in part scrolls it whole into view. The buttons were submitted first, so
  // they keep the pointer while it is over them.
  const ImRect shown = seen ? ImRect(ImVec2(std::max(rect.Min.x, seen->left), rect.Min.y),
                                     ImVec2(std::min(rect.Max.x, seen->right), rect.Max.y))
                            : rect;
  const theme::Response body = theme::sense_rect(shown, theme::Sense::Click, ImGui::GetID("card-body"));
  if (seen) {
    if (body.hovered) ImGui::SetTooltip("%s", card.title.c_str());
    if (body.clicked && actions.size() == queued) {
      const float by = rect.Max.x > seen->right ? rect.Max.x - seen->right : rect.Min.x - seen->left;
      ImGui::SetScrollX(ImGui::GetScrollX() + by);
    }
  } else if (body.clicked && actions.size() == queued) {
    if (card.source_agent) actions.push_back(strip_action::OpenConversation{*card.source_agent});
    else if (card.source_task) actions.push_back(strip_action::OpenTask{*card.source_task, card.workspace});
  }
  ground.paint(0);
  list->AddRectFilled(rect.Min, rect.Max, theme::col(card_fill), 6.0f);
  theme::stroke_inside(list, rect, 6.0f, 1.0f, card_stroke);
  ground.finish();
  drawn.rect = rect_of(rect);
  return drawn;
}

}  // namespace

DrawnCard card_ui(const NotificationCard& card, float card_width, std::vector<StripAction>& actions) {
  return card_in(card, card_width, actions, std::nullopt);
}

StripOutputs strip_row(float width, const StripInputs& inputs) {
  StripOutputs out;
  const std::vector<NotificationCard>& cards = *inputs.cards;
  const Geometry g = geometry(width, inputs.hidden, inputs.expanded);
  out.layout.geometry = g;
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float height = std::max(ImGui::GetContentRegionAvail().y, 1.0f);
  const float spacing = ImGui::GetStyle().ItemSpacing.x;

  // Summary column, centred in the row's height.
  {
    ImGui::PushID("summary");
    ImGui::SetCursorScreenPos(start);
    const float column = std::max(g.summary, 0.0f);
    ImGui::PushClipRect(start, ImVec2(start.x + column, start.y + height), true);
    out.error_details_requested =
        summary_column(column, height, inputs.counts, inputs.status, inputs.remote, out.layout);
    ImGui::PopClipRect();
    ImGui::PopID();
  }
  float x = start.x + std::max(g.summary, 0.0f) + 6;
  ImGui::GetWindowDrawList()->AddLine(ImVec2(x, start.y), ImVec2(x, start.y + height), theme::col(theme::HAIRLINE));
  x += 1 + 6;

  const auto centred = [&](float item_height) { return start.y + std::floor((height - item_height) / 2); };
  if (cards.empty()) {
    out.layout.empty_label =
        inputs.remote ? "Remote workspace open — local notifications hidden." : "No pending notifications.";
    const float available = std::max(start.x + width - x, 0.0f);
    const gui::TextLayout text = ellipsized(out.layout.empty_label, title_size, dim, available);
    ImGui::SetCursorScreenPos(ImVec2(x, centred(text.height)));
    label(text);
    return out;
  }

  // The cards in a horizontally scrolling area that shrinks to its content.
  // A card is as wide as the geometry says, or wider when its own button labels need it, as far
  // as the area allows.
  const float available = std::max(start.x + width - x, 0.0f);
  const float area_most = std::min(std::max(g.cards, 48.0f), available);
  std::vector<float> widths;
  widths.reserve(cards.size());
  float content = static_cast<float>(cards.size() - 1) * spacing;
  for (const NotificationCard& card : cards) {
    widths.push_back(card_width(card, g.card, area_most - 2 * card_margin_x));
    content += widths.back() + 2 * card_margin_x;
  }
  const float area_width = std::min(area_most, content);
  ImGui::SetCursorScreenPos(ImVec2(x, start.y));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::BeginChild("##strip-cards", ImVec2(std::max(area_width, 1.0f), height), false,
                    ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_HorizontalScrollbar);
  ImGui::PopStyleVar();
  out.layout.scroll_area = gui::Rect{x, start.y, x + area_width, start.y + height};
  // Where the area shows its cards: the child's own place, on whole points as the cards are.
  const float left = ImGui::GetWindowPos().x, right = left + ImGui::GetWindowSize().x;
  for (std::size_t i = 0; i < cards.size(); ++i) {
    if (i > 0) ImGui::SameLine(0, spacing);
    // Identified by workspace and key, so a card keeps its widgets' memory while others come and go.
    ImGui::PushID(fmt::format("{}", cards[i].workspace.value).c_str());
    ImGui::PushID(cards[i].key.data(), cards[i].key.data() + cards[i].key.size());
    // A card scrolled out of sight only keeps its place; it is laid out when it comes into view.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float outer = widths[i] + 2 * card_margin_x;
    if (!ImGui::IsRectVisible(at, ImVec2(at.x + outer, at.y + height))) {
      ImGui::Dummy(ImVec2(outer, 1));
      out.layout.cards.push_back(DrawnCard{cards[i].key, {}, {}, gui::Rect{at.x, at.y, at.x + outer, at.y + 1}, {}});
    } else {
      // In part: cut at an edge of the area, though it would fit whole.
      const bool in_part = outer <= right - left + 1 && (at.x < left - 1 || at.x + outer > right + 1);
      out.layout.cards.push_back(
          card_in(cards[i], widths[i], out.actions, in_part ? std::optional<Seen>(Seen{left, right}) : std::nullopt));
    }
    ImGui::PopID();
    ImGui::PopID();
  }
  ImGui::EndChild();
  x += area_width;

  // The toggle between the first twelve cards and all of them.
  if (inputs.hidden > 0 || inputs.expanded) {
    const std::string text = inputs.hidden > 0 ? fmt::format("+{} more", inputs.hidden) : "Show less";
    ImGui::SetCursorScreenPos(ImVec2(x + spacing, centred(title_size + 6)));
    const ButtonResponse toggle = keyed_button("toggle", text, bright, g.toggle);
    const std::string hover = inputs.hidden > 0 ? "Show every pending notification" : "";
    if (toggle.hovered && !hover.empty()) ImGui::SetTooltip("%s", hover.c_str());
    out.toggle_requested = toggle.clicked;
    out.layout.toggle = DrawnButton{toggle.label, hover, toggle.rect};
  }
  return out;
}

StripOutputs strip_panel(const gui::Rect& rect, const StripInputs& inputs) {
  ImGui::SetNextWindowPos(ImVec2(rect.x0, rect.y0));
  ImGui::SetNextWindowSize(ImVec2(rect.x1 - rect.x0, rect.y1 - rect.y0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(panel_margin_x, panel_margin_y));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1, 1));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, theme::col(theme::BASE));
  ImGui::Begin("##notification-strip", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollbar |
                   ImGuiWindowFlags_NoScrollWithMouse);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(4);
  ImDrawList* list = ImGui::GetWindowDrawList();
  // The separator along the panel's top edge.
  list->AddLine(ImVec2(rect.x0, rect.y0), ImVec2(rect.x1, rect.y0), theme::col(theme::HAIRLINE));
  const ImVec2 body = ImGui::GetCursorScreenPos();
  const float width = std::max(ImGui::GetContentRegionAvail().x, 0.0f);
  // The brand line rides 5 points above the body, over the panel's own margin.
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  list->PushClipRect(ImVec2(0, 0), display, false);
  theme::brand_bar(list, ImRect(body.x, body.y - 5, body.x + width, body.y - 5 + 1.2f));
  list->PopClipRect();
  StripOutputs out = strip_row(width, inputs);
  out.layout.panel = rect;
  ImGui::End();
  return out;
}

void error_details_window(std::optional<std::string>& details) {
  if (!details) return;
  bool open = true;
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowSize(ImVec2(640, 0), ImGuiCond_Appearing);
  ImGui::SetNextWindowPos(ImVec2(display.x / 2, display.y / 2), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
  ImGui::Begin("Error details", &open, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings);
  if (theme::button("Copy full error")) gui::current().shell().copy_text(*details);
  ImGui::BeginChild("##error-details-text", ImVec2(0, std::min(400.0f, ImGui::GetTextLineHeight() * 24)), false);
  ImGui::PushTextWrapPos(0.0f);
  // Selectable: a read-only text field holds the whole text.
  std::string& text = *details;
  ImGui::InputTextMultiline("##error-details", text.data(), text.size() + 1,
                            ImVec2(-1, std::max(ImGui::GetTextLineHeight() * 4, ImGui::GetContentRegionAvail().y)),
                            ImGuiInputTextFlags_ReadOnly);
  ImGui::PopTextWrapPos();
  ImGui::EndChild();
  ImGui::End();
  if (!open) details.reset();
}

}  // namespace notification_strip
