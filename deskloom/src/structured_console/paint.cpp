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
#include "media_paths/media_paths.hpp"
#include "structured_console/console.hpp"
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

Color label_colour(Severity severity) {
  return severity == Severity::Bad ? kRose : severity == Severity::Warn ? kAmber : kSecondaryText;
}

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

bool assistant_hides(const Row& row) {
  if (row.panel != Panel::Text) return row.severity == Severity::Neutral || row.severity == Severity::Ok;
  return row.author == Author::Local && row.severity == Severity::Ok && row.name == "turn";
}

bool stops_web_link(char32_t c) {
  return base::text::is_white_space(c) || c == '"' || c == '\'' || c == ')' || c == '<' || c == '>' || c == ']' ||
         c == '`';
}

bool trailing_punctuation(char c) { return c == '.' || c == ',' || c == ';' || c == ':' || c == '!' || c == '?'; }

// A single-row layout of `text` that ends in "…" when it is wider than `width`.
gui::TextLayout one_row(gui::Context& ui, std::string text, float size, Color colour, float width) {
  gui::LayoutOptions options;
  options.wrap_width = width;
  options.max_rows = 1;
  options.break_anywhere = true;
  return gui::layout_text(ui.fonts(), {gui::TextSection{std::move(text), gui::Family::Proportional, size, theme::col(colour)}},
                          options);
}

// Width of the first `characters` characters of a line.
float prefix_width(ImFont* font, float size, std::string_view line, std::size_t characters) {
  const auto end = base::text::byte_offset_of_char(line, characters).value_or(line.size());
  return font->CalcTextSizeA(size, FLT_MAX, 0, line.data(), line.data() + end).x;
}

// The character of a line under a horizontal offset (the line's length past its end).
std::size_t character_at(ImFont* font, float size, std::string_view line, float dx) {
  if (dx <= 0) return 0;
  const float scale = size / font->FontSize;
  float x = 0;
  std::size_t index = 0;
  std::size_t offset = 0;
  while (offset < line.size()) {
    auto [character, length] = base::text::decode_at(line, offset);
    x += font->GetCharAdvance(static_cast<ImWchar>(character)) * scale;
    if (x > dx) return index;
    offset += std::max<std::size_t>(length, 1);
    ++index;
  }
  return index;
}

}  // namespace

const std::vector<Link>& Console::links_of(const Row& row) {
  auto cached = link_cache_.find(row.id);
  if (cached != link_cache_.end() && cached->second.revision == row.revision) return cached->second.links;
  std::vector<Link> web;
  const std::string_view body = row.body;
  std::size_t offset = 0;
  std::size_t index = 0;
  while (offset < body.size()) {
    const std::string_view rest = body.substr(offset);
    if (rest.starts_with("http://") || rest.starts_with("https://")) {
      std::size_t end = offset;
      std::size_t end_index = index;
      while (end < body.size()) {
        auto [character, length] = base::text::decode_at(body, end);
        if (stops_web_link(character)) break;
        end += std::max<std::size_t>(length, 1);
        ++end_index;
      }
      // Trailing punctuation is one byte a character.
      std::size_t trimmed_end = end;
      while (trimmed_end > offset && trailing_punctuation(body[trimmed_end - 1])) --trimmed_end;
      if (trimmed_end - offset >= 10) {
        web.push_back(Link{index, end_index - (end - trimmed_end), std::string(body.substr(offset, trimmed_end - offset)),
                           false});
      }
      // Scanning resumes after the candidate.
      offset = end;
      index = end_index;
      continue;
    }
    offset += std::max<std::size_t>(base::text::decode_at(body, offset).second, 1);
    ++index;
  }
  std::vector<Link> links = web;
  for (auto& span : media_paths::image_spans(body)) {
    bool overlaps = false;
    for (const auto& link : web) overlaps = overlaps || (span.start < link.end && link.start < span.end);
    if (!overlaps) links.push_back(Link{span.start, span.end, std::move(span.text), true});
  }
  std::stable_sort(links.begin(), links.end(), [](const Link& a, const Link& b) { return a.start < b.start; });
  auto& entry = link_cache_[row.id];
  entry.revision = row.revision;
  entry.links = std::move(links);
  return entry.links;
}

void Console::paint(gui::Context& ui, const TranscriptResponse& response, std::size_t first, std::size_t last,
                    float ox, float oy, float W) {
  if (rows_.empty()) return;
  last = std::min(last, rows_.size() - 1);
  if (first > last) return;

  ImGuiIO& io = ImGui::GetIO();
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 clip_min = list->GetClipRectMin();
  const ImVec2 clip_max = list->GetClipRectMax();
  const ImVec2 pointer = io.MousePos;
  const bool pointer_known = ImGui::IsMousePosValid(&pointer);
  const bool pressed_now = response.pressed;
  const bool held = response.held || pressed_now;
  const bool assistant = layout == ConsoleLayout::Assistant;
  const float LH = line_height();
  const ImGuiID scope = view::console_scope(console_id);

  std::optional<Anchor> pointed;
  std::optional<std::string> toggle;
  std::optional<std::pair<std::string, std::optional<std::string>>> image;
  std::optional<std::string> web_link;
  bool hand = false;

  for (std::size_t i = first; i <= last; ++i) {
    Row& row = rows_[i];
    if (row.hidden || row.lines == 0 || (assistant && assistant_hides(row))) continue;
    const bool user = row.author == Author::User;
    const bool tool = row.panel != Panel::Text;
    const float y = oy + tops_[i];
    const float h = static_cast<float>(row.lines) * LH;
    if (y > clip_max.y || y + h < clip_min.y) continue;

    float x = ox;
    float B = W;
    if (layout == ConsoleLayout::Chat) {
      B = 0.78f * W;
      if (user) x = ox + 0.22f * W;
    } else if (assistant) {
      const float w = layout_width;
      const float C = std::max(std::min(W, w + 24), 1.0f);
      const float w_row = user ? std::max(0.86f * w, 36.0f) : w;
      B = std::min(w_row + 24, C);
      x = ox + std::max(W - C, 0.0f) / 2 + (user ? C - B : 0.0f);
    }
    const RowColours colours = row_colours(row);
    const float header_height = assistant && tool ? 2 * LH : LH;

    // Frame.
    if (!assistant) {
      if (!(layout == ConsoleLayout::Chat && row.panel == Panel::Text && row.author == Author::Agent)) {
        list->AddRectFilled(ImVec2(x, y + 1), ImVec2(x + B, y + h - 1), theme::col(colours.base));
        theme::stroke_inside(list, ImRect(x, y + 1, x + B, y + h - 1), 0, 1, mix(colours.base, colours.accent, 0.22f));
      }
    } else if (user) {
      list->AddRectFilled(ImVec2(x, y + 3), ImVec2(x + B, y + h - 13), theme::col(kUserBubble), 16);
    } else if (tool) {
      theme::stroke_inside(list, ImRect(x, y + 3, x + B, y + h - 13), 8, 1, kToolFrame);
    }

    // Header.
    const std::optional<std::string> status = row.status_word();
    if (assistant) {
      const ImRect copy(std::max(x, x + B - 48), y, x + B, y + header_height);
      ImGui::PushOverrideID(scope);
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
      if (copied.clicked) ui.shell().copy_text(row.body);

      std::string label;
      Color colour = kPrimaryText;
      if (tool) {
        label = std::string(expanded.contains(row.id) ? "▾" : "▸") + "  " +
                (row.title.empty() ? std::string("Tool activity") : row.display_title());
      } else {
        label = user ? "You" : (row.name.empty() ? display_name : row.name);
        if (!row.title.empty() && row.title != label) label += " · " + row.title;
        if (status) label += " · " + *status;
        colour = label_colour(row.severity);
      }
      const float label_width = std::max(copy.Min.x - x - 24, 1.0f);
      one_row(ui, label, 12.5f, colour, label_width).paint(list, x + 12, y + 5);
      const ImRect label_area(x, y, copy.Min.x, y + header_height);
      if (pointer_known && label_area.Contains(pointer) && ImGui::IsWindowHovered()) {
        ImGui::ItemAdd(label_area, label_id);
        ImGui::SetTooltip("%s", label.c_str());
      }
      if (tool && status) {
        one_row(ui, *status, 11.5f, label_colour(row.severity), label_width).paint(list, x + 12, y + 26);
      }
    } else {
      // Mark.
      const ImRect mark(x + 4, y + 2, x + 18, y + 16);
      if (row.author == Author::Agent) {
        if (auto artwork = theme::provider_artwork(provider)) {
          list->AddImage(artwork->texture->im_id(), mark.Min, mark.Max);
        } else {
          const Color pc = provider_colour(provider);
          list->AddRectFilled(mark.Min, mark.Max, theme::col(mix(colours.base, pc, 0.45f)), 3);
          theme::stroke_inside(list, mark, 3, 1, theme::scaled(pc, 0.85f));
          const gui::TextLayout mono = one_row(ui, provider_monogram(provider), 10, kPrimaryText, FLT_MAX);
          mono.paint(list, mark.GetCenter().x - mono.width / 2, mark.GetCenter().y - mono.height / 2);
        }
      } else {
        const ImRect inner(mark.Min.x + 2, mark.Min.y + 2, mark.Max.x - 2, mark.Max.y - 2);
        list->AddRectFilled(inner.Min, inner.Max, theme::col(theme::scaled(colours.accent, 0.35f)), 3);
        theme::stroke_inside(list, inner, 3, 1, theme::scaled(colours.accent, 0.8f));
      }
      // Name chip.
      float tx = x + 22;
      const float limit = x + B - 8;
      if (!row.name.empty()) {
        gui::TextLayout name = one_row(ui, row.name, 13.5f, kPrimaryText, std::max(limit - tx, 1.0f));
        const float chip = std::min(name.width, std::max(limit - tx, 0.0f));
        if (chip > 0) {
          const float p = (LH - 15) / 2;
          const ImRect chip_rect(tx, y + p, tx + chip + 10, y + p + 15);
          list->AddRectFilled(chip_rect.Min, chip_rect.Max, theme::col(mix(colours.base, colours.accent, 0.34f)), 3);
          theme::stroke_inside(list, chip_rect, 3, 1, mix(colours.base, colours.accent, 0.55f));
          name.paint(list, tx + 5, chip_rect.GetCenter().y - name.height / 2);
          tx = chip_rect.Max.x + 6;
        }
      }
      // Segments.
      std::vector<std::pair<std::string, Color>> segments;
      if (tool) segments.emplace_back(expanded.contains(row.id) ? "−" : "+", kMuted);
      if (status) {
        segments.emplace_back(std::string(severity_symbol(row.severity)) + " " + *status,
                              severity_colour(row.severity));
      }
      if (!row.title.empty()) segments.emplace_back(row.display_title(), kPrimaryText);
      for (auto& [text, colour] : segments) {
        if (tx >= limit) break;
        const gui::TextLayout laid = one_row(ui, text, 12.5f, colour, std::max(limit - tx, 8.0f));
        laid.paint(list, tx, y + (LH - laid.height) / 2);
        tx += laid.width + 6;
      }
    }

    // Body lines, only those inside the clip rectangle.
    const std::size_t count = std::min<std::size_t>(row.wrapped.size(), row.shown_lines);
    const float e = assistant && tool ? 1.0f : 0.0f;
    const float first_top = y + (1 + e) * LH;
    const float text_x = assistant ? x + 12 : x + 4;
    const BodyFont body = body_font(row);
    ImFont* font = ui.fonts().font(body.family, body.size);
    const Color text_colour = assistant && row.author == Author::Local ? kSecondaryText : kPrimaryText;
    std::size_t from = 0;
    if (clip_min.y > first_top) from = static_cast<std::size_t>((clip_min.y - first_top) / LH);
    std::size_t to = count;
    if (clip_max.y < first_top + static_cast<float>(count) * LH) {
      to = std::min(count, static_cast<std::size_t>(std::max(0.0f, (clip_max.y - first_top) / LH)) + 1);
    }
    const std::vector<Link>* links = nullptr;
    if (from < to) links = &links_of(row);
    auto ordered = ordered_selection();
    for (std::size_t j = from; j < to && font; ++j) {
      const std::string& line = *row.wrapped[j];
      const float top = first_top + static_cast<float>(j) * LH;
      const float text_y = top + (LH - body.size) / 2;
      const std::size_t line_start = j < row.wrap_starts.size() ? row.wrap_starts[j] : 0;
      const std::size_t line_chars = base::text::char_count(line);
      const std::size_t line_end = line_start + line_chars;

      // Selection highlight, behind the text.
      if (ordered && i >= ordered->start_row && i <= ordered->end_row) {
        const std::size_t sel_from = i == ordered->start_row ? ordered->start_char.value_or(0) : 0;
        const std::size_t sel_to = i == ordered->end_row ? ordered->end_char.value_or(0) : row.chars;
        const std::size_t a = std::max(sel_from, line_start);
        const std::size_t b = std::min(sel_to, line_end);
        if (a < b) {
          const float x0 = text_x + prefix_width(font, body.size, line, a - line_start);
          const float x1 = text_x + prefix_width(font, body.size, line, b - line_start);
          list->AddRectFilled(ImVec2(x0, top), ImVec2(x1, top + LH), theme::col(kSelection));
        }
      }

      // Text and links.
      const float line_width = font->CalcTextSizeA(body.size, FLT_MAX, 0, line.data(), line.data() + line.size()).x;
      std::size_t drawn_chars = 0;
      float pen = text_x;
      auto draw_piece = [&](std::size_t upto, Color colour, bool underline) {
        if (upto <= drawn_chars) return;
        const std::size_t b0 = base::text::byte_offset_of_char(line, drawn_chars).value_or(line.size());
        const std::size_t b1 = base::text::byte_offset_of_char(line, upto).value_or(line.size());
        const float width = font->CalcTextSizeA(body.size, FLT_MAX, 0, line.data() + b0, line.data() + b1).x;
        list->AddText(font, body.size, ImVec2(pen, text_y), theme::col(colour), line.data() + b0, line.data() + b1);
        if (underline) list->AddLine(ImVec2(pen, text_y + body.size), ImVec2(pen + width, text_y + body.size), theme::col(colour), 1);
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
      draw_piece(line_chars, text_colour, false);

      // The pointer over this line.
      const bool on_line = pointer_known && pointer.y >= top && pointer.y < top + LH;
      if (on_line) {
        const std::size_t under = line_start + character_at(font, body.size, line, pointer.x - text_x);
        if (links && pointer.x >= text_x && pointer.x < text_x + line_width) {
          for (const auto& link : *links) {
            if (under < link.start || under >= link.end) continue;
            hand = true;
            if (response.clicked) {
              if (link.image) image = std::pair{link.target, row.detail.cwd};
              else web_link = link.target;
            }
          }
        }
        const bool inside_x = pointer.x >= ox && pointer.x < ox + W && (!assistant || (pointer.x >= x && pointer.x < x + B));
        if (held && inside_x) pointed = Anchor{row.id, under};
      }
    }

    // Header interaction.
    if (pointer_known && pointer.x >= x && pointer.x < x + B && pointer.y >= y && pointer.y < y + header_height) {
      if (held) pointed = Anchor{row.id, std::nullopt};
      if (response.clicked && tool) toggle = row.id;
    }
  }

  if (hand) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  if (image) pending_image = std::move(image);
  if (web_link) {
    if (auto opened = ui.shell().open_url(*web_link); !opened) base::diag::emit(opened.error());
  }
  if (pointed) {
    if (pressed_now) {
      if (io.KeyShift && selection) {
        selection->second = *pointed;
      } else {
        selection = std::pair{*pointed, *pointed};
        ui.memory().put<std::uint64_t>(kCopyOwnerKey, console_id);
      }
    } else if (held && selection) {
      selection->second = *pointed;
    }
  }
  if (toggle) {
    if (!expanded.erase(*toggle)) expanded.insert(*toggle);
    ui.request_repaint();
  }
}

}  // namespace structured_console
