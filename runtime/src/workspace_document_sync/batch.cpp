/*
 * Turns batches and viewer requests into compact JSON text and back. The record descriptions name
 * the fields of each type, and the codecs defined at the end put them to use in the read and write
 * functions. Writing a batch first estimates its length, so that the buffer can be reserved in one
 * go; reading parses into a temporary tree and builds the batch from that. Requests cross between
 * two variants: WireRequest holds what may travel, while Request adds the owner's Sample, which is
 * refused on the way out and cannot come in.
 */
#include "workspace_document_sync/batch.hpp"

#include <boost/json/monotonic_resource.hpp>

#include "base/json/secret_json.hpp"

namespace workspace_replication::documents {

inline auto json_record(base::json::tag<Cursor>) {
  using base::json::field;
  return base::json::record<Cursor>(field("epoch", &Cursor::epoch), field("sequence", &Cursor::sequence))
      .named("Cursor")
      .deny_unknown();
}

inline auto json_record(base::json::tag<Batch>) {
  using base::json::field;
  // These strings are the names in the text, so changing one here alone would break the exchange
  // with an end that still uses the old name.
  return base::json::record<Batch>(field("version", &Batch::version), field("binding", &Batch::binding),
                                   field("document", &Batch::document), field("reset", &Batch::reset),
                                   field("base", &Batch::base), field("base_lower", &Batch::base_lower),
                                   field("cursor", &Batch::cursor), field("lower", &Batch::lower),
                                   field("more", &Batch::more), field("total", &Batch::total),
                                   field("changes", &Batch::changes))
      .named("Batch")
      .deny_unknown();
}

namespace request {
inline auto json_record(base::json::tag<Subscribe>) {
  using base::json::field;
  return base::json::record<Subscribe>(field("document", &Subscribe::document), field("cursor", &Subscribe::cursor),
                                       field("lower", &Subscribe::lower))
      .named("Subscribe")
      .deny_unknown();
}
inline auto json_record(base::json::tag<Ack>) {
  using base::json::field;
  return base::json::record<Ack>(field("delivery", &Ack::delivery), field("cursor", &Ack::cursor).required(),
                                 field("lower", &Ack::lower))
      .named("Ack")
      .deny_unknown();
}
inline auto json_record(base::json::tag<Unsubscribe>) { return base::json::record<Unsubscribe>().deny_unknown(); }
inline auto json_record(base::json::tag<History>) {
  using base::json::field;
  return base::json::record<History>(field("before", &History::before)).named("History").deny_unknown();
}
inline auto json_variant(base::json::tag<WireRequest>) {
  // The names stand in the order of the alternatives of WireRequest, so the two lists have to
  // change together: "ack" comes second here and Ack is the second alternative.
  return base::json::tagged<WireRequest>("operation", {"subscribe", "ack", "unsubscribe", "history"}).named("Request");
}
}  // namespace request

namespace {

// About the length of the batch's text, from the sizes its values keep, so that the writer fills
// one buffer instead of growing (and wiping) it on the way to 32 MiB.
std::uint64_t text_estimate(const Batch& batch) {
  // The result is a hint for reserve and nothing more: too low costs some growth, too high some
  // unused room.
  std::uint64_t total = 512 + batch.cursor.epoch.size() + (batch.base ? batch.base->epoch.size() : 0);
  const auto path_size = [](const Path& path) {
    std::uint64_t size = 2;
    // An index takes up to 20 digits and a comma, a name its two quotes and a comma; escapes
    // inside names are not counted. A path of "rows" and 12 is estimated at 2 + 7 + 21 = 30.
    for (const Segment& s : path) size += s.is_index() ? 21 : s.as_name().size() + 3;
    return size;
  };
  const auto patches_size = [&](const Patches& patches) {
    std::uint64_t size = 2;
    for (const Patch& p : patches) {
      size += 64 + path_size(path_of(p));
      // Values already know their encoded size, so none is written just to be measured. Raw text
      // gets an eighth on top, since escapes can lengthen it.
      if (const auto* set = std::get_if<patch::Set>(&p)) size += set->value.encoded_size();
      else if (const auto* splice = std::get_if<patch::Splice>(&p))
        for (const Json& item : splice->items) size += item.encoded_size() + 1;
      else if (const auto* text = std::get_if<patch::Text>(&p)) size += text->text.size() + text->text.size() / 8;
    }
    return size;
  };
  for (const Delta& change : batch.changes) {
    total += 32;
    if (const auto* root = std::get_if<delta::Root>(&change)) total += patches_size(root->patches);
    else if (const auto* put = std::get_if<delta::Put>(&change)) total += put->row.encoded_size();
    else if (const auto* row = std::get_if<delta::Row>(&change)) total += row->id.size() + patches_size(row->patches);
    else total += std::get<delta::Remove>(change).id.size();
  }
  return total;
}

}  // namespace

base::Status write_batch(std::string& out, const Batch& batch, base::json::TextWriter::Watcher* watcher,
                         std::size_t step) {
  // The cap keeps an outsized estimate from reserving more than 33619968 + 65536 bytes beyond what
  // `out` already holds; it does not limit the text itself.
  out.reserve(out.size() + std::min<std::uint64_t>(text_estimate(batch), batch_text_limit + 65536));
  return base::json::append_compact(out, batch, watcher, step);
}

base::Result<std::string> batch_text(const Batch& batch) {
  std::string out;
  if (auto status = write_batch(out, batch); !status) return base::fail(std::move(status.error()));
  return out;
}

base::Result<Batch> read_batch(std::string_view text) {
  base::json::ReadLimits limits;
  limits.max_bytes = batch_text_limit;
  // The parsed tree lives only until the batch is built from it: one arena, freed at once.
  boost::json::monotonic_resource arena;
  // The tree takes its memory from `arena`, so `arena` has to be declared first and outlive `doc`.
  auto doc = base::json::parse(text, limits, &arena);
  if (!doc) return base::fail(std::move(doc.error()));
  base::json::ReadContext cx;
  cx.check_utf8 = false;  // the reader has checked the text
  Batch out{};
  if (!base::json::Codec<Batch>::read(*doc, out, cx)) return base::fail(cx.sentence(text));
  return out;
}

Json cursor_value(const Cursor& cursor) {
  auto epoch = Json::string(cursor.epoch);
  // An epoch that is not valid UTF-8 cannot become a Json string and is given as null. The two
  // names are already in ascending order, which spares Json::object its sort.
  return Json::object({{"epoch", epoch ? *epoch : Json()}, {"sequence", Json::unsigned_integer(cursor.sequence)}});
}

namespace {
// Each wire alternative is also an alternative of Request, so the visit merely moves it across; no
// wire input can turn into a Sample.
Request from_wire(WireRequest wire) {
  return std::visit([](auto&& r) -> Request { return std::move(r); }, std::move(wire));
}
}  // namespace

base::Result<Request> read_request(const base::json::Value& value) {
  auto wire = base::json::from_value<WireRequest>(value);
  if (!wire) return base::fail(std::move(wire.error()));
  return from_wire(std::move(*wire));
}

base::Result<Request> read_request(std::string_view text) {
  auto wire = base::json::read<WireRequest>(text);
  if (!wire) return base::fail(std::move(wire.error()));
  return from_wire(std::move(*wire));
}

base::Result<WireRequest> wire_request(const Request& r) {
  if (std::holds_alternative<request::Sample>(r)) return base::fail("Owner samples are never written");
  return std::visit(
      [](const auto& x) -> WireRequest {
        // The lambda is compiled for Sample too, so that case needs some value of the right type;
        // the check above returns before it can be reached.
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, request::Sample>) return request::Unsubscribe{};
        else return x;
      },
      r);
}

base::Result<std::string> write_request(const Request& r) {
  auto wire = wire_request(r);
  if (!wire) return base::fail(std::move(wire.error()));
  return base::json::to_compact(*wire);
}

}  // namespace workspace_replication::documents

BASE_JSON_DEFINE_CODEC(workspace_replication::documents::Cursor)
BASE_JSON_DEFINE_CODEC(workspace_replication::documents::Batch)
BASE_JSON_DEFINE_CODEC(workspace_replication::documents::WireRequest)
