#pragma once
// The one executor of workspace actions: a viewer's command whose receipt is "executing", the
// office, roster and inspector views, and the agents' room-move tool all carry out an `Action`
// against a local workspace through `Executor::execute`, so every caller meets the same checks and
// the same sentences.
//
// Contract: one call, on the user-interface thread, holding the application exclusively; it never
// waits (process starts, provider, plugin and connection requests are queued and observed
// elsewhere). The answer is the outcome sentence, or `Refused` (nothing changed, or whatever
// changed was put back; a live agent change whose save was refused stays) or `Uncertain` (an
// effect may exist). No state is kept between calls: targets are found again by identifier.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/ids.hpp"
#include "base/result.hpp"
#include "remote_host/workplace.hpp"
#include "workspace_commands/workspace_commands.hpp"

namespace remote_host {

using workspace_commands::Action;
using workspace_commands::EffectFailure;
using workspace_commands::ExternalResult;

class Executor {
 public:
  // The encoded provider document of a structured agent exactly as a viewer receives it, whose
  // "revision" member the provider actions compare; its failure text is passed on as a refusal.
  using ProviderDocument = std::function<base::Result<std::string>(base::WorkspaceId, std::uint64_t agent)>;

  void set_provider_document(ProviderDocument build) { provider_document_ = std::move(build); }

  ExternalResult execute(Workplace& app, base::WorkspaceId workspace, const Action& action) const;
  // The "revision" member of the agent's provider document: the text, or the refusal to return.
  base::Result<std::string> provider_revision(base::WorkspaceId workspace, std::uint64_t agent) const;

 private:
  ProviderDocument provider_document_;
};

// Copies every structured agent's live state into its saved conversation and saves the settings:
// applied, `Refused` "Host settings persistence is unavailable" when nothing may be written this
// run, or `Uncertain` with the save error (the live state stays as it is).
std::optional<EffectFailure> persist_remote_conversations(Workplace& app);

}  // namespace remote_host
