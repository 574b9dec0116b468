#pragma once
// The durable history beside the working state: receipts of state-changing tool calls with their
// tombstones and namespaces, the audit trail, and the diagnostics of refused payloads.
//
// JSON form as in task_records.hpp. Unknown keys are skipped in the receipt records and payload
// diagnostics and refused in audit records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/ids.hpp"
#include "base/json/codec.hpp"

namespace manager {

using base::AgentId;

enum class ReceiptClass : std::uint8_t { Applied, Failed, Uncertain };

struct ToolReceipt {
  std::string namespace_;
  std::string call_id;
  AgentId actor_id;
  std::string canonical_digest;
  ReceiptClass class_ = ReceiptClass::Applied;
  std::optional<std::string> body;  // none when dropped to keep within the body budget
  std::uint64_t total_bytes = 0;
  std::string digest;
  bool operator==(const ToolReceipt&) const = default;
};

struct ReceiptTombstone {
  std::string namespace_;
  std::string call_id;
  AgentId actor_id;
  std::string canonical_digest;
  ReceiptClass class_ = ReceiptClass::Applied;
  std::string digest;
  bool operator==(const ReceiptTombstone&) const = default;
};

struct ReceiptNamespace {
  std::string namespace_;
  AgentId actor_id;
  bool retired = false;
  std::string provider_session_digest;  // missing: empty
  bool operator==(const ReceiptNamespace&) const = default;
};

struct AuditRecord {
  std::uint64_t sequence = 0;
  std::string actor;
  std::string action;
  std::string detail;
  bool operator==(const AuditRecord&) const = default;
};

struct PayloadDiagnostic {
  std::string gate;
  std::uint64_t limit = 0;
  std::uint64_t actual = 0;
  std::string dominant_field;
  std::uint64_t dominant_bytes = 0;
  std::string request_id;
  std::string digest;
  bool operator==(const PayloadDiagnostic&) const = default;
};

inline auto json_enum(base::json::tag<ReceiptClass>) {
  return base::json::enumeration<ReceiptClass>({{ReceiptClass::Applied, "applied"},
                                                {ReceiptClass::Failed, "failed"},
                                                {ReceiptClass::Uncertain, "uncertain"}})
      .named("ReceiptClass")
      .object_form();
}

}  // namespace manager

BASE_JSON_DECLARED_CODEC(manager::ToolReceipt);
BASE_JSON_DECLARED_CODEC(manager::ReceiptTombstone);
BASE_JSON_DECLARED_CODEC(manager::ReceiptNamespace);
BASE_JSON_DECLARED_CODEC(manager::AuditRecord);
BASE_JSON_DECLARED_CODEC(manager::PayloadDiagnostic);
