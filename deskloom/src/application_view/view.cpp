// The application connections page: readiness, the discovered host, the manual form, one card per
// connection with its pairing form, lifecycle and agent access, and recent outcomes.

#include "application_view/view.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "gui/shadow.hpp"
#include "theme/kit.hpp"
#include "theme/palette.hpp"
#include "theme/widgets.hpp"

namespace application_view {

namespace {

const ImVec4 red(1.0f, 128 / 255.0f, 128 / 255.0f, 1.0f);
const ImVec4 green(144 / 255.0f, 238 / 255.0f, 144 / 255.0f, 1.0f);
const ImVec4 yellow(1.0f, 1.0f, 0.0f, 1.0f);
const ImVec4 grey(220 / 255.0f, 220 / 255.0f, 220 / 255.0f, 1.0f);

// Wrapped text in one colour. The text goes through "%.*s" with its length, so a percent sign in a
// message is printed as it stands and the view needs no terminating null.
void colored(const ImVec4& color, std::string_view text) {
  ImGui::PushStyleColor(ImGuiCol_Text, color);
  ImGui::TextWrapped("%.*s", static_cast<int>(text.size()), text.data());
  ImGui::PopStyleColor();
}

void small(std::string_view text) {
  ImGui::PushFont(theme::font(gui::Family::Proportional, 12.0f));
  ImGui::PushStyleColor(ImGuiCol_Text, theme::to_im(theme::TEXT_DIM));
  ImGui::TextWrapped("%.*s", static_cast<int>(text.size()), text.data());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// Takes explicit begin and end pointers for the same reason as the length above, but does not
// wrap: a long display name runs on in one line.
void strong(std::string_view text) {
  ImGui::PushFont(theme::font(gui::Family::Proportional, 15.0f));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopFont();
}

std::string trimmed(std::string_view text) { return std::string(base::text::trim(text)); }

// The frame of a card: content drawn in front, the rounded fill, stroke and shadow behind it.
class Card {
 public:
  // Opens the card and leaves the cursor inside its margin. The height is unknown until the
  // content is laid out, so content goes to channel 1 and channel 0 is kept for the background.
  // ImGui cannot nest a split on one draw list, so one card must be destroyed before the next is
  // made in the same window.
  explicit Card(const char* id) {
    ImGui::PushID(id);
    list_ = ImGui::GetWindowDrawList();
    list_->ChannelsSplit(2);
    list_->ChannelsSetCurrent(1);
    ImGui::Dummy(ImVec2(0, 2));
    start_ = ImGui::GetCursorScreenPos();
    width_ = ImGui::GetContentRegionAvail().x;
    ImGui::SetCursorScreenPos(ImVec2(start_.x + margin, start_.y + margin));
    ImGui::BeginGroup();
    ImGui::PushTextWrapPos(start_.x + width_ - margin);
    // Fields take 45% of the card but never less than 120: a width of 400 gives 180, while 200
    // would give 90 and gets 120.
    ImGui::PushItemWidth(std::max(120.0f, width_ * 0.45f));
  }
  // Closes what the constructor opened, in reverse, then paints the background. It must run in the
  // same window as the constructor and after every item of the card, so the card's scope is what
  // decides its extent.
  ~Card() {
    ImGui::PopItemWidth();
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    // After `EndGroup` the whole content counts as one item, so its lower edge plus the margin is
    // the bottom of the card.
    const ImVec2 end(start_.x + width_, ImGui::GetItemRectMax().y + margin);
    // Within channel 0 the order still matters: shadow, then fill, then stroke. The merge puts
    // this channel beneath the content drawn earlier.
    list_->ChannelsSetCurrent(0);
    gui::soft_shadow(list_, start_.x, start_.y, end.x, end.y, 11, gui::Shadow{0, 3, 14, 0, 90});
    list_->AddRectFilled(start_, end, theme::col(theme::BASE), 11);
    list_->AddRect(start_, end, theme::col(theme::HAIRLINE), 11, 0, 1);
    list_->ChannelsMerge();
    // The group ended above the bottom margin, so the cursor is moved below the card. The dummy
    // item then makes the window count the full width and height of the card in its layout.
    ImGui::SetCursorScreenPos(ImVec2(start_.x, end.y));
    ImGui::Dummy(ImVec2(width_, 2));
    ImGui::PopID();
  }
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;

 private:
  static constexpr float margin = 12;
  ImDrawList* list_ = nullptr;
  ImVec2 start_;
  float width_ = 0;
};

}  // namespace

// Pieces are trimmed and blank ones dropped, while order and repeats are kept: "read, write,,read
// " gives "read", "write", "read". Blank text gives an empty list.
std::vector<std::string> split_capabilities(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // `start` may equal the size after a trailing comma: for "a," it becomes 2, the remaining piece
  // is empty and skipped, and the missing comma ends the loop.
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (auto t = base::text::trim(piece); !t.empty()) out.emplace_back(t);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Builds one line from connection, outcome and message. An accepted event with no connection id
// and the message "Ready" reads "workspace · accepted · Ready".
std::string event_label(const StatusEvent& event) {
  std::string_view suffix;
  switch (event.outcome) {
    case OutcomeClass::RefusedNoEffect: suffix = " · refused"; break;
    case OutcomeClass::Accepted: suffix = " · accepted"; break;
    case OutcomeClass::Completed: suffix = " · completed"; break;
    case OutcomeClass::FailedNoEffect: suffix = " · failed"; break;
    case OutcomeClass::Cancelled: suffix = " · cancelled"; break;
    case OutcomeClass::Uncertain: suffix = " · uncertain"; break;
  }
  return fmt::format("{}{} · {}", event.connection_id.value_or("workspace"), suffix, event.message);
}

// Looks up a control drawn by the latest `show`; null when it was not drawn, for instance inside a
// collapsed section. Keys are the full ImGui labels, including any "##" part.
const DrawnControl* State::control(std::string_view label) const {
  auto found = controls.find(std::string(label));
  return found == controls.end() ? nullptr : &found->second;
}

// Draws the page and acts on clicks in the same pass. Lifecycle buttons only submit work to the
// owner, so their effect shows in the views of a later frame; drafts, selections and the last
// refusal live in this state between frames.
void State::show(ConnectionOwner& owner, std::uint64_t workspace_id, const std::vector<AgentChoice>& agents) {
  controls.clear();
  // Reads the rectangle of the last ImGui item, so it must be called directly after the control it
  // records. A repeated label overwrites the earlier entry.
  auto remember = [&](const std::string& label, bool enabled = true) {
    controls[label] = DrawnControl{ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()), enabled};
  };
  // A disabled button is still drawn and remembered with its state, so a lookup can tell a
  // disabled control from an absent one.
  auto button = [&](const std::string& label, bool enabled = true) {
    if (!enabled) ImGui::BeginDisabled();
    const bool clicked = theme::button(label.c_str());
    if (!enabled) ImGui::EndDisabled();
    remember(label, enabled);
    return clicked && enabled;
  };
  // A label with its field beside it; the fields of a row wrap whole where the page is narrow, and
  // where even one does not fit beside its label, the field goes under it, no wider than the page.
  constexpr float field_width = 220;
  auto field = [&](const std::string& label, const char* id, std::string* text) {
    // Both widths are read before the label is drawn, while the cursor is at the start of the
    // pair. With a label and spacing of 98, the pair needs 318: room for 400 keeps it on one line,
    // 300 puts the field below at 220, and 180 puts it below at 180.
    const float beside = ImGui::CalcTextSize(label.c_str()).x + ImGui::GetStyle().ItemSpacing.x;
    const float room = ImGui::GetContentRegionAvail().x;
    ImGui::TextUnformatted(label.c_str());
    if (beside + field_width <= room) ImGui::SameLine();
    ImGui::SetNextItemWidth(std::min(field_width, ImGui::GetContentRegionAvail().x));
    theme::input_text(id, text);
    remember(id);
  };
  // Width of a whole label and field pair, so that a row breaks before the label rather than
  // between it and its field.
  auto field_width_of = [&](const std::string& label) {
    return ImGui::CalcTextSize(label.c_str()).x + ImGui::GetStyle().ItemSpacing.x + field_width;
  };
  // Reports only whether the owner took the request. The ticket is not kept, so
  // `ConnectionsPart::step` drops the completion of an operation started from this page.
  auto submitted = [&](const base::Result<std::uint64_t>& outcome) {
    if (outcome) error.clear();
    else error = outcome.error();
  };

  ImGui::PushFont(theme::font(gui::Family::Proportional, 18.0f));
  ImGui::TextUnformatted("Application connections");
  ImGui::PopFont();
  ImGui::TextWrapped("Connect a running app once, then approved connections reconnect automatically. Agent access is "
                     "approved inside the app.");
  ImGui::Dummy(ImVec2(0, 8));
  if (auto problem = owner.startup_error()) colored(red, *problem);
  // The green line depends on the artifacts alone, so it can appear together with a startup error.
  if (auto problem = owner.artifact_error()) colored(red, *problem);
  else colored(green, "Packaged sidecar and Agent Runner are ready");
  // The line of the last refusal keeps its room while there is none, so that the form below stays
  // where it is under the pointer as a refusal appears.
  if (!error.empty()) colored(red, error);
  else ImGui::Dummy(ImVec2(0, ImGui::GetTextLineHeight()));

  // The busy row keeps its height whether or not work is pending.
  const float row = ImGui::GetFrameHeight();
  if (owner.pending_work() > 0) {
    theme::busy_arc(row / 2 - 1);
    ImGui::SameLine();
    ImGui::TextUnformatted("Updating application connections…");
  } else {
    ImGui::Dummy(ImVec2(0, row));
  }
  ImGui::Dummy(ImVec2(0, 8));

  if (auto proposed = owner.discovered_connection(workspace_id)) {
    Card card("##discovered");
    strong("Morvane is running");
    ImGui::TextWrapped("Connect this workspace, then approve agent access in Morvane when prompted.");
    if (button("Connect Morvane")) {
      const std::string id = proposed->connection_id;
      // Reconnect is submitted only after the record was added; a refused add shows its error and
      // submits nothing.
      if (auto added = owner.add_connection(*proposed); !added) {
        error = added.error();
      } else {
        submitted(owner.submit_owner(workspace_id, OwnerAction::on(OwnerAction::Kind::Reconnect, id)));
      }
    }
  }

  if (ImGui::CollapsingHeader("Advanced: manual connection")) {
    strong("Add connection metadata");
    small("Runner keys are opaque non-secret selectors. Pairing tokens are entered later and are never saved.");
    field("Connection ID", "##connection-id", &connection_id);
    theme::same_line_if_fits(field_width_of("Display name"));
    field("Display name", "##display-name", &display_name);
    field("Runner key", "##runner-key", &runner_key);
    const char* allow_label = "Allow workspace agents by default";
    theme::same_line_if_fits(ImGui::GetFrameHeight() + ImGui::GetStyle().ItemInnerSpacing.x +
                             ImGui::CalcTextSize(allow_label).x);
    theme::checkbox(allow_label, &allow_all);
    remember(allow_label);
    ImGui::TextWrapped("Requested capabilities (comma separated; Host grants the authoritative subset)");
    theme::input_text("##capabilities", &capabilities);
    remember("##capabilities");
    if (ImGui::TreeNode("Reconnect references")) {
      ImGui::TextUnformatted("Discovery path/reference");
      theme::input_text("##discovery-path", &discovery_path);
      remember("##discovery-path");
      ImGui::TextWrapped("Credential path/reference (secret material remains Runner-owned)");
      theme::input_text("##credential-path", &credential_path);
      remember("##credential-path");
      ImGui::TreePop();
    }
    if (button("Add disconnected connection")) {
      ConnectionConfig record =
          ConnectionConfig::make(workspace_id, trimmed(connection_id), trimmed(display_name), trimmed(runner_key));
      record.allow_all_workspace_agents = allow_all;
      record.requested_capabilities = split_capabilities(capabilities);
      // A blank reference leaves the optional unset instead of storing an empty string.
      if (auto t = trimmed(discovery_path); !t.empty()) record.discovery_path = t;
      if (auto t = trimmed(credential_path); !t.empty()) record.credential_path = t;
      // The texts are cleared only on success, so a refused form keeps its input for correction.
      // The default-access checkbox keeps its value either way.
      if (auto added = owner.add_connection(std::move(record)); added) {
        for (std::string* text :
             {&connection_id, &display_name, &runner_key, &capabilities, &discovery_path, &credential_path})
          text->clear();
        error.clear();
      } else {
        error = added.error();
      }
    }
  }

  // Uses the first live agent as the reference for the views below, or 1 when none is live.
  std::uint64_t reference = 1;
  for (const AgentChoice& agent : agents) {
    if (agent.live) {
      reference = agent.agent_id;
      break;
    }
  }
  for (const ConnectionView& view : owner.connection_views(workspace_id, reference)) {
    const std::string& id = view.config.connection_id;
    // ImGui hides everything from "##" on but includes it in the id. The suffix therefore keeps
    // equal buttons of different cards apart, both in ImGui and as keys in `controls`.
    const std::string tag = "##" + id;
    ImGui::Dummy(ImVec2(0, 8));
    Card card(tag.c_str());
    strong(view.config.display_name);
    ImGui::SameLine();
    ImGui::PushFont(theme::font(gui::Family::Monospace, 12.0f));
    ImGui::TextUnformatted(id.c_str());
    ImGui::PopFont();
    ImGui::SameLine();
    ImGui::TextUnformatted(std::string(phase_word(view.phase)).c_str());
    ImGui::SameLine();
    // The cast matches "%llu" on platforms where a 64-bit integer is a plain unsigned long.
    ImGui::Text("%llu active session(s)", static_cast<unsigned long long>(view.active_sessions));
    if (view.last_error) colored(red, *view.last_error);
    std::string requested = "none";
    if (!view.config.requested_capabilities.empty()) {
      requested.clear();
      for (const std::string& capability : view.config.requested_capabilities) {
        if (!requested.empty()) requested += ", ";
        requested += capability;
      }
    }
    small(fmt::format("Default caller access: {} · requested capabilities: {}",
                      view.eligible ? "eligible" : "not eligible", requested));

    // Drafts are kept by connection id; the first draw of a card creates an empty one.
    PairDraft& draft = drafts[id];
    if (ImGui::TreeNode(("Pair this workspace with a Host" + tag).c_str())) {
      small("Obtain the endpoint and one-time token from the Host pairing screen. The token stays only in this form "
            "until submitted.");
      field("Pairing endpoint", ("##endpoint" + tag).c_str(), &draft.endpoint);
      ImGui::TextUnformatted("One-time connection token");
      ImGui::SameLine();
      theme::secret_input_with_hint(("##token" + tag).c_str(), "", &draft.connection_token);
      remember("##token" + tag);
      field("Optional expiry label", ("##expiry" + tag).c_str(), &draft.expiry);
      if (button("Pair and connect" + tag)) {
        // The token leaves the form at once, whatever the owner answers.
        base::SecretText token = std::move(draft.connection_token);
        // A moved-from object may still hold a value, so the field is cleared explicitly. The
        // endpoint and expiry label stay in the form.
        draft.connection_token.clear();
        OwnerAction pair = OwnerAction::on(OwnerAction::Kind::Pair, id);
        const std::string expiry = trimmed(draft.expiry);
        pair.pairing = application_connections::PairingDescriptor{
            trimmed(draft.endpoint), std::move(token),
            expiry.empty() ? std::nullopt : std::optional<std::string>(expiry)};
        submitted(owner.submit_owner(workspace_id, std::move(pair)));
      }
      ImGui::TreePop();
    }

    if (button("Reconnect" + tag)) submitted(owner.submit_owner(workspace_id, OwnerAction::on(OwnerAction::Kind::Reconnect, id)));
    ImGui::SameLine();
    if (button("Disconnect" + tag))
      submitted(owner.submit_owner(workspace_id, OwnerAction::on(OwnerAction::Kind::Disconnect, id)));
    ImGui::SameLine();
    // Forgetting takes two clicks: the first only marks the id, and the next frame draws the
    // confirm and cancel buttons in place of the first one.
    if (confirming_forget.contains(id)) {
      ImGui::PushStyleColor(ImGuiCol_Text, red);
      ImGui::TextUnformatted("Disconnect and forget local metadata?");
      ImGui::PopStyleColor();
      ImGui::SameLine();
      if (button("Confirm forget" + tag)) {
        // The mark is removed before submitting, so a refused request returns the card to its
        // first button.
        confirming_forget.erase(id);
        submitted(owner.submit_owner(workspace_id, OwnerAction::on(OwnerAction::Kind::Forget, id)));
      }
      ImGui::SameLine();
      if (button("Cancel" + tag)) confirming_forget.erase(id);
    } else if (button("Forget…" + tag)) {
      confirming_forget.insert(id);
    }

    if (!agents.empty()) {
      ImGui::Dummy(ImVec2(0, 3));
      ImGui::Separator();
      ImGui::Dummy(ImVec2(0, 3));
      auto chosen = selected.find(id);
      // Until the user picks another, the first listed agent is chosen. The preview stays "Select
      // agent" when the chosen id is not in the list.
      if (chosen == selected.end()) chosen = selected.emplace(id, agents.front().agent_id).first;
      std::string preview = "Select agent";
      for (const AgentChoice& agent : agents) {
        if (agent.agent_id == chosen->second) preview = agent.label;
      }
      ImGui::PushItemWidth(260);
      if (theme::begin_combo(("Agent access/session" + tag).c_str(), preview.c_str())) {
        for (const AgentChoice& agent : agents) {
          const std::string label = fmt::format("{} · {}", agent.label, agent.live ? "active" : "stopped");
          // The agent id after "##" keeps two agents with the same name and state apart.
          if (ImGui::Selectable((label + "##" + std::to_string(agent.agent_id)).c_str(), agent.agent_id == chosen->second))
            chosen->second = agent.agent_id;
        }
        ImGui::EndCombo();
      }
      remember("Agent access/session" + tag);
      ImGui::PopItemWidth();
      const std::uint64_t agent = chosen->second;
      using K = OwnerAction::Kind;
      const std::pair<const char*, K> access[] = {
          {"Close session", K::CloseSession}, {"Deny access", K::Deny}, {"Remove access", K::Remove}};
      for (const auto& [label, kind] : access) {
        if (button(label + tag)) submitted(owner.submit_owner(workspace_id, OwnerAction::on(kind, id, agent)));
        // Also runs after the last of the three, which puts the regrant button on the same row.
        ImGui::SameLine();
      }
      // Enabled only while the chosen agent is in this connection's denied set.
      if (button("Explicitly regrant" + tag, view.config.denied_agents.contains(agent)))
        submitted(owner.submit_owner(workspace_id, OwnerAction::on(K::Regrant, id, agent)));
    }
  }

  ImGui::Dummy(ImVec2(0, 10));
  strong("Recent bounded application outcomes");
  const std::vector<StatusEvent> events = owner.status_events(workspace_id);
  if (events.empty()) small("No application lifecycle or uncertainty outcomes yet.");
  std::size_t shown = 0;
  // Walks from the back of the list and stops after 16: of 20 events it shows indexes 19 down to
  // 4.
  for (auto event = events.rbegin(); event != events.rend() && shown < 16; ++event, ++shown) {
    // Red is what remains after the named cases, so it covers both refused and failed outcomes.
    const ImVec4 color = event->outcome == OutcomeClass::Accepted || event->outcome == OutcomeClass::Completed ? green
                         : event->outcome == OutcomeClass::Cancelled                                       ? grey
                         : event->outcome == OutcomeClass::Uncertain                                       ? yellow
                                                                                                           : red;
    colored(color, event_label(*event));
  }
}

}  // namespace application_view
