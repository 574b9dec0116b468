// The inspect call: dispatch between its four modes, the single-section pages and the multi-record
// pages. Each page is cut from the compact canonical text of its selection, written once per call
// into one buffer, and its revision is taken from that same buffer.

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash.hpp"
#include "base/json/access.hpp"
#include "control_center/control_center.hpp"
#include "manager_context/manager_context.hpp"

namespace manager_context {
namespace {

using base::json::unsigned_of;

// Every member that some mode of inspect accepts. The dispatcher checks this union first; the
// control-centre and multi-record modes then check their own narrower lists, so a name used by one
// mode is still refused when it is mixed into another.
constexpr std::array<std::string_view, 11> argument_names = {
    "view", "since_revision", "records", "limit", "section", "id", "offset", "next_offset", "nextOffset", "revision",
    "correlation_id"};
constexpr std::array<std::string_view, 3> offset_names = {"offset", "next_offset", "nextOffset"};

constexpr std::string_view section_instructions =
    "Concatenate content chunks as JSON. Pass revision with subsequent offsets; restart at 0 on revision conflict.";
constexpr std::string_view records_instructions =
    "Continue each record independently with its record_revision and next_offset. Restart only a conflicted record "
    "at offset 0.";

// Borrows the string's bytes, so the result lives only as long as the JSON value it came from;
// text_value goes the other way and copies into a new value.
std::string_view view_of(const boost::json::string& text) { return {text.data(), text.size()}; }
Value text_value(std::string_view text) { return Value(boost::json::string_view(text.data(), text.size())); }

// Null means that the name is absent. A member present as JSON null still gives a pointer, which
// the dispatcher relies on when it picks a mode by presence.
const Value* member(const Object& object, std::string_view key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &found->value();
}

// An optional member: one given as null reads as absent.
const Value* given(const Object& object, std::string_view key) {
  const Value* value = member(object, key);
  return value && !value->is_null() ? value : nullptr;
}

template <std::size_t N>
bool names_within(const Object& object, const std::array<std::string_view, N>& names) {
  // True for an empty object as well, so a required member needs its own check afterwards.
  return std::all_of(object.begin(), object.end(), [&](const auto& entry) {
    return std::find(names.begin(), names.end(), std::string_view(entry.key())) != names.end();
  });
}

// UTF-8 continuation bytes have the form 10xxxxxx: in "é" (C3 A9), A9 & C0 is 80 and matches,
// while C3 & C0 is C0 and does not.
bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Inside the text and not at the start of a character.
bool splits_character(std::string_view text, std::uint64_t offset) {
  // Offset 0 and the end of the text are boundaries by definition; testing the size first also
  // keeps the index in range.
  return offset > 0 && offset < text.size() && is_continuation(text[offset]);
}

// The end of a page of at most `step` bytes from `offset`, moved back to a character boundary.
// The step is at least 4 bytes and the text is valid UTF-8, so the page keeps at least one
// character.
std::size_t page_end(std::string_view text, std::size_t offset, std::uint64_t step) {
  if (offset >= text.size()) return text.size();
  // Comparing the remaining length with the step avoids computing offset + step, which could
  // overflow. With "abcé" (5 bytes), offset 0 and step 4, the end starts at 4, falls on the second
  // byte of "é" and moves back to 3, so the page is "abc" and the next one begins with the whole
  // "é".
  std::size_t end = text.size() - offset <= step ? text.size() : offset + static_cast<std::size_t>(step);
  while (end > offset + 1 && end < text.size() && is_continuation(text[end])) --end;
  return end;
}

// The byte length of the UTF-8 character that starts with `lead`.
std::size_t character_length(char lead) {
  // Tested from the longest form down, so the first threshold reached decides: C3 gives 2, E2
  // gives 3, F0 gives 4. It expects a lead byte; a continuation byte would count as 1, which is
  // why callers rule out split offsets first.
  const auto byte = static_cast<unsigned char>(lead);
  if (byte >= 0xF0) return 4;
  if (byte >= 0xE0) return 3;
  if (byte >= 0xC0) return 2;
  return 1;
}

// The first record of an array whose "id", or else whose "agent_id", is the number.
const Value* find_record(const Value& section, std::uint64_t id) {
  const auto* records = section.if_array();
  if (!records) return nullptr;
  for (const Value& record : *records) {
    // Both members are tested on one record before moving to the next, so array order decides: for
    // 7, a first record with agent_id 7 is returned even if a later one has id 7. A member without
    // a number gives an empty optional, which never equals the id.
    if (unsigned_of(base::json::member(record, "id")) == id || unsigned_of(base::json::member(record, "agent_id")) == id)
      return &record;
  }
  return nullptr;
}

Value offset_value(std::size_t end, std::size_t total) {
  // Null tells the client that there is no further page: end 300 of 1000 gives 300, end 1000 of
  // 1000 gives null.
  return end < total ? Value(static_cast<std::uint64_t>(end)) : Value(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Single-section mode.

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The messages of one exchange, in the section's order, written as one array.
void write_exchange(base::json::TextWriter& writer, const Array& deliveries, std::string_view correlation) {
  // An exchange without messages is still written, as "[]", so an unknown correlation identifier
  // yields a short page and not a refusal.
  writer.begin_array();
  for (const Value& delivery : deliveries) {
    const auto* kind = base::json::member(delivery, "kind");
    const auto* id = base::json::member(delivery, "correlation_id");
    if (kind && kind->is_string() && kind->get_string() == "message" && id && id->is_string() &&
        view_of(id->get_string()) == correlation)
      writer.value(delivery);
  }
  writer.end_array();
}

// The selection's text into `text`, or the sentence that refuses the call.
base::Status write_selection(const Object& arguments, std::string_view section_name, const Value& section,
                             std::string& text) {
  base::json::TextWriter writer(text, false);
  const Value* id = given(arguments, "id");
  if (const Value* correlation = given(arguments, "correlation_id")) {
    // A null id counts as absent here, because it was read through given.
    if (section_name != "deliveries" || id)
      return base::fail("correlation_id is valid only for the deliveries section without id");
    if (!correlation->is_string()) return base::fail("correlation_id must be a string");
    const std::string_view wanted = view_of(correlation->get_string());
    // The ASCII test makes the byte count equal to the character count, and the length bound is
    // checked before any delivery is scanned.
    if (wanted.empty() || wanted.size() > max_correlation_id_bytes || !is_ascii(wanted))
      return base::fail("correlation_id must contain 1–128 bytes");
    if (!section.is_array()) return base::fail("Deliveries section is not an array");
    write_exchange(writer, section.get_array(), wanted);
  } else if (id) {
    const auto number = unsigned_of(id);
    if (!number) return base::fail("id must be a non-negative integer");
    const Value* record = find_record(section, *number);
    if (!record) return base::fail("Record not found in this section");
    writer.value(*record);
  } else {
    writer.value(section);
  }
  // One check after all the writing covers each branch above; text must not be used when this
  // fails.
  if (!writer.ok()) return base::fail(writer.error());
  return base::ok();
}

base::Result<std::uint64_t> requested_offset(const Object& arguments) {
  const Value* chosen = nullptr;
  // Any two non-null spellings are refused, even with equal values. Null ones are skipped, so a
  // client may send back the next_offset of a last page as null; it then reads as offset 0.
  for (std::string_view name : offset_names) {
    const Value* value = given(arguments, name);
    if (!value) continue;
    if (chosen) return base::fail("Supply only one of offset, next_offset or nextOffset");
    chosen = value;
  }
  if (!chosen) return 0;
  const auto offset = unsigned_of(chosen);
  if (!offset) return base::fail("offset must be non-negative");
  return *offset;
}

// Cuts one page from one section. No cursor is kept between calls: each call writes the whole
// selection again, derives its revision, and compares that with the one the client sends back, so
// pages joined by the client come from the same text.
base::Result<Value> inspect_section(Value state, const Object& arguments) {
  const Value* name = member(arguments, "section");
  if (!name || !name->is_string()) return base::fail("Specify a section from the overview");
  const std::string_view section_name = view_of(name->get_string());
  auto* members = state.if_object();
  // Without an object the iterator is only a placeholder; the test below checks members first and
  // so never compares it.
  auto found = members ? members->find(section_name) : Object::iterator();
  if (!members || found == members->end()) return base::fail("Unknown inspection section");
  // Only the section is needed from here on: the rest of the state is released before its text is
  // written, so that the state and the text are never held whole at the same time.
  const Value section = std::move(found->value());
  // section was moved out and section_name points into the arguments, not the state, so both
  // survive this. found and members must not be used after it.
  state = nullptr;

  std::string text;
  if (auto written = write_selection(arguments, section_name, section, text); !written)
    return std::unexpected(std::move(written.error()));
  // Taken over the entire selection and not over the page, so a change anywhere in it invalidates
  // a continuation.
  const std::string revision = section_revision(text);
  const std::size_t total = text.size();

  auto offset = requested_offset(arguments);
  if (!offset) return std::unexpected(std::move(offset.error()));
  // An offset equal to the total passes and gives an empty page with eof set. This comes before
  // the revision check, so an offset beyond a selection that has shrunk gets this sentence and not
  // the conflict one.
  if (*offset > total || splits_character(text, *offset)) return base::fail("Invalid inspection offset");
  // The first page needs no revision, and one sent with offset 0 is not looked at. Later pages
  // must carry the exact string, or chunks of two different texts could be joined.
  if (*offset != 0) {
    const Value* given_revision = given(arguments, "revision");
    if (!given_revision || !given_revision->is_string() || view_of(given_revision->get_string()) != revision)
      return base::fail("Inspection changed or revision missing; restart at offset 0");
  }
  // A limit that is no unsigned number falls back to the default instead of failing the call.
  const std::uint64_t limit = page_bytes(given(arguments, "limit"));
  const std::size_t start = static_cast<std::size_t>(*offset);
  const std::size_t end = page_end(text, start, limit);

  Object answer;
  answer.reserve(11);
  answer.emplace("content", text_value(std::string_view(text).substr(start, end - start)));
  answer.emplace("effective_limit", limit);
  answer.emplace("eof", end == total);
  answer.emplace("instructions", text_value(section_instructions));
  // Both spellings of the next offset, and both of the total below, carry the same value; keep
  // them equal, since a client may read either one.
  answer.emplace("nextOffset", offset_value(end, total));
  answer.emplace("next_offset", offset_value(end, total));
  answer.emplace("offset", *offset);
  answer.emplace("revision", text_value(revision));
  answer.emplace("section", text_value(section_name));
  answer.emplace("totalBytes", static_cast<std::uint64_t>(total));
  answer.emplace("total_bytes", static_cast<std::uint64_t>(total));
  return Value(std::move(answer));
}

// ---------------------------------------------------------------------------------------------
// Multi-record mode.

constexpr std::array<std::string_view, 4> cursor_names = {"section", "id", "offset", "record_revision"};

// One parsed request for a page. The section and the expected revision are views into the call's
// arguments, which must outlive every cursor.
struct Cursor {
  std::string_view section;
  std::optional<std::uint64_t> id;
  std::uint64_t offset = 0;
  std::optional<std::string_view> expected_revision;
};

base::Result<Cursor> read_cursor(const Value& value) {
  const auto* cursor = value.if_object();
  if (!cursor) return base::fail("Each record cursor must be an object");
  if (!names_within(*cursor, cursor_names))
    return base::fail("Record cursors accept section, id, record_revision and offset");
  const Value* section = member(*cursor, "section");
  if (!section || !section->is_string()) return base::fail("Each record cursor requires section");
  Cursor read;
  read.section = view_of(section->get_string());
  // A null id selects the whole section; an id of any other wrong type is refused, so it cannot
  // widen the selection by mistake.
  if (const Value* id = given(*cursor, "id")) {
    read.id = unsigned_of(id);
    if (!read.id) return base::fail("record id must be non-negative");
  }
  if (const Value* offset = given(*cursor, "offset")) {
    const auto number = unsigned_of(offset);
    if (!number) return base::fail("record offset must be non-negative");
    read.offset = *number;
  }
  // A revision that is not a string is ignored here; with a non-zero offset the missing value then
  // shows up as a record_conflict for this entry alone.
  if (const Value* revision = member(*cursor, "record_revision"); revision && revision->is_string())
    read.expected_revision = view_of(revision->get_string());
  return read;
}

// Null covers a state that is no object, an unknown section and an id without a record; the caller
// reports all three as not_found.
const Value* cursor_target(const Value& state, const Cursor& cursor) {
  const Value* section = state.is_object() ? member(state.get_object(), cursor.section) : nullptr;
  if (!section || !cursor.id) return section;
  return find_record(*section, *cursor.id);
}

std::string removed_revision(const Cursor& cursor) {
  // An absent record still gets a stable revision, built from its name: section "tasks" with id 7
  // hashes "removed:tasks:7", and without an id "removed:tasks:section". Asking again gives the
  // same value.
  std::string text = "removed:";
  text += cursor.section;
  text += ':';
  text += cursor.id ? std::to_string(*cursor.id) : std::string("section");
  return base::fnv1a64_hex(text);
}

// One entry of the answer; `content` is set for "ok" only, `detail` for every other status.
struct Entry {
  // The status and the detail are views, so assign them only text that outlives the entry, such as
  // the literals in record_page.
  std::string_view status;
  std::string revision;
  Value content;
  std::optional<std::string_view> detail;
  Value next_offset;
  bool eof = false;
  std::uint64_t total = 0;
  std::uint64_t step = 0;
};

Object entry_object(const Cursor& cursor, Entry entry) {
  Object object;
  object.reserve(12);
  object.emplace("content", std::move(entry.content));
  if (entry.detail) object.emplace("detail", text_value(*entry.detail));
  object.emplace("effective_limit", entry.step);
  object.emplace("eof", entry.eof);
  // Only an entry without content repeats the revision the client held, or null if it sent none,
  // so that it can be set against record_revision.
  if (entry.status != "ok")
    object.emplace("expected_revision", cursor.expected_revision ? text_value(*cursor.expected_revision) : Value());
  object.emplace("id", cursor.id ? Value(*cursor.id) : Value());
  object.emplace("next_offset", std::move(entry.next_offset));
  object.emplace("offset", cursor.offset);
  object.emplace("record_revision", text_value(entry.revision));
  object.emplace("section", text_value(cursor.section));
  object.emplace("status", text_value(entry.status));
  object.emplace("total_bytes", entry.total);
  return object;
}

// Answers one cursor independently of the others: absence, conflict and a bad offset become a
// status inside the entry. Only a failure to write the record is returned as an error, and that
// ends the whole call.
base::Result<Object> record_page(const Value& state, const Cursor& cursor, std::uint64_t record_limit) {
  Entry entry;
  entry.step = record_limit;
  const Value* target = cursor_target(state, cursor);
  if (!target) {
    entry.status = "not_found";
    entry.revision = removed_revision(cursor);
    entry.detail = "Record is absent. Restarting cannot splice replacement content into the old cursor.";
    entry.eof = true;
    return entry_object(cursor, std::move(entry));
  }
  std::string text;
  base::json::TextWriter writer(text, false);
  writer.value(*target);
  if (!writer.ok()) return base::fail(writer.error());
  entry.revision = base::fnv1a64_hex(text);
  entry.total = text.size();
  // Tested before the offset range, so a stale cursor on a record that has shrunk reads as a
  // conflict and not as an invalid offset. An absent expected revision differs from every string
  // and therefore conflicts too.
  if (cursor.offset != 0 && cursor.expected_revision != std::string_view(entry.revision)) {
    entry.status = "record_conflict";
    entry.detail = "This record changed. Restart only this record at offset 0.";
  } else if (cursor.offset > text.size() || splits_character(text, cursor.offset)) {
    entry.status = "invalid_cursor";
    entry.detail = "Offset is outside this record or not a UTF-8 boundary.";
  } else {
    entry.status = "ok";
    const auto start = static_cast<std::size_t>(cursor.offset);
    // The share of each record can be smaller than one character, which would leave page_end
    // without a whole one to return. With a step of 1 in front of "é" the step becomes 2, so the
    // page always advances; the raised value is what effective_limit reports. At the end of the
    // text there is no lead byte to read.
    if (start < text.size()) entry.step = std::max<std::uint64_t>(entry.step, character_length(text[start]));
    const std::size_t end = page_end(text, start, entry.step);
    entry.content = text_value(std::string_view(text).substr(start, end - start));
    entry.next_offset = offset_value(end, text.size());
    entry.eof = end == text.size();
  }
  return entry_object(cursor, std::move(entry));
}

// ---------------------------------------------------------------------------------------------
// Control-centre view.

base::Result<Value> control_center_view(const Value& state, const Object& arguments, const base::Clock& clock) {
  constexpr std::array<std::string_view, 2> view_names = {"view", "since_revision"};
  if (!names_within(arguments, view_names)) return base::fail("control_center accepts only view and since_revision");
  // Not null: the dispatcher comes here only after finding "view". Its value may still be JSON
  // null, which fails the string test.
  const Value* view = member(arguments, "view");
  if (!view->is_string() || view->get_string() != "control_center") return base::fail("Unknown inspection view");
  std::optional<std::string_view> since;
  // A since_revision that is not a string is treated as not given.
  if (const Value* revision = member(arguments, "since_revision"); revision && revision->is_string())
    since = view_of(revision->get_string());
  auto projection = control_center::build(state, since, clock);
  if (!projection) return std::unexpected(std::move(projection.error()));
  return Value(std::move(*projection));
}

}  // namespace

std::uint64_t page_bytes(const Value* limit) {
  const auto requested = unsigned_of(limit);
  if (!requested) return default_page_bytes;
  // Out-of-range numbers are moved to the nearest bound, so a limit of 0 gives the minimum page
  // and not an empty one.
  return std::clamp(*requested, min_page_bytes, max_page_bytes);
}

std::string section_revision(std::string_view text) {
  base::SipHash13 hash;
  hash.update(text);
  // The byte FF cannot occur in valid UTF-8, so it marks the end of the text. It is part of the
  // revision: dropping it changes every value and makes the continuations clients hold conflict.
  // Multi-record pages use a different hash, so revisions do not carry over between the modes.
  hash.update("\xff");
  return base::hex16(hash.finish());
}

base::Result<Value> inspect_records(const Value& state, const Value& arguments) {
  const auto* object = arguments.if_object();
  if (!object) return base::fail("Inspect expects an object");
  constexpr std::array<std::string_view, 2> records_names = {"records", "limit"};
  if (!names_within(*object, records_names)) return base::fail("Multi-record inspect accepts records and limit");
  const Value* records = member(*object, "records");
  if (!records || !records->is_array()) return base::fail("records must be an array");
  const Array& list = records->get_array();
  // The lower bound also protects the division below from a zero count.
  if (list.empty() || list.size() > max_record_cursors) return base::fail("records must contain 1 to 64 cursors");
  // The budget is split evenly by the number of cursors, and a share that a short record leaves
  // unused is not passed on to the others.
  const std::uint64_t record_limit =
      std::min({page_bytes(given(*object, "limit")), records_budget_bytes / list.size(), max_page_bytes});

  // Every cursor is read before any record is written, so that a refused call costs no writing.
  std::vector<Cursor> cursors;
  cursors.reserve(list.size());
  for (const Value& value : list) {
    auto cursor = read_cursor(value);
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    cursors.push_back(*cursor);
  }
  Array entries;
  entries.reserve(cursors.size());
  // Entries keep the order of the request, and a cursor given twice is answered twice.
  for (const Cursor& cursor : cursors) {
    auto entry = record_page(state, cursor, record_limit);
    if (!entry) return std::unexpected(std::move(entry.error()));
    entries.emplace_back(std::move(*entry));
  }
  Object answer;
  answer.reserve(3);
  answer.emplace("instructions", text_value(records_instructions));
  // Read the count before the next line moves the entries away.
  answer.emplace("record_count", static_cast<std::uint64_t>(entries.size()));
  answer.emplace("records", std::move(entries));
  return Value(std::move(answer));
}

base::Result<Value> inspect(Value state, const Value& arguments, const base::Clock& clock) {
  const auto* object = arguments.if_object();
  if (!object) return base::fail("Inspect expects an object");
  if (!names_within(*object, argument_names))
    return base::fail("Inspect accepts view, records, or legacy section/id/offset selectors");
  // Presence decides the mode, even for a null value: a null view is refused as unknown, and null
  // records as not an array, instead of falling through to another mode.
  if (member(*object, "view")) return control_center_view(state, *object, clock);
  if (member(*object, "records")) return inspect_records(state, arguments);
  // Only a call without members gets the overview; one with just a limit goes on to the section
  // mode and is told to name a section.
  if (object->empty()) return overview(std::move(state));
  // The state is handed over, not copied, which lets the section mode release it early.
  return inspect_section(std::move(state), *object);
}

}  // namespace manager_context
