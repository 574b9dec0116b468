#pragma once
// The account panel: the "Your account" section of the application settings page. It reads the
// sign-in controller's visible state, lays it out as a list of lines (a plain model a test reads
// without a window), draws them with the toolkit's standard widgets and turns a click into one
// controller action. It keeps no state and never waits; while an operation runs it asks for a
// repaint every 50 ms.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/context.hpp"
#include "product_login/product_login.hpp"

namespace product_login_view {

enum class PanelAction {
  ChooseSessionOnly,
  RemoveUnreadable,
  LeaveUnchanged,
  CancelSignIn,
  SignOut,
  RefreshSession,
  RetryRevocation,
  PrepareAgain,
  SignOutLocally,
  CheckSaved,
  SignIn,
};

struct Line {
  enum class Kind {
    Heading,
    Label,
    Emphasis,  // a label that stands out
    Strong,    // the session state
    Small,
    Failure,   // red
    Caution,   // amber
    GridRow,   // `text` and `value` in the striped configuration grid
    Separator,
    Space,
    Spinner,   // a busy line
    Button,
  };
  Kind kind = Kind::Label;
  std::string text;
  std::string value;
  std::optional<PanelAction> action;
  // Drawn on the same row as the line before it.
  bool same_row = false;
};

// What the panel shows for the state, top to bottom.
std::vector<Line> panel_lines(const product_login::ProductLoginState& state,
                              const std::optional<product_login::ProductAuthConfig>& config);

// The texts of the state tables.
std::string_view operation_text(product_login::ProductLoginOperation operation);
std::string_view interaction_text(std::optional<product_login::InteractionReason> reason);
std::string_view storage_text(product_login::ProductStorageState storage);

struct PanelFrame {
  std::optional<PanelAction> clicked;
  // Where each button was drawn, by its label.
  std::vector<std::pair<std::string, gui::Rect>> buttons;
  bool busy = false;
};

// Draws the lines in the current window.
PanelFrame draw_lines(const std::vector<Line>& lines);
// Carries out a click.
void apply(product_login::ProductLoginController& controller, PanelAction action);
// The whole panel for one frame: lines, drawing, the click, and the repaint while busy.
PanelFrame product_login_panel(gui::Context& context, product_login::ProductLoginController& controller);

// The sidebar's account entry: "Your Verlith account" once an authority exists, else
// "Sign in to Verlith".
std::string_view account_row_title(bool has_authority);

}  // namespace product_login_view
