// The account panel's lines for each state of the sign-in, drawn in headless frames, and its
// buttons turned into controller actions.

#include <gtest/gtest.h>

#include <algorithm>

#include "gui/headless.hpp"
#include "product_login_view/login_part.hpp"
#include "product_login_view/product_login_view.hpp"
#include "theme/palette.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace product_login_view_test {

namespace {

using namespace product_login;
using product_login_view::Line;
using product_login_view::PanelAction;
using product_login_view::panel_lines;

// The tests here share this one configuration. The factory gets only the issuer, and the endpoints
// follow from it: the Token row expected below is the issuer plus /oauth/token.
const auto config = ProductAuthConfig::verlith_development("https://id.example");

// Keeps the order of the lines, so a result can be compared whole or by its front. Only a line's
// text is taken, so the value of a grid row has to be read separately. Without a kind, the left
// side of the condition is already true and the empty optional is not dereferenced.
std::vector<std::string> texts(const std::vector<Line>& lines, std::optional<Line::Kind> kind = std::nullopt) {
  std::vector<std::string> out;
  for (const Line& line : lines) {
    if (!kind || line.kind == *kind) out.push_back(line.text);
  }
  return out;
}

// Compares whole strings, not parts of them: an expected text must be the complete text of one
// line.
bool has(const std::vector<std::string>& all, std::string_view text) {
  return std::find(all.begin(), all.end(), text) != all.end();
}

// Leaves session, operation and failure at their defaults, so each case sets only what makes it
// different. A state from here with no session set is drawn as "Signed out".
ProductLoginState ready(ProductStorageState storage = ProductStorageState::NativePersistent) {
  ProductLoginState state;
  state.configuration = ConfigurationStatus::Ready;
  state.storage = storage;
  return state;
}

TEST(ProductLoginPanel, WithoutConfigurationOnlyTheTwoTextsShow) {
  const auto lines = panel_lines(ProductLoginState{}, std::nullopt);
  EXPECT_EQ(texts(lines).front(), "Your account");
  EXPECT_TRUE(has(texts(lines, Line::Kind::Emphasis), "Product login is not configured"));
  EXPECT_TRUE(has(texts(lines), "A registered application client and environment must be supplied before sign-in "
                                "can be enabled. No production values are guessed."));
  EXPECT_TRUE(texts(lines, Line::Kind::Button).empty());
  EXPECT_TRUE(texts(lines, Line::Kind::GridRow).empty());
  EXPECT_FALSE(has(texts(lines), "Credential storage"));
}

TEST(ProductLoginPanel, InvalidConfigurationShowsItsValuesAndNoButtons) {
  ProductLoginState state;
  state.configuration = ConfigurationStatus::Invalid;
  // auto drops the const of the shared configuration, so this is a copy that can be changed
  // without touching the other tests.
  auto broken = config;
  // The panel shows the value exactly as given, so the first expected grid row repeats this
  // spelling.
  broken.locator.environment = "Development";
  const auto lines = panel_lines(state, broken);
  EXPECT_TRUE(has(texts(lines), "Product login configuration is invalid"));
  // Label and value are gathered in drawing order, so the one comparison below also catches a
  // missing, extra or moved row.
  std::vector<std::pair<std::string, std::string>> grid;
  for (const Line& line : lines) {
    if (line.kind == Line::Kind::GridRow) grid.emplace_back(line.text, line.value);
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Environment", "Development"}, {"Client ID", "verlith"}, {"Issuer", "https://id.example"},
      {"Authorize", "https://id.example/oauth/authorize"}, {"Token", "https://id.example/oauth/token"},
      {"Revoke", "https://id.example/oauth/revoke"}};
  EXPECT_EQ(grid, expected);
  EXPECT_TRUE(texts(lines, Line::Kind::Button).empty());
}

TEST(ProductLoginPanel, StatesShowTheirTextsAndButtons) {
  struct Case {
    std::string name;
    ProductLoginState state;
    std::vector<std::string> shown;
    std::vector<std::string> buttons;
  };
  // The states build on each other by copying, so the order of these statements matters: a field
  // set on one before it is copied reaches the copy too.
  auto preparing = ready(ProductStorageState::Unselected);
  preparing.operation = ProductLoginOperation::Preparing;
  auto busy = ready(ProductStorageState::NativeBusy);
  busy.failure = ProductLoginFailure::StoredCredentialChanged;
  auto nameless = ready();
  nameless.session = ProductSessionState::SignedIn;
  nameless.expires_at = 1234;
  // Copied after the session and expiry are set, so the name is the only difference between the
  // two signed-in cases.
  auto signed_in = nameless;
  signed_in.display_name = "Ada Lovelace";
  auto revocation = ready();
  revocation.revocation_pending = true;
  // Has no interaction reason, which brings up the general sentence about a fresh sign-in.
  auto stopped = ready();
  stopped.session = ProductSessionState::InteractionRequired;
  // Sets both a reason and a failure, and the two sentences differ only in their first word: "This
  // saved sign-in" comes from the reason, "The saved sign-in" from the failure.
  auto revoked = stopped;
  revoked.interaction = InteractionReason::Revoked;
  revoked.failure = ProductLoginFailure::CredentialRevoked;
  auto waiting = ready(ProductStorageState::SessionOnly);
  waiting.operation = ProductLoginOperation::Authorizing;
  auto recovery = ready();
  recovery.recovery_required = true;
  recovery.failure = ProductLoginFailure::StoredCredentialUnreadable;
  const std::vector<Case> cases = {
      {"preparing", preparing, {"Credential storage", "Preparing protected credential storage…"}, {}},
      {"busy",
       busy,
       {"Another Deskloom process owns this product credential scope, or exclusive ownership could not be acquired."},
       {"Continue for this session only"}},
      {"nameless",
       nameless,
       {"Signed in", "Display name unavailable", "Current access expires at epoch second 1234"},
       {"Refresh session", "Sign out"}},
      {"signed in", signed_in, {"Signed in", "Ada Lovelace"}, {"Refresh session", "Sign out"}},
      {"revocation pending", revocation, {"Signed out"},
       {"Check saved sign-in", "Sign in or create account", "Retry remote sign-out"}},
      {"no reason",
       stopped,
       {"Sign-in needs attention", "The current session cannot continue without a fresh sign-in."},
       {"Prepare sign-in again", "Sign out locally"}},
      {"revoked",
       revoked,
       {"This saved sign-in was revoked. Sign in again.", "The saved sign-in was revoked. Sign in again."},
       {"Prepare sign-in again", "Sign out locally"}},
      {"waiting",
       waiting,
       {"Session-only storage is selected. Signing in will last only until Deskloom exits.",
        "Waiting for browser authorization…"},
       {"Cancel sign-in"}},
      {"recovery",
       recovery,
       {"Saved sign-in needs recovery", "The saved sign-in is unreadable and requires explicit recovery."},
       {"Remove unreadable saved sign-in", "Leave it unchanged"}},
  };
  for (const Case& test : cases) {
    const auto lines = panel_lines(test.state, config);
    // The texts need only be present, so a case may leave out other lines the panel draws.
    for (const std::string& text : test.shown) EXPECT_TRUE(has(texts(lines), text)) << test.name << ": " << text;
    // Buttons are compared as a full list: order counts, and an empty list, as for "preparing",
    // means that no button may appear.
    EXPECT_EQ(texts(lines, Line::Kind::Button), test.buttons) << test.name;
  }
  // Preparing: the spinner line is the only thing below "Credential storage".
  const auto lines = panel_lines(preparing, config);
  EXPECT_EQ(lines.back().kind, Line::Kind::Spinner);
  EXPECT_EQ(lines[lines.size() - 2].text, "Credential storage");
  // The failure is red, session-only storage amber.
  const auto busy_lines = panel_lines(revoked, config);
  // Filtering by kind is what checks the colour here, and these lines come from the revoked state.
  EXPECT_TRUE(has(texts(busy_lines, Line::Kind::Failure), "The saved sign-in was revoked. Sign in again."));
  EXPECT_TRUE(has(texts(panel_lines(waiting, config), Line::Kind::Caution),
                  "Session-only storage is selected. Signing in will last only until Deskloom exits."));
}

TEST(ProductLoginPanel, DrawnInAFrameItsButtonsCarryOutTheirActions) {
  gui::HeadlessHost host(900, 900);
  theme::apply(host.context().imgui());
  auto state = ready();
  state.revocation_pending = true;
  const auto lines = panel_lines(state, config);
  product_login_view::PanelFrame frame;
  // Each call replaces the whole frame result, so it describes only the latest frame drawn.
  auto draw = [&] { frame = product_login_view::draw_lines(lines); };
  host.frame(draw);
  // Drawn twice because ImGui settles parts of its layout from the frame before; the button
  // positions are read only after that.
  host.frame(draw);
  // Stops the test here on a wrong count, since the second button is indexed below.
  ASSERT_EQ(frame.buttons.size(), 3u);
  EXPECT_FALSE(frame.busy);
  // Both names refer into the current frame result, which the next draw replaces, so they are read
  // before the click draws again.
  const auto& [label, rect] = frame.buttons[1];
  EXPECT_EQ(label, "Sign in or create account");
  // Starting to the right of the first button's right edge rules out stacking one below the other.
  EXPECT_GT(rect.x0, frame.buttons[0].second.x1) << "the two sign-in buttons share a row";
  bool told = false;
  auto watch = [&] {
    draw();
    // Latched with "or", because a later frame during the click would overwrite the action
    // reported by an earlier one.
    told = told || frame.clicked == PanelAction::SignIn;
  };
  // Aims at the middle of the button; the coordinates are worked out before the call starts
  // drawing.
  host.click((rect.x0 + rect.x1) / 2, (rect.y0 + rect.y1) / 2, watch);
  EXPECT_TRUE(told);

  // A controller without a configuration refuses the action with its sentence.
  product_login_view::LoginPart part(std::nullopt);
  product_login_view::apply(part.controller(), PanelAction::SignIn);
  // The refusal is left in the controller's state as a failure, where the panel can pick it up.
  EXPECT_EQ(part.controller().state().failure, ProductLoginFailure::NotConfigured);
  EXPECT_EQ(failure_text(*part.controller().state().failure), "Product login is not configured for this build.");
  part.step();
  // Even after a step, no restore of a saved sign-in counts as attempted while there is no
  // configuration.
  EXPECT_FALSE(part.restore_attempted());
  EXPECT_EQ(product_login_view::account_row_title(false), "Sign in to Verlith");
  EXPECT_EQ(product_login_view::account_row_title(true), "Your Verlith account");
}

}  // namespace

}  // namespace product_login_view_test
