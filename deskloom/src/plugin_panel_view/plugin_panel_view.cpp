#include "plugin_panel_view/plugin_panel_view.hpp"

#include <imgui.h>

#include <imgui_internal.h>

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "base/diag.hpp"
#include "base/hash.hpp"
#include "base/image.hpp"
#include "base/worker.hpp"
#include "plugin_panel/files.hpp"
#include "gui/context.hpp"
#include "plugin_panel_view/panel_images.hpp"

#include "theme/controls.hpp"
#include "theme/kit.hpp"
#include "theme/widgets.hpp"

namespace plugin_panel_view {

std::string_view drawable(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

const char* drawable_label(const std::string& text, std::string& scratch) {
  if (text.size() <= drawn_text_bytes) return text.c_str();
  scratch.assign(drawable(text));
  return scratch.c_str();
}

void wrapped_text(std::string_view text, theme::Color colour, float size, bool mono) {
  ImGui::PushFont(theme::font(mono ? gui::Family::Monospace : gui::Family::Proportional, size));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(colour));
  ImGui::PushTextWrapPos(0.0f);
  // A long text goes to the toolkit in pieces, each ended at a line break or a space where one
  // lies in its second half, so that the break between two pieces falls between words.
  while (!text.empty()) {
    std::string_view piece = drawable(text);
    if (piece.size() < text.size()) {
      const std::size_t gap = piece.find_last_of("\n ");
      if (gap != std::string_view::npos && gap >= piece.size() / 2) piece = piece.substr(0, gap + 1);
    }
    ImGui::TextUnformatted(piece.data(), piece.data() + piece.size());
    text.remove_prefix(piece.size());
  }
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

namespace {


using namespace plugin_panel;

constexpr theme::Color series_colours[] = {theme::CYAN, theme::PINK, theme::VIOLET, theme::AMBER, theme::GREEN,
                                           theme::BLUE, theme::ORCHID, theme::ROSE};

struct Drawing {
  plugin_panels::FormValues& values;
  std::optional<Request> request;
  int depth = 0;
  std::span<const std::uint64_t> image_keys;
  std::size_t next_image = 0;
  PanelHost* host = nullptr;
};

theme::Color tone_colour(std::string_view tone) { return accent_color(tone, theme::TEXT_DIM); }

// An inline run of a markdown line: plain text, **bold**, *italic*, `code` or [a link](address).
enum class Mark { Plain, Bold, Italic, Code, Link };
struct Span {
  Mark mark = Mark::Plain;
  std::string text;
  std::string address;
};

bool is_space(char c) { return c == ' ' || c == '\t'; }

// The closing `marker` of an emphasis opened at `from`: not right after the opening and not
// after a space, so "2 * 3 * 4" stays plain text.
std::size_t closing(std::string_view line, std::size_t from, std::string_view marker) {
  for (std::size_t at = line.find(marker, from); at != std::string_view::npos; at = line.find(marker, at + 1)) {
    if (at > from && !is_space(line[at - 1])) return at;
  }
  return std::string_view::npos;
}

// The inline runs of one line. A marker without its partner is text, shown as written; a
// backslash keeps the character after it from being read as a marker.
std::vector<Span> inline_spans(std::string_view line) {
  std::vector<Span> spans;
  auto add = [&](Mark mark, std::string_view text, std::string_view address = {}) {
    if (text.empty()) return;
    if (mark == Mark::Plain && !spans.empty() && spans.back().mark == Mark::Plain) {
      spans.back().text += text;
      return;
    }
    spans.push_back(Span{mark, std::string(text), std::string(address)});
  };
  std::size_t at = 0;
  while (at < line.size()) {
    const char c = line[at];
    const std::string_view rest = line.substr(at);
    if (c == '\\' && at + 1 < line.size() && std::ispunct(static_cast<unsigned char>(line[at + 1]))) {
      add(Mark::Plain, line.substr(at + 1, 1));
      at += 2;
      continue;
    }
    if (c == '`') {
      if (const std::size_t end = line.find('`', at + 1); end != std::string_view::npos && end > at + 1) {
        add(Mark::Code, line.substr(at + 1, end - at - 1));
        at = end + 1;
        continue;
      }
    } else if (c == '[') {
      const std::size_t middle = line.find("](", at + 1);
      const std::size_t end = middle == std::string_view::npos ? middle : line.find(')', middle + 2);
      if (end != std::string_view::npos && middle > at + 1 && end > middle + 2) {
        const std::string_view address = line.substr(middle + 2, end - middle - 2);
        if (address.find(' ') == std::string_view::npos) {
          add(Mark::Link, line.substr(at + 1, middle - at - 1), address);
          at = end + 1;
          continue;
        }
      }
    } else if (rest.starts_with("**") || rest.starts_with("__")) {
      const std::string_view marker = rest.substr(0, 2);
      const std::size_t end = at + 2 < line.size() && !is_space(line[at + 2]) ? closing(line, at + 2, marker)
                                                                            : std::string_view::npos;
      if (end != std::string_view::npos) {
        add(Mark::Bold, line.substr(at + 2, end - at - 2));
        at = end + 2;
        continue;
      }
    } else if (c == '*' || (c == '_' && (at == 0 || !std::isalnum(static_cast<unsigned char>(line[at - 1]))))) {
      // An underscore inside a word (snake_case) is no marker.
      const std::size_t end =
          at + 1 < line.size() && !is_space(line[at + 1]) ? closing(line, at + 1, line.substr(at, 1)) : std::string_view::npos;
      const bool inside_word = c == '_' && end != std::string_view::npos && end + 1 < line.size() &&
                               std::isalnum(static_cast<unsigned char>(line[end + 1]));
      if (end != std::string_view::npos && !inside_word) {
        add(Mark::Italic, line.substr(at + 1, end - at - 1));
        at = end + 1;
        continue;
      }
    }
    add(Mark::Plain, line.substr(at, 1));
    ++at;
  }
  return spans;
}

// Sets `text` at `at`: bold twice (the fonts have no bold face, so the second time half a point
// further right), italic slanted by shearing its glyphs about their baseline.
void paint_run(ImDrawList* list, ImFont* face, float size, ImVec2 at, ImU32 colour, Mark mark, std::string_view text) {
  text = drawable(text);
  const int first_vertex = list->VtxBuffer.Size;
  list->AddText(face, size, at, colour, text.data(), text.data() + text.size());
  if (mark == Mark::Bold) list->AddText(face, size, ImVec2(at.x + 0.5f, at.y), colour, text.data(), text.data() + text.size());
  if (mark == Mark::Italic) {
    const float baseline = at.y + size * 0.8f;
    for (int v = first_vertex; v < list->VtxBuffer.Size; ++v) {
      ImDrawVert& vertex = list->VtxBuffer[v];
      vertex.pos.x += (baseline - vertex.pos.y) * 0.2f;
    }
  }
}

// One word of a link: its colour and underline, the address under the pointer, and a click opens
// it in the browser.
void link_effects(ImDrawList* list, const ImRect& word, const std::string& address) {
  list->AddLine(ImVec2(word.Min.x, word.Max.y - 1), ImVec2(word.Max.x, word.Max.y - 1), theme::col(theme::CYAN));
  if (!ImGui::IsItemHovered()) return;
  ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  ImGui::SetTooltip("%s", address.c_str());
  if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
    if (auto opened = gui::current().shell().open_url(address); !opened) base::diag::emit(opened.error());
  }
}

// A line of markdown text with its inline runs, wrapped at the word nearest the right edge.
void inline_text(std::string_view line, theme::Color colour, float size) {
  // Most lines have no marks at all: set them whole, as one wrapped item.
  if (line.find_first_of("*_`[\\") == std::string_view::npos) return wrapped_text(line, colour, size);
  ImFont* proportional = theme::font(gui::Family::Proportional, size);
  ImFont* monospace = theme::font(gui::Family::Monospace, size - 1.0f);
  const float right = ImGui::GetCursorScreenPos().x + std::max(ImGui::GetContentRegionAvail().x, 40.0f);
  const float height = size;
  ImDrawList* list = ImGui::GetWindowDrawList();
  bool first = true;
  for (const Span& span : inline_spans(line)) {
    ImFont* face = span.mark == Mark::Code ? monospace : proportional;
    const float face_size = span.mark == Mark::Code ? size - 1.0f : size;
    const ImU32 ink = theme::col(span.mark == Mark::Link ? theme::CYAN : span.mark == Mark::Code ? theme::SLATE : colour);
    std::string_view rest = span.text;
    while (!rest.empty()) {
      // A word with the spaces after it; the spaces take room but never start a line.
      std::size_t word_end = 0;
      while (word_end < rest.size() && !is_space(rest[word_end])) ++word_end;
      std::size_t piece_end = word_end;
      while (piece_end < rest.size() && is_space(rest[piece_end])) ++piece_end;
      const std::string_view word = rest.substr(0, word_end), piece = rest.substr(0, piece_end);
      rest.remove_prefix(piece_end);
      const float word_width = face->CalcTextSizeA(face_size, FLT_MAX, 0.0f, word.data(), word.data() + word.size()).x;
      const float piece_width = face->CalcTextSizeA(face_size, FLT_MAX, 0.0f, piece.data(), piece.data() + piece.size()).x;
      if (!first) {
        ImGui::SameLine(0.0f, 0.0f);
        if (ImGui::GetCursorScreenPos().x + word_width > right) ImGui::NewLine();
      }
      first = false;
      const ImVec2 at = ImGui::GetCursorScreenPos();
      ImGui::Dummy(ImVec2(std::max(piece_width, 1.0f), height));
      const ImRect box(at, ImVec2(at.x + word_width, at.y + height));
      if (span.mark == Mark::Code && !word.empty()) {
        list->AddRectFilled(ImVec2(box.Min.x - 2, box.Min.y), ImVec2(box.Max.x + 2, box.Max.y), theme::col(theme::RAISED), 3.0f);
      }
      const float drop = span.mark == Mark::Code ? (size - face_size) / 2 : 0.0f;
      paint_run(list, face, face_size, ImVec2(at.x, at.y + drop), ink, span.mark, word);
      if (span.mark == Mark::Link && !word.empty()) link_effects(list, box, span.address);
    }
  }
  if (first) ImGui::Dummy(ImVec2(0, height));
}

void markdown(std::string_view text) {
  std::size_t start = 0;
  bool fenced = false;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.starts_with("```")) {
      fenced = !fenced;
      continue;
    }
    if (fenced) {
      wrapped_text(line, theme::SLATE, 12.5f, true);
    } else if (line.starts_with("### ")) {
      inline_text(line.substr(4), theme::TEXT, 15.0f);
    } else if (line.starts_with("## ")) {
      inline_text(line.substr(3), theme::TEXT, 17.0f);
    } else if (line.starts_with("# ")) {
      inline_text(line.substr(2), theme::TEXT, 19.0f);
    } else if (line.starts_with("- ") || line.starts_with("* ")) {
      inline_text("•  " + std::string(line.substr(2)), theme::TEXT, 13.5f);
    } else if (line.empty()) {
      ImGui::Dummy(ImVec2(0, 4));
    } else {
      inline_text(line, theme::TEXT, 13.5f);
    }
    if (end == text.size()) break;
  }
}

void draw_blocks(const Blocks& blocks, Drawing& drawing);

void chart(const block::Chart& chart, int index) {
  const float width = std::max(ImGui::GetContentRegionAvail().x, 120.0f);
  const float height = static_cast<float>(chart.height.value_or(160));
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::PushID(index);
  ImGui::InvisibleButton("##chart", ImVec2(width, height));
  const bool hovered = ImGui::IsItemHovered();
  ImGui::PopID();
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRectFilled(at, ImVec2(at.x + width, at.y + height), theme::col(theme::WELL), 6.0f);
  list->AddRect(at, ImVec2(at.x + width, at.y + height), theme::col(theme::HAIRLINE), 6.0f);
  double x0 = INFINITY, x1 = -INFINITY, y0 = 0, y1 = -INFINITY;
  std::vector<std::vector<std::pair<double, double>>> points;
  for (const Series& series : chart.series) {
    points.push_back(series.xy());
    for (const auto& [x, y] : points.back()) {
      if (!std::isfinite(x) || !std::isfinite(y)) continue;
      x0 = std::min(x0, x);
      x1 = std::max(x1, x);
      y0 = std::min(y0, y);
      y1 = std::max(y1, y);
    }
  }
  if (!(x1 >= x0) || !(y1 >= y0)) {
    ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + height + 4));
    return;
  }
  if (x1 == x0) x1 = x0 + 1;
  if (y1 == y0) y1 = y0 + 1;
  const float pad = 12.0f;
  const ImVec2 lo(at.x + pad, at.y + height - pad), hi(at.x + width - pad, at.y + pad + 14);
  auto map = [&](double x, double y) {
    return ImVec2(lo.x + static_cast<float>((x - x0) / (x1 - x0)) * (hi.x - lo.x),
                  lo.y - static_cast<float>((y - y0) / (y1 - y0)) * (lo.y - hi.y));
  };
  const bool bars = chart.kind == "bar";
  const bool scatter = chart.kind == "scatter";
  for (std::size_t s = 0; s < points.size(); ++s) {
    const ImU32 colour = theme::col(accent_color(chart.series[s].accent, series_colours[s % 8]));
    const auto& xy = points[s];
    for (std::size_t k = 0; k < xy.size(); ++k) {
      const ImVec2 p = map(xy[k].first, xy[k].second);
      if (bars) {
        // One slot per position, shared by the series side by side.
        const float group = (hi.x - lo.x) / static_cast<float>(std::max<std::size_t>(xy.size(), 1));
        const float slot = group / static_cast<float>(points.size());
        const float left = lo.x + static_cast<float>(k) * group + static_cast<float>(s) * slot + slot * 0.1f;
        list->AddRectFilled(ImVec2(left, p.y), ImVec2(left + slot * 0.8f, map(x0, 0).y), colour, 2.0f);
      } else if (scatter) {
        list->AddCircleFilled(p, 3.5f, colour);
      } else if (k > 0) {
        list->AddLine(map(xy[k - 1].first, xy[k - 1].second), p, colour, 2.0f);
      }
    }
  }
  // The legend along the top, and the nearest point's values under the pointer.
  float legend_x = at.x + pad;
  for (std::size_t s = 0; s < chart.series.size(); ++s) {
    const ImU32 colour = theme::col(accent_color(chart.series[s].accent, series_colours[s % 8]));
    list->AddRectFilled(ImVec2(legend_x, at.y + 7), ImVec2(legend_x + 8, at.y + 15), colour, 2.0f);
    const std::string_view name = drawable(chart.series[s].name);
    list->AddText(ImVec2(legend_x + 12, at.y + 3), theme::col(theme::TEXT_DIM), name.data(), name.data() + name.size());
    legend_x += 24 + ImGui::CalcTextSize(name.data(), name.data() + name.size()).x;
  }
  if (hovered) {
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    float best = 1e9f;
    std::string label;
    ImVec2 spot;
    for (std::size_t s = 0; s < points.size(); ++s) {
      for (const auto& [x, y] : points[s]) {
        const ImVec2 p = map(x, y);
        const float d = std::fabs(p.x - mouse.x) + std::fabs(p.y - mouse.y) * 0.25f;
        if (d < best) {
          best = d;
          spot = p;
          char text[160];
          std::snprintf(text, sizeof text, "%s  %g, %g", chart.series[s].name.c_str(), x, y);
          label = text;
        }
      }
    }
    if (!label.empty()) {
      const ImVec2 size = ImGui::CalcTextSize(label.c_str());
      const ImVec2 box(std::min(spot.x + 8, at.x + width - size.x - 12), std::max(spot.y - size.y - 12, at.y + 2));
      list->AddRectFilled(box, ImVec2(box.x + size.x + 10, box.y + size.y + 6), theme::col(theme::RAISED), 4.0f);
      list->AddRect(box, ImVec2(box.x + size.x + 10, box.y + size.y + 6), theme::col(theme::EDGE), 4.0f);
      list->AddText(ImVec2(box.x + 5, box.y + 3), theme::col(theme::TEXT), label.c_str());
      list->AddCircle(spot, 5.0f, theme::col(theme::WHITE));
    }
  }
}

void canvas(const block::Canvas& canvas) {
  const float width = std::clamp(static_cast<float>(canvas.width), 1.0f, 4096.0f);
  const float height = std::clamp(static_cast<float>(canvas.height), 1.0f, 4096.0f);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(width, height));
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->PushClipRect(at, ImVec2(at.x + width, at.y + height), true);
  list->AddRectFilled(at, ImVec2(at.x + width, at.y + height), theme::col(theme::WELL), 4.0f);
  auto point = [&](float x, float y) { return ImVec2(at.x + x, at.y + y); };
  for (const Shape& shape : canvas.shapes) {
    if (const auto* r = std::get_if<shape::Rect>(&shape.kind)) {
      if (!r->fill.empty())
        list->AddRectFilled(point(r->x, r->y), point(r->x + r->w, r->y + r->h), theme::col(accent_color(r->fill, theme::SLATE)), r->radius);
      if (!r->stroke.empty())
        list->AddRect(point(r->x, r->y), point(r->x + r->w, r->y + r->h), theme::col(accent_color(r->stroke, theme::SLATE)), r->radius);
    } else if (const auto* l = std::get_if<shape::Line>(&shape.kind)) {
      for (std::size_t k = 1; k < l->points.size(); ++k) {
        list->AddLine(point(l->points[k - 1].first, l->points[k - 1].second), point(l->points[k].first, l->points[k].second),
                      theme::col(accent_color(l->stroke, theme::SLATE)), std::max(static_cast<float>(l->width), 1.0f));
      }
    } else if (const auto* c = std::get_if<shape::Circle>(&shape.kind)) {
      if (!c->fill.empty()) list->AddCircleFilled(point(c->x, c->y), c->r, theme::col(accent_color(c->fill, theme::SLATE)));
      if (!c->stroke.empty()) list->AddCircle(point(c->x, c->y), c->r, theme::col(accent_color(c->stroke, theme::SLATE)));
    } else if (const auto* t = std::get_if<shape::Text>(&shape.kind)) {
      const float size = t->size > 0 ? std::min(static_cast<float>(t->size), 64.0f) : 13.0f;
      const std::string_view shown = drawable(t->text);
      list->AddText(theme::font(gui::Family::Proportional, size), size, point(t->x, t->y),
                    theme::col(accent_color(t->color, theme::TEXT)), shown.data(), shown.data() + shown.size());
    }
  }
  list->PopClipRect();
}

// The frame that stands for a picture not drawn: its description, and below it why.
void described_picture(const block::Image& image, std::string_view why, bool loading) {
  // As wide as the picture was asked to be (room for a line of text at least), else the panel.
  const float area = std::max(ImGui::GetContentRegionAvail().x, 40.0f);
  const float width = image.width ? std::min(std::max(static_cast<float>(*image.width), 240.0f), area) : area;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::BeginGroup();
  ImGui::Dummy(ImVec2(width, 8));
  ImGui::Indent(10);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - 20);
  if (loading) {
    theme::busy_arc(6.0f);
    ImGui::SameLine();
  }
  if (!image.alt.empty()) {
    ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
    std::string scratch;
    ImGui::TextWrapped("%s", drawable_label(image.alt, scratch));
    ImGui::PopStyleColor();
  }
  if (!why.empty()) {
    ImGui::PushFont(theme::font(gui::Family::Proportional, 12.5f));
    ImGui::PushStyleColor(ImGuiCol_Text, theme::col(secondary_colour));
    ImGui::TextWrapped("%.*s", static_cast<int>(why.size()), why.data());
    ImGui::PopStyleColor();
    ImGui::PopFont();
  }
  ImGui::PopTextWrapPos();
  ImGui::Unindent(10);
  ImGui::Dummy(ImVec2(width, 4));
  ImGui::EndGroup();
  ImGui::GetWindowDrawList()->AddRect(at, ImVec2(at.x + width, ImGui::GetItemRectMax().y), theme::col(theme::EDGE), 4.0f);
}

// A picture fitted to the panel's width (never wider than asked), decoded once for every frame
// that shows it; until its pixels arrive, and when they cannot, its description stands in.
void picture(const block::Image& image, Drawing& drawing) {
  const std::size_t index = drawing.next_image++;
  if (image.data.empty()) {
    described_picture(image, image.alt.empty() ? "image unavailable: " + image.path : std::string(), false);
    return;
  }
  const std::uint64_t key =
      index < drawing.image_keys.size() ? drawing.image_keys[index] : plugin_panels::image_key(image.data);
  gui::Context& ui = gui::current();
  const ImageCache::Shown shown = window_images(ui).show(key, image.data, ui);
  if (const auto* why = std::get_if<std::string_view>(&shown)) return described_picture(image, *why, false);
  if (std::holds_alternative<ImageCache::Pending>(shown)) return described_picture(image, "Loading image…", true);
  const ImageCache::Picture& pixels = *std::get<const ImageCache::Picture*>(shown);
  float width = static_cast<float>(image.width.value_or(static_cast<std::uint32_t>(pixels.width)));
  width = std::max(std::min(width, ImGui::GetContentRegionAvail().x), 1.0f);
  const float height = static_cast<float>(pixels.height) * width / static_cast<float>(std::max(pixels.width, 1));
  ImGui::Image(pixels.texture->im_id(), ImVec2(width, height));
  std::string scratch;
  if (!image.alt.empty() && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", drawable_label(image.alt, scratch));
}

void table(const block::Table& table, int index, Drawing& drawing) {
  std::size_t columns = table.columns.size();
  for (const Row& row : table.rows) columns = std::max(columns, row.cells.size());
  if (columns == 0) return;
  columns = std::min<std::size_t>(columns, 64);
  ImGui::PushID(index);
  if (ImGui::BeginTable("##table", static_cast<int>(columns),
                        ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerH | ImGuiTableFlags_SizingStretchProp)) {
    for (std::size_t c = 0; c < columns; ++c) {
      const float weight = c < table.widths.size() && table.widths[c] > 0 ? static_cast<float>(table.widths[c]) : 1.0f;
      std::string scratch;
      ImGui::TableSetupColumn(c < table.columns.size() ? drawable_label(table.columns[c], scratch) : "", ImGuiTableColumnFlags_WidthStretch,
                              weight);
    }
    if (!table.columns.empty()) ImGui::TableHeadersRow();
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
      const Row& row = table.rows[r];
      ImGui::TableNextRow();
      ImGui::PushID(static_cast<int>(r));
      for (std::size_t c = 0; c < columns; ++c) {
        ImGui::TableSetColumnIndex(static_cast<int>(c));
        static const std::string none;
        std::string scratch;
        const std::string& whole = c < row.cells.size() ? row.cells[c] : none;
        const char* cell = drawable_label(whole, scratch);
        ImGui::PushStyleColor(ImGuiCol_Text, theme::col(row.tone.empty() ? theme::TEXT : tone_colour(row.tone)));
        if (c == 0 && row.action) {
          if (ImGui::Selectable(whole.empty() ? "##row" : cell, false, ImGuiSelectableFlags_SpanAllColumns))
            drawing.request = Request::with_action(*row.action);
        } else {
          ImGui::TextUnformatted(cell);
        }
        ImGui::PopStyleColor();
      }
      ImGui::PopID();
    }
    ImGui::EndTable();
  }
  ImGui::PopID();
}

void form(const block::Form& form, int index, Drawing& drawing) {
  auto& texts = drawing.values[form.id];
  ImGui::PushID(index);
  for (const Field& field : form.fields) {
    std::string& text = texts[field.name];
    wrapped_text(field.label.empty() ? field.name : field.label, secondary_colour, 12.5f);
    ImGui::SetNextItemWidth(std::min(ImGui::GetContentRegionAvail().x, 420.0f));
    const std::string id = "##" + field.name;
    if (field.kind == "textarea") {
      theme::input_text_multiline(id.c_str(), &text, ImVec2(std::min(ImGui::GetContentRegionAvail().x, 420.0f), 72));
    } else if (field.kind == "checkbox") {
      bool on = text == "true";
      if (theme::checkbox(id.c_str(), &on)) text = on ? "true" : "false";
    } else {
      theme::input_text(id.c_str(), &text, field.kind == "password" ? ImGuiInputTextFlags_Password : 0);
    }
  }
  std::string scratch;
  const char* submit = form.submit.empty() ? "Submit" : drawable_label(form.submit, scratch);
  if (theme::button(submit)) {
    Request request;
    request.action = form.id;
    for (const Field& field : form.fields) request.form[field.name] = boost::json::string(texts[field.name]);
    drawing.request = std::move(request);
  }
  ImGui::PopID();
}

void block_at(const Block& block, int index, Drawing& drawing) {
  std::visit(
      [&](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, block::Heading>) {
          wrapped_text(b.text, accent_color(b.accent, theme::TEXT), 18.0f);
        } else if constexpr (std::is_same_v<T, block::Text>) {
          const float size = b.size == "small" ? 12.0f : b.size == "large" ? 16.0f : 13.5f;
          wrapped_text(b.text, accent_color(b.accent, theme::TEXT), size, b.mono);
        } else if constexpr (std::is_same_v<T, block::Markdown>) {
          markdown(b.text);
        } else if constexpr (std::is_same_v<T, block::Status>) {
          const ImVec2 at = ImGui::GetCursorScreenPos();
          ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(at.x + 5, at.y + 9), 4.0f, theme::col(tone_colour(b.tone)));
          ImGui::SetCursorScreenPos(ImVec2(at.x + 14, at.y));
          wrapped_text(b.text, theme::TEXT);
        } else if constexpr (std::is_same_v<T, block::Table>) {
          table(b, index, drawing);
        } else if constexpr (std::is_same_v<T, block::Button>) {
          ImGui::PushID(index);
          std::string scratch;
          if (theme::button(b.label.empty() ? "Run" : drawable_label(b.label, scratch))) drawing.request = Request::with_action(b.action);
          ImGui::PopID();
        } else if constexpr (std::is_same_v<T, block::Terminal>) {
          if (drawing.host) {
            drawing.host->terminal(b, b.height ? static_cast<float>(*b.height) : default_terminal_height);
            return;
          }
          std::string line = "$ " + b.command;
          for (const std::string& arg : b.args) line += " " + arg;
          wrapped_text(line, theme::SLATE, 12.5f, true);
        } else if constexpr (std::is_same_v<T, block::File>) {
          wrapped_text(b.title.empty() ? b.path : b.title, theme::TEXT_DIM);
        } else if constexpr (std::is_same_v<T, block::Chart>) {
          chart(b, index);
        } else if constexpr (std::is_same_v<T, block::Canvas>) {
          canvas(b);
        } else if constexpr (std::is_same_v<T, block::Form>) {
          form(b, index, drawing);
        } else if constexpr (std::is_same_v<T, block::Divider>) {
          ImGui::Separator();
        } else if constexpr (std::is_same_v<T, block::Card>) {
          // A framed group with the card's accent along its left edge.
          const ImVec2 at = ImGui::GetCursorScreenPos();
          ImGui::PushID(index);
          ImGui::BeginGroup();
          ImGui::Dummy(ImVec2(0, 4));
          ImGui::Indent(12);
          if (!b.title.empty()) wrapped_text(b.title, accent_color(b.accent, theme::TEXT), 15.0f);
          ++drawing.depth;
          draw_blocks(b.blocks, drawing);
          --drawing.depth;
          ImGui::Unindent(12);
          ImGui::EndGroup();
          ImGui::PopID();
          const float right = std::max(ImGui::GetItemRectMax().x, at.x + ImGui::GetContentRegionAvail().x);
          ImDrawList* list = ImGui::GetWindowDrawList();
          list->AddRect(at, ImVec2(right, ImGui::GetItemRectMax().y + 2), theme::col(theme::EDGE), 6.0f);
          list->AddLine(ImVec2(at.x + 1, at.y + 4), ImVec2(at.x + 1, ImGui::GetItemRectMax().y - 2),
                        theme::col(accent_color(b.accent, theme::VIOLET)), 2.0f);
        } else if constexpr (std::is_same_v<T, block::Columns>) {
          if (b.columns.empty()) return;
          ImGui::PushID(index);
          if (ImGui::BeginTable("##columns", static_cast<int>(std::min<std::size_t>(b.columns.size(), 64)),
                                ImGuiTableFlags_SizingStretchProp)) {
            for (std::size_t c = 0; c < b.columns.size() && c < 64; ++c) {
              const float weight = c < b.widths.size() && b.widths[c] > 0 ? static_cast<float>(b.widths[c]) : 1.0f;
              ImGui::TableSetupColumn("", ImGuiTableColumnFlags_WidthStretch, weight);
            }
            ImGui::TableNextRow();
            for (std::size_t c = 0; c < b.columns.size() && c < 64; ++c) {
              ImGui::TableSetColumnIndex(static_cast<int>(c));
              ImGui::PushID(static_cast<int>(c));
              ++drawing.depth;
              draw_blocks(b.columns[c], drawing);
              --drawing.depth;
              ImGui::PopID();
            }
            ImGui::EndTable();
          }
          ImGui::PopID();
        } else if constexpr (std::is_same_v<T, block::Image>) {
          picture(b, drawing);
        } else if constexpr (std::is_same_v<T, block::Meter>) {
          char value[32];
          std::snprintf(value, sizeof value, "%.0f%%", std::clamp(static_cast<float>(b.fraction), 0.0f, 1.0f) * 100.0f);
          theme::meter(drawable(b.label), b.detail.empty() ? std::string_view(value) : drawable(b.detail),
                       std::clamp(static_cast<float>(b.fraction), 0.0f, 1.0f));
        } else if constexpr (std::is_same_v<T, block::Badges>) {
          for (std::size_t k = 0; k < b.items.size(); ++k) {
            if (k) ImGui::SameLine(0, 6);
            const Badge& badge = b.items[k];
            std::string scratch;
            const char* text = drawable_label(badge.text, scratch);
            const ImVec2 size = ImGui::CalcTextSize(text);
            const ImVec2 at = ImGui::GetCursorScreenPos();
            ImGui::Dummy(ImVec2(size.x + 14, size.y + 6));
            const theme::Color tone = tone_colour(badge.tone);
            ImDrawList* list = ImGui::GetWindowDrawList();
            list->AddRectFilled(at, ImVec2(at.x + size.x + 14, at.y + size.y + 6), theme::col(theme::scaled(tone, 0.25f)), 9.0f);
            list->AddText(ImVec2(at.x + 7, at.y + 3), theme::col(tone), text);
          }
        }
      },
      block.kind);
}

void draw_blocks(const Blocks& blocks, Drawing& drawing) {
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    ImGui::PushID(static_cast<int>(k));
    block_at(blocks[k], static_cast<int>(k), drawing);
    ImGui::PopID();
    ImGui::Dummy(ImVec2(0, 4));
  }
}

}  // namespace

theme::Color accent_color(std::string_view name, theme::Color fallback) {
  struct Named {
    std::string_view name;
    theme::Color colour;
  };
  static constexpr Named named[] = {
      {"cyan", theme::CYAN},   {"pink", theme::PINK},   {"violet", theme::VIOLET}, {"purple", theme::VIOLET},
      {"blue", theme::BLUE},   {"indigo", theme::INDIGO}, {"orchid", theme::ORCHID}, {"amber", theme::AMBER},
      {"yellow", theme::AMBER}, {"orange", theme::AMBER}, {"rose", theme::ROSE},   {"red", theme::ROSE},
      {"green", theme::GREEN}, {"teal", theme::CYAN},   {"slate", theme::SLATE},   {"gray", theme::SLATE},
      {"grey", theme::SLATE},  {"white", theme::TEXT},  {"dim", theme::TEXT_DIM},
  };
  for (const Named& n : named) {
    if (n.name == name) return n.colour;
  }
  if (name.size() == 7 && name[0] == '#') {
    unsigned value = 0;
    for (char c : name.substr(1)) {
      value <<= 4;
      if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
      else return fallback;
    }
    return theme::rgb(value);
  }
  return fallback;
}

std::optional<Request> render(const PanelDisplay& display, plugin_panels::FormValues& values, PanelHost* host) {
  Drawing drawing{values, std::nullopt, 0, display.image_keys, 0, host};
  const std::string title = display.view && !display.view->title.empty() ? display.view->title : std::string(display.name);
  wrapped_text(title, theme::TEXT, 18.0f);
  if (display.busy) {
    ImGui::SameLine();
    theme::busy_arc(7.0f);
  }
  if (!display.error.empty()) wrapped_text(display.error, error_colour);
  if (!display.view) {
    if (display.error.empty()) wrapped_text("Waiting for the plugin's panel…", secondary_colour);
    return std::nullopt;
  }
  ImGui::Dummy(ImVec2(0, 4));
  draw_blocks(display.view->blocks, drawing);
  return drawing.request;
}

}  // namespace plugin_panel_view

// --- pictures ---

namespace plugin_panel_view {

namespace {

std::size_t bytes_of(const ImageCache::Picture& picture) {
  return static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height) * 4;
}

void decode(std::string data, base::OneshotSender<base::Result<gui::Image>> to) {
  const std::optional<std::string> bytes = plugin_panel::image_bytes(data);
  data = std::string();
  if (!bytes) {
    base::ignore(to.send(base::fail(std::string(not_base64))));
    return;
  }
  const std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  auto image = base::image::decode(raw, max_image_side);
  if (!image) {
    base::ignore(to.send(base::fail(std::string(decode_failed) + image.error())));
    return;
  }
  // A receiver dropped meanwhile (the cache released the entry) leaves the pixels nowhere.
  base::ignore(to.send(std::move(*image)));
}

}  // namespace

ImageCache::Shown ImageCache::show(std::uint64_t key, std::string_view data, gui::Context& ui) {
  Entry& entry = entries_[key];
  entry.drawn_at = ui.now();
  entry.drawn_frame = ui.frame_number();
  if (std::holds_alternative<Pending>(entry.state) && decoding_ < parallel_decodings) start(entry, data, ui);
  if (std::holds_alternative<Decoding>(entry.state)) collect(key, entry, ui);
  if (const auto* picture = std::get_if<Picture>(&entry.state)) return picture;
  if (const auto* failed = std::get_if<Failed>(&entry.state)) return std::string_view(failed->message);
  // The waker brings the frame that collects the pixels; the repaint is there in case the window
  // sleeps through a wake that came between two frames.
  ui.request_repaint_after(0.1);
  return Pending{};
}

void ImageCache::start(Entry& entry, std::string_view data, gui::Context& ui) {
  auto [sender, receiver] = base::oneshot<base::Result<gui::Image>>();
  receiver.set_on_send([waker = ui.waker()] { waker.wake(); });
  auto started = decoders_.start("panel-image", decode, std::string(data), std::move(sender));
  ++decodings_started_;
  if (!started) {
    entry.state = Failed{"Could not start image decoding: " + started.error()};
    return;
  }
  entry.state = Decoding{std::move(receiver)};
  ++decoding_;
}

void ImageCache::collect(std::uint64_t key, Entry& entry, gui::Context& ui) {
  auto received = std::get<Decoding>(entry.state).pixels.try_recv();
  if (!received && received.error() == base::TryRecvError::Empty) return;
  --decoding_;
  decoders_.reap();
  if (!received) {
    entry.state = Failed{std::string(decode_failed) + "the decoder stopped"};
    return;
  }
  if (!*received) {
    entry.state = Failed{received->error()};
    return;
  }
  const gui::Image& image = **received;
  Picture picture{nullptr, image.width, image.height};
  if (!make_room(bytes_of(picture), ui.frame_number())) {
    entry.state = Failed{std::string(over_cap)};
    return;
  }
  picture.texture = ui.textures().create("plugin-image-" + base::hex16(key), image);
  texture_bytes_ += bytes_of(picture);
  entry.state = std::move(picture);
}

bool ImageCache::make_room(std::size_t bytes, std::uint64_t frame) {
  while (texture_bytes_ + bytes > byte_cap_) {
    Entry* oldest = nullptr;
    for (auto& [key, entry] : entries_) {
      // What the last frame drew is still on screen: releasing it would only decode it again.
      if (std::holds_alternative<Picture>(entry.state) && entry.drawn_frame + 1 < frame &&
          (!oldest || entry.drawn_at < oldest->drawn_at))
        oldest = &entry;
    }
    if (!oldest) return false;
    release(*oldest);
  }
  return true;
}

void ImageCache::release(Entry& entry) {
  if (const auto* picture = std::get_if<Picture>(&entry.state)) texture_bytes_ -= bytes_of(*picture);
  if (std::holds_alternative<Decoding>(entry.state)) --decoding_;
  entry.state = Pending{};
}

void ImageCache::trim(double now) {
  for (auto at = entries_.begin(); at != entries_.end();) {
    if (now - at->second.drawn_at >= image_idle_seconds) {
      release(at->second);
      at = entries_.erase(at);
    } else {
      ++at;
    }
  }
}

ImageCache& window_images(gui::Context& ui) {
  // The toolkit's memory holds copyable values; the cache itself holds channel ends.
  constexpr std::uint32_t id = static_cast<std::uint32_t>(base::fnv1a64("plugin-panel-images"));
  auto& held = ui.memory().get_or<std::shared_ptr<ImageCache>>(id, nullptr);
  if (!held) held = std::make_shared<ImageCache>();
  return *held;
}

}  // namespace plugin_panel_view
