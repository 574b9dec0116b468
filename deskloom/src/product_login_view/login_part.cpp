/*
 * Builds the sign-in controller from an optional identity source and moves it along from the frame
 * loop. Each step polls the controller first, then decides from the state that the poll left.
 */
#include "product_login_view/login_part.hpp"

#include "gui/context.hpp"

namespace product_login_view {

using namespace product_login;

std::optional<IdentitySource> built_in_identity_source() {
#ifdef LOOMHALL_IDENTITY_ISSUER
  return IdentitySource{LOOMHALL_IDENTITY_ISSUER, std::nullopt};
#else
  // No public identity service is known: a build names one, or sign-in stays unconfigured.
  return std::nullopt;
#endif
}

LoginPart::LoginPart(const std::optional<IdentitySource>& source, bool workspace_scopes) {
  std::optional<ProductAuthConfig> config;
  if (source) {
    config = workspace_scopes ? ProductAuthConfig::verlith_development_with_workspace_transport(source->issuer)
                              : ProductAuthConfig::verlith_development(source->issuer);
  }
  controller_ = ProductLoginController::create(std::move(config), source ? source->trust_anchors : std::nullopt);
}

void LoginPart::step() {
  controller_->poll();
  const ProductLoginState& state = controller_->state();
  if (restore_attempted_ || state.storage != ProductStorageState::NativePersistent || state.operation) return;
  // Set before the session is looked at, so a session in any state but SignedOut also uses up the
  // single attempt, and a later sign-out does not trigger an automatic restore.
  restore_attempted_ = true;
  if (state.session == ProductSessionState::SignedOut) controller_->inspect_and_restore();
}

void LoginPart::frame_step(gui::Context& context) {
  step();
  if (controller().state().operation) context.request_repaint_after(0.05);
}

}  // namespace product_login_view
