// The entry of the one executable: reads the command line once, selects exactly one mode,
// and decides the exit status.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/process/process.hpp"
#include "local_tools/local_tools.hpp"
#include "mcp_server/mcp_server.hpp"
#include "codex/verify.hpp"
#include "conversation_view/verify_kiro.hpp"
#include "gui/end_program.hpp"
#include "gui/window.hpp"
#include "profile/profile.hpp"
#include "providers/discovery.hpp"
#include "providers/report.hpp"
#include "deskloom.hpp"
#include "offline_sources/offline_speech_source.hpp"
#include "gui/self_test.hpp"
#include "offline_sources/offline_sources.hpp"

namespace {

constexpr std::string_view kSelfTestFlags[] = {"--smoke-check",      "--plugin-smoke",
                                               "--manager-smoke",    "--conversation-smoke",
                                               "--coordination-smoke", "--acp-conversation-smoke",
                                               "--provider-library-smoke"};

bool has_argument(const std::vector<std::string>& args, std::string_view wanted) {
  return std::any_of(args.begin() + (args.empty() ? 0 : 1), args.end(),
                     [wanted](const std::string& a) { return a == wanted; });
}

// Selects the candidate profile for the whole process before anything reads a profile path;
// answers whether one is active, or the sentence that refuses the argument.
base::Result<bool> select_profile(const std::vector<std::string>& args) {
  if (auto selected = profile::initialize_from_args(args); !selected) return base::fail(selected.error());
  return profile::active() != nullptr;
}

// Initial window size: a variable that is missing or not a number keeps the default. A value
// that is not finite also keeps it, and a finite one is held to what a window can be, so that
// "inf" or "1e30" cannot ask the window system for an impossible window.
float size_from_environment(const char* name, float fallback) {
  const char* value = std::getenv(name);
  if (!value) return fallback;
  std::string_view text(value);
  if (text.starts_with('+')) text.remove_prefix(1);
  float parsed = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return fallback;
  if (!std::isfinite(parsed)) return fallback;
  return std::min(parsed, 16384.0f);
}

// The release build checks the real update host and the public registries and downloads speech
// models from their public host. The executable of a test build, which the tests start as a real
// process, is built to use loopback addresses where nothing listens instead; nothing at run time
// chooses between the two.
deskloom::StartOptions start_options(const std::vector<std::string>& args) {
#ifdef LOOMHALL_OFFLINE_SOURCES
  deskloom::StartOptions options{args, std::nullopt, deskloom::offline_update_source(),
                                 deskloom::offline_provider_sources()};
  options.speech_source = deskloom::offline_speech_source();
  return options;
#else
  return deskloom::StartOptions{args, std::nullopt};
#endif
}

int run_window(const std::vector<std::string>& args, bool candidate_active) {
  gui::WindowOptions options;
  options.width = size_from_environment("DESKLOOM_SMOKE_WIDTH", 1380.0f);
  options.height = size_from_environment("DESKLOOM_SMOKE_HEIGHT", 850.0f);
  options.fullscreen = native_demo::enabled(args);
  options.title = candidate_active ? "Morvane Loomhall — isolated candidate" : "Morvane Loomhall";

  // The application object installs the look itself, first of its construction steps.
  auto setup = [](gui::Context&) {};
  auto create = [&args](gui::Context& context) -> std::unique_ptr<gui::App> {
    return std::make_unique<deskloom::Deskloom>(context, start_options(args));
  };
  base::Status status = gui::run_native(options, setup, create);
  if (!status) {
    std::fprintf(stderr, "Error: %s\n", status.error().c_str());
    return 1;
  }
  bool self_test = std::any_of(std::begin(kSelfTestFlags), std::end(kSelfTestFlags),
                               [&args](std::string_view flag) { return has_argument(args, flag); });
  gui::end_program(self_test && !gui::self_test_passed() ? 1 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  base::process::ignore_sigpipe();
  std::vector<std::string> args(argv, argv + argc);

  auto candidate = select_profile(args);
  if (!candidate) {
    std::fprintf(stderr, "%s\n", candidate.error().c_str());
    return 2;
  }
  if (native_demo::enabled(args) && !*candidate) {
    std::fprintf(stderr, "--demo-smoke requires --candidate-profile-root with an isolated directory\n");
    return 2;
  }
  // The two client modes that an agent runs: they serve one agent's tool calls through its bridge
  // and touch no window, settings or profile, so they are decided before anything else but the
  // command line's own refusals.
  if (std::optional<int> client = mcp_server::run_client_mode(args)) return *client;
  // Further modes are tested here in their order, each ending the process; whatever matches
  // none of them opens the window.
  if (has_argument(args, "--verify-codex")) {
    return codex::verify_codex(providers::discover(providers::Provider::Codex), std::cout, std::cerr);
  }
  if (has_argument(args, "--verify-kiro-acp")) {
    return conversation_view::verify_kiro_acp(providers::discover(providers::Provider::Kiro), std::cout, std::cerr);
  }
  if (has_argument(args, "--diagnose-providers")) {
    std::fputs(providers::diagnosis_report().c_str(), stdout);
    return 0;
  }
  return run_window(args, *candidate);
}
