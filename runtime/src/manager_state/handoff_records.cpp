#include "manager_state/handoff_records.hpp"

#include <set>
#include <utility>

#include "base/json/ids_codec.hpp"

namespace manager {

using base::json::field;

inline auto json_record(base::json::tag<HandoffReceipt>) {
  using R = HandoffReceipt;
  return base::json::record<R>(field("task_id", &R::task_id), field("revision", &R::revision),
                               field("rule", &R::rule), field("state", &R::state), field("detail", &R::detail),
                               field("successor", &R::successor))
      .named("HandoffReceipt")
      .deny_unknown()
      .positional();
}

inline auto json_record(base::json::tag<HandoffJournal>) {
  using R = HandoffJournal;
  return base::json::record<R>(field("initialized", &R::initialized).or_default(),
                               field("cursors", &R::cursors).or_default(), field("receipts", &R::receipts).or_default())
      .named("HandoffJournal")
      .deny_unknown()
      .positional();
}

base::Status HandoffJournal::validate() const {
  if (receipts.size() > max_handoff_receipts || cursors.size() > max_handoff_cursors)
    return base::fail("Handoff journal capacity exceeded");
  std::set<std::pair<ManagedTaskId, std::uint64_t>> seen;
  for (const HandoffReceipt& receipt : receipts) {
    if (!seen.emplace(receipt.task_id, receipt.revision).second || receipt.detail.size() > max_handoff_detail_bytes ||
        (receipt.rule && receipt.rule->text.size() > max_handoff_rule_text_bytes))
      return base::fail("Invalid or duplicate handoff receipt");
  }
  return base::ok();
}

}  // namespace manager

BASE_JSON_DEFINE_CODEC(manager::HandoffReceipt)
BASE_JSON_DEFINE_CODEC(manager::HandoffJournal)
