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
// - While a remote workspace is shown, "<out>/remote" holds its connection's status line
//   ("Connected directly", "Reconnecting… Last synchronized view", …), rewritten when it changes.
// - "<out>/field" says, for the text field being edited, the frame in which its text last changed
//   ("frame N"), the frame in which it last went from empty to holding text ("began N") and whether
//   a field is edited ("active 1"); "<out>/field-text" holds its text. Both are rewritten when the
//   text or the field changes, the frames first.
// - "<out>/shown" holds the text of "<out>/screen" once the frame that drew it is on the screen
//   (shown whole or in part, or left as it was for drawing nothing new), rewritten when it changes:
//   a loaded machine takes long to draw a frame after its text was written.
// - When a file "<out>/heap-request" appears it removes it and writes to "<out>/heap" the bytes its
//   heap holds in use, as the allocator counts them.
// - While a file "<out>/still" exists it stops looking for request files on its own: its frames
//   are then only those the application asks for, as in the program itself, which a benchmark
//   counts while nothing changes. The file is looked at in each frame.
// Asked to end (the window is closed or the process gets SIGTERM) it ends without asking, as a
// session that the desktop ends does; the application stops its agents as it is released.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <utility>

#include <malloc.h>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "base/build_paths.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"
#include "canned_view.hpp"
#include "deskloom.hpp"
#include "mcp_server/mcp_server.hpp"
#include "offline_sources/offline_sources.hpp"
#include "profile/profile.hpp"
#include "gui/end_program.hpp"
#include "gui/window.hpp"
#include "screen_text.hpp"
#include "window_program.hpp"
#include "window_speech_source.hpp"
#include "workspace_network/workspace_network.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' runtime has it; the compiler need not ship its header.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

namespace fs = std::filesystem;

using window_program::publish;

// The bytes handed out by the allocator and not yet freed. A sanitizer's allocator keeps freed
// blocks aside for a while (its quarantine), which the process's resident size would count.
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}


// The system clock run `pace` times as fast from the moment it is made: the offline
// demonstration's stages, paced for a person watching, pass sooner for a test that checks them all.
class PacedClock final : public base::Clock {
 public:
  explicit PacedClock(double pace) : pace_(pace) {}
  std::uint64_t now_ms() const override {
    const double elapsed = static_cast<double>(base::wall_ms()) - static_cast<double>(start_ms_);
    return start_ms_ + static_cast<std::uint64_t>(std::max(0.0, elapsed * pace_));
  }
  base::MonoTime now_mono() const override {
    const auto elapsed = std::chrono::duration<double>(base::mono_now() - start_mono_) * pace_;
    return start_mono_ + std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
  }

 private:
  double pace_;
  std::uint64_t start_ms_ = base::wall_ms();
  base::MonoTime start_mono_ = base::mono_now();
};

class DeskloomWindow final : public gui::App {
 public:
  DeskloomWindow(gui::Context& context, fs::path out, std::vector<std::string> args)
      : out_(std::move(out)),
        demo_clock_(demo_pace()),
        app_(std::make_unique<deskloom::Deskloom>(context, options(std::move(args)))) {
    // A fresh profile opens "What's new" at start. The journeys through other views start as one
    // who has read the notes, without recording it; the journey of the notes themselves sets
    // LOOMHALL_WINDOW_RELEASE_NOTES=1 and sees the program's own start.
    const char* notes = std::getenv("LOOMHALL_WINDOW_RELEASE_NOTES");
    if (notes == nullptr || std::string_view(notes) != "1") app_->release_notes.close();
  }

  deskloom::StartOptions options(std::vector<std::string> args) const {
    deskloom::StartOptions options{std::move(args), std::nullopt, offline_updates(),
                                   deskloom::offline_provider_sources(), identity_source(),
                                   window_program::speech_source()};
    options.workspace_network = remote_view_source(options.identity_source);
    if (demo_clock_) {
      // Its agents' provider keeps the same pace: the variable reaches it through the environment.
      options.demo_clock = &*demo_clock_;
      options.demo_provider = std::string(build_paths::source_dir()) + "/deskloom/tests/fixtures/demo/paced_promo_provider.py";
    }
    return options;
  }

  // LOOMHALL_WINDOW_DEMO_PACE, a number from 1 to 10, runs the offline demonstration's clock and
  // its agents' replies that many times as fast; without it the demonstration keeps the system
  // clock and the promo provider. Only this test program and its paced provider read it.
  static std::optional<PacedClock> demo_pace() {
    const char* named = std::getenv("LOOMHALL_WINDOW_DEMO_PACE");
    if (named == nullptr) return std::nullopt;
    char* end = nullptr;
    const double pace = std::strtod(named, &end);
    if (end == named || *end != '\0' || !(pace >= 1 && pace <= 10)) return std::nullopt;
    return PacedClock(pace);
  }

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

  // The viewers of other devices' workspaces are the product's, unless the driving test names a
  // file in LOOMHALL_WINDOW_REMOTE_VIEW (canned_view.hpp): then every viewer session, instead of
  // connecting, fills its view at once with that file's status and documents, which the remote
  // workspace page draws as it would a real session's. Hosting stays real.
  static workspace_network_view::NetworkStart remote_view_source(
      const std::optional<product_login_view::IdentitySource>& identity) {
    const char* named = std::getenv("LOOMHALL_WINDOW_REMOTE_VIEW");
    if (named == nullptr) return {};
    std::ifstream file(named);
    std::stringstream text;
    text << file.rdbuf();
    auto input = base::json::parse(text.str());
    if (!input) return {};
    std::optional<fs::path> anchors;
    if (identity) anchors = identity->trust_anchors;
    workspace_network_view::NetworkStart start;
    start.network = [canned = *input, anchors] {
      namespace wn = workspace_network;
      wn::NetworkOptions options;
      options.seams.gateway.trust_anchors = anchors;
      options.threads.viewer = [canned](wn::ViewerThreadInputs inputs) -> base::Status {
        wn::RemoteView filled = canned_view::read(canned, inputs.remote_workspace);
        std::lock_guard lock(inputs.view->mutex);
        filled.display_name = inputs.view->view.display_name;
        inputs.view->view = std::move(filled);
        return {};
      };
      return std::make_unique<wn::WorkspaceNetwork>(std::move(options));
    };
    return start;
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
    // The last frame is on the screen by now, unless it was left unshown (the window's size
    // changed under it): the frame drawn next shows its text, or newer.
    const std::uint64_t unshown = context.draw_counts().unshown;
    if (std::exchange(unshown_seen_, unshown) == unshown && shown_ != written_) {
      shown_ = written_;
      publish(out_ / "shown", shown_);
    }
    shots_.write_taken(context);
    shots_.look(context);
    std::error_code gone;
    if (fs::remove(out_ / "heap-request", gone)) publish(out_ / "heap", fmt::format("{}\n", heap_in_use()));
    // Requests arrive as files: look again soon even when nothing else happens.
    std::error_code unknown;
    if (!fs::exists(out_ / "still", unknown)) context.request_repaint_after(0.1);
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
    publish_field(context.frame_number());
    std::string remote = remote_status();
    if (remote != remote_written_) {
      remote_written_ = std::move(remote);
      publish(out_ / "remote", remote_written_);
    }
  }

  // The edited field's text as the toolkit holds it after this frame's input.
  void publish_field(std::uint64_t frame) {
    const ImGuiContext& g = *GImGui;
    const bool active = g.ActiveId != 0 && g.InputTextState.ID == g.ActiveId;
    std::string text;
    if (active) {
      const ImGuiInputTextState& state = g.InputTextState;
      text.resize(static_cast<std::size_t>(state.CurLenW) * 4 + 1);
      const int length = ImTextStrToUtf8(text.data(), static_cast<int>(text.size()), state.TextW.Data,
                                         state.TextW.Data + state.CurLenW);
      text.resize(static_cast<std::size_t>(length));
    }
    if (active == field_active_ && text == field_text_) return;
    if (field_text_.empty() && !text.empty()) field_began_ = frame;
    field_active_ = active;
    field_text_ = std::move(text);
    publish(out_ / "field", fmt::format("frame {}\nbegan {}\nactive {}\n", frame, field_began_, active ? 1 : 0));
    publish(out_ / "field-text", field_text_);
  }

  // The shown remote workspace's status line; empty while none is shown.
  std::string remote_status() const {
    if (!app_->workspace_network || app_->workspace_network->shown_remote().empty()) return "";
    return app_->workspace_network->network().view().status + "\n";
  }

  // What the toolkit makes of the pointer and keyboard this frame, for a test that finds its
  // clicks or keys going nowhere; and the vertices drawn over every window (the campus's desk
  // wheel), which no run of text shows.
  static std::string input_state() {
    ImGuiContext& g = *GImGui;
    std::string popups;
    for (const ImGuiPopupData& popup : g.OpenPopupStack)
      popups += fmt::format("{}{}", popups.empty() ? "" : ",", popup.Window ? popup.Window->Name : "(none)");
    return fmt::format("pointer {:.0f} {:.0f}\nhovered {}\nactive {:x}\nfocused {}\npopups {}\nmodal {}\ndrawn over {}\n",
                       g.IO.MousePos.x, g.IO.MousePos.y, g.HoveredWindow ? g.HoveredWindow->Name : "-", g.ActiveId,
                       g.NavWindow ? g.NavWindow->Name : "-", popups,
                       ImGui::GetTopMostPopupModal() ? ImGui::GetTopMostPopupModal()->Name : "-",
                       ImGui::GetForegroundDrawList()->VtxBuffer.Size);
  }

  // The application's work between frames (a viewer's sample, a session's hand-over) is its own,
  // as in the program.
  void serve(gui::Context& context) override { app_->serve(context); }

  bool close_requested(gui::Context&) override { return true; }

 private:
  fs::path out_;
  std::optional<PacedClock> demo_clock_;
  std::unique_ptr<deskloom::Deskloom> app_;
  screen_text::ScreenText screen_;
  std::string written_;
  std::string shown_;
  std::uint64_t unshown_seen_ = 0;
  std::string input_written_;
  std::string remote_written_;
  bool field_active_ = false;
  std::string field_text_;
  std::uint64_t field_began_ = 0;
  window_program::Shots shots_{out_};
};

}  // namespace

int main(int argc, char** argv) {
  // The agents this window starts run this program for their tools.
  if (auto client = mcp_server::run_client_mode(std::vector<std::string>(argv, argv + argc))) return *client;
  if (argc < 2) {
    std::fprintf(stderr, "usage: deskloom_window <out folder> [program arguments...]\n");
    return 2;
  }
  const fs::path out = argv[1];
  std::vector<std::string> args = {"deskloom"};
  for (int i = 2; i < argc; ++i) args.emplace_back(argv[i]);
  // "--candidate-profile-root" selects the profile for the whole process, as the program does.
  if (auto selected = profile::initialize_from_args(args); !selected) {
    std::fprintf(stderr, "%s\n", selected.error().c_str());
    return 2;
  }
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
  gui::end_program(0);
}
