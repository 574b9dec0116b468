/*
 * Feeds the local Git changes panel from the replicated documents. Each call of the listing source
 * picks one document key, may ask the network for a newer copy, and answers from what the view
 * holds at that moment. The request times live in the GUI's memory, so sources built anew keep one
 * shared pace.
 */
#include "remote_workspace_ui/git_panel.hpp"

#include <imgui_internal.h>

#include "gui/context.hpp"
#include "remote_workspace_ui/readers.hpp"

namespace remote_workspace_ui {

namespace {

namespace surface = workspace_document::surface;
using git_change_types::Listing;

ImGuiID hash(std::string_view text, ImGuiID seed) { return ImHashStr(text.data(), text.size(), seed); }

// Reads the document anew: no listing is kept between calls.
git_changes::SharedListing listing_of(const workspace_network::RemoteView& view, const std::string& key) {
  // An absent key, a null pointer and a document that does not read as a Listing all end in the
  // placeholder, so the result is never null.
  auto found = view.documents.find(key);
  if (found != view.documents.end() && found->second) {
    if (auto read = read_as<Listing>(*found->second)) return std::make_shared<const Listing>(std::move(*read));
  }
  return std::make_shared<const Listing>(git_change_types::placeholder());
}

}  // namespace

ImGuiID git_poll_identity(std::string_view view_key, std::string_view document_key) {
  return hash(document_key, hash(view_key, hash("git-remote-poll", 0)));
}

git_changes_view::ListingSource git_listing_source(gui::Context& ui, const workspace_network::RemoteView& view,
                                                   Network& network) {
  // The source holds references, so it must not outlive the context, view or network.
  return [&ui, &view, &network](const std::optional<std::string>& file) {
    workspace_document::Document document{surface::GitChanges{}};
    if (file) document.surface = surface::GitDiff{*file};
    const std::string key = document.key();
    const ImGuiID poll = git_poll_identity(view.remote_workspace_id, key);
    const double* last = ui.memory().find<double>(poll);
    // The first call asks at once. After a request accepted at 10.0, a call at 15.0 still waits
    // and one at 15.1 asks.
    if (!last || ui.now() - *last > git_poll_interval) {
      // A refused request stores nothing, so it is asked again at the next call.
      if (network.request_document(document)) ui.memory().put<double>(poll, ui.now());
    }
    return listing_of(view, key);
  };
}

std::string git_place_key(GitPlace place, std::string_view view_key) {
  return std::string(place == GitPlace::Sidebar ? "remote:" : "remote-page:") + std::string(view_key);
}

void git_panel(gui::Context& ui, const workspace_network::RemoteView& view, Network& network, GitPlace place) {
  git_changes_view::panel(git_place_key(place, view.remote_workspace_id), git_listing_source(ui, view, network));
}

}  // namespace remote_workspace_ui
