// The JSON form of the receipt, audit and diagnostic records, instantiated here once (see
// journal_records.hpp).

#include "base/json/ids_codec.hpp"
#include "manager_state/journal_records.hpp"

namespace manager {

using base::json::field;

// Unknown keys are skipped with their values in the three receipt records.
inline auto json_record(base::json::tag<ToolReceipt>) {
  using R = ToolReceipt;
  return base::json::record<R>(field("namespace", &R::namespace_), field("call_id", &R::call_id),
                               field("actor_id", &R::actor_id), field("canonical_digest", &R::canonical_digest),
                               field("class", &R::class_), field("body", &R::body),
                               field("total_bytes", &R::total_bytes), field("digest", &R::digest))
      .named("ToolReceipt")
      .positional();
}

inline auto json_record(base::json::tag<ReceiptTombstone>) {
  using R = ReceiptTombstone;
  return base::json::record<R>(field("namespace", &R::namespace_), field("call_id", &R::call_id),
                               field("actor_id", &R::actor_id), field("canonical_digest", &R::canonical_digest),
                               field("class", &R::class_), field("digest", &R::digest))
      .named("ReceiptTombstone")
      .positional();
}

inline auto json_record(base::json::tag<ReceiptNamespace>) {
  using R = ReceiptNamespace;
  return base::json::record<R>(field("namespace", &R::namespace_), field("actor_id", &R::actor_id),
                               field("retired", &R::retired),
                               field("provider_session_digest", &R::provider_session_digest).or_default())
      .named("ReceiptNamespace")
      .positional();
}

inline auto json_record(base::json::tag<AuditRecord>) {
  using R = AuditRecord;
  return base::json::record<R>(field("sequence", &R::sequence), field("actor", &R::actor),
                               field("action", &R::action), field("detail", &R::detail))
      .named("AuditRecord")
      .deny_unknown()
      .positional();
}

// Unknown keys are skipped with their values.
inline auto json_record(base::json::tag<PayloadDiagnostic>) {
  using R = PayloadDiagnostic;
  return base::json::record<R>(field("gate", &R::gate), field("limit", &R::limit), field("actual", &R::actual),
                               field("dominant_field", &R::dominant_field),
                               field("dominant_bytes", &R::dominant_bytes), field("request_id", &R::request_id),
                               field("digest", &R::digest))
      .named("PayloadDiagnostic")
      .positional();
}

}  // namespace manager

BASE_JSON_DEFINE_CODEC(manager::ToolReceipt)
BASE_JSON_DEFINE_CODEC(manager::ReceiptTombstone)
BASE_JSON_DEFINE_CODEC(manager::ReceiptNamespace)
BASE_JSON_DEFINE_CODEC(manager::AuditRecord)
BASE_JSON_DEFINE_CODEC(manager::PayloadDiagnostic)
