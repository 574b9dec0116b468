/*
 * Reads remote commands, fingerprints them, and keeps their receipts checkable after sensitive
 * input has been cut out. receipt_digest must see the full command: it hashes the compact text,
 * and keys that hash when withholds_input says something will be removed. redact then empties that
 * part, and validate_ledger later tests the stored copy, using redacted_form where the payload is
 * gone. withholds_input, redact and redacted_form must therefore agree on each action type.
 * RetiredIdentities separately tracks, in a bounded table, the deadlines up to which a device's
 * identities are spent.
 */
#include "manager_state/remote_command.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <tuple>
#include <vector>

#include "base/hash.hpp"
#include "base/json/ids_codec.hpp"
#include "base/json/repeated_keys.hpp"
#include "manager_state/form_member.hpp"

namespace workspace_commands {

using base::json::field;

inline auto json_record(base::json::tag<Command>) {
  return base::json::record<Command>(field("version", &Command::version), field("id", &Command::id),
                                     field("workspace", &Command::workspace),
                                     field("incarnation", &Command::incarnation), field("action", &Command::action))
      .named("Command")
      .deny_unknown();
}

inline auto json_record(base::json::tag<Receipt>) {
  using R = Receipt;
  // A receipt without payload_retained reads as true, so validate_ledger then requires its plain
  // digest to match the stored command.
  return base::json::record<R>(field("principal", &R::principal), field("device", &R::device),
                               field("workspace", &R::workspace), field("remote_workspace", &R::remote_workspace),
                               field("id", &R::id), field("digest", &R::digest), field("command", &R::command),
                               field("payload_retained", &R::payload_retained).or_default(true),
                               field("prompt_binding", &R::prompt_binding), field("outcome", &R::outcome),
                               field("detail", &R::detail))
      .named("Receipt")
      .deny_unknown();
}

inline auto json_record(base::json::tag<DeviceHorizon>) {
  return base::json::record<DeviceHorizon>(field("principal", &DeviceHorizon::principal),
                                           field("device", &DeviceHorizon::device),
                                           field("deadline", &DeviceHorizon::deadline))
      .named("DeviceHorizon")
      .deny_unknown();
}

inline auto json_record(base::json::tag<RetiredIdentities>) {
  return base::json::record<RetiredIdentities>(field("floor", &RetiredIdentities::floor).or_default(),
                                               field("devices", &RetiredIdentities::devices).or_default())
      .named("RetiredIdentities")
      .deny_unknown();
}

namespace {

constexpr std::string_view invalid_command = "Invalid command";
constexpr std::string_view invalid_ledger = "Invalid remote command ledger";

// Whether the stored command has the redacted form of one of the redaction rows.
bool redacted_form(const Receipt& r) {
  // The branches mirror those in redact. An action type without a branch gives false, so a receipt
  // can't claim that its payload was removed when nothing would have been.
  return std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, RegisterConnection>) {
          if (!a.config.value.is_object()) return false;
          const base::json::Object& config = a.config.value.get_object();
          // Exactly one member may remain, so a config that still holds anything beside
          // workspaceId is not in redacted form.
          if (config.size() != 1) return false;
          const base::json::Value* id = config.if_contains("workspaceId");
          if (!id) return false;
          if (id->is_uint64()) return id->get_uint64() == r.workspace;
          // The same number may be held as signed or unsigned. The sign is tested before the cast,
          // because -1 would otherwise become 18446744073709551615 and could equal a real
          // workspace number.
          return id->is_int64() && id->get_int64() >= 0 && static_cast<std::uint64_t>(id->get_int64()) == r.workspace;
        } else if constexpr (std::is_same_v<A, StartTerminal>) {
          return a.args.empty();
        } else if constexpr (std::is_same_v<A, Connection>) {
          const auto* pair = std::get_if<ConnectionPair>(&a.action);
          return pair && pair->token.empty();
        } else if constexpr (std::is_same_v<A, Plan>) {
          if (const auto* w = std::get_if<PlanWrite>(&a.action)) return w->content.empty();
          if (const auto* ap = std::get_if<PlanAppend>(&a.action)) return ap->content.empty();
          return false;
        } else if constexpr (std::is_same_v<A, PluginPanel>) {
          return a.form.empty();
        } else if constexpr (std::is_same_v<A, Terminal>) {
          const auto* input = std::get_if<TerminalInput>(&a.action);
          return input && input->bytes.empty();
        } else if constexpr (std::is_same_v<A, Approval>) {
          return a.choice.empty();
        } else {
          return false;
        }
      },
      r.command.action);
}

}  // namespace

// Reads the decimal number before the first dash: "1700-ab" gives 1700 and "+42-x" gives 42. No
// dash, an empty prefix, a non-digit or a value beyond 64 bits gives nullopt.
std::optional<std::uint64_t> command_deadline(std::string_view id) {
  const std::size_t dash = id.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  std::string_view prefix = id.substr(0, dash);
  // std::from_chars does not accept a leading plus, so one is dropped here. A second plus fails
  // the digit test below.
  if (prefix.front() == '+') prefix.remove_prefix(1);
  if (prefix.empty()) return std::nullopt;
  for (char c : prefix)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), value);
  if (ec != std::errc() || end != prefix.data() + prefix.size()) return std::nullopt;
  return value;
}

base::Result<std::string> compact_command(const Command& command) {
  auto text = base::json::to_compact(command);
  if (!text) return base::fail(std::string(invalid_command));
  return text;
}

base::Result<std::string> digest(const Command& command) {
  auto text = compact_command(command);
  if (!text) return base::fail(std::move(text).error());
  return base::sha256_hex(*text);
}

base::Result<Command> read_command(std::string_view text) {
  return base::json::read_keeping_last_in<Command>(text, form_member);
}

// The answer mostly follows the kind of action, not its content: a StartTerminal with no args
// still counts. PluginPanel is the exception, as an empty form leaves nothing to remove.
bool withholds_input(const Action& action) {
  return std::visit(
      [](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, RegisterConnection> || std::is_same_v<A, StartTerminal> ||
                      std::is_same_v<A, Approval>) {
          return true;
        } else if constexpr (std::is_same_v<A, Connection>) {
          return std::holds_alternative<ConnectionPair>(a.action);
        } else if constexpr (std::is_same_v<A, Plan>) {
          return std::holds_alternative<PlanWrite>(a.action) || std::holds_alternative<PlanAppend>(a.action);
        } else if constexpr (std::is_same_v<A, PluginPanel>) {
          return !a.form.empty();
        } else if constexpr (std::is_same_v<A, Terminal>) {
          return std::holds_alternative<TerminalInput>(a.action);
        } else {
          return false;
        }
      },
      action);
}

// The flag returned means that the payload was kept, the same sense as payload_retained: true for
// an untouched command, false for a redacted one.
std::pair<Command, bool> redact(Command command) {
  const bool removed = withholds_input(command.action);
  if (!removed) return {std::move(command), true};
  std::visit(
      [&](auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, RegisterConnection>) {
          base::json::Value id = nullptr;
          if (a.config.value.is_object())
            if (const base::json::Value* given = a.config.value.get_object().if_contains("workspaceId")) id = *given;
          // The id was copied first because it lives inside the config that is replaced below.
          base::json::Object kept;
          kept["workspaceId"] = std::move(id);
          a.config.value = std::move(kept);
        } else if constexpr (std::is_same_v<A, StartTerminal>) {
          a.args.clear();
        } else if constexpr (std::is_same_v<A, Connection>) {
          std::get<ConnectionPair>(a.action).token.clear();
        } else if constexpr (std::is_same_v<A, Plan>) {
          // std::get can't throw in the else branch, since withholds_input lets just writes and
          // appends of a plan get this far.
          if (auto* w = std::get_if<PlanWrite>(&a.action)) w->content.clear();
          else std::get<PlanAppend>(a.action).content.clear();
        } else if constexpr (std::is_same_v<A, PluginPanel>) {
          a.form.clear();
        } else if constexpr (std::is_same_v<A, Terminal>) {
          std::get<TerminalInput>(a.action).bytes.clear();
        } else if constexpr (std::is_same_v<A, Approval>) {
          a.choice.clear();
        }
      },
      command.action);
  return {std::move(command), false};
}

base::Result<LedgerKey> LedgerKey::generate() {
  LedgerKey key;
  key.bytes.resize(ledger_key_bytes);
  if (auto filled = base::fill_random(key.bytes); !filled) return base::fail(std::move(filled).error());
  return key;
}

bool is_keyed_digest(std::string_view digest) { return digest.starts_with(keyed_digest_prefix); }

// The HMAC is taken over the plain digest text, not the command. The prefix is what lets
// is_keyed_digest tell the two kinds apart.
std::string keyed_digest(std::string_view command_digest, const LedgerKey& key) {
  return std::string(keyed_digest_prefix) + base::hmac_sha256_hex(key.bytes, command_digest);
}

// Call this before redact. Afterwards the emptied fields would be hashed, and a panel with its
// form cleared would even get a plain digest.
base::Result<std::string> receipt_digest(const Command& command, const LedgerKey& key) {
  auto plain = digest(command);
  if (!plain) return plain;
  // A command stored whole has nothing to hide, and its digest keeps the stored copy checkable.
  if (!withholds_input(command.action)) return plain;
  return keyed_digest(*plain, key);
}

// With a floor of 50 and a device deadline of 80, that device gets 80 and an unlisted one gets 50.
std::uint64_t RetiredIdentities::horizon(std::string_view principal, std::string_view device) const {
  for (const DeviceHorizon& h : devices)
    if (h.principal == principal && h.device == device) return std::max(floor, h.deadline);
  return floor;
}

// Keeps one row per principal and device, and a horizon never goes down: retiring 80 and then 60
// leaves 80.
void RetiredIdentities::retire(std::string_view principal, std::string_view device, std::uint64_t deadline) {
  if (deadline <= floor) return;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (devices[i].principal != principal || devices[i].device != device) continue;
    if (devices[i].deadline < deadline) devices.edit(i).deadline = deadline;
    return;
  }
  devices.push_back({std::string(principal), std::string(device), deadline});
  if (devices.size() <= max_retired_devices) return;
  // The device that leaves the table takes its horizon into the floor: every device's identities
  // at or below it are then spent, which refuses more but never lets one run twice.
  std::size_t lowest = 0;
  for (std::size_t i = 1; i < devices.size(); ++i)
    if (devices[i].deadline < devices[lowest].deadline) lowest = i;
  floor = std::max(floor, devices[lowest].deadline);
  devices.erase(lowest);
  // Rows at or below the new floor add nothing, as horizon would return the floor for them anyway.
  // If the lowest deadline was 30, other rows at 30 go too.
  devices.erase_if([&](const DeviceHorizon& h) { return h.deadline <= floor; });
}

base::Status validate_retired(const RetiredIdentities& retired) {
  if (retired.devices.size() > max_retired_devices) return base::fail(std::string(invalid_ledger));
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const DeviceHorizon& h : retired.devices)
    if (!seen.emplace(h.principal, h.device).second) return base::fail(std::string(invalid_ledger));
  return base::ok();
}

// known, when given, must be a ledger that already passed. Receipts still shared with it skip the
// digest and size work; with null, each receipt is checked in full.
base::Status validate_ledger(const manager::SharedList<Receipt>& ledger, const manager::SharedList<Receipt>* known) {
  if (ledger.size() > max_ledger_receipts) return base::fail("Remote command ledger capacity exceeded");
  using Identity = std::tuple<std::string_view, std::string_view, std::uint64_t, std::string_view, std::string_view>;
  std::set<Identity> seen;
  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < ledger.size(); ++i) {
    const Receipt& r = ledger[i];
    if (r.id != r.command.id) return base::fail(std::string(invalid_ledger));
    // The digest and size of a receipt that passed before are facts of the receipt alone.
    const bool checked_before = known && ledger.shares_element_with(*known, i);
    std::optional<std::string> text;
    if (!checked_before) {
      auto written = compact_command(r.command);
      if (written) text = std::move(*written);
      if (r.payload_retained) {
        if (!text) return base::fail(std::string(invalid_command));
        if (base::sha256_hex(*text) != r.digest) return base::fail(std::string(invalid_ledger));
      } else if (!redacted_form(r)) {
        return base::fail(std::string(invalid_ledger));
      }
    }
    if (r.detail.size() > max_receipt_detail) return base::fail(std::string(invalid_ledger));
    if (!checked_before) {
      // Reached without text just for a redacted receipt, because a retained one has already
      // failed above.
      if (!text) return base::fail(std::string(invalid_command));
      if (text->size() > max_command_bytes) return base::fail(std::string(invalid_ledger));
    }
    if (!checked_before) changed.push_back(i);
  }
  // Receipts that passed together hold no repeated identity; a repeat needs a changed receipt.
  const auto same_identity = [&](const Receipt& a, const Receipt& b) {
    return a.is(b.principal, b.device, b.workspace, b.remote_workspace, b.id);
  };
  // With few changes, comparing each changed receipt against the whole ledger is enough and builds
  // no set: 2 changes among 1000 receipts take about 2000 comparisons.
  if (known && changed.size() <= 8) {
    for (std::size_t i : changed)
      for (std::size_t j = 0; j < ledger.size(); ++j)
        if (j != i && same_identity(ledger[i], ledger[j])) return base::fail(std::string(invalid_ledger));
    return base::ok();
  }
  // The set holds views into the ledger's own strings, so it is valid only while the ledger stays
  // unchanged.
  for (const Receipt& r : ledger)
    if (!seen.emplace(r.principal, r.device, r.workspace, r.remote_workspace, r.id).second)
      return base::fail(std::string(invalid_ledger));
  return base::ok();
}

// Hashes the same five parts that make up a receipt's identity. Writing them as JSON first keeps
// their borders, so "ab", "c" and "a", "bc" give different texts.
std::string receipt_key(std::string_view principal, std::string_view device, std::uint64_t workspace,
                        std::string_view remote_workspace, std::string_view id) {
  std::string text;
  (void)base::json::append_compact(text, std::tuple<std::string_view, std::string_view, std::uint64_t,
                                                    std::string_view, std::string_view>(
                                             principal, device, workspace, remote_workspace, id));
  return base::sha256_hex(text);
}

}  // namespace workspace_commands

BASE_JSON_DEFINE_CODEC(workspace_commands::Command)
BASE_JSON_DEFINE_CODEC(workspace_commands::Receipt)
BASE_JSON_DEFINE_CODEC(workspace_commands::DeviceHorizon)
BASE_JSON_DEFINE_CODEC(workspace_commands::RetiredIdentities)
