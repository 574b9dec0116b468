/*
 * Turns the sign-in state into a flat list of lines, draws that list with ImGui and passes a
 * pressed button on to the controller. Data runs one way within a frame: panel_lines copies what
 * it needs out of the state, draw_lines reports clicks and button positions, and apply acts last.
 * A click therefore shows its effect in the next frame's lines.
 */
#include "product_login_view/product_login_view.hpp"

#include <imgui.h>

#include <fmt/format.h>

#include "theme/kit.hpp"
#include "theme/widgets.hpp"

namespace product_login_view {

namespace {

using namespace product_login;
using Kind = Line::Kind;

constexpr double busy_repaint_seconds = 0.05;
constexpr theme::Color failure_colour{235, 110, 105, 255};
constexpr theme::Color caution_colour{220, 170, 70, 255};

void add(std::vector<Line>& lines, Kind kind, std::string text = {}) { lines.push_back({kind, std::move(text)}); }

// The braces fill Line in member order; the empty pair is `value`, which only grid rows use.
void button(std::vector<Line>& lines, std::string label, PanelAction action, bool same_row = false) {
  lines.push_back({Kind::Button, std::move(label), {}, action, same_row});
}

// Adds nothing without a configuration. The table holds pointers to the strings, so each is copied
// once, into its line.
void configuration_grid(std::vector<Line>& lines, const std::optional<ProductAuthConfig>& config) {
  if (!config) return;
  const std::pair<const char*, const std::string*> rows[] = {
      {"Environment", &config->locator.environment}, {"Client ID", &config->locator.client_id},
      {"Issuer", &config->locator.issuer},           {"Authorize", &config->authorize_endpoint},
      {"Token", &config->token_endpoint},            {"Revoke", &config->revoke_endpoint}};
  for (const auto& [name, value] : rows) lines.push_back({Kind::GridRow, name, *value});
}

// True while no usable storage has been settled on, whether it is unselected, busy, unavailable or
// in error. The panel then offers session-only storage and goes no further.
bool storage_has_button(ProductStorageState storage) {
  return storage != ProductStorageState::NativePersistent && storage != ProductStorageState::SessionOnly;
}

// Reached only as the last part of panel_lines, once the configuration is ready, storage is
// chosen, no recovery is due and no operation runs. The Authorizing case here therefore covers a
// session still waiting for the browser without a current operation; a running one gets its own
// spinner and cancel button.
void session_lines(std::vector<Line>& lines, const ProductLoginState& state) {
  add(lines, Kind::Separator);
  switch (state.session) {
    case ProductSessionState::Authorizing:
      add(lines, Kind::Strong, "Waiting for browser authorization");
      button(lines, "Cancel sign-in", PanelAction::CancelSignIn);
      return;
    case ProductSessionState::SignedIn:
    // A refreshing session is shown as signed in, so the account lines do not vanish while it is
    // renewed.
    case ProductSessionState::Refreshing:
      add(lines, Kind::Strong, "Signed in");
      add(lines, Kind::Label, state.display_name.value_or("Display name unavailable"));
      if (state.expires_at) add(lines, Kind::Small, fmt::format("Current access expires at epoch second {}", *state.expires_at));
      button(lines, "Refresh session", PanelAction::RefreshSession);
      button(lines, "Sign out", PanelAction::SignOut, true);
      // A pending revocation can outlast the sign-out that left it, so the retry is offered beside
      // a signed-in session as well as in the signed-out case below.
      if (state.revocation_pending) {
        add(lines, Kind::Label, "Local sign-out completed, but remote revocation still needs a retry.");
        button(lines, "Retry remote sign-out", PanelAction::RetryRevocation);
      }
      return;
    case ProductSessionState::InteractionRequired:
      add(lines, Kind::Strong, "Sign-in needs attention");
      add(lines, Kind::Label, std::string(interaction_text(state.interaction)));
      button(lines, "Prepare sign-in again", PanelAction::PrepareAgain);
      button(lines, "Sign out locally", PanelAction::SignOutLocally, true);
      return;
    case ProductSessionState::SignedOut:
      add(lines, Kind::Strong, "Signed out");
      button(lines, "Check saved sign-in", PanelAction::CheckSaved);
      button(lines, "Sign in or create account", PanelAction::SignIn, true);
      if (state.revocation_pending) button(lines, "Retry remote sign-out", PanelAction::RetryRevocation);
      return;
  }
}

}  // namespace

// There is no default case, so a compiler that checks enum switches can point out an operation
// added without a text. The return after the switch serves values outside the enumerators.
std::string_view operation_text(ProductLoginOperation operation) {
  switch (operation) {
    case ProductLoginOperation::Preparing: return "Preparing protected credential storage…";
    case ProductLoginOperation::Inspecting: return "Checking the protected saved sign-in…";
    case ProductLoginOperation::Authorizing: return "Waiting for browser authorization…";
    case ProductLoginOperation::Refreshing: return "Refreshing the product session…";
    case ProductLoginOperation::SigningOut: return "Clearing the local session and requesting revocation…";
    case ProductLoginOperation::Recovering: return "Removing the exact unreadable saved sign-in…";
    case ProductLoginOperation::RetryingRevocation: return "Retrying remote sign-out…";
  }
  return "";
}

// No reason and an unlisted value lead to the same general sentence, so the panel has something to
// say in either case.
std::string_view interaction_text(std::optional<InteractionReason> reason) {
  if (!reason) return "The current session cannot continue without a fresh sign-in.";
  switch (*reason) {
    case InteractionReason::ScopeUpgrade:
      return "Your saved login predates the workspace permissions requested by this app. Authorize the updated "
             "permissions; your workspace and provider profiles are retained.";
    case InteractionReason::AuthorizationFailed: return "Browser authorization failed. Prepare a fresh sign-in attempt.";
    case InteractionReason::StoreConflict:
      return "The protected sign-in changed concurrently. Inspect it again before continuing.";
    case InteractionReason::StoreFailed: return "The rotated credential could not be stored safely. Sign in again.";
    case InteractionReason::InvalidSession: return "The account service returned an invalid session. Sign in again.";
    case InteractionReason::RefreshRejected: return "The account service rejected refresh. Sign in again.";
    case InteractionReason::Revoked: return "This saved sign-in was revoked. Sign in again.";
  }
  return "The current session cannot continue without a fresh sign-in.";
}

// The view points at a string literal and stays valid; panel_lines still copies it because a Line
// owns its text.
std::string_view storage_text(ProductStorageState storage) {
  switch (storage) {
    case ProductStorageState::NativePersistent:
      return "Protected native storage is selected with exclusive process ownership.";
    case ProductStorageState::SessionOnly:
      return "Session-only storage is selected. Signing in will last only until Deskloom exits.";
    case ProductStorageState::NativeUnavailable: return "Protected native storage is unavailable on this host.";
    case ProductStorageState::NativeBusy:
      return "Another Deskloom process owns this product credential scope, or exclusive ownership could not be "
             "acquired.";
    case ProductStorageState::NativeError: return "Protected native storage could not be initialized.";
    case ProductStorageState::Unselected: return "Choose credential storage before checking or signing in.";
  }
  return "";
}

std::string_view account_row_title(bool has_authority) {
  return has_authority ? "Your Verlith account" : "Sign in to Verlith";
}

// Goes from the most basic condition to the most specific: configuration, storage, recovery,
// operation, session. Each early return hides all that depends on the condition not yet met, so
// moving a block changes which buttons can be pressed in a given state.
std::vector<Line> panel_lines(const ProductLoginState& state, const std::optional<ProductAuthConfig>& config) {
  std::vector<Line> lines;
  add(lines, Kind::Heading, "Your account");
  add(lines, Kind::Label,
      "Verlith and Morvane use the same account. Create an account here or sign in with your existing one. Your AI "
      "provider subscriptions are managed separately.");
  add(lines, Kind::Space);
  switch (state.configuration) {
    case ConfigurationStatus::Missing:
      add(lines, Kind::Emphasis, "Product login is not configured");
      add(lines, Kind::Label,
          "A registered application client and environment must be supplied before sign-in can be enabled. No "
          "production values are guessed.");
      return lines;
    case ConfigurationStatus::Invalid:
      add(lines, Kind::Emphasis, "Product login configuration is invalid");
      add(lines, Kind::Label,
          "Check the configured issuer, client ID, environment, OAuth endpoints, and identity.basic scope.");
      // The rejected values are listed so that they can be compared with the advice above them.
      configuration_grid(lines, config);
      return lines;
    case ConfigurationStatus::Ready:
      configuration_grid(lines, config);
      add(lines, Kind::Separator);
      add(lines, Kind::Emphasis, "Credential storage");
      break;
  }
  // Tested ahead of the storage text because storage is still being prepared. Without this return
  // the page could offer the session-only button in the middle of that work.
  if (state.operation == ProductLoginOperation::Preparing) {
    add(lines, Kind::Spinner, std::string(operation_text(*state.operation)));
    return lines;
  }
  add(lines, state.storage == ProductStorageState::SessionOnly ? Kind::Caution : Kind::Label,
      std::string(storage_text(state.storage)));
  if (storage_has_button(state.storage)) {
    button(lines, "Continue for this session only", PanelAction::ChooseSessionOnly);
    return lines;
  }
  // A failure is added to the page and does not end it: the recovery, operation or session lines
  // still follow, so the user can act on it.
  if (state.failure) {
    add(lines, Kind::Space);
    add(lines, Kind::Failure, std::string(failure_text(*state.failure)));
  }
  // Comes before the operation and session lines, so while recovery is required these two choices
  // stand in place of the ordinary sign-in buttons.
  if (state.recovery_required) {
    add(lines, Kind::Emphasis, "Saved sign-in needs recovery");
    add(lines, Kind::Label,
        "The protected slot is unreadable. Removal uses the exact observed value and will refuse if another process "
        "has replaced it.");
    button(lines, "Remove unreadable saved sign-in", PanelAction::RemoveUnreadable);
    button(lines, "Leave it unchanged", PanelAction::LeaveUnchanged, true);
    return lines;
  }
  // A running operation takes the place of the session buttons, so the panel cannot start a second
  // one. Only the browser wait can be cancelled, from the spinner's own row.
  if (state.operation) {
    add(lines, Kind::Spinner, std::string(operation_text(*state.operation)));
    if (*state.operation == ProductLoginOperation::Authorizing)
      button(lines, "Cancel sign-in", PanelAction::CancelSignIn, true);
    return lines;
  }
  session_lines(lines, state);
  return lines;
}

// The only thing remembered from line to line is whether a table is open. Neighbouring grid rows
// share one table: six rows followed by a separator open it at the first row and close it just
// before the separator.
PanelFrame draw_lines(const std::vector<Line>& lines) {
  PanelFrame frame;
  bool in_grid = false;
  // ImGui wants EndTable only after a BeginTable that returned true, which is what in_grid
  // records. Clearing the flag makes a second call harmless.
  const auto end_grid = [&] {
    if (in_grid) ImGui::EndTable();
    in_grid = false;
  };
  for (const Line& line : lines) {
    if (line.kind != Kind::GridRow) end_grid();
    // SameLine acts on the item drawn next, so it has to come before the switch and after the
    // table has been closed.
    if (line.same_row) ImGui::SameLine();
    switch (line.kind) {
      case Kind::Heading:
        ImGui::PushFont(theme::font(gui::Family::Proportional, 18.0f));
        ImGui::TextUnformatted(line.text.c_str());
        ImGui::PopFont();
        break;
      // The text goes through "%s" because TextWrapped takes a format string; a percent sign in a
      // display name would otherwise be read as a conversion.
      case Kind::Label: ImGui::TextWrapped("%s", line.text.c_str()); break;
      case Kind::Emphasis:
      case Kind::Strong:
        // Each font and colour pushed in a case is popped in the same case; one left over would
        // change all that is drawn after it.
        ImGui::PushFont(theme::font(gui::Family::Proportional, line.kind == Kind::Strong ? 18.0f : 15.0f));
        ImGui::PushStyleColor(ImGuiCol_Text, theme::col(line.kind == Kind::Strong ? theme::TEXT : theme::CYAN));
        ImGui::TextWrapped("%s", line.text.c_str());
        ImGui::PopStyleColor();
        ImGui::PopFont();
        break;
      case Kind::Small:
        ImGui::PushFont(theme::font(gui::Family::Proportional, 12.0f));
        ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::TEXT_DIM));
        ImGui::TextWrapped("%s", line.text.c_str());
        ImGui::PopStyleColor();
        ImGui::PopFont();
        break;
      case Kind::Failure:
      case Kind::Caution:
        ImGui::PushStyleColor(ImGuiCol_Text, theme::col(line.kind == Kind::Failure ? failure_colour : caution_colour));
        ImGui::TextWrapped("%s", line.text.c_str());
        ImGui::PopStyleColor();
        break;
      case Kind::GridRow:
        if (!in_grid) {
          in_grid = ImGui::BeginTable("##product-login-configuration", 2,
                                      ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit);
          // BeginTable returns false when the table is not visible. The row is then skipped,
          // in_grid stays false, and the next row tries again.
          if (!in_grid) break;
        }
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        ImGui::PushStyleColor(ImGuiCol_Text, theme::col(theme::CYAN));
        ImGui::TextUnformatted(line.text.c_str());
        ImGui::PopStyleColor();
        ImGui::TableNextColumn();
        ImGui::TextUnformatted(line.value.c_str());
        break;
      case Kind::Separator: ImGui::Separator(); break;
      case Kind::Space: ImGui::Dummy(ImVec2(0, 6)); break;
      case Kind::Spinner:
        theme::busy_arc(7.0f);
        ImGui::SameLine();
        ImGui::TextUnformatted(line.text.c_str());
        // Only a spinner marks the frame as busy, and that is what makes product_login_panel ask
        // for the next repaint.
        frame.busy = true;
        break;
      case Kind::Button: {
        const bool clicked = theme::button(line.text.c_str());
        // GetItemRectMin and GetItemRectMax describe the last item drawn, so nothing may be drawn
        // between the button and this line.
        const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
        frame.buttons.emplace_back(line.text, gui::Rect{min.x, min.y, max.x, max.y});
        if (clicked && line.action) frame.clicked = line.action;
        break;
      }
    }
  }
  end_grid();
  return frame;
}

// Two pairs of buttons differ only in their labels: both sign-out actions call sign_out, and
// preparing again does the same as checking the saved sign-in.
void apply(ProductLoginController& controller, PanelAction action) {
  switch (action) {
    case PanelAction::ChooseSessionOnly: controller.choose_session_only(); return;
    case PanelAction::RemoveUnreadable: controller.confirm_recover_corrupt(); return;
    case PanelAction::LeaveUnchanged: controller.leave_corrupt_unchanged(); return;
    case PanelAction::CancelSignIn: controller.cancel(); return;
    case PanelAction::SignOut:
    case PanelAction::SignOutLocally: controller.sign_out(); return;
    case PanelAction::RefreshSession: controller.refresh(); return;
    case PanelAction::RetryRevocation: controller.retry_revocation(); return;
    case PanelAction::PrepareAgain:
    case PanelAction::CheckSaved: controller.inspect_and_restore(); return;
    case PanelAction::SignIn: controller.sign_in(); return;
  }
}

PanelFrame product_login_panel(gui::Context& context, ProductLoginController& controller) {
  PanelFrame frame = draw_lines(panel_lines(controller.state(), controller.config()));
  // Applied after drawing has finished. `busy` still describes the lines just drawn, so an
  // operation started by this click is counted from the next frame on.
  if (frame.clicked) apply(controller, *frame.clicked);
  if (frame.busy) context.request_repaint_after(busy_repaint_seconds);
  return frame;
}

}  // namespace product_login_view
