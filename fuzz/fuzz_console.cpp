// Random provider events, prompts, outcomes, selections and layouts against one console; after
// every step the console's invariants must hold: rows sorted by key with unique ids, within 2000
// rows and 2 MiB of row text (counted exactly), bounded lookup maps and queues, and anchors that
// name existing rows and point no further than their row's end.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include <fmt/format.h>

#include "structured/structured.hpp"
#include "structured_console/console.hpp"
#include "structured_console/document.hpp"

namespace {

using structured_console::Anchor;
using structured_console::Console;

// Turns the fuzz input into a stream of choices. Once the input runs out, every read gives 0, so a
// step that is half built still completes, taking the first option each time. It only points at
// the data, which must outlive it.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  // The result is below the bound, but one draw uses a single byte, so it never exceeds 255 even
  // for bounds such as 900 or 100000. A bound of 0 gives 0 and uses no input.
  std::uint64_t small(std::uint64_t bound) { return bound == 0 ? 0 : byte() % bound; }
  std::string text() {
    static const char* const pieces[] = {"", "a", "line\n", "é", "\n", "functions.exec", "deskloom_plan", "https://x.io/a",
                                         "shot.png", "  ", "User instruction: do", "€€", "queued"};
    std::string out;
    const std::size_t count = small(6);
    for (std::size_t i = 0; i < count; ++i) out += pieces[small(std::size(pieces))];
    // One draw value in 16 adds 0, 70000, 140000 or 210000 bytes. Short pieces alone would hardly
    // reach the text limits, while ten rows of 210000 bytes already pass 2 MiB.
    if (small(16) == 0) out += std::string(small(4) * 70000, 'z');
    return out;
  }
  // With six possible names, later events often hit an item that already exists, or update one
  // that was never started.
  std::string item() { return fmt::format("i{}", small(6)); }
  std::optional<std::uint64_t> turn() {
    const auto t = small(5);
    return t == 0 ? std::nullopt : std::optional<std::uint64_t>(t);
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// The kind is an argument, so its bytes are drawn before those for the turn and the optional
// fields. On spent input the three tests below all succeed, giving "p0", time 0 and an empty
// detail.
structured::ProviderEvent make(Bytes& in, structured::StructuredEventKind kind) {
  auto turn = in.turn();
  auto e = structured::make_event(std::move(kind), turn ? std::optional<structured::LocalTurnId>(structured::LocalTurnId(*turn))
                                                        : std::nullopt);
  if (in.small(3) == 0) e.provider_turn = fmt::format("p{}", in.small(4));
  if (in.small(3) == 0) e.provider_time_ms = in.small(100000);
  if (in.small(4) == 0) e.detail = structured::ItemDetail{in.text(), in.text(), static_cast<std::int64_t>(in.small(3)) - 1, in.small(50)};
  return e;
}

structured::ProviderEvent random_event(Bytes& in) {
  // Drawn before the switch, so each event spends this byte even when its kind has no status.
  const auto status = static_cast<structured::ItemStatus>(in.small(5));
  switch (in.small(13)) {
    case 0: return make(in, structured::Ready{});
    case 1: return make(in, structured::TurnStarted{static_cast<std::uint8_t>(in.small(6)), std::nullopt,
                                                    in.small(2) ? std::optional<std::uint64_t>(in.small(40)) : std::nullopt});
    case 2: return make(in, structured::MessageDelta{in.item(), in.text()});
    case 3: return make(in, structured::Message{in.item(), in.text()});
    case 4: return make(in, structured::ItemStarted{in.item(), in.text(), in.small(2) ? "commandExecution" : "mcpToolCall"});
    case 5: return make(in, structured::ItemUpdated{status, std::optional<std::string>(in.text()), std::nullopt, in.item()});
    case 6: return make(in, structured::ItemCompleted{status, std::optional<std::string>(in.text()), in.item(), in.text()});
    case 7: return make(in, structured::CommandOutputDelta{in.item(), in.text()});
    case 8: return make(in, structured::TurnCompleted{static_cast<std::uint8_t>(in.small(6)),
                                                      static_cast<structured::TurnOutcome>(in.small(5)), std::nullopt,
                                                      std::nullopt, std::nullopt});
    case 9: return make(in, structured::Notice{in.text()});
    case 10: return make(in, structured::Closed{in.text()});
    case 11: return make(in, structured::ApprovalResolved{true, "1"});
    default: return make(in, structured::ContextUsage{1, 2});
  }
}

// Aborts on the first broken invariant. It only reads the console, so it can run after any step.
void check(const Console& console) {
  const auto& rows = console.rows();
  if (rows.size() > Console::kMaxRows) std::abort();
  std::size_t bytes = 0;
  std::set<std::string> ids;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    bytes += row.text_bytes();
    if (!ids.insert(row.id).second) std::abort();
    // Equal keys may be neighbours; only a falling key aborts.
    if (i > 0 && rows[i - 1].key > row.key) std::abort();
    // A cut output may exceed its limit by exactly the length of the truncation marker.
    if (row.output.size() > structured_console::kOutputLimit + structured_console::kTruncationMarker.size()) std::abort();
  }
  // The sum recounted from the rows must equal the console's own total, so a row changed or
  // dropped without adjusting that total is caught here, even when far below the limit.
  if (bytes != console.text_bytes() || bytes > Console::kMaxTextBytes) std::abort();
  if (console.turn_ids.size() > Console::kMaxTurnIds) std::abort();
  if (console.pending_prompts.size() > Console::kMaxPendingPrompts) std::abort();
  if (console.correlated_prompts.size() > Console::kMaxCorrelated) std::abort();
  if (console.history.size() > Console::kMaxHistory) std::abort();
  // Turn records above the bound must all be referenced by rows.
  if (console.turns.size() > Console::kMaxTurns) {
    // Records are matched by epoch and turn together, so the same turn number in two epochs counts
    // as two records.
    std::set<structured_console::TurnKey> referenced;
    for (const auto& row : rows)
      if (row.turn) referenced.insert({row.epoch, *row.turn});
    for (const auto& [key, record] : console.turns)
      if (!referenced.contains(key)) std::abort();
  }
  // The end of the row is a valid position: with 5 characters, 0 to 5 pass and 6 fails. An anchor
  // without a character needs only an existing row.
  auto anchor_ok = [&](const Anchor& anchor) {
    auto index = console.find_row(anchor.id);
    if (!index) return false;
    return !anchor.character || *anchor.character <= rows[*index].chars;
  };
  if (console.selection && (!anchor_ok(console.selection->first) || !anchor_ok(console.selection->second))) std::abort();
  if (console.scroll_anchor && !anchor_ok(console.scroll_anchor->first)) std::abort();
  // Removing a row must also remove the sources that name it, or the lookup here fails.
  for (const auto& [source, id] : console.sources)
    if (!console.find_row(id)) std::abort();
  const auto& tops = console.tops();
  for (std::size_t i = 1; i < tops.size(); ++i)
    if (tops[i] < tops[i - 1]) std::abort();
}

// Writes anchors straight into the console's fields, and only valid ones, so an anchor that check
// later rejects was broken by a later change to the rows.
void set_anchors(Bytes& in, Console& console) {
  // Without rows, small(0) would give 0 and the indexing below would read past the end.
  if (console.rows().empty()) return;
  const auto& a = console.rows()[in.small(console.rows().size())];
  const auto& b = console.rows()[in.small(console.rows().size())];
  auto offset = [&](const structured_console::Row& row) -> std::optional<std::size_t> {
    if (in.small(3) == 0) return std::nullopt;
    // The added 1 lets the offset land on the row's end, the last position check accepts.
    return in.small(row.chars + 1);
  };
  // The two ends are drawn independently, so a selection may run backwards or start and end in one
  // row.
  if (in.small(2)) console.selection = std::pair{Anchor{a.id, offset(a)}, Anchor{b.id, offset(b)}};
  else console.scroll_anchor = std::pair{Anchor{a.id, offset(a)}, 3.0f};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  Console console;
  structured_console::FixedMeasure measure(7);
  int steps = 0;
  // Each pass draws at least one byte, so the loop ends with the input; the cap of 400 bounds the
  // time spent on long inputs.
  while (!in.empty() && steps++ < 400) {
    switch (in.small(12)) {
      case 0: console.bind_generation(in.small(4)); break;
      case 1: console.queued_bound(fmt::format("event-{}", in.small(6)), in.text()); break;
      case 2: (void)console.remote_queued(in.small(2) ? fmt::format("remote-{}", in.small(6)) : fmt::format("row-{}", in.small(6)), in.text()); break;
      case 3: console.sent_bound(fmt::format("event-{}", in.small(6)), in.small(40)); break;
      case 4: console.failed_bound(fmt::format("event-{}", in.small(6)), in.small(2)); break;
      case 5: console.sent(in.text()); break;
      case 6: console.steered(in.text()); break;
      case 7: console.note(in.text(), in.text()); break;
      case 8: set_anchors(in, console); break;
      case 9:
        // Set before relayout so that the new layout is the one measured.
        console.layout = static_cast<structured_console::ConsoleLayout>(in.small(3));
        console.relayout(measure, structured_console::VisibleRange{in.small(8), in.small(16)},
                         in.small(4) == 0 ? std::numeric_limits<float>::infinity() : static_cast<float>(in.small(900)));
        break;
      case 10:
        // The generated text can hold raw newlines, which are not allowed inside a JSON string, so
        // the console meets both well-formed and broken bodies here.
        if (in.small(2)) console.storage_failed();
        else console.control_sent_bound(in.text() + "\n{\"events\":[{\"id\":" + std::to_string(in.small(6)) +
                                            ",\"summary\":\"User instruction: " + in.text() + "\"}]}",
                                        true, in.small(40));
        break;
      default: console.event(random_event(in)); break;
    }
    // The selection is dropped first, so pending keys are applied with none held; check then sees
    // the resulting order.
    if (in.small(8) == 0) {
      console.selection.reset();
      console.apply_pending_keys();
    }
    check(console);
  }
  // The published form rebuilds an equal console on a viewer.
  Console viewer;
  // The viewer starts empty, so all it shows must come from the document, and publishing it again
  // must give an equal one.
  if (!viewer.apply_remote_document(console.remote_document())) std::abort();
  if (!(viewer.remote_document() == console.remote_document())) std::abort();
  return 0;
}
