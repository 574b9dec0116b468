#include "plugin_panel_view/plugin_panel_view.hpp"

#include <imgui.h>

#include <imgui_internal.h>

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/diag.hpp"
#include "base/hash.hpp"
#include "base/image.hpp"
#include "base/text.hpp"
#include "base/text_case.hpp"
#include "base/worker.hpp"
#include "plugin_panel/files.hpp"
#include "gui/context.hpp"
#include "gui/shadow.hpp"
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

namespace {

// Wrapped text at `size`; strong text is set twice, the second time half a point further right,
// as the fonts have no bold face. The face is the baked size nearest `size`, scaled to it, so that
// both settings of a strong text have the same size.
void set_text(std::string_view text, theme::Color colour, float size, bool mono, bool strong) {
  ImFont* face = theme::font(mono ? gui::Family::Monospace : gui::Family::Proportional, size);
  ImGui::PushFont(face);
  const float kept_scale = ImGui::GetCurrentWindow()->FontWindowScale;
  if (ImGui::GetFontSize() > 0) ImGui::SetWindowFontScale(kept_scale * size / ImGui::GetFontSize());
  const float drawn_size = ImGui::GetFontSize();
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
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::TextUnformatted(piece.data(), piece.data() + piece.size());
    if (strong) {
      ImGui::GetWindowDrawList()->AddText(face, drawn_size, ImVec2(at.x + 0.5f, at.y), theme::col(colour),
                                          piece.data(), piece.data() + piece.size(),
                                          ImGui::CalcWrapWidthForPos(at, 0.0f));
    }
    text.remove_prefix(piece.size());
  }
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::SetWindowFontScale(kept_scale);
  ImGui::PopFont();
}

}  // namespace

void wrapped_text(std::string_view text, theme::Color colour, float size, bool mono) {
  set_text(text, colour, size, mono, false);
}

namespace {


using namespace plugin_panel;

struct Drawing {
  plugin_panels::FormValues& values;
  std::optional<Request> request;
  int depth = 0;
  std::span<const std::uint64_t> image_keys;
  std::size_t next_image = 0;
  PanelHost* host = nullptr;
  // False while a request is with the plugin: what would send another is disabled meanwhile (links
  // still open).
  bool enabled = true;
};

theme::Color tone_colour(std::string_view tone) { return accent_color(tone).value_or(theme::TEXT_DIM); }

// The panel's body text size, the ground of a code run and the bright text of a status.
constexpr float body_size = 13.5f;
constexpr theme::Color code_ground = theme::rgb(0x28282C), bright = theme::rgb(0xF4F4F5);

void strong_text(std::string_view text, theme::Color colour, float size) { set_text(text, colour, size, false, true); }

// The raised frame of a card and of the page note: `content` inside margins of 12 on the panel's
// ground with its hairline (or its accent at 70 %) and shadow, across the area's width and 2
// points apart from what is above and below.
void card_frame(std::optional<theme::Color> accent, const std::function<void()>& content) {
  constexpr float margin = 12, outside = 2, radius = 11;
  ImDrawList* list = ImGui::GetWindowDrawList();
  ImGui::Dummy(ImVec2(0, outside));
  theme::Slots ground(list, 1);
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float width = std::max(ImGui::GetContentRegionAvail().x, 2 * margin + 1);
  const float inner_right = origin.x + width - margin;
  ImGui::SetCursorScreenPos(ImVec2(origin.x + margin, origin.y + margin));
  ImGui::BeginGroup();
  // What the card holds wraps and widens only up to its inner edge.
  theme::with_right_edge(inner_right, content);
  ImGui::EndGroup();
  const ImRect frame(origin, ImVec2(origin.x + width, ImGui::GetItemRectMax().y + margin));
  ground.paint(0);
  gui::soft_shadow(list, frame.Min.x, frame.Min.y, frame.Max.x, frame.Max.y, radius, gui::Shadow{0, 3, 14, 0, 90});
  list->AddRectFilled(frame.Min, frame.Max, theme::col(theme::BASE), radius);
  if (accent) theme::stroke_inside(list, frame, radius, 1.2f, theme::scaled(*accent, 0.7f));
  else theme::stroke_inside(list, frame, radius, 1.0f, theme::HAIRLINE);
  ground.finish();
  ImGui::SetCursorScreenPos(ImVec2(origin.x, frame.Max.y));
  ImGui::Dummy(ImVec2(width, outside));
}

// The panel's markdown: a line is a heading ("#" to "###" and a space), a bullet ("- " or "* "
// after any indent), a numbered item (digits and ". "), blank, or a paragraph; within a line,
// **bold**, `code` and [links](https://…) are marked. Nothing else is read as markdown: italics,
// quotes, fences and tables stay as written.
enum class LineKind { Blank, Heading, Bullet, Numbered, Paragraph };
struct MarkdownLine {
  LineKind kind = LineKind::Blank;
  std::string_view text;
  int level = 0;  // of a heading, 1 to 3
};

MarkdownLine markdown_line(std::string_view line) {
  const std::string_view s = base::text::trim_end(line);
  if (s.empty()) return {};
  std::size_t hashes = 0;
  while (hashes < s.size() && s[hashes] == '#') ++hashes;
  if (hashes >= 1 && hashes <= 3 && hashes < s.size() && s[hashes] == ' ')
    return {LineKind::Heading, base::text::trim(s.substr(hashes + 1)), static_cast<int>(hashes)};
  const std::string_view t = base::text::trim_start(s);
  if (t.starts_with("- ") || t.starts_with("* ")) return {LineKind::Bullet, t.substr(2)};
  std::size_t digits = 0;
  while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
  if (digits > 0 && t.substr(digits).starts_with(". ")) return {LineKind::Numbered, t.substr(digits + 2)};
  return {LineKind::Paragraph, s};
}

enum class Mark { Plain, Bold, Code, Link };
struct Span {
  Mark mark = Mark::Plain;
  std::string_view text;
  std::string_view address;
};

// The marked runs of a line, left to right. A mark without its closing partner, and a link to
// anything but an http:// or https:// address, is plain text as written.
std::vector<Span> markdown_spans(std::string_view text) {
  std::vector<Span> spans;
  std::size_t plain_from = 0, at = 0;
  const auto mark = [&](Mark kind, std::string_view inner, std::string_view address, std::size_t after) {
    if (at > plain_from) spans.push_back({Mark::Plain, text.substr(plain_from, at - plain_from), {}});
    spans.push_back({kind, inner, address});
    at = plain_from = after;
  };
  while (at < text.size()) {
    if (text.substr(at).starts_with("**")) {
      if (const std::size_t end = text.find("**", at + 2); end != std::string_view::npos) {
        mark(Mark::Bold, text.substr(at + 2, end - at - 2), {}, end + 2);
        continue;
      }
    }
    if (text[at] == '`') {
      if (const std::size_t end = text.find('`', at + 1); end != std::string_view::npos) {
        mark(Mark::Code, text.substr(at + 1, end - at - 1), {}, end + 1);
        continue;
      }
    }
    if (text[at] == '[') {
      const std::size_t middle = text.find("](", at + 1);
      const std::size_t end = middle == std::string_view::npos ? middle : text.find(')', middle + 2);
      if (end != std::string_view::npos) {
        const std::string_view address = text.substr(middle + 2, end - middle - 2);
        if (address.size() >= 7 && (address.starts_with("http://") || address.starts_with("https://"))) {
          mark(Mark::Link, text.substr(at + 1, middle - at - 1), address, end + 1);
          continue;
        }
      }
    }
    ++at;
  }
  if (at > plain_from) spans.push_back({Mark::Plain, text.substr(plain_from, at - plain_from), {}});
  return spans;
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

// One word of a link: its colour and underline, the address under the pointer, and a click opens
// it in the browser.
void link_effects(ImDrawList* list, const ImRect& word, std::string_view address) {
  list->AddLine(ImVec2(word.Min.x, word.Max.y - 1), ImVec2(word.Max.x, word.Max.y - 1), theme::col(theme::CYAN));
  if (!ImGui::IsItemHovered()) return;
  ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  const std::string_view shown = drawable(address, 2048);
  ImGui::SetTooltip("%.*s", static_cast<int>(shown.size()), shown.data());
  if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
    if (auto opened = gui::current().shell().open_url(std::string(address)); !opened) base::diag::emit(opened.error());
  }
}

// A bullet, numbered or paragraph line: its marker in the muted colour, then its runs, as one row
// that wraps at the word nearest the right edge, with nothing between the runs.
void markdown_row(std::string_view marker, std::string_view text) {
  const std::vector<Span> spans = markdown_spans(text);
  // Most lines have no marks at all: set them whole, as one wrapped item.
  if (marker.empty() && (spans.empty() || (spans.size() == 1 && spans[0].mark == Mark::Plain)))
    return wrapped_text(text, theme::TEXT, body_size);
  const theme::StyleFont code = theme::style_font(theme::TextStyle::Monospace);
  ImFont* body = theme::font(gui::Family::Proportional, body_size);
  const float right = ImGui::GetCursorScreenPos().x + std::max(ImGui::GetContentRegionAvail().x, 40.0f);
  const float height = body_size;
  ImDrawList* list = ImGui::GetWindowDrawList();
  bool first = true;
  // Takes room for `width` on the row, on the next line where it would pass the right edge.
  const auto place = [&](float width, float wrap_width) {
    if (!first) {
      ImGui::SameLine(0.0f, 0.0f);
      if (ImGui::GetCursorScreenPos().x + wrap_width > right) ImGui::NewLine();
    }
    first = false;
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(std::max(width, 1.0f), height));
    return at;
  };
  if (!marker.empty()) {
    const std::string label = "  " + std::string(marker) + " ";
    const float width = body->CalcTextSizeA(body_size, FLT_MAX, 0.0f, label.data(), label.data() + label.size()).x;
    const ImVec2 at = place(width, width);
    list->AddText(body, body_size, at, theme::col(secondary_colour), label.data(), label.data() + label.size());
  }
  for (const Span& span : spans) {
    ImFont* face = span.mark == Mark::Code ? code.font : body;
    const float size = span.mark == Mark::Code ? code.size : body_size;
    const ImU32 ink = theme::col(span.mark == Mark::Link ? theme::CYAN : theme::TEXT);
    std::string_view rest = span.text;
    while (!rest.empty()) {
      // A word with the spaces after it; the spaces take room but never start a line.
      std::size_t word_end = 0;
      while (word_end < rest.size() && !is_space(rest[word_end])) ++word_end;
      std::size_t piece_end = word_end;
      while (piece_end < rest.size() && is_space(rest[piece_end])) ++piece_end;
      // A word longer than the toolkit sets at once runs far past any edge: its drawable part stands.
      const std::string_view word = drawable(rest.substr(0, word_end)), piece = drawable(rest.substr(0, piece_end));
      rest.remove_prefix(piece_end);
      const float word_width = face->CalcTextSizeA(size, FLT_MAX, 0.0f, word.data(), word.data() + word.size()).x;
      const float piece_width = face->CalcTextSizeA(size, FLT_MAX, 0.0f, piece.data(), piece.data() + piece.size()).x;
      const ImVec2 at = place(piece_width, word_width);
      // A code run's ground runs under its spaces too, up to the run's last word.
      const float ground = rest.empty() ? word_width : piece_width;
      if (span.mark == Mark::Code && ground > 0)
        list->AddRectFilled(at, ImVec2(at.x + ground, at.y + height), theme::col(code_ground));
      const ImVec2 pen(at.x, at.y + (height - size) / 2);
      list->AddText(face, size, pen, ink, word.data(), word.data() + word.size());
      // The fonts have no bold face: a bold run is set twice, the second time half a point on.
      if (span.mark == Mark::Bold) list->AddText(face, size, ImVec2(pen.x + 0.5f, pen.y), ink, word.data(), word.data() + word.size());
      if (span.mark == Mark::Link && !word.empty())
        link_effects(list, ImRect(at, ImVec2(at.x + word_width, at.y + height)), span.address);
    }
  }
  if (first) ImGui::Dummy(ImVec2(0, height));
}

void markdown(std::string_view text) {
  // Lines end at line feeds (a carriage return before one is dropped); one at the very end starts
  // no further line.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    const MarkdownLine read = markdown_line(line);
    switch (read.kind) {
      case LineKind::Blank: ImGui::Dummy(ImVec2(0, 4)); break;
      case LineKind::Heading:
        ImGui::Dummy(ImVec2(0, 3));
        strong_text(read.text, theme::TEXT, read.level == 1 ? 17.0f : read.level == 2 ? 15.0f : 13.5f);
        break;
      case LineKind::Bullet: markdown_row("•", read.text); break;
      case LineKind::Numbered: markdown_row("–", read.text); break;
      case LineKind::Paragraph: markdown_row({}, read.text); break;
    }
    start = end + 1;
  }
}

void draw_blocks(const Blocks& blocks, Drawing& drawing);

// Text of `size` in the proportional face with its anchor at `at`: `align` (0, 0.5 or 1 of its
// width and height) says which point of the text's box lies there.
void chart_text(ImDrawList* list, std::string_view text, float size, ImVec2 at, ImVec2 align, theme::Color colour) {
  text = drawable(text);
  ImFont* face = theme::font(gui::Family::Proportional, size);
  const ImVec2 extent = face->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
  list->AddText(face, size, ImVec2(at.x - extent.x * align.x, at.y - extent.y * align.y), theme::col(colour), text.data(),
                text.data() + text.size());
}

ImVec2 chart_text_size(std::string_view text, float size) {
  text = drawable(text);
  return theme::font(gui::Family::Proportional, size)->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
}

// The series drawn in the tab's colours when their accent names none.
constexpr theme::Color series_palette[] = {theme::rgb(0x00EDFF), theme::rgb(0xFF4AC4), theme::rgb(0xB653FF),
                                           theme::rgb(0x90EE90), theme::rgb(0xFFFF00), theme::rgb(0xFF8080)};

struct ChartHover {
  std::string text;
  ImVec2 anchor;
  float distance = FLT_MAX;
};

void chart(const block::Chart& chart, int index) {
  constexpr theme::Color grid = theme::rgb(0x202024), muted = secondary_colour, bright = theme::rgb(0xF4F4F5);
  const float width = std::max(ImGui::GetContentRegionAvail().x, 80.0f);
  const float height = static_cast<float>(chart.height.value_or(220));
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImRect box(at, ImVec2(at.x + width, at.y + height));
  ImGui::PushID(index);
  ImGui::InvisibleButton("##chart", box.GetSize());
  const bool hovered = ImGui::IsItemHovered();
  ImGui::PopID();
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->PushClipRect(box.Min, box.Max, true);
  list->AddRectFilled(box.Min, box.Max, theme::col(theme::BASE), 6.0f);

  std::vector<std::vector<std::pair<double, double>>> points;
  double x_lo = INFINITY, x_hi = -INFINITY, y_lo = INFINITY, y_hi = -INFINITY;
  for (const Series& series : chart.series) {
    points.push_back(series.xy());
    for (const auto& [x, y] : points.back()) {
      x_lo = std::min(x_lo, x);
      x_hi = std::max(x_hi, x);
      y_lo = std::min(y_lo, y);
      y_hi = std::max(y_hi, y);
    }
  }
  if (!(x_lo <= x_hi)) {
    chart_text(list, "no data", 12.0f, box.GetCenter(), ImVec2(0.5f, 0.5f), muted);
    list->PopClipRect();
    return;
  }
  // The value axis always shows zero, with a little room above and below the data.
  y_lo = std::min(y_lo, 0.0);
  y_hi = std::max(y_hi, 0.0);
  if (y_hi - y_lo < DBL_EPSILON) y_hi = y_lo + 1;
  const double margin = (y_hi - y_lo) * 0.08;
  y_lo -= margin;
  y_hi += margin;
  if (x_hi - x_lo < DBL_EPSILON) {
    x_lo -= 0.5;
    x_hi += 0.5;
  }
  const ImRect plot(box.Min.x + 46, box.Min.y + 10, box.Max.x - 12, box.Max.y - (chart.x_label.empty() ? 22 : 34));
  const auto sx = [&](double x) { return plot.Min.x + static_cast<float>((x - x_lo) / (x_hi - x_lo)) * plot.GetWidth(); };
  const auto sy = [&](double y) { return plot.Max.y - static_cast<float>((y - y_lo) / (y_hi - y_lo)) * plot.GetHeight(); };

  for (const double t : ticks(4, y_lo, y_hi)) {
    const float y = sy(t);
    list->AddLine(ImVec2(plot.Min.x, y), ImVec2(plot.Max.x, y), theme::col(grid), 1.0f);
    chart_text(list, format_tick(t), 10.0f, ImVec2(plot.Min.x - 6, y), ImVec2(1.0f, 0.5f), muted);
  }
  if (chart.labels.empty()) {
    for (const double t : ticks(6, x_lo, x_hi)) {
      chart_text(list, format_tick(t), 10.0f, ImVec2(sx(t), plot.Max.y + 4), ImVec2(0.5f, 0.0f), muted);
    }
  } else {
    // Many labels would run into each other: about a dozen of them are written.
    const std::size_t step = chart.labels.size() >= 25 ? chart.labels.size() / 12 : 1;
    for (std::size_t i = 0; i < chart.labels.size(); i += step) {
      chart_text(list, chart.labels[i], 10.0f, ImVec2(sx(static_cast<double>(i)), plot.Max.y + 4),
                 ImVec2(0.5f, 0.0f), muted);
    }
  }
  list->AddLine(ImVec2(plot.Min.x, plot.Max.y), ImVec2(plot.Max.x, plot.Max.y), theme::col(muted), 1.0f);
  list->AddLine(ImVec2(plot.Min.x, plot.Min.y), ImVec2(plot.Min.x, plot.Max.y), theme::col(muted), 1.0f);
  if (y_lo <= 0 && 0 <= y_hi) {
    list->AddLine(ImVec2(plot.Min.x, sy(0)), ImVec2(plot.Max.x, sy(0)), theme::col(theme::scaled(muted, 0.6f)), 1.0f);
  }

  const ImVec2 mouse = ImGui::GetIO().MousePos;
  std::optional<ChartHover> hover;
  const auto hover_text = [&](const Series& series, std::size_t i, double x, double y) {
    std::string text = series.name.empty() ? std::string() : std::string(drawable(series.name, 200)) + " · ";
    text += i < chart.labels.size() ? std::string(drawable(chart.labels[i], 200)) : format_tick(x);
    return text + ": " + format_tick(y);
  };
  const std::size_t count = points.size();
  std::vector<theme::Color> colours;
  for (std::size_t s = 0; s < count; ++s) {
    const theme::Color colour = accent_color(chart.series[s].accent).value_or(series_palette[s % 6]);
    colours.push_back(colour);
    const auto& xy = points[s];
    if (chart.kind == "bar") {
      const float slot = plot.GetWidth() / static_cast<float>(std::max<std::size_t>(xy.size(), 1));
      const float share = 0.8f * slot / static_cast<float>(count);
      const float bar = std::max(share, 1.0f);
      for (std::size_t i = 0; i < xy.size(); ++i) {
        const float left = sx(xy[i].first) - 0.4f * slot + static_cast<float>(s) * share;
        const ImRect r(ImVec2(left, std::min(sy(xy[i].second), sy(0))), ImVec2(left + bar, std::max(sy(xy[i].second), sy(0))));
        list->AddRectFilled(r.Min, r.Max, theme::col(theme::scaled(colour, 0.85f)), 2.0f);
        ImRect reach = r;
        reach.Expand(2.0f);
        if (hovered && reach.Contains(mouse)) {
          hover = ChartHover{hover_text(chart.series[s], i, xy[i].first, xy[i].second), ImVec2(r.GetCenter().x, r.Min.y), 0};
        }
      }
      continue;
    }
    const bool scatter = chart.kind == "scatter";
    if (!scatter && xy.size() >= 2) {
      std::vector<ImVec2> line;
      line.reserve(xy.size());
      for (const auto& [x, y] : xy) line.emplace_back(sx(x), sy(y));
      list->AddPolyline(line.data(), static_cast<int>(line.size()), theme::col(colour), ImDrawFlags_None, 1.8f);
    }
    const float marker = scatter ? 3.5f : xy.size() <= 60 ? 2.5f : 0.0f;
    for (std::size_t i = 0; i < xy.size(); ++i) {
      const ImVec2 p(sx(xy[i].first), sy(xy[i].second));
      if (marker > 0) list->AddCircleFilled(p, marker, theme::col(colour));
      if (!hovered) continue;
      const float distance = std::hypot(p.x - mouse.x, p.y - mouse.y);
      if (distance < 14.0f && (!hover || distance < hover->distance)) {
        hover = ChartHover{hover_text(chart.series[s], i, xy[i].first, xy[i].second), p, distance};
      }
    }
  }

  float legend = plot.Min.x + 4;
  for (std::size_t s = 0; s < count; ++s) {
    const std::string_view name = drawable(chart.series[s].name);
    if (name.empty()) continue;
    list->AddCircleFilled(ImVec2(legend + 4, plot.Min.y + 6), 3.5f, theme::col(colours[s]));
    chart_text(list, name, 10.0f, ImVec2(legend + 11, plot.Min.y), ImVec2(0, 0), bright);
    legend += chart_text_size(name, 10.0f).x + 22;
  }
  if (!chart.x_label.empty()) {
    chart_text(list, chart.x_label, 10.5f, ImVec2(plot.GetCenter().x, box.Max.y - 4), ImVec2(0.5f, 1.0f), muted);
  }
  if (!chart.y_label.empty()) chart_text(list, chart.y_label, 10.5f, ImVec2(box.Min.x + 4, box.Min.y + 4), ImVec2(0, 0), muted);

  if (hover) {
    const ImVec2 extent = chart_text_size(hover->text, 11.0f);
    const ImVec2 size(extent.x + 10, extent.y + 6);
    const float left = std::max(std::min(hover->anchor.x - size.x / 2, box.Max.x - size.x), box.Min.x);
    const float top = std::max(hover->anchor.y - size.y - 8, box.Min.y);
    const ImVec2 corner(left, top);
    list->AddRectFilled(corner, ImVec2(left + size.x, top + size.y), theme::col(theme::rgb(0x28282C)), 4.0f);
    list->AddRect(ImVec2(left + 0.5f, top + 0.5f), ImVec2(left + size.x - 0.5f, top + size.y - 0.5f), theme::col(muted), 4.0f,
                  0, 1.0f);
    chart_text(list, hover->text, 11.0f, ImVec2(left + 5, top + 3), ImVec2(0, 0), bright);
  }
  list->PopClipRect();
}

// A canvas is shrunk to fit the tab's width, never enlarged: its shapes' positions and sizes
// follow the scale, outlines keep their width, and lines thin down to half their width at most.
void canvas(const block::Canvas& canvas) {
  const float width = static_cast<float>(canvas.width), height = static_cast<float>(canvas.height);
  const float scale = std::min(std::max(ImGui::GetContentRegionAvail().x, 1.0f) / width, 1.0f);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImRect box(at, ImVec2(at.x + width * scale, at.y + height * scale));
  ImGui::Dummy(box.GetSize());
  if (!ImGui::IsItemVisible()) return;
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->PushClipRect(box.Min, box.Max, true);
  list->AddRectFilled(box.Min, box.Max, theme::col(theme::BASE), 4.0f);
  const auto point = [&](float x, float y) { return ImVec2(at.x + x * scale, at.y + y * scale); };
  constexpr float outline = 1.2f;
  for (const Shape& shape : canvas.shapes) {
    if (const auto* r = std::get_if<shape::Rect>(&shape.kind)) {
      const ImVec2 a = point(r->x, r->y), b = point(r->x + r->w, r->y + r->h);
      const ImRect rect(ImMin(a, b), ImMax(a, b));
      const float radius = std::clamp(std::round(static_cast<float>(r->radius) * scale), 0.0f, 255.0f);
      if (const auto fill = accent_color(r->fill)) list->AddRectFilled(rect.Min, rect.Max, theme::col(*fill), radius);
      if (const auto stroke = accent_color(r->stroke)) theme::stroke_inside(list, rect, radius, outline, *stroke);
    } else if (const auto* l = std::get_if<shape::Line>(&shape.kind)) {
      if (l->points.size() < 2) continue;
      std::vector<ImVec2> path;
      path.reserve(l->points.size());
      for (const auto& [x, y] : l->points) path.push_back(point(x, y));
      const float thickness = l->width > 0 ? static_cast<float>(l->width) * std::max(scale, 0.5f) : 1.5f;
      list->AddPolyline(path.data(), static_cast<int>(path.size()), theme::col(accent_color(l->stroke).value_or(theme::TEXT)),
                        ImDrawFlags_None, thickness);
    } else if (const auto* c = std::get_if<shape::Circle>(&shape.kind)) {
      const ImVec2 centre = point(c->x, c->y);
      const float radius = static_cast<float>(c->r) * scale;
      // A radius past the 32-bit range reads as an infinity: no circle to draw.
      if (!std::isfinite(radius)) continue;
      if (const auto fill = accent_color(c->fill)) list->AddCircleFilled(centre, radius, theme::col(*fill));
      if (const auto stroke = accent_color(c->stroke)) list->AddCircle(centre, radius, theme::col(*stroke), 0, outline);
    } else if (const auto* t = std::get_if<shape::Text>(&shape.kind)) {
      const float size = (t->size > 0 ? static_cast<float>(t->size) : 12.0f) * scale;
      // A size past any screen's height (an infinity among them) draws nothing readable.
      if (!(size <= 4096.0f)) continue;
      const float across = t->align == "center" ? 0.5f : t->align == "right" ? 1.0f : 0.0f;
      chart_text(list, t->text, size, point(t->x, t->y), ImVec2(across, 0.0f), accent_color(t->color).value_or(theme::TEXT));
    }
  }
  list->PopClipRect();
}

// What stands for a picture not drawn, in the muted colour and slanted: its description or why
// it is not shown, or both as "description (why)".
void picture_note(std::string_view text) {
  ImFont* face = theme::font(gui::Family::Proportional, body_size);
  ImDrawList* list = ImGui::GetWindowDrawList();
  ImGui::PushFont(face);
  ImGui::PushStyleColor(ImGuiCol_Text, theme::col(secondary_colour));
  ImGui::PushTextWrapPos(0.0f);
  while (!text.empty()) {
    const std::string_view piece = drawable(text);
    const int first_vertex = list->VtxBuffer.Size;
    ImGui::TextUnformatted(piece.data(), piece.data() + piece.size());
    text.remove_prefix(piece.size());
    // Each glyph is sheared about the baseline of the line it sits on.
    const float top = ImGui::GetItemRectMin().y, line = std::max(ImGui::GetTextLineHeight(), 1.0f);
    for (int v = first_vertex; v + 3 < list->VtxBuffer.Size; v += 4) {
      const float centre = (list->VtxBuffer[v].pos.y + list->VtxBuffer[v + 2].pos.y) / 2;
      const float baseline = top + std::floor((centre - top) / line) * line + body_size * 0.8f;
      for (int k = v; k < v + 4; ++k) list->VtxBuffer[k].pos.x += (baseline - list->VtxBuffer[k].pos.y) * 0.2f;
    }
  }
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

std::string described(const block::Image& image, std::string_view why) {
  return image.alt.empty() ? std::string(why) : image.alt + " (" + std::string(why) + ")";
}

// A picture fitted to the panel's width (never wider than asked), decoded once for every frame
// that shows it; until its pixels arrive, and when they cannot, its description stands in.
void picture(const block::Image& image, Drawing& drawing) {
  const std::size_t index = drawing.next_image++;
  if (image.data.empty()) return picture_note(image.alt.empty() ? "image unavailable: " + image.path : image.alt);
  const std::uint64_t key =
      index < drawing.image_keys.size() ? drawing.image_keys[index] : plugin_panels::image_key(image.data);
  gui::Context& ui = gui::current();
  const ImageCache::Shown shown = window_images(ui).show(key, image.data, ui);
  if (const auto* why = std::get_if<std::string_view>(&shown)) return picture_note(described(image, *why));
  // The pixels are decoded away from the frame; until they arrive the picture's place says so.
  if (std::holds_alternative<ImageCache::Pending>(shown)) return picture_note("Loading image…");
  const ImageCache::Picture& pixels = *std::get<const ImageCache::Picture*>(shown);
  float width = static_cast<float>(image.width.value_or(static_cast<std::uint32_t>(pixels.width)));
  width = std::max(std::min(width, ImGui::GetContentRegionAvail().x), 1.0f);
  const float height = static_cast<float>(pixels.height) * width / static_cast<float>(std::max(pixels.width, 1));
  ImGui::Image(pixels.texture->im_id(), ImVec2(width, height));
  std::string scratch;
  if (!image.alt.empty() && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", drawable_label(image.alt, scratch));
}

// The table's measures, in points.
constexpr float table_gap = 10, table_least_column = 24, table_measure_extra = 4, row_margin_x = 4, row_margin_y = 1;

// A table cell's text on one line: its line breaks read as spaces.
std::string cell_line(std::string_view text) {
  std::string line(drawable(text));
  std::replace(line.begin(), line.end(), '\n', ' ');
  return line;
}

float text_width(std::string_view text) {
  const std::string line = cell_line(text);
  return ImGui::CalcTextSize(line.data(), line.data() + line.size()).x;
}

// The widths of a table's `count` columns sharing `width`: in proportion to the weights when any
// is given, else each as wide as its widest text (never more than half the table), the first
// taking what is left over, and all narrowed alike when together they are too wide.
std::vector<float> column_widths(const block::Table& table, std::size_t count, float width) {
  std::vector<float> out(count, 0.0f);
  bool weighted = false;
  for (std::size_t c = 0; c < count && c < table.widths.size(); ++c) weighted = weighted || table.widths[c] > 0;
  if (weighted) {
    float total = 0;
    for (std::size_t c = 0; c < count; ++c) {
      const float given = c < table.widths.size() ? static_cast<float>(table.widths[c]) : 0.0f;
      out[c] = std::isfinite(given) && given > 0 ? given : 1.0f;
      total += out[c];
    }
    for (float& w : out) w = width * w / total;
    return out;
  }
  for (std::size_t c = 0; c < count; ++c) {
    float widest = 0;
    bool any = false;
    if (c < table.columns.size()) {
      widest = text_width(table.columns[c]);
      any = true;
    }
    for (const Row& row : table.rows) {
      if (c >= row.cells.size()) continue;
      widest = std::max(widest, text_width(row.cells[c]));
      any = true;
    }
    out[c] = any ? std::min(widest + table_measure_extra, width * 0.5f) : 0.0f;
  }
  float sum = 0;
  for (const float w : out) sum += w;
  if (sum < width) out[0] += width - sum;
  else if (sum > 0)
    for (float& w : out) w *= width / sum;
  return out;
}

// One row of cells, each `widths[c]` wide and 10 apart from the next, its text cut with "…" where
// it does not fit; `strong` sets the text twice, half a point apart.
void table_cells(ImDrawList* list, ImVec2 at, float height, const std::vector<float>& widths,
                 const std::vector<std::string>& cells, theme::Color colour, bool strong) {
  const float line = ImGui::GetTextLineHeight();
  float x = at.x;
  for (std::size_t c = 0; c < widths.size(); ++c) {
    const ImRect cell(ImVec2(x, at.y), ImVec2(x + widths[c], at.y + height));
    x += widths[c] + table_gap;
    if (c >= cells.size() || cells[c].empty() || !ImGui::IsRectVisible(cell.Min, cell.Max)) continue;
    const std::string shown = theme::fitted_text(cell_line(cells[c]), widths[c]);
    const ImVec2 pen(cell.Min.x, cell.Min.y + (height - line) / 2);
    list->PushClipRect(cell.Min, cell.Max, true);
    list->AddText(pen, theme::col(colour), shown.data(), shown.data() + shown.size());
    if (strong) list->AddText(ImVec2(pen.x + 0.5f, pen.y), theme::col(colour), shown.data(), shown.data() + shown.size());
    list->PopClipRect();
  }
}

// A table laid out by its own columns: a header in the dim colour, rows striped every second one,
// and a row with an action lit under the pointer and pressed like a button.
void table(const block::Table& table, int index, Drawing& drawing) {
  std::size_t count = table.columns.size();
  for (const Row& row : table.rows) count = std::max(count, row.cells.size());
  if (count == 0) return;
  const float gaps = static_cast<float>(count - 1) * table_gap;
  // The rows' frames keep their margins inside the tab: the columns share what is left.
  const float width = std::max(ImGui::GetContentRegionAvail().x - gaps - 2 * row_margin_x,
                               static_cast<float>(count) * table_least_column);
  const std::vector<float> widths = column_widths(table, count, width);
  const float height = ImGui::GetTextLineHeight() + 4;
  const ImVec2 frame_size(width + gaps + 2 * row_margin_x, height + 2 * row_margin_y);
  ImDrawList* list = ImGui::GetWindowDrawList();
  ImGui::PushID(index);
  if (!table.columns.empty()) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(frame_size.x, height));
    if (ImGui::IsItemVisible())
      table_cells(list, ImVec2(at.x + row_margin_x, at.y), height, widths, table.columns, secondary_colour, true);
  }
  const theme::Color stripe = theme::mix(theme::RAISED, theme::HOVER, 0.5f);
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    const Row& row = table.rows[r];
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImRect frame(at, ImVec2(at.x + frame_size.x, at.y + frame_size.y));
    const bool clickable = drawing.enabled && row.action.has_value();
    const ImGuiID id = ImGui::GetCurrentWindow()->GetID(static_cast<int>(r));
    ImGui::ItemSize(frame_size);
    if (!ImGui::ItemAdd(frame, clickable ? id : 0)) continue;
    bool hovered = false;
    if (clickable) {
      bool held = false;
      if (ImGui::ButtonBehavior(frame, id, &hovered, &held)) drawing.request = Request::with_action(*row.action);
      if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    }
    if (hovered) list->AddRectFilled(frame.Min, frame.Max, theme::col(theme::PRESSED), 3.0f);
    else if (r % 2 == 1) list->AddRectFilled(frame.Min, frame.Max, theme::col(stripe), 3.0f);
    table_cells(list, ImVec2(at.x + row_margin_x, at.y + row_margin_y), height, widths, row.cells,
                accent_color(row.tone).value_or(theme::TEXT), false);
  }
  ImGui::PopID();
}

// A form stands in a card's raised frame without an accent, its fields and texts across the whole
// inner width.
void form_frame(const std::function<void()>& content) {
  card_frame(std::nullopt, [&] {
    const float width = ImGui::GetContentRegionAvail().x;
    ImGui::Dummy(ImVec2(width, 0));
    ImGui::PushTextWrapPos(ImGui::GetCursorScreenPos().x + width - ImGui::GetWindowPos().x + ImGui::GetScrollX());
    content();
    ImGui::PopTextWrapPos();
  });
}

void form(const block::Form& form, int index, Drawing& drawing) {
  auto& texts = drawing.values[form.id];
  ImGui::PushID(index);
  form_frame([&] {
    ImGui::BeginDisabled(!drawing.enabled);
    for (const Field& field : form.fields) {
      std::string& text = texts[field.name];
      if (!field.label.empty()) wrapped_text(field.label, theme::TEXT);
      const float across = ImGui::GetContentRegionAvail().x;
      const std::string id = "##" + field.name;
      // "multiline" is three rows high and "secret" hides what is typed; the older spellings
      // "textarea" and "password" still mean the same.
      if (field.kind == "multiline" || field.kind == "textarea") {
        const float rows = ImGui::GetTextLineHeight() * 3 + ImGui::GetStyle().FramePadding.y * 2;
        theme::input_text_multiline(id.c_str(), &text, ImVec2(across, rows));
      } else if (field.kind == "checkbox") {
        bool on = text == "true";
        if (theme::checkbox(id.c_str(), &on)) text = on ? "true" : "false";
      } else {
        const bool hidden = field.kind == "secret" || field.kind == "password";
        ImGui::SetNextItemWidth(across);
        theme::input_text(id.c_str(), &text, hidden ? ImGuiInputTextFlags_Password : 0);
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
    ImGui::EndDisabled();
  });
  ImGui::PopID();
}

// A button sends its action to the plugin. One with a prompt asks an agent instead: the prompt
// goes to the agent it names (or the selected one), and its action comes back to the plugin once
// the prompt is sent.
void button_block(const block::Button& button, int index, Drawing& drawing) {
  const std::string_view caption = !button.label.empty()    ? std::string_view(button.label)
                                 : !button.prompt.empty() ? prompt_caption
                                                          : std::string_view(button.action);
  ImGui::PushID(index);
  // The caption may be empty or repeat another button's: the identity is the block's place.
  const std::string label = std::string(drawable(caption)) + "##button";
  const std::optional<theme::Color> accent = accent_color(button.accent);
  ImGui::BeginDisabled(!drawing.enabled);
  const bool pressed = accent ? theme::tinted_button(label.c_str(), theme::mix(theme::PRESSED, *accent, 0.25f))
                              : theme::button(label.c_str());
  if (!button.prompt.empty() && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    const std::string_view agent = button.agent.empty() ? std::string_view("the selected agent") : drawable(button.agent, 512);
    ImGui::SetTooltip("Sends a prompt to %.*s", static_cast<int>(agent.size()), agent.data());
  }
  ImGui::EndDisabled();
  if (pressed) drawing.request = button.prompt.empty() ? Request::with_action(button.action) : prompt_request(button);
  ImGui::PopID();
}

// A row of badges that wraps when it runs out of width: each a small frame filled with its tone
// mixed into the badge grey, holding a dot in the tone and the text in capitals.
void badges(const block::Badges& row) {
  constexpr theme::Color grey = theme::rgb(0x28282C), bright = theme::rgb(0xF4F4F5);
  constexpr float margin_x = 7, margin_y = 3, between = 5;
  ImFont* dot_font = theme::font(gui::Family::Monospace, 12.0f);
  ImFont* text_font = theme::font(gui::Family::Monospace, 10.0f);
  const std::string_view dot = "●";
  const ImVec2 dot_size = dot_font->CalcTextSizeA(12.0f, FLT_MAX, 0, dot.data(), dot.data() + dot.size());
  const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
  for (std::size_t k = 0; k < row.items.size(); ++k) {
    const Badge& badge = row.items[k];
    const std::string text = base::text::to_upper(drawable(badge.text));
    const ImVec2 text_size = text_font->CalcTextSizeA(10.0f, FLT_MAX, 0, text.data(), text.data() + text.size());
    const ImVec2 size(margin_x + dot_size.x + between + text_size.x + margin_x,
                      margin_y + std::max(dot_size.y, text_size.y) + margin_y);
    if (k) {
      ImGui::SameLine();
      // A badge that would pass the row's end starts the next line.
      if (ImGui::GetCursorScreenPos().x + size.x > right) ImGui::NewLine();
    }
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(size);
    const theme::Color colour = accent_color(badge.tone).value_or(secondary_colour);
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(at, ImVec2(at.x + size.x, at.y + size.y), theme::col(theme::mix(grey, colour, 0.22f)), 3.0f);
    const float middle = at.y + size.y / 2;
    list->AddText(dot_font, 12.0f, ImVec2(at.x + margin_x, middle - dot_size.y / 2), theme::col(colour), dot.data(),
                  dot.data() + dot.size());
    list->AddText(text_font, 10.0f, ImVec2(at.x + margin_x + dot_size.x + between, middle - text_size.y / 2),
                  theme::col(bright), text.data(), text.data() + text.size());
  }
}

// A horizontal line across the area in the middle of 6 points of its own.
void divider() {
  constexpr float spacing = 6;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  ImGui::Dummy(ImVec2(width, spacing));
  const float middle = std::floor(at.y + spacing / 2);
  ImGui::GetWindowDrawList()->AddLine(ImVec2(at.x, middle + 0.5f), ImVec2(at.x + width, middle + 0.5f),
                                      ImGui::GetColorU32(ImGuiCol_Separator), 1.0f);
}

void block_at(const Block& block, int index, Drawing& drawing) {
  std::visit(
      [&](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, block::Heading>) {
          ImGui::Dummy(ImVec2(0, 4));
          strong_text(b.text, accent_color(b.accent).value_or(theme::TEXT), 15.0f);
        } else if constexpr (std::is_same_v<T, block::Text>) {
          const float size = b.size == "small" ? 11.0f : b.size == "large" ? 17.0f : body_size;
          wrapped_text(b.text, accent_color(b.accent).value_or(theme::TEXT), size, b.mono);
        } else if constexpr (std::is_same_v<T, block::Markdown>) {
          markdown(b.text);
        } else if constexpr (std::is_same_v<T, block::Status>) {
          wrapped_text(b.text, accent_color(b.tone).value_or(bright), body_size);
        } else if constexpr (std::is_same_v<T, block::Table>) {
          table(b, index, drawing);
        } else if constexpr (std::is_same_v<T, block::Button>) {
          button_block(b, index, drawing);
        } else if constexpr (std::is_same_v<T, block::Terminal>) {
          if (drawing.host) {
            drawing.host->terminal(b, b.height ? static_cast<float>(*b.height) : default_terminal_height);
            return;
          }
          std::string line = "$ " + b.command;
          for (const std::string& arg : b.args) line += " " + arg;
          wrapped_text(line, theme::SLATE, 12.5f, true);
        } else if constexpr (std::is_same_v<T, block::File>) {
          // The host puts a file's contents in its place; one it could not read stays a note.
          wrapped_text("File · " + b.path + " · shown on the host", secondary_colour);
        } else if constexpr (std::is_same_v<T, block::Chart>) {
          chart(b, index);
        } else if constexpr (std::is_same_v<T, block::Canvas>) {
          canvas(b);
        } else if constexpr (std::is_same_v<T, block::Form>) {
          form(b, index, drawing);
        } else if constexpr (std::is_same_v<T, block::Divider>) {
          divider();
        } else if constexpr (std::is_same_v<T, block::Card>) {
          const std::optional<theme::Color> accent = accent_color(b.accent);
          ImGui::PushID(index);
          card_frame(accent, [&] {
            if (!b.title.empty()) {
              strong_text(b.title, accent.value_or(theme::TEXT), body_size);
              ImGui::Dummy(ImVec2(0, 2));
            }
            ++drawing.depth;
            draw_blocks(b.blocks, drawing);
            --drawing.depth;
          });
          ImGui::PopID();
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
          badges(b);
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

std::optional<theme::Color> accent_color(std::string_view name) {
  struct Named {
    std::string_view name;
    theme::Color colour;
  };
  static constexpr Named named[] = {
      {"ok", theme::rgb(0x90EE90)},     {"green", theme::rgb(0x90EE90)},  {"red", theme::rgb(0xFF8080)},
      {"error", theme::rgb(0xFF8080)},  {"dim", theme::rgb(0xA0A0AA)},    {"muted", theme::rgb(0xA0A0AA)},
      {"cyan", theme::rgb(0x00EDFF)},   {"pink", theme::rgb(0xFF4AC4)},   {"warn", theme::rgb(0xFFFF00)},
      {"yellow", theme::rgb(0xFFFF00)}, {"violet", theme::rgb(0xB653FF)}, {"purple", theme::rgb(0xB653FF)},
      {"white", theme::rgb(0xFFFFFF)},  {"black", theme::rgb(0x000000)},
  };
  const std::string key = base::text::ascii_lower(base::text::trim(name));
  for (const Named& n : named) {
    if (n.name == key) return n.colour;
  }
  if (key.size() != 7 || key[0] != '#') return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : std::string_view(key).substr(1)) {
    value <<= 4;
    if (c >= '0' && c <= '9') value |= static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') value |= static_cast<std::uint32_t>(c - 'a' + 10);
    else return std::nullopt;
  }
  return theme::rgb(value);
}

std::vector<double> ticks(double count, double lo, double hi) {
  const double span = hi - lo;
  if (!(std::isfinite(span) && span > 0)) return {lo};
  const double raw = span / count;
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  double step = magnitude;
  for (const double factor : {1.0, 2.0, 2.5, 5.0, 10.0}) {
    if (factor * magnitude >= raw) {
      step = factor * magnitude;
      break;
    }
  }
  std::vector<double> out;
  // Each value is the one before plus the step, as an axis is read; the last may fall a rounding
  // error past `hi` and still counts.
  for (double value = std::ceil(lo / step) * step; value <= hi + 1e-9 * step && out.size() < 64; value += step) {
    out.push_back(value);
  }
  return out;
}

std::string format_tick(double v) {
  char text[64];
  if (std::fabs(v) >= 1000 || v == std::trunc(v)) {
    // Adding zero turns a negative zero into zero, which an axis writes as "0".
    std::snprintf(text, sizeof text, "%.0f", std::round(v) + 0.0);
    return text;
  }
  std::snprintf(text, sizeof text, "%.2f", v);
  std::string out = text;
  while (out.ends_with('0')) out.pop_back();
  if (out.ends_with('.')) out.pop_back();
  return out;
}

namespace {

// The tab's title, its spinner while a request is with the plugin, "Refresh" and how often the view
// refreshes by itself, in one row.
void header_row(const PanelDisplay& display, Drawing& drawing) {
  const std::string_view title = display.view && !display.view->title.empty() ? std::string_view(display.view->title)
                                                                             : display.name;
  ImGui::AlignTextToFramePadding();
  ImGui::PushFont(theme::font(gui::Family::Proportional, 18.0f));
  const std::string_view shown = drawable(title, 512);
  ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
  ImGui::PopFont();
  if (display.busy) {
    ImGui::SameLine();
    theme::busy_arc(7.0f);
  }
  ImGui::SameLine();
  ImGui::BeginDisabled(display.busy);
  if (theme::button("Refresh")) drawing.request = Request{};
  ImGui::EndDisabled();
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("Asks the plugin for its view again");
  if (display.view && display.view->refresh_every > 0) {
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    const std::string live = "live · every " + std::to_string(display.view->refresh_every) + " s";
    ImGui::PushFont(theme::font(gui::Family::Proportional, 11.0f));
    ImGui::PushStyleColor(ImGuiCol_Text, theme::col(secondary_colour));
    ImGui::TextUnformatted(live.c_str());
    ImGui::PopStyleColor();
    ImGui::PopFont();
  }
}

// The panel's error in a tinted box with a red edge and a red glow, across the tab's width.
void error_box(std::string_view error) {
  // The error colour at 16 %, all round the box.
  constexpr gui::Shadow error_shadow{0, 0, 18, 1, 41, 0xFF8080};
  constexpr theme::Color fill = theme::rgb(0x1C1213), edge{217, 109, 109, 217};
  constexpr float margin_x = 12, margin_y = 10, outside = 4, radius = 10;
  ImGui::Dummy(ImVec2(0, outside));
  ImDrawList* list = ImGui::GetWindowDrawList();
  theme::Slots slots(list, 1);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float right = at.x + std::max(ImGui::GetContentRegionAvail().x, 2 * margin_x + 1);
  ImGui::BeginGroup();
  ImGui::Dummy(ImVec2(0, margin_y));
  ImGui::Indent(margin_x);
  theme::with_right_edge(right - margin_x, [&] { wrapped_text(error, error_colour); });
  ImGui::Unindent(margin_x);
  ImGui::Dummy(ImVec2(0, margin_y));
  ImGui::EndGroup();
  const ImRect box(at, ImVec2(right, ImGui::GetItemRectMax().y));
  slots.paint(0);
  gui::soft_shadow(list, box.Min.x, box.Min.y, box.Max.x, box.Max.y, radius, error_shadow);
  list->AddRectFilled(box.Min, box.Max, theme::col(fill), radius);
  slots.finish();
  theme::stroke_inside(list, box, radius, 1.4f, edge);
  ImGui::Dummy(ImVec2(0, outside));
}

// What stands for a page the host shows: this side draws no web page, so it says where the page
// is and gives its address.
void page_note(const View& view) {
  card_frame(std::nullopt, [&] {
    wrapped_text(page_note_sentence, theme::TEXT);
    if (view.url.empty()) return;
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Address:");
    ImGui::SameLine();
    const std::string_view shown = drawable(view.url, 2048);
    ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::CYAN));
    ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
    ImGui::PopStyleColor();
    link_effects(ImGui::GetWindowDrawList(), ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()), view.url);
  });
}

}  // namespace

Request prompt_request(const plugin_panel::block::Button& button) {
  Request request = Request::with_action(prompt_action);
  request.form["agent"] = boost::json::string(button.agent);
  request.form["prompt"] = boost::json::string(button.prompt);
  request.form["then"] = boost::json::string(button.action);
  return request;
}

std::optional<Request> render(const PanelDisplay& display, plugin_panels::FormValues& values, PanelHost* host) {
  Drawing drawing{values, std::nullopt, 0, display.image_keys, 0, host, !display.busy};
  header_row(display, drawing);
  if (!display.error.empty()) error_box(display.error);
  if (!display.view) {
    if (display.error.empty()) wrapped_text(waiting_sentence, secondary_colour);
    return drawing.request;
  }
  ImGui::Dummy(ImVec2(0, 4));
  if (!display.view->html.empty() || !display.view->url.empty()) {
    page_note(*display.view);
    return drawing.request;
  }
  if (display.view->blocks.empty()) wrapped_text(empty_view_sentence, secondary_colour);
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
