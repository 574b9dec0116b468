#pragma once
// Reads the text of a frame back from its draw lists, for the window host of the tests that drive
// the real program and for headless frames: one line per run of text, back to front, with the
// text and its box in window pixels (x0, y0, x1, y1), separated by tabs. A run is text set on one
// line with no gap wider than a few spaces.

#include <cmath>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "base/text.hpp"

namespace screen_text {

// Reads the text of a frame back from its draw lists: every glyph is a quad whose texture corner
// names the glyph in the font atlas.
class ScreenText {
 public:
  std::string read() { return read_glyphs(false); }
  // Only the glyphs that show whole: a glyph its window's clip cuts (a label at the edge of a
  // scrolling area, a button row cut to a sliver) ends its run and is left out, so a run reads a
  // text only where all of it is in view.
  std::string read_whole() { return read_glyphs(true); }

 private:
  struct Known {
    const ImFont* font = nullptr;
    const ImFontGlyph* glyph = nullptr;
  };
  struct Run {
    std::string text;
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    float pen_y = 0, pen_end = 0, space = 0;
  };

  void refresh_glyphs() {
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    std::size_t count = 0;
    for (const ImFont* font : atlas->Fonts) count += static_cast<std::size_t>(font->Glyphs.Size);
    if (count == glyph_count_ && atlas->TexID == texture_) return;
    glyph_count_ = count;
    texture_ = atlas->TexID;
    glyphs_.clear();
    for (const ImFont* font : atlas->Fonts) {
      for (const ImFontGlyph& glyph : font->Glyphs) {
        if (glyph.Visible) glyphs_.try_emplace({glyph.U0, glyph.V0}, Known{font, &glyph});
      }
    }
  }

  std::string read_glyphs(bool whole) {
    refresh_glyphs();
    std::ostringstream lines;
    ImGuiContext& g = *GImGui;
    for (ImGuiWindow* window : g.Windows) {
      if (!window->Active || window->Hidden) continue;
      read_list(*window->DrawList, lines, whole);
    }
    return lines.str();
  }

  void read_list(const ImDrawList& list, std::ostringstream& lines, bool whole) {
    std::optional<Run> run;
    auto flush = [&] {
      if (run && !base::text::is_blank(run->text)) {
        lines << run->text << '\t' << static_cast<int>(run->x0) << '\t' << static_cast<int>(run->y0) << '\t'
              << static_cast<int>(run->x1) << '\t' << static_cast<int>(run->y1) << '\n';
      }
      run.reset();
    };
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      if (cmd.UserCallback) continue;
      const ImDrawIdx* idx = list.IdxBuffer.Data + cmd.IdxOffset;
      for (unsigned int at = 0; at + 6 <= cmd.ElemCount; at += 3) {
        const unsigned int a = idx[at];
        const bool quad = idx[at + 1] == a + 1 && idx[at + 2] == a + 2 && idx[at + 3] == a &&
                          idx[at + 4] == a + 2 && idx[at + 5] == a + 3;
        if (!quad) continue;
        const ImDrawVert& top_left = list.VtxBuffer[static_cast<int>(cmd.VtxOffset + a)];
        const ImDrawVert& bottom_right = list.VtxBuffer[static_cast<int>(cmd.VtxOffset + a + 2)];
        auto known = glyphs_.find({top_left.uv.x, top_left.uv.y});
        if (known == glyphs_.end() || bottom_right.uv.x != known->second.glyph->U1) continue;
        at += 3;
        const ImVec4& clip = cmd.ClipRect;
        if (bottom_right.pos.x <= clip.x || top_left.pos.x >= clip.z || bottom_right.pos.y <= clip.y ||
            top_left.pos.y >= clip.w) {
          continue;
        }
        constexpr float slack = 0.5f;
        if (whole && (top_left.pos.x < clip.x - slack || bottom_right.pos.x > clip.z + slack ||
                      top_left.pos.y < clip.y - slack || bottom_right.pos.y > clip.w + slack)) {
          flush();
          continue;
        }
        const ImFontGlyph& glyph = *known->second.glyph;
        const float height = glyph.Y1 - glyph.Y0;
        const float scale = height > 0 ? (bottom_right.pos.y - top_left.pos.y) / height : 1.0f;
        const float pen_x = top_left.pos.x - glyph.X0 * scale;
        const float pen_y = top_left.pos.y - glyph.Y0 * scale;
        const float gap = run ? pen_x - run->pen_end : 0.0f;
        const bool joins = run && std::abs(pen_y - run->pen_y) < 0.5f && gap > -0.5f && gap < run->space * 3.5f;
        if (!joins) {
          flush();
          run = Run{};
          run->x0 = top_left.pos.x;
          run->y0 = pen_y;
          run->pen_y = pen_y;
          const ImFontGlyph* space = known->second.font->FindGlyphNoFallback(' ');
          run->space = (space ? space->AdvanceX : known->second.font->FontSize * 0.3f) * scale;
        } else if (gap > run->space * 0.5f) {
          run->text += ' ';
        }
        base::text::append_utf8(run->text, static_cast<char32_t>(glyph.Codepoint));
        run->x1 = std::max(run->x1, bottom_right.pos.x);
        run->y1 = std::max(run->y1, pen_y + known->second.font->FontSize * scale);
        run->pen_end = pen_x + glyph.AdvanceX * scale;
      }
    }
    flush();
  }

  std::map<std::pair<float, float>, Known> glyphs_;
  std::size_t glyph_count_ = 0;
  ImTextureID texture_ = nullptr;
};

struct Box {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// Calls `each(run, box)` for the runs of the last frame that have a box, in the order they were
// drawn, until it returns true.
template <typename Each>
void each_run(const std::string& screen, Each&& each) {
  std::istringstream lines(screen);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string run;
    std::getline(fields, run, '\t');
    Box box;
    if (!(fields >> box.x0 >> box.y0 >> box.x1 >> box.y1)) continue;
    if (each(run, box)) return;
  }
}

// The box of the first run of the last frame that reads exactly `text`, or none.
inline std::optional<Box> box_of(const std::string& screen, const std::string& text) {
  std::optional<Box> found;
  each_run(screen, [&](const std::string& run, const Box& box) {
    if (run == text) found = box;
    return found.has_value();
  });
  return found;
}

// Whether a run of the last frame reads exactly `text`.
inline bool shows(const std::string& screen, const std::string& text) {
  std::istringstream lines(screen);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.substr(0, line.find('\t')) == text) return true;
  }
  return false;
}

// The runs of the last frame whose box has its centre inside `area`, in the order they were drawn.
inline std::vector<std::string> texts_inside(const std::string& screen, const ImRect& area) {
  std::vector<std::string> out;
  each_run(screen, [&](const std::string& run, const Box& box) {
    if (area.Contains(ImVec2((box.x0 + box.x1) / 2, (box.y0 + box.y1) / 2))) out.push_back(run);
    return false;
  });
  return out;
}

// The centre of the first run of text in `screen` (as `ScreenText::read` writes it) that starts
// with `text`.
inline std::optional<ImVec2> find_text(const std::string& screen, std::string_view text) {
  std::istringstream lines(screen);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with(text)) continue;
    std::istringstream fields(line.substr(line.find('\t') + 1));
    float x0, y0, x1, y1;
    fields >> x0 >> y0 >> x1 >> y1;
    return ImVec2((x0 + x1) / 2, (y0 + y1) / 2);
  }
  return std::nullopt;
}

}  // namespace screen_text
