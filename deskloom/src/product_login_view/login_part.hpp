#pragma once
// The application's part for the sign-in to the user's own account: the one sign-in controller
// and its frame step, which drains the workers' events and, once per run, restores a saved
// sign-in as soon as protected storage is ready.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "product_login/product_login.hpp"

namespace gui {
class Context;
}

namespace product_login_view {

// Where the identity service is: its https base address and, for a test service, the authority
// that signed its certificate (none: the system's authorities).
struct IdentitySource {
  std::string issuer;
  std::optional<std::filesystem::path> trust_anchors;
};

// The identity service this build names, if any.
std::optional<IdentitySource> built_in_identity_source();

class LoginPart {
 public:
  // Without a source the sign-in is not configured; with one, the basic scopes are asked for, and
  // the workspace discovery and transport scopes too when discovery is configured.
  explicit LoginPart(const std::optional<IdentitySource>& source, bool workspace_scopes = false);
  explicit LoginPart(std::unique_ptr<product_login::ProductLoginController> controller)
      : controller_(std::move(controller)) {}

  product_login::ProductLoginController& controller() { return *controller_; }
  const product_login::ProductLoginController& controller() const { return *controller_; }
  std::optional<product_login::ProductDiscoveryAuthority> authority() const { return controller_->discovery_authority(); }

  // The frame's sign-in step.
  void step();
  // The step as the frame runs it: while an operation is under way the frame comes back soon.
  void frame_step(gui::Context& context);
  bool restore_attempted() const { return restore_attempted_; }

 private:
  std::unique_ptr<product_login::ProductLoginController> controller_;
  bool restore_attempted_ = false;
};

}  // namespace product_login_view
