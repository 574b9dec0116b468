#pragma once
// What passes between a document's publisher and its replicas: the cursor naming a publisher
// state, the lower bound of a conversation window, the batch of changes, and the viewer's requests.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "workspace_document/document.hpp"
#include "workspace_document_sync/difference.hpp"
#include "workspace_replication/binding.hpp"

namespace workspace_replication::documents {

using workspace_document::Document;

struct Cursor {
  std::string epoch;
  std::uint64_t sequence = 0;
  friend bool operator==(const Cursor&, const Cursor&) = default;
};

// The chronology key of the oldest transcript row a viewer holds; none: back to the first row.
using LowerBound = std::optional<ChronologyKey>;

struct Batch {
  std::uint16_t version = 1;
  StreamBinding binding;
  Document document;
  bool reset = false;
  std::optional<Cursor> base;
  LowerBound base_lower;
  Cursor cursor;
  LowerBound lower;
  bool more = false;
  std::uint64_t total = 0;
  std::vector<Delta> changes;
};

inline constexpr std::uint64_t batch_text_limit = 33619968;

// The compact text of a batch, appended to `out`; fails only when a value cannot be written. A
// watcher, if given, is told about every `step` bytes as the text grows.
base::Status write_batch(std::string& out, const Batch& batch, base::json::TextWriter::Watcher* watcher = nullptr,
                         std::size_t step = 0);
base::Result<std::string> batch_text(const Batch& batch);
base::Result<Batch> read_batch(std::string_view text);

// The cursor as an in-memory value, {"epoch","sequence"}.
Json cursor_value(const Cursor& cursor);

namespace request {
struct Subscribe {
  Document document;
  std::optional<Cursor> cursor;
  LowerBound lower;
};
struct Ack {
  std::uint64_t delivery = 0;
  Cursor cursor;
  LowerBound lower;
};
struct Unsubscribe {};
struct History {
  ChronologyKey before{};
};
// The owner's own request to prepare one batch; it never travels.
struct Sample {
  LowerBound lower;
  std::optional<Cursor> cursor;
  Document document;
  bool history = false;
};
}  // namespace request

using WireRequest = std::variant<request::Subscribe, request::Ack, request::Unsubscribe, request::History>;
using Request = std::variant<request::Subscribe, request::Ack, request::Unsubscribe, request::History, request::Sample>;

base::Result<Request> read_request(const base::json::Value& value);
base::Result<Request> read_request(std::string_view text);
// Fails for a `Sample`, which is never written.
base::Result<std::string> write_request(const Request& request);
base::Result<WireRequest> wire_request(const Request& request);

}  // namespace workspace_replication::documents

BASE_JSON_DECLARED_CODEC(workspace_replication::documents::Cursor);
BASE_JSON_DECLARED_CODEC(workspace_replication::documents::Batch);
BASE_JSON_DECLARED_CODEC(workspace_replication::documents::WireRequest);
