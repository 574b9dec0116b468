// Feeds arbitrary inspect calls to the manager-state inspection. The first byte chooses what is
// fuzzed: "S" makes the rest the state, read with a fixed set of calls over it; anything else makes
// the rest the arguments over a fixed state. Every call must answer or refuse with one of the
// inspection's own sentences; every page must fit its limit, and following "next_offset" with the
// returned revision must rebuild the exact text of what was selected.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/access.hpp"
#include "base/text.hpp"
#include "manager_context/manager_context.hpp"

namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;

void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

constexpr std::array<std::string_view, 25> sentences = {
    "Inspect expects an object",
    "Inspect accepts view, records, or legacy section/id/offset selectors",
    "control_center accepts only view and since_revision",
    "Unknown inspection view",
    "Multi-record inspect accepts records and limit",
    "records must be an array",
    "records must contain 1 to 64 cursors",
    "Each record cursor must be an object",
    "Record cursors accept section, id, record_revision and offset",
    "Each record cursor requires section",
    "record id must be non-negative",
    "record offset must be non-negative",
    "Specify a section from the overview",
    "Unknown inspection section",
    "correlation_id is valid only for the deliveries section without id",
    "correlation_id must be a string",
    "correlation_id must contain 1–128 bytes",
    "Deliveries section is not an array",
    "id must be a non-negative integer",
    "Record not found in this section",
    "Supply only one of offset, next_offset or nextOffset",
    "offset must be non-negative",
    "Invalid inspection offset",
    "Inspection changed or revision missing; restart at offset 0",
    "Control-center projection exceeds its 245760 byte internal response budget (",
};

void check_sentence(const std::string& sentence) {
  for (std::string_view known : sentences)
    if (sentence == known || (known.back() == '(' && sentence.starts_with(known))) return;
  fail("unknown refusal: " + sentence);
}

const Value& at(const Value& value, std::string_view key) {
  static const Value none;
  const Value* found = base::json::member(value, key);
  return found ? *found : none;
}

std::string_view text_at(const Value& value, std::string_view key) {
  const Value& found = at(value, key);
  if (!found.is_string()) fail("missing text member " + std::string(key));
  return {found.get_string().data(), found.get_string().size()};
}

void check_page(const Value& page) {
  const std::string_view content = text_at(page, "content");
  const auto limit = base::json::unsigned_of(&at(page, "effective_limit"));
  if (!limit || *limit < manager_context::min_page_bytes || *limit > manager_context::max_page_bytes)
    fail("page size outside its clamps");
  if (content.size() > *limit) fail("page over its limit");
  if (!base::text::is_valid_utf8(content)) fail("page cut inside a character");
  if (at(page, "eof").as_bool() != at(page, "next_offset").is_null()) fail("eof and next_offset disagree");
  // Section pages carry both spellings of the next offset; record entries only one.
  if (base::json::member(page, "totalBytes") && at(page, "next_offset") != at(page, "nextOffset"))
    fail("the two offset spellings differ");
}

// Reads a whole selection page by page from offset 0: the smallest pages first, then pages of a
// thirty-second of the text, so that a large state costs a bounded number of pages.
std::string read_whole(const Value& state, Object selector) {
  std::string text;
  selector["limit"] = 0;
  selector["offset"] = 0;
  int pages = 0;
  for (int guard = 0; guard < 1 << 20; ++guard) {
    auto page = manager_context::inspect(state, Value(selector));
    if (!page) fail("a page of a readable selection was refused: " + page.error());
    check_page(*page);
    text += text_at(*page, "content");
    if (at(*page, "eof").as_bool()) return text;
    if (++pages == 8) selector["limit"] = at(*page, "total_bytes").to_number<std::uint64_t>() / 32;
    selector["offset"] = at(*page, "next_offset");
    selector["revision"] = at(*page, "revision");
  }
  fail("paging did not end");
  return text;
}

void check_answer(const Value& state, const Value& arguments, bool sorted_state) {
  auto answer = manager_context::inspect(state, arguments);
  if (!answer) return check_sentence(answer.error());
  if (sorted_state && base::json::compact_text(*answer) != base::json::sorted_compact_text(*answer))
    fail("answer members out of byte order");
  const auto* object = arguments.if_object();
  if (!object || object->contains("view") || object->empty()) return;
  if (object->contains("records")) {
    for (const Value& entry : at(*answer, "records").as_array())
      if (at(entry, "status") == "ok") check_page(entry);
    return;
  }
  check_page(*answer);
  // From the start, the pages rebuild the whole selection: its length matches the answer's total.
  Object selector;
  for (std::string_view key : {"section", "id", "correlation_id"})
    if (object->contains(key)) selector[key] = object->at(key);
  const std::string whole = read_whole(state, selector);
  if (whole.size() != at(*answer, "total_bytes").to_number<std::uint64_t>()) fail("pages do not add up to the total");
  const auto offset = at(*answer, "offset").to_number<std::uint64_t>();
  if (whole.compare(offset, text_at(*answer, "content").size(), text_at(*answer, "content")) != 0)
    fail("a page differs from the text at its offset");
}

constexpr std::string_view fixed_state = R"({"agents":[{"display_name":"Ada 🦊","id":3},{"display_name":"Bo","id":7}],)"
    R"("deliveries":[{"correlation_id":"ex-1","id":20,"kind":"message","payload":"first 𝄞"},)"
    R"({"correlation_id":"ex-1","id":21,"kind":"assignment","payload":"x"},)"
    R"({"correlation_id":"ex-1","id":23,"kind":"message","payload":"reply é"}],)"
    R"("managers":[{"agent_id":7,"role_revision":4,"state":"running"}],"rooms":[],)"
    R"("tasks":[{"id":1,"revision":2,"title":"Ship 🚀 the build"},{"id":2,"notes":[[1],{"id":9}],"title":"Notes"}],)"
    R"("workspace":"Release"})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto value = base::json::parse(text);
  if (!value) return 0;

  if (data[0] != 'S') {
    static const Value state = *base::json::parse(fixed_state);
    check_answer(state, *value, true);
    return 0;
  }

  // A fuzzed state: the overview, and every member read as a section and as a record cursor.
  const Value& state = *value;
  check_answer(state, Value(Object{}), false);
  check_answer(state, Value(Object{{"section", "deliveries"}, {"correlation_id", "ex-1"}}), false);
  const auto* object = state.if_object();
  if (!object) return 0;
  Array cursors;
  for (const auto& member : *object) {
    if (cursors.size() == manager_context::max_record_cursors) break;
    const std::string name(member.key());
    const std::string whole = read_whole(state, Object{{"section", name}});
    if (whole != base::json::compact_text(member.value())) fail("paging did not rebuild section " + name);
    cursors.emplace_back(Object{{"section", name}});
    cursors.emplace_back(Object{{"section", name}, {"id", 1}});
    check_answer(state, Value(Object{{"section", name}, {"id", 1}}), false);
  }
  if (cursors.size() > manager_context::max_record_cursors) cursors.resize(manager_context::max_record_cursors);
  if (!cursors.empty()) check_answer(state, Value(Object{{"records", cursors}, {"limit", 4}}), false);
  return 0;
}
