// Draws the rows on screen in the three layouts and turns pointer input over them into effects:
// links opened, image previews requested, messages copied, tool rows toggled, selection anchors
// moved. Only the display lines inside the clip rectangle are drawn, so an open 256 KiB row costs
// what is on screen.

#include <algorithm>
#include <cmath>

#include <imgui.h>
#include <imgui_internal.h>

#include "base/diag.hpp"
#include "base/text.hpp"
#include "gui/context.hpp"
#include "gui/text_layout.hpp"
#include "structured_console/console.hpp"
#include "structured_console/console_view.hpp"
#include "structured_console/view_support.hpp"
#include "theme/kit.hpp"
#include "theme/provider_marks.hpp"

namespace structured_console {
namespace {

using theme::Color;
using theme::mix;
using namespace view;

Color author_accent(Author author) {
  switch (author) {
    case Author::Agent: return kPink;
    case Author::User: return kViolet;
    case Author::Local: return kCyan;
  }
  return kPink;
}

float author_factor(Author author) { return author == Author::User ? 0.13f : 0.16f; }

Color severity_colour(Severity severity) {
  switch (severity) {
    case Severity::Neutral: return kMuted;
    case Severity::Ok: return kGreen;
    case Severity::Warn: return kAmber;
    case Severity::Bad: return kRose;
  }
  return kMuted;
}

const char* severity_symbol(Severity severity) {
  switch (severity) {
    case Severity::Neutral: return "·";
    case Severity::Ok: return "●";
    case Severity::Warn: return "▲";
    case Severity::Bad: return "■";
  }
  return "·";
}

// Neutral and Ok look alike here; only a warning or a failure colours the label.
Color label_colour(Severity severity) {
  return severity == Severity::Bad ? kRose : severity == Severity::Warn ? kAmber : kSecondaryText;
}

// Used for the drawn mark when the provider has no artwork. Names must match exactly, including
// case, and any other name gets the last colour.
Color provider_colour(std::string_view provider) {
  if (provider == "Kiro") return theme::rgb(0x00EDFF);
  if (provider == "Codex") return theme::rgb(0xE23EE0);
  if (provider == "Cursor") return theme::rgb(0x2D7AFF);
  if (provider == "Claude") return theme::rgb(0xF8A171);
  if (provider == "OpenCode") return theme::rgb(0xDAE0EB);
  return theme::rgb(0x6054F6);
}

struct RowColours {
  Color base;
  Color accent;
};

RowColours row_colours(const Row& row) {
  RowColours c{mix(kGround, author_accent(row.author), author_factor(row.author)), author_accent(row.author)};
  if (row.severity != Severity::Neutral) {
    c.accent = severity_colour(row.severity);
    c.base = mix(c.base, c.accent, row.severity == Severity::Bad ? 0.26f : 0.2f);
  }
  return c;
}

// Has to match assistant_hides, which gives the same rows zero height during layout.
bool paint_hides_assistant(const Row& row) {
  if (row.panel != Panel::Text) return row.severity == Severity::Neutral || row.severity == Severity::Ok;
  return row.author == Author::Local && row.severity == Severity::Ok && row.name == "turn";
}

// A single-row layout of `text` that ends in "…" when it is wider than `width`.
gui::TextLayout one_row(gui::Context& ui, std::string text, float size, Color colour, float width) {
  // Callers that want no limit pass FLT_MAX as the width. Breaking anywhere lets the cut fall
  // inside a word, so a single long word still fills the row before the ellipsis.
  gui::LayoutOptions options;
  options.wrap_width = width;
  options.max_rows = 1;
  options.break_anywhere = true;
  return gui::layout_text(ui.fonts(), {gui::TextSection{std::move(text), gui::Family::Proportional, size, theme::col(colour)}},
                          options);
}

// Width of the first `characters` characters of a line.
float prefix_width(ImFont* font, float size, std::string_view line, std::size_t characters) {
  // A count past the end of the line measures the whole line.
  const auto end = base::text::byte_offset_of_char(line, characters).value_or(line.size());
  return font->CalcTextSizeA(size, FLT_MAX, 0, line.data(), line.data() + end).x;
}

// The character of a line under a horizontal offset (the line's length past its end).
std::size_t character_at(ImFont* font, float size, std::string_view line, float dx) {
  if (dx <= 0) return 0;
  // Glyph advances are stored at the font's own size and have to be scaled to the drawn one.
  const float scale = size / font->FontSize;
  float x = 0;
  std::size_t index = 0;
  std::size_t offset = 0;
  while (offset < line.size()) {
    auto [character, length] = base::text::decode_at(line, offset);
    x += font->GetCharAdvance(static_cast<ImWchar>(character)) * scale;
    // Returns the glyph under the offset, not the nearest gap between glyphs: with advances of 8,
    // an offset of 20 lies before the third right edge at 24 and gives index 2.
    if (x > dx) return index;
    offset += std::max<std::size_t>(length, 1);
    ++index;
  }
  return index;
}

// Where one row stands on screen and how it is drawn.
struct RowPlace {
  float x = 0;       // left edge of the row's block
  float B = 0;       // the block's width
  float y = 0;       // top
  float h = 0;       // height
  float LH = 0;      // line height
  float header = 0;  // header height
  bool assistant = false;
  bool user = false;
  bool tool = false;
};

// Turns a row's line count into a rectangle. For W = 1000 the chat block is 780 wide, a user row
// starting at 220. In the assistant layout with a layout width of 700 the column is 724 wide and
// starts at 138; a user block is 602 + 24 = 626 wide and starts at 236, so both end at 862.
RowPlace place_row(const Console& console, const Row& row, float top, float ox, float W) {
  RowPlace p;
  p.assistant = console.layout == ConsoleLayout::Assistant;
  p.user = row.author == Author::User;
  p.tool = row.panel != Panel::Text;
  p.LH = console.line_height();
  p.y = top;
  p.h = static_cast<float>(row.lines) * p.LH;
  p.x = ox;
  p.B = W;
  if (console.layout == ConsoleLayout::Chat) {
    p.B = 0.78f * W;
    if (p.user) p.x = ox + 0.22f * W;
  } else if (p.assistant) {
    const float w = console.layout_width;
    // The extra 24 is the 12 of padding that paint_body leaves on the left of the text, and as
    // much on the right.
    const float C = std::max(std::min(W, w + 24), 1.0f);
    const float w_row = p.user ? std::max(0.86f * w, 36.0f) : w;
    p.B = std::min(w_row + 24, C);
    p.x = ox + std::max(W - C, 0.0f) / 2 + (p.user ? C - p.B : 0.0f);
  }
  // The same line count as Console::anchor_header_lines and the body offset in paint_body; all
  // three have to change together, or text and header clicks would drift apart.
  p.header = p.assistant && p.tool ? 2 * p.LH : p.LH;
  return p;
}

void paint_frame(ImDrawList* list, const Console& console, const Row& row, const RowPlace& p) {
  const RowColours colours = row_colours(row);
  const float x = p.x, y = p.y, B = p.B, h = p.h;
  if (!p.assistant) {
    // In the chat layout the agent's own text stands on the bare ground, without a box.
    if (!(console.layout == ConsoleLayout::Chat && row.panel == Panel::Text && row.author == Author::Agent)) {
      list->AddRectFilled(ImVec2(x, y + 1), ImVec2(x + B, y + h - 1), theme::col(colours.base));
      theme::stroke_inside(list, ImRect(x, y + 1, x + B, y + h - 1), 0, 1, mix(colours.base, colours.accent, 0.22f));
    }
  } else if (p.user) {
    // Ends 13 above the row's bottom, inside the spare line that relayout adds, so neighbouring
    // blocks stay apart.
    list->AddRectFilled(ImVec2(x, y + 3), ImVec2(x + B, y + h - 13), theme::col(kUserBubble), 16);
  } else if (p.tool) {
    theme::stroke_inside(list, ImRect(x, y + 3, x + B, y + h - 13), 8, 1, kToolFrame);
  }
}

// The assistant layout's header: who wrote it (or the tool's title) and a copy button.
void paint_assistant_header(gui::Context& ui, ImDrawList* list, const Console& console, const Row& row,
                            const RowPlace& p, const std::optional<std::string>& status, const ImVec2& pointer,
                            bool pointer_known) {
  const float x = p.x, y = p.y, B = p.B;
  // The maximum keeps the button inside the block when the row is narrower than 48.
  const ImRect copy(std::max(x, x + B - 48), y, x + B, y + p.header);
  // The ids are built from the console's scope and the row id alone, so the button stays the same
  // item when rows move or scroll. Both ids must be taken before the pops.
  ImGui::PushOverrideID(view::console_scope(console.console_id));
  ImGui::PushID(row.id.c_str());
  const ImGuiID copy_id = ImGui::GetID("assistant-copy-row");
  const ImGuiID label_id = ImGui::GetID("assistant-row-label");
  ImGui::PopID();
  ImGui::PopID();
  ImGui::ItemAdd(copy, copy_id);
  theme::Response copied = theme::sense_rect(copy, theme::Sense::Click, copy_id);
  if (copied.hovered) {
    list->AddRectFilled(ImVec2(copy.Min.x + 3, copy.Min.y + 3), ImVec2(copy.Max.x - 3, copy.Max.y - 3),
                        theme::col(kCopyHover), 5);
  }
  const gui::TextLayout copy_text = one_row(ui, "Copy", 11, kSecondaryText, FLT_MAX);
  copy_text.paint(list, copy.GetCenter().x - copy_text.width / 2, copy.GetCenter().y - copy_text.height / 2);
  // Copies the whole body, whatever part of it is wrapped or shown.
  if (copied.clicked) ui.shell().copy_text(row.body);

  std::string label;
  Color colour = kPrimaryText;
  if (p.tool) {
    label = std::string(console.expanded.contains(row.id) ? "▾" : "▸") + "  " +
            (row.title.empty() ? std::string("Tool activity") : row.display_title());
  } else {
    label = p.user ? "You" : (row.name.empty() ? console.display_name : row.name);
    // A title that only repeats the author's label is left out.
    if (!row.title.empty() && row.title != label) label += " · " + row.title;
    if (status) label += " · " + *status;
    colour = label_colour(row.severity);
  }
  const float label_width = std::max(copy.Min.x - x - 24, 1.0f);
  one_row(ui, label, 12.5f, colour, label_width).paint(list, x + 12, y + 5);
  const ImRect label_area(x, y, copy.Min.x, y + p.header);
  // The label may have been cut to fit, so hovering over it shows the full text.
  if (pointer_known && label_area.Contains(pointer) && ImGui::IsWindowHovered()) {
    ImGui::ItemAdd(label_area, label_id);
    ImGui::SetTooltip("%s", label.c_str());
  }
  if (p.tool && status) {
    // The status stands on the second header line, which is why tool rows have a header two lines
    // high here.
    one_row(ui, *status, 11.5f, label_colour(row.severity), label_width).paint(list, x + 12, y + 26);
  }
}

// The console and chat layouts' header: the author's mark, the name chip and the segments.
void paint_console_header(gui::Context& ui, ImDrawList* list, const Console& console, const Row& row,
                          const RowPlace& p, const std::optional<std::string>& status) {
  const RowColours colours = row_colours(row);
  const float x = p.x, y = p.y, B = p.B, LH = p.LH;
  const ImRect mark(x + 4, y + 2, x + 18, y + 16);
  if (row.author == Author::Agent) {
    if (auto artwork = theme::provider_artwork(console.provider)) {
      list->AddImage(artwork->texture->im_id(), mark.Min, mark.Max);
    } else {
      const Color pc = provider_colour(console.provider);
      list->AddRectFilled(mark.Min, mark.Max, theme::col(mix(colours.base, pc, 0.45f)), 3);
      theme::stroke_inside(list, mark, 3, 1, theme::scaled(pc, 0.85f));
      const gui::TextLayout mono = one_row(ui, provider_monogram(console.provider), 10, kPrimaryText, FLT_MAX);
      mono.paint(list, mark.GetCenter().x - mono.width / 2, mark.GetCenter().y - mono.height / 2);
    }
  } else {
    const ImRect inner(mark.Min.x + 2, mark.Min.y + 2, mark.Max.x - 2, mark.Max.y - 2);
    list->AddRectFilled(inner.Min, inner.Max, theme::col(theme::scaled(colours.accent, 0.35f)), 3);
    theme::stroke_inside(list, inner, 3, 1, theme::scaled(colours.accent, 0.8f));
  }
  // Runs as a pen from left to right: the name chip and then each segment start where the previous
  // one ended, and limit is the right edge they may use.
  float tx = x + 22;
  const float limit = x + B - 8;
  if (!row.name.empty()) {
    gui::TextLayout name = one_row(ui, row.name, 13.5f, kPrimaryText, std::max(limit - tx, 1.0f));
    // The layout needs a positive width, but the chip may shrink to nothing, in which case it is
    // not drawn and the pen stays where it is.
    const float chip = std::min(name.width, std::max(limit - tx, 0.0f));
    if (chip > 0) {
      const float pad = (LH - 15) / 2;
      const ImRect chip_rect(tx, y + pad, tx + chip + 10, y + pad + 15);
      list->AddRectFilled(chip_rect.Min, chip_rect.Max, theme::col(mix(colours.base, colours.accent, 0.34f)), 3);
      theme::stroke_inside(list, chip_rect, 3, 1, mix(colours.base, colours.accent, 0.55f));
      name.paint(list, tx + 5, chip_rect.GetCenter().y - name.height / 2);
      tx = chip_rect.Max.x + 6;
    }
  }
  std::vector<std::pair<std::string, Color>> segments;
  if (p.tool) segments.emplace_back(console.expanded.contains(row.id) ? "−" : "+", kMuted);
  if (status) {
    segments.emplace_back(std::string(severity_symbol(row.severity)) + " " + *status, severity_colour(row.severity));
  }
  if (!row.title.empty()) segments.emplace_back(row.display_title(), kPrimaryText);
  for (auto& [text, colour] : segments) {
    // Segments that no longer fit are dropped from the right, so the toggle sign and the status
    // survive longer than the title.
    if (tx >= limit) break;
    const gui::TextLayout laid = one_row(ui, text, 12.5f, colour, std::max(limit - tx, 8.0f));
    laid.paint(list, tx, y + (LH - laid.height) / 2);
    tx += laid.width + 6;
  }
}

// One display line's text, its links underlined in the link colour.
void paint_line_text(ImDrawList* list, ImFont* font, float size, const std::string& line, std::size_t line_start,
                     const std::vector<Link>* links, Color text_colour, float text_x, float text_y) {
  // Links and line_start count characters of the whole row body, while pieces are counted from the
  // start of this line. On a 30-character line starting at 40, a link from 45 to 60 gives plain 0
  // to 5, link 5 to 20 and plain 20 to 30.
  const std::size_t line_end = line_start + base::text::char_count(line);
  std::size_t drawn_chars = 0;
  float pen = text_x;
  auto draw_piece = [&](std::size_t upto, Color colour, bool underline) {
    // The drawn position only moves forward. Empty pieces cost nothing, and where links overlap no
    // character is drawn twice.
    if (upto <= drawn_chars) return;
    const std::size_t b0 = base::text::byte_offset_of_char(line, drawn_chars).value_or(line.size());
    const std::size_t b1 = base::text::byte_offset_of_char(line, upto).value_or(line.size());
    const float width = font->CalcTextSizeA(size, FLT_MAX, 0, line.data() + b0, line.data() + b1).x;
    list->AddText(font, size, ImVec2(pen, text_y), theme::col(colour), line.data() + b0, line.data() + b1);
    if (underline) list->AddLine(ImVec2(pen, text_y + size), ImVec2(pen + width, text_y + size), theme::col(colour), 1);
    pen += width;
    drawn_chars = upto;
  };
  if (links) {
    // Links are sorted by start; an earlier one may still reach into this line.
    for (auto k = links->begin(); k != links->end() && k->start < line_end; ++k) {
      if (k->end <= line_start) continue;
      const std::size_t a = std::max(k->start, line_start) - line_start;
      const std::size_t b = std::min(k->end, line_end) - line_start;
      draw_piece(a, text_colour, false);
      draw_piece(b, kLink, true);
    }
  }
  draw_piece(line_end - line_start, text_colour, false);
}

}  // namespace

// What the pointer did over the painted rows; applied once every row is painted.
struct PointerEffects {
  // Painting only records what the pointer hit. Selection and open rows change after the last row
  // is painted, so every row in a frame is drawn from the same state.
  TranscriptResponse response;
  ImVec2 at;
  bool known = false;
  bool held = false;
  float ox = 0;
  float W = 0;
  ImVec2 clip_min;
  ImVec2 clip_max;
  // An anchor without a character index stands for the row's header.
  std::optional<Anchor> pointed;
  std::optional<std::string> toggle;
  std::optional<std::pair<std::string, std::optional<std::string>>> image;
  std::optional<std::string> web_link;
  bool hand = false;
};

namespace {

// The body lines of a row that lie inside the clip rectangle, with the selection behind them,
// and where the pointer is over them.
void paint_body(gui::Context& ui, Console& console, std::size_t index, const RowPlace& p, PointerEffects& pointer) {
  const Row& row = console.rows()[index];
  ImDrawList* list = ImGui::GetWindowDrawList();
  const float LH = p.LH;
  // A collapsed row shows fewer lines than it has wrapped, and a count that is still an estimate
  // may exceed the wrapped lines, so the smaller of the two is used.
  const std::size_t count = std::min<std::size_t>(row.wrapped.size(), row.shown_lines);
  const float e = p.assistant && p.tool ? 1.0f : 0.0f;
  const float first_top = p.y + (1 + e) * LH;
  const float text_x = p.assistant ? p.x + 12 : p.x + 4;
  const BodyFont body = console.body_font(row);
  ImFont* font = ui.fonts().font(body.family, body.size);
  const Color text_colour = p.assistant && row.author == Author::Local ? kSecondaryText : kPrimaryText;
  std::size_t from = 0;
  if (pointer.clip_min.y > first_top) from = static_cast<std::size_t>((pointer.clip_min.y - first_top) / LH);
  std::size_t to = count;
  if (pointer.clip_max.y < first_top + static_cast<float>(count) * LH) {
    to = std::min(count, static_cast<std::size_t>(std::max(0.0f, (pointer.clip_max.y - first_top) / LH)) + 1);
  }
  const std::vector<Link>* links = nullptr;
  // A body is scanned for links only when at least one of its lines will be drawn.
  if (from < to) links = &console.links_of(row);
  auto ordered = console.ordered_selection();
  for (std::size_t j = from; j < to && font; ++j) {
    const std::string& line = *row.wrapped[j];
    const float top = first_top + static_cast<float>(j) * LH;
    const std::size_t line_start = j < row.wrap_starts.size() ? row.wrap_starts[j] : 0;
    const std::size_t line_end = line_start + base::text::char_count(line);

    // Selection highlight, behind the text.
    if (ordered && index >= ordered->start_row && index <= ordered->end_row) {
      // Rows between the two ends are selected whole. An end on a header counts as character 0: a
      // selection starting there takes the body from its beginning, and one ending there takes
      // none of that body.
      const std::size_t sel_from = index == ordered->start_row ? ordered->start_char.value_or(0) : 0;
      const std::size_t sel_to = index == ordered->end_row ? ordered->end_char.value_or(0) : row.chars;
      const std::size_t a = std::max(sel_from, line_start);
      const std::size_t b = std::min(sel_to, line_end);
      if (a < b) {
        const float x0 = text_x + prefix_width(font, body.size, line, a - line_start);
        const float x1 = text_x + prefix_width(font, body.size, line, b - line_start);
        list->AddRectFilled(ImVec2(x0, top), ImVec2(x1, top + LH), theme::col(kSelection));
      }
    }
    paint_line_text(list, font, body.size, line, line_start, links, text_colour, text_x, top + (LH - body.size) / 2);

    // The pointer over this line.
    if (!pointer.known || pointer.at.y < top || pointer.at.y >= top + LH) continue;
    const float line_width = font->CalcTextSizeA(body.size, FLT_MAX, 0, line.data(), line.data() + line.size()).x;
    // Gives the line's start to the left of the text and its end to the right, so a drag into the
    // margin still selects sensibly.
    const std::size_t under = line_start + character_at(font, body.size, line, pointer.at.x - text_x);
    // Checked apart from the character index, because a pointer left of the text also maps to the
    // first character and would otherwise hit a link there.
    if (links && pointer.at.x >= text_x && pointer.at.x < text_x + line_width) {
      for (const auto& link : *links) {
        if (under < link.start || under >= link.end) continue;
        pointer.hand = true;
        if (pointer.response.clicked) {
          // A relative path needs a folder to start from, so the row's working directory goes
          // along with it.
          if (link.image) pointer.image = std::pair{link.target, row.detail.cwd};
          else pointer.web_link = link.target;
        }
      }
    }
    const bool inside_x = pointer.at.x >= pointer.ox && pointer.at.x < pointer.ox + pointer.W &&
                          (!p.assistant || (pointer.at.x >= p.x && pointer.at.x < p.x + p.B));
    // In the assistant layout the pointer must also be inside the row's own block, so a drag
    // beside the column leaves the selection as it was.
    if (pointer.held && inside_x) pointer.pointed = Anchor{row.id, under};
  }
}

void paint_row(gui::Context& ui, Console& console, std::size_t index, float oy, PointerEffects& pointer) {
  const Row& row = console.rows()[index];
  // Hidden rows may lie between the first and last index, and having no height they would
  // otherwise draw a header over the next row.
  if (row.hidden || row.lines == 0 || (console.layout == ConsoleLayout::Assistant && paint_hides_assistant(row))) return;
  const RowPlace p = place_row(console, row, oy + console.tops()[index], pointer.ox, pointer.W);
  if (p.y > pointer.clip_max.y || p.y + p.h < pointer.clip_min.y) return;
  ImDrawList* list = ImGui::GetWindowDrawList();
  paint_frame(list, console, row, p);
  const std::optional<std::string> status = row.status_word();
  if (p.assistant) paint_assistant_header(ui, list, console, row, p, status, pointer.at, pointer.known);
  else paint_console_header(ui, list, console, row, p, status);
  paint_body(ui, console, index, p, pointer);

  // Header interaction.
  if (pointer.known && pointer.at.x >= p.x && pointer.at.x < p.x + p.B && pointer.at.y >= p.y &&
      pointer.at.y < p.y + p.header) {
    // The header and the body lines cover separate heights, so this does not replace an anchor
    // that a body line of this row has set.
    if (pointer.held) pointer.pointed = Anchor{row.id, std::nullopt};
    if (pointer.response.clicked && p.tool) pointer.toggle = row.id;
  }
}

}  // namespace

// Runs once per frame, after all rows are painted, and is where the recorded hits change the view
// and the console.
void ConsoleView::apply_pointer(gui::Context& ui, Console& console, PointerEffects& pointer) {
  if (pointer.hand) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  if (pointer.image) pending_image = std::move(pointer.image);
  if (pointer.web_link) {
    // A failure to open the address is reported as a diagnostic and the rest of the effects still
    // apply.
    if (auto opened = ui.shell().open_url(*pointer.web_link); !opened) base::diag::emit(opened.error());
  }
  auto& selection = console.selection;
  if (pointer.pointed) {
    if (pointer.response.pressed) {
      if (ImGui::GetIO().KeyShift && selection) {
        // A press with Shift moves only the second end, so the selection grows or shrinks from
        // where it began. A plain press puts both ends at one point, and dragging then moves the
        // second.
        selection->second = *pointer.pointed;
      } else {
        selection = std::pair{*pointer.pointed, *pointer.pointed};
        // Starting a selection records this console as the owner for copying.
        ui.memory().put<std::uint64_t>(kCopyOwnerKey, console.console_id);
      }
    } else if (pointer.held && selection) {
      selection->second = *pointer.pointed;
    }
  }
  if (pointer.toggle) {
    // Erasing returns zero when the row was closed, and then it is opened. The heights on screen
    // were computed before this, hence the repaint.
    if (!console.expanded.erase(*pointer.toggle)) console.expanded.insert(*pointer.toggle);
    ui.request_repaint();
  }
}

void ConsoleView::paint(gui::Context& ui, Console& console, const TranscriptResponse& response, std::size_t first,
                        std::size_t last, float ox, float oy, float W) {
  // Must come before the subtraction below, which would wrap around to a huge index for an empty
  // console.
  if (console.rows().empty()) return;
  // The range includes last, which may lie past the end and is cut to the final row.
  last = std::min(last, console.rows().size() - 1);
  if (first > last) return;
  ImDrawList* list = ImGui::GetWindowDrawList();
  PointerEffects pointer;
  pointer.response = response;
  pointer.at = ImGui::GetIO().MousePos;
  pointer.known = ImGui::IsMousePosValid(&pointer.at);
  // A press counts as held, so the frame of the press already records the anchor that starts a
  // selection.
  pointer.held = response.held || response.pressed;
  pointer.ox = ox;
  pointer.W = W;
  pointer.clip_min = list->GetClipRectMin();
  pointer.clip_max = list->GetClipRectMax();
  for (std::size_t i = first; i <= last; ++i) paint_row(ui, console, i, oy, pointer);
  apply_pointer(ui, console, pointer);
}

}  // namespace structured_console
