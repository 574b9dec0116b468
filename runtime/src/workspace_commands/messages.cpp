#include "workspace_commands/messages.hpp"

#include <algorithm>

#include "base/hash.hpp"
#include "base/json/repeated_keys.hpp"
#include "manager_state/form_member.hpp"

namespace workspace_commands {

using base::json::field;

inline auto json_record(base::json::tag<SyncCapabilities>) {
  return base::json::record<SyncCapabilities>(field("id", &SyncCapabilities::id),
                                              field("version", &SyncCapabilities::version))
      .deny_unknown();
}
inline auto json_record(base::json::tag<HostClock>) {
  return base::json::record<HostClock>(field("now_ms", &HostClock::now_ms)).deny_unknown();
}
inline auto json_record(base::json::tag<CommandReceipt>) {
  return base::json::record<CommandReceipt>(field("id", &CommandReceipt::id), field("outcome", &CommandReceipt::outcome),
                                            field("detail", &CommandReceipt::detail))
      .deny_unknown();
}
inline auto json_record(base::json::tag<CommandRefused>) {
  return base::json::record<CommandRefused>(field("id", &CommandRefused::id), field("detail", &CommandRefused::detail))
      .deny_unknown();
}
inline auto json_record(base::json::tag<DocumentPage>) {
  return base::json::record<DocumentPage>(field("id", &DocumentPage::id), field("page", &DocumentPage::page))
      .deny_unknown();
}
inline auto json_record(base::json::tag<DocumentRefused>) {
  return base::json::record<DocumentRefused>(field("id", &DocumentRefused::id),
                                             field("detail", &DocumentRefused::detail))
      .deny_unknown();
}
inline auto json_record(base::json::tag<SessionRefused>) {
  return base::json::record<SessionRefused>(field("reason", &SessionRefused::reason)).deny_unknown();
}
inline auto json_variant(base::json::tag<Reply>) {
  return base::json::tagged<Reply>("type", {"sync_capabilities", "host_clock", "command_receipt", "command_refused",
                                            "document_page", "document_refused", "session_refused"})
      .named("Reply");
}

inline auto json_record(base::json::tag<SyncControl>) {
  return base::json::record<SyncControl>(field("id", &SyncControl::id), field("request", &SyncControl::request))
      .deny_unknown();
}
inline auto json_record(base::json::tag<CommandControl>) {
  return base::json::record<CommandControl>(field("command", &CommandControl::command)).deny_unknown();
}
inline auto json_record(base::json::tag<ReceiptQuery>) {
  return base::json::record<ReceiptQuery>(field("id", &ReceiptQuery::id)).deny_unknown();
}
inline auto json_record(base::json::tag<ReadControl>) {
  return base::json::record<ReadControl>(field("id", &ReadControl::id), field("request", &ReadControl::request))
      .deny_unknown();
}
inline auto json_variant(base::json::tag<ClientControl>) {
  return base::json::tagged<ClientControl>("type", {"sync", "command", "receipt_query", "read"}).named("ClientControl");
}

inline auto json_record(base::json::tag<Fragment>) {
  return base::json::record<Fragment>(field("offset", &Fragment::offset), field("total", &Fragment::total),
                                      field("digest", &Fragment::digest), field("bytes", &Fragment::bytes))
      .named("Fragment")
      .deny_unknown();
}
inline auto json_record(base::json::tag<CommandFragment>) {
  return base::json::record<CommandFragment>(field("command_fragment", &CommandFragment::command_fragment))
      .named("CommandFragment")
      .deny_unknown();
}

base::Result<Reply> read_reply(std::string_view text) { return base::json::read<Reply>(text); }
base::Result<std::string> write_reply(const Reply& reply) { return base::json::to_compact(reply); }
base::Result<ClientControl> read_control(std::string_view text) {
  return base::json::read_keeping_last_in<ClientControl>(text, form_member);
}
base::Result<std::string> write_control(const ClientControl& control) { return base::json::to_compact(control); }
base::Result<CommandFragment> read_fragment(std::string_view text) { return base::json::read<CommandFragment>(text); }
base::Result<std::string> write_fragment(const CommandFragment& fragment) { return base::json::to_compact(fragment); }

base::Result<std::vector<CommandFragment>> fragments(const ClientControl& control) {
  auto text = write_control(control);
  if (!text) return base::fail("Invalid command");
  if (text->size() > max_upload_bytes) return base::fail("Command exceeds upload limit");
  const std::string digest = base::sha256_hex(*text);
  std::vector<CommandFragment> out;
  for (std::size_t at = 0; at < text->size(); at += fragment_bytes) {
    const std::size_t n = std::min(fragment_bytes, text->size() - at);
    CommandFragment& f = out.emplace_back();
    f.command_fragment.offset = at;
    f.command_fragment.total = text->size();
    f.command_fragment.digest = digest;
    f.command_fragment.bytes.assign(text->begin() + static_cast<std::ptrdiff_t>(at),
                                    text->begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  return out;
}

base::Result<std::optional<ClientControl>> CommandAssembly::apply(Fragment f, std::uint64_t now_ms) {
  const std::uint64_t n = f.bytes.size();
  if (f.total == 0 || f.total > max_upload_bytes || n == 0 || n > fragment_bytes || f.offset > f.total ||
      n > f.total - f.offset)
    return base::fail("Invalid command fragment bounds");
  const bool starting = !started_at_ms_;
  if (starting && f.offset != 0) return base::fail("Missing command start");
  const std::uint64_t started = starting ? now_ms : *started_at_ms_;
  const std::uint64_t total = starting ? f.total : total_;
  const std::string_view digest = starting ? std::string_view(f.digest) : std::string_view(digest_);
  const std::uint64_t elapsed = now_ms >= started ? now_ms - started : 0;
  if (elapsed > upload_window_ms || f.total != total || f.digest != digest || f.offset != bytes_.size())
    return base::fail("Command upload expired or changed");
  // From here the fragment is taken; a later refusal ends the viewer's session with the assembly.
  if (starting) {
    started_at_ms_ = now_ms;
    total_ = f.total;
    digest_ = f.digest;
    // The whole text is collected in one buffer of its announced size (at most the upload limit),
    // so no fragment moves what came before it.
    bytes_.clear();
    bytes_.reserve(f.total);
  }
  bytes_.append(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size());
  if (bytes_.size() < total_) return std::optional<ClientControl>();
  const bool matches = base::sha256_hex(bytes_) == digest_;
  std::string text = std::move(bytes_);
  *this = CommandAssembly();
  if (!matches) return base::fail("Command upload digest mismatch");
  auto control = read_control(text);
  if (!control) return base::fail("Invalid command upload");
  if (!std::holds_alternative<CommandControl>(*control)) return base::fail("Only commands use uploads");
  return std::optional<ClientControl>(std::move(*control));
}

namespace {

bool valid_sync_id(std::string_view id) {
  return !id.empty() && id.size() <= 96 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::string_view control_id(const ClientControl& control) {
  return std::visit(
      [](const auto& c) -> std::string_view {
        if constexpr (requires { c.id; }) return c.id;
        else return c.command.id;
      },
      control);
}

}  // namespace

Intake OwnerIntake::receive(std::string_view message, std::uint64_t now_ms) {
  // The dictation service takes its messages before this (none on this host yet).
  if (auto fragment = read_fragment(message)) {
    auto assembled = assembly_.apply(std::move(fragment->command_fragment), now_ms);
    if (!assembled) return EndSession{std::move(assembled).error()};
    if (!*assembled) return Ignore{};
    return HostRequest{context_, std::move(**assembled)};
  }
  auto control = read_control(message);
  if (!control) return Ignore{};
  if (control_id(*control).size() > 8192) return Ignore{};
  if (auto* read = std::get_if<ReadControl>(&*control)) {
    const bool workspace_start = std::holds_alternative<workspace_document::surface::Workspace>(read->request.document.surface) &&
                                 read->request.offset == 0;
    if (workspace_start && read->id == document_sync_probe)
      return AnswerDirectly{*write_reply(SyncCapabilities{read->id, 1})};
    if (workspace_start && read->id == dictation_probe) return Ignore{};  // no dictation service yet
  }
  if (auto* sync = std::get_if<SyncControl>(&*control)) {
    if (!valid_sync_id(sync->id)) return Ignore{};
    return Replicate{std::move(*sync)};
  }
  return HostRequest{context_, std::move(*control)};
}

base::Status ViewerOutbox::push(ClientControl control) {
  if (queue_.size() >= max_queued) return base::fail("Host request queue is full; request was not dispatched");
  queue_.push_back(std::move(control));
  return base::ok();
}

std::optional<std::vector<std::string>> ViewerOutbox::next() {
  while (!queue_.empty()) {
    ClientControl control = std::move(queue_.front());
    queue_.pop_front();
    if (auto* command = std::get_if<CommandControl>(&control)) {
      if (awaiting_.size() >= max_awaiting) {
        local_refusals_.emplace_back(command->command.id,
                                     "Too many commands are awaiting receipts; this request was not sent");
        continue;
      }
      auto pieces = fragments(control);
      if (!pieces) {
        local_refusals_.emplace_back(command->command.id, std::move(pieces).error());
        continue;
      }
      awaiting_.insert(command->command.id);
      std::vector<std::string> out;
      for (const CommandFragment& f : *pieces) out.push_back(*write_fragment(f));
      return out;
    }
    auto text = write_control(control);
    if (!text) continue;
    return std::vector<std::string>{std::move(*text)};
  }
  return std::nullopt;
}

void ViewerOutbox::received(const Reply& reply) {
  if (const auto* receipt = std::get_if<CommandReceipt>(&reply)) awaiting_.erase(receipt->id);
}

std::vector<std::string> ViewerOutbox::reconnected() {
  std::vector<std::string> out;
  workspace_document::Request probe;
  probe.document.surface = workspace_document::surface::Workspace{};
  probe.offset = 0;
  probe.limit = 1;
  out.push_back(*write_control(ReadControl{std::string(document_sync_probe), probe}));
  for (const std::string& id : awaiting_) out.push_back(*write_control(ReceiptQuery{id}));
  return out;
}

}  // namespace workspace_commands

