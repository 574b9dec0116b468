// Seeded convergence runs of document replication: random edits on a publisher travel as batches
// cut into packets over a link that drops, repeats and reorders them, loses acknowledgements,
// expires transfers, reconnects and evicts the source; at rest the replica equals the publisher.
// A failure names the seed and step. Longer runs: LOOMHALL_PROPERTY_SEEDS=500.

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <random>

#include "workspace_document_sync/publisher.hpp"
#include "workspace_document_sync/replica.hpp"
#include "workspace_document_wire/document_wire.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace workspace_document_convergence_test {

namespace {

using namespace workspace_replication;
using namespace workspace_replication::documents;
using document_wire::Assembly;
using document_wire::Outgoing;

// An unset or empty variable gives the fallback. Text that does not begin with a decimal number
// reads as 0, which is what strtoull returns when it converts nothing.
std::uint64_t setting(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::strtoull(value, nullptr, 10) : fallback;
}

// One seeded run that holds both ends and the link between them. Every random choice draws from
// rng_, so a seed repeats its run only while the order of draws stays the same; an added draw
// changes all that follows it.
class Link {
 public:
  Link(std::uint64_t seed, bool conversation)
      : rng_(seed),
        document_(*workspace_document::read_document(conversation ? R"({"surface":"conversation","agent":1})"
                                                                  : R"({"surface":"manager"})")),
        publisher_(binding_, "inc:1", document_),
        replica_(binding_, document_),
        conversation_(conversation) {
    if (conversation_) edit_ok(publisher_.value(metadata(false)));
    else edit_ok(publisher_.value(board()));
    subscribe();
  }

  // An edit comes in 3 of 12 steps, while an eviction needs case 9 and then a 10 percent draw, so
  // 1 step in 120. The returned text only describes the step; a refusal is an ordinary outcome and
  // fails nothing by itself.
  std::string step() {
    switch (below(12)) {
      case 0:
      case 1:
      case 2: return edit();
      case 3: return sample(chance(20));
      case 4:
      case 5:
      case 6: return deliver();
      case 7: return expire();
      case 8: return chance(30) ? reconnect(chance(20)) : deliver();
      case 9: return chance(10) ? evict() : deliver();
      default: return sample(false);
    }
  }

  // Drives a perfect link until nothing more is sent, then checks the replica against the publisher.
  std::string settle() {
    link_.clear();
    // Ends any batch still waiting for its acknowledgement and, if a transfer failed, makes
    // subscribe() ask for a reset, so the loop starts from what the replica holds.
    reconnect(false);
    // Each pass stands for a batch that arrived whole and was acknowledged, so the declared
    // position follows the replica at once. Fifty passes only bound the loop.
    for (int i = 0; i < 50; ++i) {
      auto batch = publisher_.prepare(declared_cursor_, declared_lower_, false);
      if (!batch) return "prepare failed: " + batch.error();
      if (!*batch) break;
      const std::string digest = std::to_string(++delivery_);
      auto applied = replica_.apply(std::move(**batch), delivery_, digest);
      if (!applied) return "apply at rest failed: " + applied.error();
      declared_cursor_ = replica_.cursor();
      declared_lower_ = replica_.lower();
    }
    if (!(replica_.root() == publisher_.root())) return "roots differ";
    if (replica_.total() != publisher_.rows().size()) return "totals differ";
    for (const auto& [id, row] : publisher_.rows()) {
      // The replica may hold a window of the rows: one whose key lies under the lower bound may be
      // absent, yet it still counts in total() above.
      const bool inside = !replica_.lower() || row.key >= *replica_.lower();
      auto held = replica_.rows().find(id);
      if (inside && (held == replica_.rows().end() || !(held->second == row.value))) return "row " + id + " differs";
    }
    // The loop above cannot see a row that the publisher has dropped and the replica still holds,
    // so this one looks from the other side.
    for (const auto& [id, row] : replica_.rows())
      if (!publisher_.rows().contains(id)) return "row " + id + " is stale";
    if (replica_.state_bytes() > state_limit || replica_.rows().size() > row_limit) return "bound exceeded";
    // A same-binding reconnect within the journal resumes without a reset.
    edit();
    reconnect(false);
    auto resumed = publisher_.prepare(declared_cursor_, declared_lower_, false);
    if (resumed && *resumed && (*resumed)->reset) return "same-binding reconnect reset";
    return {};
  }

 private:
  // n must be at least 1: with 0 the upper end n - 1 would wrap to the largest value.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
  // EXPECT only records the failure; the HasFailure check after the step stops the run and names
  // the seed.
  void edit_ok(const base::Status& s) { EXPECT_TRUE(s) << s.error(); }

  Json metadata(bool trimmed) {
    return *Json::parse(std::string(R"({"display_name":"A","provider":"codex","trimmed":)") +
                        (trimmed ? "true" : "false") + "}");
  }
  Json board() {
    std::vector<Member> tasks;
    for (int i = 0; i < 5; ++i) tasks.push_back({"t" + std::to_string(i), Json::unsigned_integer(below(4))});
    return Json::object({{"gauge", Json::unsigned_integer(below(3))}, {"tasks", Json::object(std::move(tasks))},
                         {"log", *Json::string(std::string(below(20), 'l'))}});
  }
  // row(7, 3) gives id "r7", key [7,0,0,0] and output "ooo", so chronology follows n.
  Json row(std::size_t n, std::size_t length) {
    return *Json::parse(R"({"id":"r)" + std::to_string(n) + R"(","key":[)" + std::to_string(n) +
                        R"(,0,0,0],"output":")" + std::string(length, 'o') + "\"}");
  }

  std::string edit() {
    if (!conversation_) {
      if (chance(50)) edit_ok(publisher_.value(board()));
      else edit_ok(publisher_.field("gauge", Json::unsigned_integer(below(5))));
      return "edit";
    }
    switch (below(4)) {
      case 0: edit_ok(publisher_.value(metadata(chance(50)))); return "value";
      case 1: {
        std::set<std::string, std::less<>> keep;
        for (const auto& [id, r] : publisher_.rows())
          if (chance(80)) keep.insert(id);
        edit_ok(publisher_.retain_rows(keep));
        return "retain_rows";
      }
      default: {
        const std::size_t n = below(80);
        const auto* held = publisher_.rows().contains("r" + std::to_string(n)) ? &publisher_.rows().at("r" + std::to_string(n)) : nullptr;
        // A held row only grows, by 0 to 299 bytes of the same letter, so its new output begins
        // with the old one, as with streamed text.
        const std::size_t length = held ? held->value.find("output")->text().size() + below(300) : below(3000);
        edit_ok(publisher_.row(row(n, length), 1));
        return "row";
      }
    }
  }

  void subscribe() {
    // A viewer whose last transfer failed asks for a reset with the highest sequence.
    declared_cursor_ = replica_.cursor();
    // failed_ must be read here before it is cleared below, or the reset would never be asked for.
    if (declared_cursor_ && failed_) declared_cursor_->sequence = UINT64_MAX;
    declared_lower_ = replica_.lower();
    failed_ = false;
    waiting_ = false;
  }

  std::string sample(bool history) {
    // One batch is in flight at a time. Older history needs a lower bound to reach back from, and
    // only conversations have rows here.
    if (waiting_ || (history && !(conversation_ && declared_lower_))) return "sample skipped";
    auto batch = publisher_.prepare(declared_cursor_, declared_lower_, history);
    if (!batch) return "sample refused: " + batch.error();
    if (!*batch) return "up to date";
    auto out = Outgoing::make("sub-" + std::to_string(subscription_), ++delivery_, **batch);
    if (!out) return "outgoing refused";
    // The position the replica must reach before deliver() counts the batch as acknowledged.
    expected_ = {(*batch)->cursor, (*batch)->lower};
    while (auto p = out->next_packet()) link_.push_back(std::move(*p));
    waiting_ = true;
    return "sampled " + std::to_string(link_.size());
  }

  std::string deliver() {
    if (link_.empty()) return "idle";
    const std::size_t at = chance(70) ? 0 : below(link_.size());
    std::string packet = link_[at];
    // A kept packet stays in the link even past its batch's acknowledgement, so it can arrive
    // among the packets of a later batch.
    if (!chance(20)) link_.erase(link_.begin() + static_cast<std::ptrdiff_t>(at));  // else it repeats later
    if (chance(10)) return "dropped";
    auto result = assembly_.accept(packet, now_);
    if (!result) {
      failed_ = true;
      return "packet refused: " + result.error();
    }
    if (!*result) return "chunk";
    // A refused apply must change nothing, so the replica's text is taken before and compared
    // after.
    const std::string before = replica_.document_value("s").compact();
    auto applied = replica_.apply(std::move((*result)->batch), (*result)->delivery, (*result)->digest);
    if (!applied) {
      EXPECT_EQ(replica_.document_value("s").compact(), before) << "a refused apply changed the replica";
      failed_ = true;
      return "apply refused: " + applied.error();
    }
    // The replica has moved on but waiting_ stays set, so nothing new is sampled until a reconnect
    // declares the replica's position afresh.
    if (chance(15)) return "ack lost";
    if (*applied && expected_ && replica_.cursor() == expected_->first && replica_.lower() == expected_->second) {
      declared_cursor_ = replica_.cursor();
      declared_lower_ = replica_.lower();
      waiting_ = false;
    }
    return "applied";
  }

  std::string expire() {
    now_ += std::chrono::seconds(31);
    for (const auto& id : assembly_.expire(now_)) {
      (void)id;
      failed_ = true;
    }
    // failed_ is set before this call because subscribe(), at the end of reconnect(), turns it
    // into the reset request.
    if (waiting_) return reconnect(false);  // an unacknowledged batch ends the session
    return "expired";
  }

  std::string reconnect(bool new_incarnation) {
    if (new_incarnation) {
      // The binding changes first, so that the fresh publisher and the replica's reconnect below
      // both get the new incarnation.
      binding_.host_incarnation += "x";
      Publisher fresh(binding_, binding_.host_incarnation + ":1", document_);
      move_state(fresh);
      ++evicted_;
    }
    replica_.reconnect(binding_);
    link_.clear();
    assembly_ = Assembly();
    delivery_ = 0;
    ++subscription_;
    // Comes last, since it declares the position the replica has after its own reconnect.
    subscribe();
    return new_incarnation ? "reconnected, new incarnation" : "reconnected";
  }

  std::string evict() {
    // The first publisher is "inc:1", so the first eviction gives "inc:2" and the next "inc:3"; as
    // evicted_ only grows, no name comes back. The link and waiting_ are left alone, so packets of
    // the old publisher can still arrive.
    Publisher fresh(binding_, binding_.host_incarnation + ":" + std::to_string(2 + evicted_++), document_);
    move_state(fresh);
    return "evicted";
  }

  void move_state(Publisher& fresh) {
    edit_ok(fresh.value(publisher_.root()));
    for (const auto& [id, r] : publisher_.rows()) edit_ok(fresh.row(r.value, r.revision));
    // Replaced only now, because the lines above still read the old publisher's value and rows.
    publisher_ = std::move(fresh);
  }

  std::mt19937_64 rng_;
  // Declared before the publisher and the replica, whose constructors take it; members are built
  // in this order.
  StreamBinding binding_{"ws", "inc"};
  Document document_;
  Publisher publisher_;
  Replica replica_;
  bool conversation_;
  Assembly assembly_;
  std::deque<std::string> link_;
  // A hand-driven clock that only expire() advances, so no outcome depends on real time.
  document_wire::Clock::time_point now_ = document_wire::Clock::time_point{} + std::chrono::hours(1);
  // What the publisher is told of the viewer's position; after a lost acknowledgement it lags
  // behind the replica.
  std::optional<Cursor> declared_cursor_;
  LowerBound declared_lower_;
  std::optional<std::pair<Cursor, LowerBound>> expected_;
  std::uint64_t delivery_ = 0;
  std::uint64_t subscription_ = 0;
  int evicted_ = 0;
  bool waiting_ = false;
  bool failed_ = false;
};

TEST(DocumentConvergenceProperty, ReplicasReachThePublishersStateOverALossyLink) {
  const std::uint64_t seeds = setting("LOOMHALL_PROPERTY_SEEDS", 12);
  const std::uint64_t first = setting("LOOMHALL_PROPERTY_FIRST_SEED", 1);
  for (std::uint64_t seed = first; seed < first + seeds; ++seed) {
    // Every third seed runs the manager document: with the defaults, seeds 3, 6, 9 and 12, against
    // eight conversations.
    Link run(seed, seed % 3 != 0);
    for (int step = 0; step < 300; ++step) {
      const std::string what = run.step();
      ASSERT_FALSE(HasFailure()) << "seed " << seed << " step " << step << ": " << what;
    }
    const std::string broken = run.settle();
    ASSERT_TRUE(broken.empty()) << "seed " << seed << ": " << broken;
  }
}

}  // namespace

}  // namespace workspace_document_convergence_test
