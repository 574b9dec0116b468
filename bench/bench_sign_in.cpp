// The sign-in's share of a frame. Budgets: one headless frame of the account panel under 0.3 ms;
// the frame's sign-in work (`poll`, `discovery_authority` and an authority's `is_current`) under
// 50 µs while a token refresh is stalled at the identity service, since neither may wait for it.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/build_paths.hpp"
#include "base/fs/read_deadline.hpp"
#include "base/fs/temp_folder.hpp"
#include "base/process/process.hpp"
#include "gui/headless.hpp"
#include "product_login/product_login.hpp"
#include "product_login_view/product_login_view.hpp"
#include "theme/palette.hpp"

namespace {

using namespace product_login;
using namespace std::chrono_literals;

// The login state is filled in by hand, so no controller or service takes part and the loop times
// only building the panel's lines and drawing them.
void BM_AccountPanelFrame(benchmark::State& state) {
  gui::HeadlessHost host(1380, 1000);
  theme::apply(host.context().imgui());
  const auto config = ProductAuthConfig::verlith_development("https://id.example");
  ProductLoginState login;
  login.configuration = ConfigurationStatus::Ready;
  login.storage = ProductStorageState::NativePersistent;
  login.session = ProductSessionState::SignedIn;
  login.display_name = "Ada Lovelace";
  login.expires_at = 1'797'371'012;
  login.revocation_pending = true;
  auto draw = [&] { product_login_view::draw_lines(product_login_view::panel_lines(login, config)); };
  // Two frames are drawn before the loop so that first-frame work stays out of the timing.
  host.frame(draw);
  host.frame(draw);
  for (auto _ : state) {
    host.frame(draw);
    benchmark::DoNotOptimize(host.draw_data());
  }
}
BENCHMARK(BM_AccountPanelFrame)->Unit(benchmark::kMicrosecond);

// The test identity service (runtime/tests/identity_server.py) as a real process.
struct IdentityService {
  // Declared before the child, so it is destroyed after it: the folder handed to the service
  // outlives the Child object.
  base::fs::TempFolder folder = base::fs::TempFolder::create("bench-identity").value();
  base::process::Child child;
  std::string issuer;

  IdentityService() {
    base::process::SpawnOptions options;
    options.program = "/usr/bin/python3";
    options.args = {std::string(build_paths::source_dir()) + "/runtime/tests/identity_server.py",
                    folder.path().string()};
    child = std::move(base::process::spawn(options).value());
    std::string line;
    const auto until = std::chrono::steady_clock::now() + 120s;
    // Reads one byte at a time until the newline, an error, end of output or the one deadline
    // shared by all reads. A first line of "40123" makes 40123 the port at the end of the issuer.
    while (line.find('\n') == std::string::npos) {
      auto read = base::fs::read_until_deadline(child.stdout_pipe().get(), 1, until);
      if (!read || read->bytes.empty()) break;
      line += read->bytes;
    }
    issuer = "https://127.0.0.1:" + line.substr(0, line.find('\n'));
  }
  // The temporary stream replaces the old contents and closes at the end of the statement, so the
  // file is written out before the caller goes on.
  void control(const std::string& json) { std::ofstream(folder.path() / "control.json") << json; }
};

// Drives the controller by polling until neither an operation nor the preparation is running;
// false means 60 seconds passed first.
bool settle(ProductLoginController& controller) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    controller.poll();
    if (!controller.operation_pending() && !controller.preparation_running()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

void BM_FrameDuringStalledRefresh(benchmark::State& state) {
  IdentityService service;
  const std::string authority = (service.folder.path() / "ca.pem").string();
  // curl takes the browser's place: it follows the redirects unattended, discards the page and
  // accepts the service's certificate through the same authority file the controller gets.
  ProductLoginEnvironment environment{
      .browser = std::make_shared<SystemBrowserLauncher>(
          "curl", std::vector<std::string>{"--cacert", authority, "-sSL", "-o", "/dev/null"}),
      .clock = std::make_shared<SystemEpochClock>(),
      .owner_scope = "product-login-bench",
      .trust_anchors = authority};
  ProductLoginController controller(ProductAuthConfig::verlith_development(service.issuer), environment);
  settle(controller);
  // Without native persistent storage the run goes on with a session-only sign-in.
  if (controller.state().storage != ProductStorageState::NativePersistent) {
    controller.choose_session_only();
    settle(controller);
  }
  if (!controller.sign_in() || !settle(controller) || controller.state().session != ProductSessionState::SignedIn) {
    state.SkipWithError("the sign-in did not complete");
    return;
  }
  // Written only after the sign-in has completed, so the stall meets the refresh and not the
  // sign-in itself.
  service.control(R"({"token":"stall","stall":600})");
  controller.refresh();
  // Gives the refresh time to get under way before timing starts.
  std::this_thread::sleep_for(300ms);
  for (auto _ : state) {
    controller.poll();
    auto current = controller.discovery_authority();
    benchmark::DoNotOptimize(current && current->is_current());
  }
  // Had the refresh ended during the loop, some iterations would have timed an idle controller, so
  // the run is reported as an error.
  if (controller.state().operation != ProductLoginOperation::Refreshing) state.SkipWithError("the refresh ended");
}
// A fixed iteration count spares the trial runs that would repeat the service start and sign-in.
BENCHMARK(BM_FrameDuringStalledRefresh)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
