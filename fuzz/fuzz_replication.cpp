// Feeds arbitrary bytes to every reader of document replication and the record stream. The first
// byte picks the road: packets into the transfer assembly and on into a replica, a batch text into
// a replica, a value and a patch list into the applier and the difference, the document, request
// and page readers with the paged assembly, or stream messages into a viewer stream. A refusal must
// leave its receiver unchanged; what is accepted must keep every measure exact.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "workspace_document/document.hpp"
#include "workspace_document_sync/replica.hpp"
#include "workspace_document_wire/document_wire.hpp"
#include "workspace_replication/records.hpp"

namespace {

using namespace workspace_replication;
using namespace workspace_replication::documents;

void check(bool ok) {
  if (!ok) std::abort();
}

// Pieces of the input split at newlines.
std::vector<std::string_view> lines(std::string_view in) {
  std::vector<std::string_view> out;
  while (!in.empty()) {
    const auto end = in.find('\n');
    out.push_back(in.substr(0, end));
    if (end == std::string_view::npos) break;
    in.remove_prefix(end + 1);
  }
  return out;
}

// Length-prefixed pieces: two bytes of length, then the bytes.
std::vector<std::string_view> framed(std::string_view in) {
  std::vector<std::string_view> out;
  while (in.size() >= 2) {
    const std::size_t n = (static_cast<unsigned char>(in[0]) << 8) | static_cast<unsigned char>(in[1]);
    in.remove_prefix(2);
    out.push_back(in.substr(0, n));
    in.remove_prefix(std::min(n, in.size()));
  }
  return out;
}

void check_replica(const Replica& r) {
  std::uint64_t state = r.root().encoded_size();
  for (const auto& [id, row] : r.rows()) state += row.encoded_size();
  check(state == r.state_bytes());
  check(r.root().encoded_size() == r.root().compact().size());
}

void into_replica(std::optional<Replica>& replica, Batch batch, std::uint64_t delivery, const std::string& digest) {
  if (!replica) replica.emplace(batch.binding, batch.document);
  const std::string before = replica->document_value("s").compact();
  const auto cursor = replica->cursor();
  auto applied = replica->apply(std::move(batch), delivery, digest);
  if (!applied) {
    check(replica->document_value("s").compact() == before);
    check(replica->cursor() == cursor);
  }
  check_replica(*replica);
}

void packets(std::string_view in) {
  document_wire::Assembly assembly;
  std::optional<Replica> replica;
  const auto now = document_wire::Clock::time_point{} + std::chrono::hours(1);
  for (std::string_view p : framed(in)) {
    const auto reserved = assembly.reserved();
    auto result = assembly.accept(p, now);
    if (!result) continue;
    if (*result) into_replica(replica, std::move((*result)->batch), (*result)->delivery, (*result)->digest);
    check(assembly.reserved() <= document_wire::assembly_limit);
    (void)reserved;
  }
}

void batch_text(std::string_view in) {
  auto batch = read_batch(in);
  if (!batch) return;
  auto text = documents::batch_text(*batch);
  check(text.has_value());
  auto again = read_batch(*text);
  check(again && *documents::batch_text(*again) == *text);
  std::optional<Replica> replica;
  into_replica(replica, *batch, 1, "a");
  into_replica(replica, std::move(*batch), 1, "a");
}

// An array of byte numbers as the byte array that holds the same value; none for other values.
std::optional<Json> as_byte_array(const Json& v) {
  if (!v.is_array()) return std::nullopt;
  std::string bytes;
  for (const Json& item : v.items()) {
    if (item.kind() != Kind::unsigned_integer || item.as_unsigned() > 255) return std::nullopt;
    bytes += static_cast<char>(item.as_unsigned());
  }
  return Json::byte_array(std::move(bytes));
}

void patches(std::string_view in) {
  const auto split = in.find('\n');
  if (split == std::string_view::npos) return;
  auto value = Json::parse(in.substr(0, split));
  auto list = read_patches(in.substr(split + 1));
  if (!value || !list) return;
  Json applied = *value;
  if (apply_patches(applied, *list)) {
    check(applied.encoded_size() == applied.compact().size());
    const Patches there = difference(*value, applied);
    check(there.size() <= max_patches);
    Json again = *value;
    check(apply_patches(again, there).has_value());
    check(again == applied);
    const Patches back = difference(applied, *value);
    Json restored = applied;
    check(apply_patches(restored, back).has_value() && restored == *value);
    // Held as bytes, the same arrays give the same patches and take the same list to the same text.
    const auto packed = as_byte_array(*value);
    if (const auto packed_after = as_byte_array(applied); packed && packed_after) {
      std::string plain_text, packed_text;
      check(write_patches(plain_text, there) && write_patches(packed_text, difference(*packed, *packed_after)));
      check(plain_text == packed_text);
    }
    if (packed) {
      check(*packed == *value && packed->compact() == value->compact());
      Json held = *packed;
      check(apply_patches(held, *list).has_value() && held.compact() == applied.compact());
      check(held.encoded_size() == applied.encoded_size());
    }
  }
  std::string text;
  if (write_patches(text, *list)) {
    auto reread = read_patches(text);
    std::string text_again;
    check(reread && write_patches(text_again, *reread) && text_again == text);
  }
}

void readers(std::string_view in) {
  workspace_document::Assembly assembly;
  for (std::string_view line : lines(in)) {
    if (auto d = workspace_document::read_document(line)) {
      check(workspace_document::read_document(d->key())->key() == d->key());
    }
    (void)base::json::read<workspace_document::Request>(line);
    (void)read_request(line);
    if (auto page = base::json::read<workspace_document::Page>(line)) {
      const auto collected = assembly.collected();
      auto result = assembly.apply(*page);
      if (!result && result.error() != "Document digest mismatch") check(assembly.collected() == collected);
    }
  }
}

void stream(std::string_view in) {
  ViewerStream viewer(StreamBinding{"w", "h"});
  for (std::string_view line : lines(in)) {
    auto message = read_message(line);
    if (!message) continue;
    auto text = write_message(*message);
    check(text && read_message(*text).has_value());
    const auto records = viewer.records();
    const auto cursor = viewer.cursor();
    auto status = viewer.apply(std::move(*message));
    if (!status) {
      check(viewer.records() == records);
      check(viewer.cursor() == cursor);
    }
    check(validate_records(viewer.records()).has_value());
  }
}

}  // namespace

namespace {

// Room for the seed's three packets (a whole batch); a longer input runs the same readers again
// over more of the same, at the cost of many short inputs.
// fuzz_replication.options gives the runner the same bound.
constexpr std::size_t max_input = 24576;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > max_input) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: packets(in); break;
    case 1: batch_text(in); break;
    case 2: patches(in); break;
    case 3: readers(in); break;
    default: stream(in); break;
  }
  return 0;
}
