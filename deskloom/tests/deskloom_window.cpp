// The whole application in a window, for tests that drive it under a real X server as a person
// would, reading what it shows. Usage: deskloom_window <out folder> [program arguments...]
//
// The application object is the real one with its real settings, providers and frame loop; this
// host adds two things for the driving script:
// - After every frame whose text changed it writes "<out>/screen": one line per run of text drawn
//   in that frame, back to front, with the text and its box in window pixels (x0, y0, x1, y1),
//   separated by tabs. A run is text set on one line with no gap wider than a few spaces.
// - When a file "<out>/shoot-NAME" appears it removes it and writes the next rendered frame to
//   "<out>/NAME.png".
// Asked to end (the window is closed or the process gets SIGTERM) it ends without asking, as a
// session that the desktop ends does; the application stops its agents as it is released.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "base/text.hpp"
#include "deskloom.hpp"
#include "offline_sources.hpp"
#include "gui/window.hpp"
#include "window_program.hpp"

namespace {

namespace fs = std::filesystem;

using window_program::publish;

// Reads the text of a frame back from its draw lists: every glyph is a quad whose texture corner
// names the glyph in the font atlas.
class ScreenText {
 public:
  std::string read() {
    refresh_glyphs();
    std::ostringstream lines;
    ImGuiContext& g = *GImGui;
    for (ImGuiWindow* window : g.Windows) {
      if (!window->Active || window->Hidden) continue;
      read_list(*window->DrawList, lines);
    }
    return lines.str();
  }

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

  void read_list(const ImDrawList& list, std::ostringstream& lines) {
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

class DeskloomWindow final : public gui::App {
 public:
  DeskloomWindow(gui::Context& context, fs::path out, std::vector<std::string> args)
      : out_(std::move(out)),
        app_(std::make_unique<deskloom::Deskloom>(
            context, deskloom::StartOptions{std::move(args), std::nullopt, offline_updates(),
                                            deskloom::offline_provider_sources(), identity_source()})) {}

  // The product sign-in is not configured unless the driving test names its loopback identity
  // service in LOOMHALL_WINDOW_IDENTITY_SOURCE as "ISSUER AUTHORITY" (the https base address and
  // the certificate file of the authority that signed it). Only this test program reads it.
  static std::optional<product_login_view::IdentitySource> identity_source() {
    const char* named = std::getenv("LOOMHALL_WINDOW_IDENTITY_SOURCE");
    if (named == nullptr) return std::nullopt;
    std::istringstream fields(named);
    std::string issuer, authority;
    fields >> issuer >> authority;
    if (issuer.empty() || authority.empty()) return std::nullopt;
    return product_login_view::IdentitySource{issuer, fs::path(authority)};
  }

  // The update check goes to 127.0.0.1, where nothing listens on port 443, unless the driving
  // test names its own loopback server in LOOMHALL_WINDOW_UPDATE_SOURCE as "HOST AUTHORITY KEY"
  // (the authority's certificate file and the feed key in hexadecimal). Only this test program
  // reads it; the application itself has no such override.
  static app_updates::Source offline_updates() {
    app_updates::Source source = deskloom::offline_update_source();
    const char* named = std::getenv("LOOMHALL_WINDOW_UPDATE_SOURCE");
    if (named == nullptr) return source;
    std::istringstream fields(named);
    std::string host, authority, key;
    fields >> host >> authority >> key;
    auto bytes = app_updates::hex(key);
    if (host.empty() || authority.empty() || !bytes || bytes->size() != 32) return source;
    source.host = host;
    source.trust_anchors = authority;
    std::copy(bytes->begin(), bytes->end(), source.public_key.begin());
    return source;
  }

  void update(gui::Context& context) override {
    shots_.write_taken(context);
    shots_.look(context);
    // Requests arrive as files: look again soon even when nothing else happens.
    context.request_repaint_after(0.1);
    app_->update(context);
    std::string text = screen_.read();
    if (text != written_) {
      written_ = std::move(text);
      publish(out_ / "screen", written_);
    }
    std::string input = input_state();
    if (input != input_written_) {
      input_written_ = std::move(input);
      publish(out_ / "input", input_written_);
    }
  }

  // What the toolkit makes of the pointer and keyboard this frame, for a test that finds its
  // clicks or keys going nowhere.
  static std::string input_state() {
    ImGuiContext& g = *GImGui;
    std::string popups;
    for (const ImGuiPopupData& popup : g.OpenPopupStack)
      popups += fmt::format("{}{}", popups.empty() ? "" : ",", popup.Window ? popup.Window->Name : "(none)");
    return fmt::format("pointer {:.0f} {:.0f}\nhovered {}\nactive {:x}\nfocused {}\npopups {}\nmodal {}\n", g.IO.MousePos.x,
                       g.IO.MousePos.y, g.HoveredWindow ? g.HoveredWindow->Name : "-", g.ActiveId,
                       g.NavWindow ? g.NavWindow->Name : "-", popups,
                       ImGui::GetTopMostPopupModal() ? ImGui::GetTopMostPopupModal()->Name : "-");
  }

  bool close_requested(gui::Context&) override { return true; }

 private:
  fs::path out_;
  std::unique_ptr<deskloom::Deskloom> app_;
  ScreenText screen_;
  std::string written_;
  std::string input_written_;
  window_program::Shots shots_{out_};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: deskloom_window <out folder> [program arguments...]\n");
    return 2;
  }
  const fs::path out = argv[1];
  std::vector<std::string> args = {"deskloom"};
  for (int i = 2; i < argc; ++i) args.emplace_back(argv[i]);
  gui::WindowOptions options;
  options.title = "Deskloom test";
  options.width = 1380;
  options.height = 850;
  auto setup = [](gui::Context&) {};
  base::Status status = gui::run_native(options, setup, [&](gui::Context& context) -> std::unique_ptr<gui::App> {
    return std::make_unique<DeskloomWindow>(context, out, args);
  });
  if (!status) {
    std::fprintf(stderr, "Error: %s\n", status.error().c_str());
    return 1;
  }
  return 0;
}
