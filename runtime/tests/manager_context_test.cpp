// Inspection of the manager state: every refusal sentence in its order, the page-size clamps,
// paging that rebuilds the exact text (sections, records, message exchanges) and refuses a changed
// one, the four multi-record statuses and their budgets, the overview with its previews and
// census, and the control-centre view handed through.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/hash.hpp"
#include "base/json/access.hpp"
#include "base/text.hpp"
#include "control_center/control_center.hpp"
#include "manager_context/manager_context.hpp"

// The file's own names, apart from those of the tests compiled in one unit with it.
namespace manager_context_test {

namespace {

using namespace manager_context;
using base::json::compact_text;

// A text that does not parse records a failure and gives a null value, so the test goes on and its
// later checks fail too. The streamed part of the expectation runs only on failure, so error() is
// not called on a good result.
Value json(std::string_view text) {
  auto value = base::json::parse(text);
  EXPECT_TRUE(value) << value.error() << " in " << text;
  return value ? std::move(*value) : Value();
}

// The string view is rebuilt from pointer and length, so the text needs no terminating zero and
// may hold one inside. The tests use this for text made at run time, such as random titles and
// revisions.
Value text_value(std::string_view text) { return Value(boost::json::string_view(text.data(), text.size())); }

// A workspace state with its keys in byte order, as the tool handler builds it: four-byte
// characters in a task, a manager role found through its agent, messages of two exchanges.
constexpr std::string_view small_state = R"({
  "agents": [{"display_name": "Ada", "id": 3}, {"display_name": "Bo", "id": 7}],
  "deliveries": [
    {"correlation_id": "ex-1", "id": 20, "kind": "message", "payload": "first"},
    {"correlation_id": "ex-1", "id": 21, "kind": "assignment", "payload": "not a message"},
    {"correlation_id": "ex-2", "id": 22, "kind": "message", "payload": "other exchange"},
    {"correlation_id": "ex-1", "id": 23, "kind": "message", "payload": "reply 🦊"},
    {"correlation_id": "EX-1", "id": 24, "kind": "message", "payload": "case differs"}
  ],
  "managers": [{"agent_id": 7, "role_revision": 4, "state": "running"}],
  "rooms": [],
  "tasks": [
    {"id": 1, "revision": 2, "title": "Ship 🚀 the 𝄞 build"},
    {"id": 2, "revision": 1, "title": "Write notes"}
  ],
  "workspace": "Release"
})";

// Both sides go in as JSON text, so a test controls the exact number kind the inspection sees: 7,
// 7.0 and "7" arrive as three different values. The result is handed back unopened for the tests
// that expect a refusal.
base::Result<Value> call(std::string_view state, std::string_view arguments) {
  return inspect(json(state), json(arguments));
}

// For calls that must succeed. A refusal is recorded with its arguments and a null value returned,
// which holds none of the members the caller goes on to read.
Value answer(std::string_view state, std::string_view arguments) {
  auto result = call(state, arguments);
  EXPECT_TRUE(result) << result.error() << " for " << arguments;
  return result ? std::move(*result) : Value();
}

// An absent key gives a shared null, so a member that is missing and one that is null look the
// same here; where the difference matters the tests compare keys_of as well. The reference points
// into the value passed in, which must outlive it.
const Value& at(const Value& value, std::string_view key) {
  static const Value none;
  const Value* found = base::json::member(value, key);
  return found ? *found : none;
}

// Copies the text out, so it can be called on a temporary answer. A member that is absent or not a
// string throws, and that fails the running test.
std::string text_at(const Value& value, std::string_view key) { return std::string(at(value, key).as_string()); }
// The conversion is checked: a negative or fractional number, or a missing member, throws instead
// of being turned into some other number.
std::uint64_t number_at(const Value& value, std::string_view key) { return at(value, key).to_number<std::uint64_t>(); }

// Every answer is written with its members in byte order at every level.
void expect_sorted(const Value& value) {
  // compact_text writes members in the order they are stored, so the two texts are equal just when
  // the stored order is already the sorted one.
  EXPECT_EQ(compact_text(value), base::json::sorted_compact_text(value));
}

// The keys come in stored order, so comparing them with a list checks both which members are
// present and how they are ordered.
std::vector<std::string> keys_of(const Value& value) {
  std::vector<std::string> keys;
  for (const auto& member : value.as_object()) keys.emplace_back(member.key());
  return keys;
}

// Gives the expected text straight from the state, without going through inspect, so the two can
// be compared. The pointer must name a value that exists, because the lookup result is
// dereferenced at once.
std::string selection_text(std::string_view state, std::string_view pointer) {
  const Value whole = json(state);
  return compact_text(*base::json::at_pointer(whole, pointer));
}

// Several calls break more than one rule, and the sentence expected is that of the check that
// comes first. An offset of 18446744073709551615 with the revision "x" must be refused for its
// offset, not for its revision, so moving a check in the inspection changes these results.
TEST(ManagerContextInspect, RefusesEachBadCallWithItsSentenceInCheckOrder) {
  // One cursor more than the 64 allowed. Each cursor is good by itself, so the count is the one
  // thing left to refuse.
  const std::string cursors65 = [] {
    std::string list = R"({"records":[)";
    for (int i = 0; i < 65; ++i) list += std::string(i ? "," : "") + R"({"section":"tasks"})";
    return list + "]}";
  }();
  // 129 bytes, one over the limit; the correlation test below shows that 128 are accepted.
  const std::string long_correlation = R"({"section":"deliveries","correlation_id":")" + std::string(129, 'c') + "\"}";
  const std::string page2 = [] {
    // The second page of the tasks text is fetched without its revision.
    return std::string(R"({"section":"tasks","offset":10})");
  }();
  struct Row {
    std::string arguments;
    std::string sentence;
  };
  // Whole-valued doubles such as 1.0, 7.0 and -0.0 are refused just like text, because the kind of
  // the number counts and not its value. 18446744073709551616 is 2^64, one more than an unsigned
  // 64-bit integer holds. The rows with offset 10 land just after the ten ASCII bytes [{"id":1,"
  // and so are good boundaries, which leaves the revision as the reason for refusal.
  const std::vector<Row> rows = {
      {"[]", "Inspect expects an object"},
      {"null", "Inspect expects an object"},
      {R"("tasks")", "Inspect expects an object"},
      {R"({"sections":"tasks"})", "Inspect accepts view, records, or legacy section/id/offset selectors"},
      {R"({"section":"tasks","Offset":0})", "Inspect accepts view, records, or legacy section/id/offset selectors"},
      {R"({"view":"control_center","records":[]})", "control_center accepts only view and since_revision"},
      {R"({"view":"control_center","section":"tasks"})", "control_center accepts only view and since_revision"},
      {R"({"view":"Control_center"})", "Unknown inspection view"},
      {R"({"view":"CONTROL_CENTER","since_revision":"x"})", "Unknown inspection view"},
      {R"({"view":null})", "Unknown inspection view"},
      {R"({"records":[{"section":"tasks"}],"since_revision":"x"})", "Multi-record inspect accepts records and limit"},
      {R"({"records":[{"section":"tasks"}],"section":"tasks"})", "Multi-record inspect accepts records and limit"},
      {R"({"records":{"section":"tasks"}})", "records must be an array"},
      {R"({"records":null})", "records must be an array"},
      {R"({"records":[]})", "records must contain 1 to 64 cursors"},
      {cursors65, "records must contain 1 to 64 cursors"},
      {R"({"records":[1]})", "Each record cursor must be an object"},
      {R"({"records":[{"section":"tasks"},"tasks"]})", "Each record cursor must be an object"},
      {R"({"records":[[{"section":"tasks"}]]})", "Each record cursor must be an object"},
      {R"({"records":[{"section":"tasks","revision":"x"}]})", "Record cursors accept section, id, record_revision and offset"},
      {R"({"records":[{"section":"tasks","limit":4}]})", "Record cursors accept section, id, record_revision and offset"},
      {R"({"records":[{"id":1}]})", "Each record cursor requires section"},
      {R"({"records":[{"section":5}]})", "Each record cursor requires section"},
      {R"({"records":[{"section":"tasks","id":-1}]})", "record id must be non-negative"},
      {R"({"records":[{"section":"tasks","id":1.0}]})", "record id must be non-negative"},
      {R"({"records":[{"section":"tasks","id":"1"}]})", "record id must be non-negative"},
      {R"({"records":[{"section":"tasks","offset":-1}]})", "record offset must be non-negative"},
      {R"({"records":[{"section":"tasks","offset":-0.0}]})", "record offset must be non-negative"},
      // One bad cursor refuses the whole call, whatever came before it.
      {R"({"records":[{"section":"tasks"},{"section":"tasks","offset":"0"}]})", "record offset must be non-negative"},
      {R"({"limit":10})", "Specify a section from the overview"},
      {R"({"offset":0})", "Specify a section from the overview"},
      {R"({"section":5})", "Specify a section from the overview"},
      {R"({"section":null,"id":1})", "Specify a section from the overview"},
      {R"({"section":"Tasks"})", "Unknown inspection section"},
      {R"({"section":"inspection"})", "Unknown inspection section"},
      {R"({"section":"tasks","correlation_id":"ex-1"})", "correlation_id is valid only for the deliveries section without id"},
      {R"({"section":"deliveries","id":20,"correlation_id":"ex-1"})",
       "correlation_id is valid only for the deliveries section without id"},
      {R"({"section":"deliveries","correlation_id":7})", "correlation_id must be a string"},
      {R"({"section":"deliveries","correlation_id":""})", "correlation_id must contain 1–128 bytes"},
      {long_correlation, "correlation_id must contain 1–128 bytes"},
      {R"({"section":"deliveries","correlation_id":"ex-é"})", "correlation_id must contain 1–128 bytes"},
      {R"({"section":"tasks","id":7.0})", "id must be a non-negative integer"},
      {R"({"section":"tasks","id":-1})", "id must be a non-negative integer"},
      {R"({"section":"tasks","id":"1"})", "id must be a non-negative integer"},
      {R"({"section":"tasks","id":18446744073709551616})", "id must be a non-negative integer"},
      {R"({"section":"workspace","id":1})", "Record not found in this section"},
      {R"({"section":"rooms","id":1})", "Record not found in this section"},
      {R"({"section":"tasks","id":3})", "Record not found in this section"},
      {R"({"section":"tasks","offset":0,"nextOffset":0})", "Supply only one of offset, next_offset or nextOffset"},
      {R"({"section":"tasks","next_offset":4,"nextOffset":4})", "Supply only one of offset, next_offset or nextOffset"},
      {R"({"section":"tasks","offset":-5})", "offset must be non-negative"},
      {R"({"section":"tasks","next_offset":"10"})", "offset must be non-negative"},
      {R"({"section":"tasks","nextOffset":1.5})", "offset must be non-negative"},
      {R"({"section":"tasks","offset":18446744073709551615,"revision":"x"})", "Invalid inspection offset"},
      {R"({"section":"tasks","offset":100000})", "Invalid inspection offset"},
      {page2, "Inspection changed or revision missing; restart at offset 0"},
      {R"({"section":"tasks","offset":10,"revision":"0000000000000000"})",
       "Inspection changed or revision missing; restart at offset 0"},
      {R"({"section":"tasks","offset":10,"revision":7})", "Inspection changed or revision missing; restart at offset 0"},
  };
  // A call that is wrongly accepted ends the test, since there would be no error to read from it.
  // A wrong sentence is only recorded, so one run shows all rows whose wording or order has
  // changed.
  for (const Row& row : rows) {
    auto result = call(small_state, row.arguments);
    ASSERT_FALSE(result) << row.arguments;
    EXPECT_EQ(result.error(), row.sentence) << row.arguments;
  }

  // A deliveries member of another kind, and a state that is not an object at all.
  auto not_array = call(R"({"deliveries":{"20":{}}})", R"({"section":"deliveries","correlation_id":"ex-1"})");
  ASSERT_FALSE(not_array);
  EXPECT_EQ(not_array.error(), "Deliveries section is not an array");
  auto no_object = call("[1,2]", R"({"section":"tasks"})");
  ASSERT_FALSE(no_object);
  EXPECT_EQ(no_object.error(), "Unknown inspection section");
}

TEST(ManagerContextInspect, OutOfRangeNumbersNeverReachTheInspectionAsNumbers) {
  // The strict reader refuses 1e400 with its position; a value that holds an infinity anyway is not
  // an integer: a page size that counts as absent, an id that is refused.
  auto reading = base::json::parse(R"({"section":"tasks","limit":1e400})");
  ASSERT_FALSE(reading);
  // The number starts at column 28 and is five characters long, so column 32 is its last
  // character.
  EXPECT_EQ(reading.error(), "number out of range at line 1 column 32");

  // Built by hand, because JSON text cannot carry an infinity past the reader. The infinite limit
  // falls back to the default page of 8192 bytes, as other limits that are not integers do.
  Object arguments{{"section", "tasks"}, {"limit", std::numeric_limits<double>::infinity()}};
  auto page = inspect(json(small_state), Value(arguments));
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(number_at(*page, "effective_limit"), 8192u);
  // The infinite limit is still in the arguments, but it does not refuse a call, so the error
  // checked below comes from the id.
  arguments["id"] = -std::numeric_limits<double>::infinity();
  auto refused = inspect(json(small_state), Value(arguments));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "id must be a non-negative integer");

  // -0 reads as the integer 0: a record id like any other.
  auto zero = call(small_state, R"({"section":"tasks","id":-0})");
  // No task has the id 0, so this answer shows that the id passed the integer check and was looked
  // up; a refused -0 would give the sentence above.
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), "Record not found in this section");
  // The made-up revision is accepted because a first page at offset 0 does not compare it.
  auto zero_offset = answer(small_state, R"({"section":"tasks","offset":-0,"revision":"x"})");
  EXPECT_EQ(number_at(zero_offset, "offset"), 0u);
}

// A limit is pulled into the range 4 to 32768 when it is a non-negative integer and replaced by
// 8192 when it is anything else. Four bytes is the longest UTF-8 character, so even the smallest
// page can hold one whole character and paging moves on.
TEST(ManagerContextInspect, PageSizeIsClampedInBothModes) {
  struct Row {
    std::string limit;
    std::uint64_t section_page;
    std::uint64_t record_page_of_five;
  };
  // The edges are tested from both sides: 3 becomes 4 while 5 stays 5, and 32769 becomes 32768. A
  // limit of -5 is not raised to 4 but counts as absent, and 100.0 does too, being a double.
  const std::vector<Row> rows = {
      {"0", 4, 4},           {"1", 4, 4},           {"3", 4, 4},
      {"4", 4, 4},           {"5", 5, 5},           {"32768", 32768, 32768},
      {"32769", 32768, 32768}, {"100000", 32768, 32768}, {"18446744073709551615", 32768, 32768},
      {"-5", 8192, 8192},    {"\"100\"", 8192, 8192}, {"100.0", 8192, 8192},
      {"null", 8192, 8192},  {"true", 8192, 8192},
  };
  for (const Row& row : rows) {
    // The limit is pasted in as raw JSON, so its kind survives: "100" stays a string and 100.0 a
    // double.
    const Value page = answer(small_state, R"({"section":"tasks","limit":)" + row.limit + "}");
    EXPECT_EQ(number_at(page, "effective_limit"), row.section_page) << row.limit;
    // An upper bound and not an equality: the text may end before the page is full, and a page
    // also stops short of a character that does not fit.
    EXPECT_LE(at(page, "content").as_string().size(), row.section_page) << row.limit;

    // The same limit for five cursors. Five pages of 32768 bytes still fit the shared budget, so
    // both columns of the table agree; the sharing itself is tested with more cursors further
    // down.
    std::string records = R"({"limit":)" + row.limit + R"(,"records":[)";
    for (int i = 0; i < 5; ++i) records += std::string(i ? "," : "") + R"({"section":"tasks"})";
    const Value pages = answer(small_state, records + "]}");
    for (const Value& entry : at(pages, "records").as_array())
      EXPECT_EQ(number_at(entry, "effective_limit"), row.record_page_of_five) << row.limit;
  }
  const Value absent = answer(small_state, R"({"section":"tasks"})");
  EXPECT_EQ(number_at(absent, "effective_limit"), 8192u);
}

// The small state's tasks fit one default page, so this answer holds the whole text and every
// member can be compared with a value worked out here.
TEST(ManagerContextInspect, SectionPageCarriesTheWholeTextAndItsRevision) {
  // The revision given is wrong on purpose: at offset 0 it must not cause a refusal.
  const Value page = answer(small_state, R"({"section":"tasks","revision":"ignored at offset 0"})");
  expect_sorted(page);
  EXPECT_EQ(keys_of(page), (std::vector<std::string>{"content", "effective_limit", "eof", "instructions", "nextOffset",
                                                     "next_offset", "offset", "revision", "section", "totalBytes",
                                                     "total_bytes"}));
  const std::string text = selection_text(small_state, "/tasks");
  EXPECT_EQ(text_at(page, "content"), text);
  // The hash runs over the text followed by the byte 0xff, which does not occur in UTF-8, and is
  // written as hex. Hashing the text alone would give another revision, so the added byte is part
  // of what a caller sees.
  EXPECT_EQ(text_at(page, "revision"), base::hex16(base::siphash13(text + "\xff")));
  EXPECT_TRUE(at(page, "eof").as_bool());
  // Both spellings of the next offset are present in the answer and both are null at the end, so a
  // caller may follow either one.
  EXPECT_TRUE(at(page, "next_offset").is_null());
  EXPECT_TRUE(at(page, "nextOffset").is_null());
  EXPECT_EQ(number_at(page, "total_bytes"), text.size());
  EXPECT_EQ(number_at(page, "totalBytes"), text.size());
  EXPECT_EQ(text_at(page, "section"), "tasks");
  EXPECT_EQ(text_at(page, "instructions"),
            "Concatenate content chunks as JSON. Pass revision with subsequent offsets; restart at 0 on revision "
            "conflict.");

  // Optional members given as null read as absent.
  const Value nulls = answer(small_state, R"({"section":"tasks","id":null,"correlation_id":null,"offset":0,)"
                                          R"("nextOffset":null,"limit":null,"revision":null})");
  // The call held offset 0 and a null nextOffset together. That passes the rule of one offset
  // spelling per call, because a null one is not counted.
  EXPECT_EQ(text_at(nulls, "content"), text);

  // Plain values are sections too; "since_revision" is ignored here.
  const Value name = answer(small_state, R"({"section":"workspace","since_revision":7})");
  // The content is JSON, so a string section keeps its quotes: the seven letters of Release make a
  // nine-byte text.
  EXPECT_EQ(text_at(name, "content"), "\"Release\"");

  // At the end of the text: nothing more, with the right revision.
  const std::string revision = text_at(page, "revision");
  // An offset equal to the size of the text is still valid and gives an empty last page. This call
  // also shows nextOffset accepted as an input name in place of offset.
  const Value end = answer(small_state, R"({"section":"tasks","nextOffset":)" + std::to_string(text.size()) +
                                            R"(,"revision":")" + revision + "\"}");
  EXPECT_EQ(text_at(end, "content"), "");
  EXPECT_TRUE(at(end, "eof").as_bool());
  EXPECT_TRUE(at(end, "next_offset").is_null());

  // An offset inside the rocket (four bytes) is refused even with the right revision; its first
  // byte is a boundary.
  const std::size_t rocket = text.find("🚀");
  // The three offsets tried are the continuation bytes of the rocket. The revision is right each
  // time, so the boundary check alone refuses the call.
  for (std::size_t inside = rocket + 1; inside < rocket + 4; ++inside) {
    auto refused = call(small_state, R"({"section":"tasks","offset":)" + std::to_string(inside) + R"(,"revision":")" +
                                         revision + "\"}");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Invalid inspection offset");
  }
  // The limit of 4 is exactly the rocket's length, so the page holds that one character and the
  // next offset is four bytes further on.
  const Value at_rocket = answer(small_state, R"({"section":"tasks","limit":4,"offset":)" + std::to_string(rocket) +
                                                  R"(,"revision":")" + revision + "\"}");
  EXPECT_EQ(text_at(at_rocket, "content"), "🚀");
  EXPECT_EQ(number_at(at_rocket, "next_offset"), rocket + 4);
}

TEST(ManagerContextInspect, RecordsAreFoundByIdOrByTheAgentHoldingThem) {
  // The manager record has no id member, so 7 can match nothing but its agent_id.
  EXPECT_EQ(text_at(answer(small_state, R"({"section":"managers","id":7})"), "content"),
            selection_text(small_state, "/managers/0"));
  EXPECT_EQ(text_at(answer(small_state, R"({"section":"tasks","id":2})"), "content"),
            selection_text(small_state, "/tasks/1"));
  // The first record in array order that matches either way; a record whose id differs is still
  // found by its agent.
  constexpr std::string_view both = R"({"roles":[{"agent_id":5,"id":9},{"agent_id":1,"id":5},{"id":5}]})";
  // All three records could be asked for: the first holds 5 as agent_id, the other two as id. The
  // first in the array wins, so an exact id further on does not take precedence.
  EXPECT_EQ(text_at(answer(both, R"({"section":"roles","id":5})"), "content"), R"({"agent_id":5,"id":9})");
  // No record has the id 1; the second is found by its agent_id, although its own id is 5.
  EXPECT_EQ(text_at(answer(both, R"({"section":"roles","id":1})"), "content"), R"({"agent_id":1,"id":5})");
}

// An exchange is the list of deliveries whose kind is "message" and whose correlation_id is equal
// byte for byte, in their order in the state.
TEST(ManagerContextInspect, CorrelationPagesHoldExactlyTheExchange) {
  const Value exchange = answer(small_state, R"({"section":"deliveries","correlation_id":"ex-1"})");
  const Value deliveries = json(small_state).at("deliveries");
  // Elements 0 and 3 are the deliveries 20 and 23. Of the others, 21 has the right correlation but
  // is an assignment, 22 belongs to ex-2, and 24 differs in case.
  const Array expected{deliveries.at(0), deliveries.at(3)};
  EXPECT_EQ(text_at(exchange, "content"), compact_text(Value(expected)));
  EXPECT_EQ(text_at(exchange, "section"), "deliveries");

  // No match is an answer: the exchange is the empty list.
  for (std::string_view id : {std::string_view("ex-3"), std::string_view("ex"), std::string_view("ex-1 ")}) {
    // The near misses show that the whole identity is compared: "ex" is a mere prefix, and the
    // trailing space in "ex-1 " is not trimmed away.
    const Value none = answer(small_state, R"({"section":"deliveries","correlation_id":")" + std::string(id) + "\"}");
    EXPECT_EQ(text_at(none, "content"), "[]") << id;
    EXPECT_EQ(number_at(none, "total_bytes"), 2u);
    EXPECT_TRUE(at(none, "eof").as_bool());
  }
  // 128 ASCII bytes is the longest identity; a non-text correlation in a record never matches.
  const std::string longest(128, 'k');
  // Three messages: one with the longest identity, one whose correlation is a number and one
  // without any. The last two must be passed over without an error.
  const std::string state = R"({"deliveries":[{"correlation_id":")" + longest +
                            R"(","kind":"message"},{"correlation_id":5,"kind":"message"},{"kind":"message"}]})";
  const Value found = answer(state, R"({"section":"deliveries","correlation_id":")" + longest + "\"}");
  EXPECT_EQ(text_at(found, "content"), R"([{"correlation_id":")" + longest + R"(","kind":"message"}])");

  // An exchange is paged like any section.
  const Value first = answer(small_state, R"({"section":"deliveries","correlation_id":"ex-1","limit":4})");
  // The second page must send the revision of the first, which here belongs to the text of the
  // exchange and not to that of the whole deliveries section.
  const Value second = answer(small_state, R"({"section":"deliveries","correlation_id":"ex-1","limit":4,"offset":4,)"
                                           R"("revision":")" + text_at(first, "revision") + "\"}");
  // The text begins with ASCII, so both pages are filled to four bytes and together give its first
  // eight.
  EXPECT_EQ(text_at(first, "content") + text_at(second, "content"), compact_text(Value(expected)).substr(0, 8));
}

// ---------------------------------------------------------------------------------------------
// Paging properties over random states rich in multi-byte characters.

std::string random_text(std::mt19937_64& random, std::size_t characters) {
  static const char32_t alphabet[] = {U'a', U'Z', U'"', U'\\', U'\n', U'\x01', U'é', U'ß', U'€', U'中', U'𝄞',
                                      U'🦊', U'🚀', U'\U0010FFFF', U' '};
  // The count is in characters, not bytes. A count of zero gives an empty string, which
  // random_state does produce among its notes.
  std::string text;
  for (std::size_t i = 0; i < characters; ++i)
    base::text::append_utf8(text, alphabet[random() % std::size(alphabet)]);
  return text;
}

// Makes one to six tasks with the ids 1, 2, 3 and so on in array order, so the task with id n is
// at index n - 1. The paging tests rely on this to find the expected text. Members are set in byte
// order, as in the small state.
Value random_state(std::mt19937_64& random) {
  Array tasks;
  const std::size_t count = 1 + random() % 6;
  for (std::size_t i = 0; i < count; ++i) {
    Object task;
    task["id"] = i + 1;
    // The note's text may be empty, while a title has at least one character. The number next to
    // it puts a nested array of mixed kinds into the paged text.
    task["notes"] = Array{text_value(random_text(random, random() % 40)), static_cast<std::int64_t>(random() % 1000)};
    task["title"] = text_value(random_text(random, 1 + random() % 120));
    tasks.emplace_back(std::move(task));
  }
  Object state;
  state["tasks"] = std::move(tasks);
  state["workspace"] = text_value(random_text(random, 5));
  return Value(std::move(state));
}

// Follows next_offset with the revision of the first page until eof; each page must fit its
// limit and end on a character boundary.
std::string read_section(const Value& state, const Object& selector, std::uint64_t limit) {
  std::string rebuilt;
  std::string revision;
  // Starts as 0 and later holds the next_offset of the page just read, whose null ends the loop.
  // The first call therefore sends offset 0 and no revision, and the later ones send both.
  Value next(0);
  // The guard ends a run in which eof never comes. The text returned is then not the expected one,
  // so the caller's comparison fails and the test does not hang.
  for (int guard = 0; guard < 100000 && !next.is_null(); ++guard) {
    Object arguments = selector;
    arguments["limit"] = limit;
    arguments["next_offset"] = next;
    if (!revision.empty()) arguments["revision"] = text_value(revision);
    auto page = inspect(state, Value(arguments));
    // An ASSERT macro can be used only in a function that returns nothing, so the failure is
    // recorded and the loop left by hand. What was read so far is returned and compared by the
    // caller.
    if (!page) {
      ADD_FAILURE() << page.error();
      break;
    }
    const std::string content(at(*page, "content").as_string());
    // Compared with the effective limit and not the requested one, because a limit of 0 to 3 still
    // gives pages of up to four bytes.
    EXPECT_LE(content.size(), number_at(*page, "effective_limit"));
    EXPECT_TRUE(base::text::is_valid_utf8(content));
    // The two ways of saying "finished" must agree on every page, since a caller may follow
    // either.
    EXPECT_EQ(at(*page, "next_offset").is_null(), at(*page, "eof").as_bool());
    if (revision.empty()) revision = text_at(*page, "revision");
    // The state does not change between calls, so each page must carry the revision of the first.
    EXPECT_EQ(text_at(*page, "revision"), revision);
    rebuilt += content;
    next = at(*page, "next_offset");
  }
  return rebuilt;
}

TEST(ManagerContextPaging, FollowingNextOffsetRebuildsTheExactSectionText) {
  // The seed is fixed and numbers are drawn with a plain remainder, so each run tests the same
  // states and a failure can be repeated.
  std::mt19937_64 random(20261214);
  for (int round = 0; round < 40; ++round) {
    const Value state = random_state(random);
    // Each third round takes a limit from 0 to 7, around the minimum of 4, where a four-byte
    // character fills a whole page. The other rounds take 4 to 403, which gives pages of many
    // characters.
    const std::uint64_t limit = round % 3 == 0 ? random() % 8 : 4 + random() % 400;
    EXPECT_EQ(read_section(state, Object{{"section", "tasks"}}, limit), compact_text(state.at("tasks")));
    // An id from 1 to the number of tasks, so the record exists and is the element at id - 1.
    const std::uint64_t id = 1 + random() % state.at("tasks").as_array().size();
    EXPECT_EQ(read_section(state, Object{{"section", "tasks"}, {"id", id}}, limit),
              compact_text(state.at("tasks").at(id - 1)));
  }
}

TEST(ManagerContextPaging, FollowingEachCursorRebuildsEveryRecord) {
  std::mt19937_64 random(7);
  for (int round = 0; round < 20; ++round) {
    const Value state = random_state(random);
    // A reference into the state, which stays unchanged for the whole round; the expected texts
    // are taken from it when a cursor ends.
    const auto& tasks = state.at("tasks").as_array();
    // One cursor per task plus one on the whole section, all read together until every one ends.
    std::vector<Object> cursors;
    for (std::size_t i = 0; i < tasks.size(); ++i) cursors.push_back(Object{{"id", i + 1}, {"section", "tasks"}});
    cursors.push_back(Object{{"section", "tasks"}});
    std::vector<std::string> rebuilt(cursors.size());
    // Limits from 0 to 63. At most seven cursors are open at once, too few for the shared budget
    // to cut pages this small.
    const std::uint64_t limit = random() % 64;
    for (int guard = 0; guard < 100000 && !cursors.empty(); ++guard) {
      Array list;
      for (const Object& cursor : cursors) list.emplace_back(cursor);
      auto pages = inspect(state, Value(Object{{"limit", limit}, {"records", list}}));
      // Leaves the test at once on a refusal, as there would be no records to read.
      ASSERT_TRUE(pages) << pages.error();
      ASSERT_EQ(number_at(*pages, "record_count"), cursors.size());
      bool open = false;
      for (std::size_t c = 0; c < cursors.size(); ++c) {
        // Entry c answers cursor c: results come in the order of the cursors, and that is how each
        // piece of content finds its text.
        const Value& entry = at(*pages, "records").as_array()[c];
        ASSERT_EQ(text_at(entry, "status"), "ok");
        const std::string content(at(entry, "content").as_string());
        EXPECT_LE(content.size(), std::max<std::uint64_t>(number_at(entry, "effective_limit"), 4));
        EXPECT_TRUE(base::text::is_valid_utf8(content));
        rebuilt[c] += content;
        if (at(entry, "eof").as_bool()) {
          // A mark for this test alone. It must not reach the next call, which would be refused
          // for a member that cursors do not accept, so marked cursors are dropped below before
          // the list is built again.
          cursors[c]["done"] = true;
        } else {
          open = true;
          // The offset and the revision have to move on together: a later offset without its
          // record_revision is answered with a conflict.
          cursors[c]["offset"] = at(entry, "next_offset");
          cursors[c]["record_revision"] = at(entry, "record_revision");
        }
      }
      // Finished cursors leave the call (a cursor accepts only its own four members).
      std::vector<Object> still;
      // Runs parallel to the list of open cursors. Both are filled in the same branch, so index c
      // still pairs a cursor with its text after the finished ones are gone.
      std::vector<std::string> kept;
      for (std::size_t c = 0; c < cursors.size(); ++c) {
        if (cursors[c].contains("done")) {
          // The cursor without an id reads the whole section, so its text is compared with the
          // tasks array and not with one task.
          const bool whole = !cursors[c].contains("id");
          const std::string expected =
              whole ? compact_text(state.at("tasks"))
                    : compact_text(tasks[cursors[c]["id"].to_number<std::size_t>() - 1]);
          EXPECT_EQ(rebuilt[c], expected);
          EXPECT_EQ(rebuilt[c].empty(), false);
        } else {
          still.push_back(cursors[c]);
          kept.push_back(rebuilt[c]);
        }
      }
      cursors = std::move(still);
      rebuilt = std::move(kept);
      if (!open) break;
    }
    // Empty when every cursor has reached its end. If the guard stopped the loop instead, open
    // cursors remain and this check fails.
    EXPECT_TRUE(cursors.empty());
  }
}

TEST(ManagerContextPaging, AChangedSectionRefusesTheNextPage) {
  Value state = json(small_state);
  // The first 16 bytes lie inside the first task, well before the title that is changed below.
  const Value first = answer(small_state, R"({"section":"tasks","limit":16})");
  const std::string revision = text_at(first, "revision");
  // The same bytes read again still continue; a changed title (same length) does not.
  Object next{{"section", "tasks"}, {"offset", number_at(first, "next_offset")}, {"revision", text_value(revision)}};
  ASSERT_TRUE(inspect(state, Value(next)));
  // One letter of the second task changes and the length stays the same. The next page is refused
  // although the bytes already read are untouched, so the revision stands for the whole section
  // text and not for the page or its size.
  state.at("tasks").at(1).as_object()["title"] = "Write nodes";
  auto refused = inspect(state, Value(next));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Inspection changed or revision missing; restart at offset 0");

  // The multi-record mode: only the changed record conflicts; the other one goes on.
  Value before = json(small_state);
  // Both records are begun on the old state, with pages of eight bytes so that neither is finished
  // and each has an offset to go on from.
  auto start = inspect(before, json(R"({"limit":8,"records":[{"section":"tasks","id":1},{"section":"tasks","id":2}]})"));
  ASSERT_TRUE(start) << start.error();
  Array cursors;
  // Each continuing cursor is built from its own entry: the id, the next offset and that record's
  // revision. Mixing them between records would give a conflict.
  for (const Value& entry : at(*start, "records").as_array())
    cursors.emplace_back(Object{{"id", at(entry, "id")}, {"offset", at(entry, "next_offset")},
                                {"record_revision", at(entry, "record_revision")}, {"section", "tasks"}});
  // The cursors come from the old state and are now used on the changed one. The call as a whole
  // succeeds; the conflict shows in one entry.
  auto after = inspect(state, Value(Object{{"limit", 8}, {"records", cursors}}));
  ASSERT_TRUE(after) << after.error();
  const Value& same = at(*after, "records").as_array()[0];
  const Value& changed = at(*after, "records").as_array()[1];
  EXPECT_EQ(text_at(same, "status"), "ok");
  EXPECT_EQ(text_at(changed, "status"), "record_conflict");
  // The entry gives back the revision the cursor sent, next to the current one, so a caller can
  // see what it held and what is there now.
  EXPECT_EQ(at(changed, "expected_revision"), cursors[1].at("record_revision"));
  // A record's revision is the digest of its own text alone, which is why a change to task 2
  // leaves the cursor on task 1 usable. It is also another hash than the one used for section
  // pages, so the two kinds of revision cannot be exchanged.
  EXPECT_EQ(text_at(changed, "record_revision"), base::fnv1a64_hex(compact_text(state.at("tasks").at(1))));
  EXPECT_EQ(text_at(changed, "detail"), "This record changed. Restart only this record at offset 0.");
}

// ---------------------------------------------------------------------------------------------
// Multi-record mode.

TEST(ManagerContextRecords, EachStatusHasItsMembers) {
  const std::string task1 = selection_text(small_state, "/tasks/0");
  const std::string digest = base::fnv1a64_hex(task1);
  const std::size_t rocket = task1.find("🚀");
  // An absent record has a digest too, made from "removed:", the section name and then the id, or
  // the word "section" when the cursor has no id.
  const std::string removed_section = base::fnv1a64_hex("removed:nowhere:section");
  // The entries are checked by index below. 0 is a plain first page; 1 and 2 continue without a
  // revision and with a wrong one; 3 points into the rocket and 4 one byte past the end; 5 is
  // exactly the end and 6 the rocket's first byte. 7 to 11 name things that are absent, and 12 is
  // a plain section with a revision that is not text. A new cursor belongs at the end, or the
  // indexes shift.
  const std::string arguments = R"({"limit":4,"records":[
      {"section":"tasks","id":1},
      {"section":"tasks","id":1,"offset":4},
      {"section":"tasks","id":1,"offset":4,"record_revision":"0000000000000000"},
      {"section":"tasks","id":1,"offset":)" + std::to_string(rocket + 2) + R"(,"record_revision":")" + digest + R"("},
      {"section":"tasks","id":1,"offset":)" + std::to_string(task1.size() + 1) + R"(,"record_revision":")" + digest + R"("},
      {"section":"tasks","id":1,"offset":)" + std::to_string(task1.size()) + R"(,"record_revision":")" + digest + R"("},
      {"section":"tasks","id":1,"offset":)" + std::to_string(rocket) + R"(,"record_revision":")" + digest + R"("},
      {"section":"nowhere"},
      {"section":"nowhere","offset":9,"record_revision":")" + removed_section + R"("},
      {"section":"tasks","id":99},
      {"section":"workspace","id":1},
      {"section":"rooms","id":0},
      {"section":"workspace","record_revision":5}
    ]})";
  const Value pages = answer(small_state, arguments);
  expect_sorted(pages);
  EXPECT_EQ(number_at(pages, "record_count"), 13u);
  EXPECT_EQ(text_at(pages, "instructions"),
            "Continue each record independently with its record_revision and next_offset. Restart only a conflicted "
            "record at offset 0.");
  const Array& e = at(pages, "records").as_array();
  ASSERT_EQ(e.size(), 13u);

  const std::vector<std::string> ok_keys = {"content", "effective_limit", "eof", "id", "next_offset", "offset",
                                            "record_revision", "section", "status", "total_bytes"};
  // The three statuses other than "ok" share one shape: the members of "ok" plus detail and
  // expected_revision.
  const std::vector<std::string> other_keys = {"content", "detail", "effective_limit", "eof", "expected_revision", "id",
                                               "next_offset", "offset", "record_revision", "section", "status",
                                               "total_bytes"};
  EXPECT_EQ(keys_of(e[0]), ok_keys);
  EXPECT_EQ(text_at(e[0], "content"), task1.substr(0, 4));
  EXPECT_EQ(number_at(e[0], "next_offset"), 4u);
  EXPECT_EQ(text_at(e[0], "record_revision"), digest);
  EXPECT_EQ(number_at(e[0], "total_bytes"), task1.size());

  // A missing and a wrong revision are both conflicts. The entry still tells the current digest
  // and size, and eof is false because the record exists and can be read again from 0.
  for (int i : {1, 2}) {
    EXPECT_EQ(keys_of(e[i]), other_keys);
    EXPECT_EQ(text_at(e[i], "status"), "record_conflict") << i;
    EXPECT_TRUE(at(e[i], "content").is_null());
    EXPECT_TRUE(at(e[i], "next_offset").is_null());
    EXPECT_FALSE(at(e[i], "eof").as_bool());
    EXPECT_EQ(number_at(e[i], "total_bytes"), task1.size());
    EXPECT_EQ(text_at(e[i], "record_revision"), digest);
  }
  // Null tells a cursor that sent no revision from one that sent a wrong one, which is given back
  // as text.
  EXPECT_TRUE(at(e[1], "expected_revision").is_null());
  EXPECT_EQ(text_at(e[2], "expected_revision"), "0000000000000000");

  // Both cursors carry the right revision, so what fails is the offset. The one in entry 4 is the
  // size plus 1; entry 5 shows that the size itself is still good.
  for (int i : {3, 4}) {
    EXPECT_EQ(text_at(e[i], "status"), "invalid_cursor") << i;
    EXPECT_EQ(text_at(e[i], "detail"), "Offset is outside this record or not a UTF-8 boundary.");
    EXPECT_EQ(text_at(e[i], "expected_revision"), digest);
    EXPECT_FALSE(at(e[i], "eof").as_bool());
    EXPECT_EQ(number_at(e[i], "effective_limit"), 4u);
  }
  EXPECT_EQ(text_at(e[5], "status"), "ok");
  EXPECT_EQ(text_at(e[5], "content"), "");
  EXPECT_TRUE(at(e[5], "eof").as_bool());
  EXPECT_EQ(text_at(e[6], "content"), "🚀");

  // Five ways to be absent: a section that does not exist, twice; an id no task has; an id asked
  // of a plain string; and an id in an empty array. Here eof is true and the size 0, so a caller
  // following the entry stops.
  for (int i : {7, 8, 9, 10, 11}) {
    EXPECT_EQ(keys_of(e[i]), other_keys);
    EXPECT_EQ(text_at(e[i], "status"), "not_found") << i;
    EXPECT_EQ(text_at(e[i], "detail"),
              "Record is absent. Restarting cannot splice replacement content into the old cursor.");
    EXPECT_TRUE(at(e[i], "eof").as_bool());
    EXPECT_EQ(number_at(e[i], "total_bytes"), 0u);
    EXPECT_TRUE(at(e[i], "content").is_null());
  }
  EXPECT_EQ(text_at(e[7], "record_revision"), removed_section);
  EXPECT_TRUE(at(e[7], "id").is_null());
  // Repeating the cursor with that digest and an offset is still "not_found".
  EXPECT_EQ(text_at(e[8], "record_revision"), removed_section);
  EXPECT_EQ(text_at(e[8], "expected_revision"), removed_section);
  EXPECT_EQ(number_at(e[8], "offset"), 9u);
  EXPECT_EQ(text_at(e[9], "record_revision"), base::fnv1a64_hex("removed:tasks:99"));
  EXPECT_EQ(number_at(e[9], "id"), 99u);
  EXPECT_EQ(text_at(e[10], "record_revision"), base::fnv1a64_hex("removed:workspace:1"));
  EXPECT_EQ(text_at(e[11], "record_revision"), base::fnv1a64_hex("removed:rooms:0"));

  // A whole plain section is a record too; a record_revision of another type counts as absent.
  EXPECT_EQ(text_at(e[12], "status"), "ok");
  // Four bytes of the JSON text, of which the opening quote is the first.
  EXPECT_EQ(text_at(e[12], "content"), "\"Rel");

  // The largest offset is only a cursor outside the record.
  const Value far = answer(small_state, R"({"records":[{"section":"tasks","id":1,"offset":18446744073709551615},)"
                                        R"({"section":"tasks","id":1,"offset":18446744073709551615,"record_revision":")" +
                                            digest + R"("}],"limit":18446744073709551615})");
  // Without a revision the conflict is found before the offset is looked at; the second cursor has
  // the right revision, and so its offset is judged.
  EXPECT_EQ(text_at(at(far, "records").as_array()[0], "status"), "record_conflict");
  EXPECT_EQ(text_at(at(far, "records").as_array()[1], "status"), "invalid_cursor");
  // The offset comes back unchanged at the top of the unsigned 64-bit range, where adding even one
  // byte would wrap around to 0.
  EXPECT_EQ(number_at(at(far, "records").as_array()[1], "offset"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(number_at(at(far, "records").as_array()[1], "effective_limit"), 32768u);
}

// All cursors of one call share a budget, so the page of each is the smallest of the limit, 32768
// and the budget divided by the number of cursors.
TEST(ManagerContextRecords, CursorsShareTheByteBudget) {
  // Records larger than their pages: 64 cursors get 3072 bytes each, 5 cursors 32768 at most.
  std::string big = R"({"tasks":[)";
  // The first seven records have 33000 characters, above the largest page of 32768, and the rest
  // 3100, above the 3072 that each of 64 cursors gets. No record ends early, so page sizes can be
  // checked exactly.
  for (int i = 1; i <= 64; ++i)
    big += std::string(i > 1 ? "," : "") + R"({"id":)" + std::to_string(i) + R"(,"text":")" +
           std::string(i <= 7 ? 33000 : 3100, 'x') + "\"}";
  big += "]}";
  const Value state = json(big);
  struct Row {
    int cursors;
    std::string limit;
    std::uint64_t page;
  };
  // The shares follow from 64 pages of 3072 bytes, which is 196608. Seven cursors get 196608 / 7 =
  // 28086, rounded down, although 40000 was asked for. For five the share is 39321, so the cap of
  // 32768 decides, and with no limit given the default of 8192 does.
  for (const Row& row : std::vector<Row>{{64, "100000", 3072}, {64, "null", 3072}, {64, "1000", 1000},
                                         {5, "100000", 32768}, {5, "null", 8192}, {7, "40000", 28086}, {1, "0", 4}}) {
    Array cursors;
    for (int i = 1; i <= row.cursors; ++i) cursors.emplace_back(Object{{"id", i}, {"section", "tasks"}});
    Object arguments{{"records", cursors}};
    // The word null in the table means that the limit is left out of the call, not sent as a null.
    if (row.limit != "null") arguments["limit"] = json(row.limit);
    auto pages = inspect(state, Value(arguments));
    ASSERT_TRUE(pages) << pages.error();
    std::size_t content = 0;
    for (const Value& entry : at(*pages, "records").as_array()) {
      EXPECT_EQ(number_at(entry, "effective_limit"), row.page) << row.cursors << " " << row.limit;
      // An equality this time: the records are plain ASCII and longer than their pages, so no page
      // stops short for a character or for the end of the text.
      EXPECT_EQ(at(entry, "content").as_string().size(), row.page);
      content += at(entry, "content").as_string().size();
    }
    EXPECT_LE(content, records_budget_bytes);
  }
}

// ---------------------------------------------------------------------------------------------
// Overview, previews and census.

TEST(ManagerContextOverview, PreviewsCountsAndCensus) {
  // 201 characters, of which the first 200 are ASCII, so the first 160 characters are also the
  // first 160 bytes and substr can give the expected title.
  const std::string long_text = std::string(150, 'a') + std::string(50, 'e') + "é";
  std::string list;
  // Nine tasks, one more than a preview shows, so the list is cut and its total differs from its
  // shown count. The ids run from 1, which makes the follow-ups below easy to foresee.
  for (int i = 1; i <= 9; ++i)
    list += std::string(i > 1 ? "," : "") + R"({"id":)" + std::to_string(i) + R"(,"steps":[{"label":"s"}]})";
  // The state has an "inspection" member of its own, which must give way to the one the overview
  // adds. Its second agent has the text "x" as id next to a numeric agent_id, and the
  // collaboration section nests arrays below objects.
  const std::string state = R"({"agents":[{"agent_id":4,"hops":[[1,2]]},{"agent_id":5,"hops":[],"id":"x"}],)"
                            R"("collaboration":{"routes":[{"id":3,"links":[]}],"zeta":{"deep":[]}},)"
                            R"("inspection":"replaced","tasks":[)" + list + R"(],"title":")" + long_text +
                            R"(","workspace":"W"})";
  const Value overview = answer(state, "{}");
  expect_sorted(overview);
  EXPECT_EQ(keys_of(overview), (std::vector<std::string>{"agents", "collaboration", "inspection", "tasks", "title",
                                                         "workspace"}));
  EXPECT_EQ(at(overview, "tasks").as_array().size(), 8u);
  EXPECT_EQ(text_at(overview, "title"), long_text.substr(0, 160));
  EXPECT_EQ(compact_text(at(overview, "collaboration")), R"({"routes":[{"id":3,"links":[]}],"zeta":{"deep":[]}})");

  const Value& inspection = at(overview, "inspection");
  EXPECT_EQ(keys_of(inspection), (std::vector<std::string>{"counts", "instructions", "nested_counts", "preview"}));
  EXPECT_TRUE(at(inspection, "preview").as_bool());
  // Only sections that are arrays are counted, so collaboration, title and workspace are missing.
  // The count is the real one: tasks has 9, although the preview shows 8.
  EXPECT_EQ(compact_text(at(inspection, "counts")), R"({"agents":2,"tasks":9})");
  EXPECT_EQ(text_at(inspection, "instructions"),
            "This overview contains previews only (first 8 records, first 160 characters). Use deskloom_inspect with "
            "section and optional numeric id; follow nextOffset to read the exact JSON. Never infer absence from a "
            "preview.");

  // Depth-first pre-order; ids from the nearest record that has one ("id" present but not a
  // number hides "agent_id"); at most 8 items walked.
  const Array& census = at(inspection, "nested_counts").as_array();
  // Each census entry is folded into one line: path, shown/total, a plus sign when truncated, and
  // the follow-up arguments. A failure then prints readable lines, and the comparison covers the
  // order as well.
  std::vector<std::string> lines;
  for (const Value& entry : census)
    lines.push_back(text_at(entry, "path") + " " + std::to_string(number_at(entry, "shown_count")) + "/" +
                    std::to_string(number_at(entry, "total_count")) + (at(entry, "truncated").as_bool() ? "+ " : " ") +
                    compact_text(at(entry, "follow_up")));
  // An array directly inside an array has its own entry, as agents[0].hops[0] shows. The hops of
  // agents[1] have no id to follow, since the text id hides agent_id 5, so the follow-up reads the
  // whole section. An empty array is listed too, as 0/0.
  std::vector<std::string> expected = {
      R"(agents 2/2 {"offset":0,"section":"agents"})",
      R"(agents[0].hops 1/1 {"id":4,"offset":0,"section":"agents"})",
      R"(agents[0].hops[0] 2/2 {"id":4,"offset":0,"section":"agents"})",
      R"(agents[1].hops 0/0 {"offset":0,"section":"agents"})",
      R"(collaboration.routes 1/1 {"offset":0,"section":"collaboration"})",
      R"(collaboration.routes[0].links 0/0 {"id":3,"offset":0,"section":"collaboration"})",
      R"(collaboration.zeta.deep 0/0 {"offset":0,"section":"collaboration"})",
      R"(tasks 8/9+ {"offset":0,"section":"tasks"})",
  };
  // Eight entries for nine tasks: the ninth is beyond the items walked, so its steps are not
  // listed. The index in the path starts at 0 and the id at 1.
  for (int i = 1; i <= 8; ++i)
    expected.push_back("tasks[" + std::to_string(i - 1) + "].steps 1/1 {\"id\":" + std::to_string(i) +
                       ",\"offset\":0,\"section\":\"tasks\"}");
  EXPECT_EQ(lines, expected);
  for (const Value& entry : census) expect_sorted(entry);
}

TEST(ManagerContextOverview, PreviewBoundsEveryLevel) {
  struct Row {
    std::string value;
    std::string shown;
  };
  // 160 characters of four bytes each are 640 bytes, so a limit counted in bytes would cut this
  // text far too early.
  const std::string fox160 = [] {
    std::string text;
    for (int i = 0; i < 160; ++i) text += "🦊";
    return text;
  }();
  // Text is cut from 162 characters to 160 and left alone at exactly 160; arrays are cut to 8 at
  // the inner level as well. Numbers pass unchanged, up to the largest unsigned one, and an object
  // keeps its members in the order given, here b before a.
  const std::vector<Row> rows = {
      {"null", "null"},
      {"-1.5", "-1.5"},
      {"18446744073709551615", "18446744073709551615"},
      {"\"" + fox160 + "🦊🦊\"", "\"" + fox160 + "\""},
      {"\"" + fox160 + "\"", "\"" + fox160 + "\""},
      {"[1,2,3,4,5,6,7,8,9,10]", "[1,2,3,4,5,6,7,8]"},
      {R"({"b":[[0,1,2,3,4,5,6,7,8]],"a":{}})", R"({"b":[[0,1,2,3,4,5,6,7]],"a":{}})"},
  };
  for (const Row& row : rows) EXPECT_EQ(compact_text(preview(json(row.value))), row.shown) << row.value;
  // The root array has an array inside, yet the census is empty: its paths start from a named
  // section, and a root array has no names.
  EXPECT_TRUE(nested_array_counts(json("[[1]]")).empty());

  // A state that is not an object previews as an empty one.
  EXPECT_EQ(keys_of(answer("[1]", "{}")), std::vector<std::string>{"inspection"});
}

TEST(ManagerContextView, ControlCentreProjectionIsHandedThrough) {
  // One clock serves both the inspection and the direct build, so a value taken from the time
  // cannot make the two texts differ.
  const base::TestClock clock;
  auto view = inspect(json(small_state), json(R"({"since_revision":"abc","view":"control_center"})"), clock);
  ASSERT_TRUE(view) << view.error();
  // The expected projection is built directly from the same state and revision. Equal texts mean
  // that the inspection adds nothing to it, drops nothing and keeps the order of its members.
  auto projection = control_center::build(json(small_state), std::string_view("abc"), clock);
  ASSERT_TRUE(projection) << projection.error();
  EXPECT_EQ(compact_text(*view), compact_text(Value(*projection)));

  // A since_revision that is not text counts as absent.
  auto untyped = inspect(json(small_state), json(R"({"since_revision":5,"view":"control_center"})"), clock);
  // The number 5 must act like no revision at all, so the projection to compare with is built with
  // none; the call is not refused.
  auto absent = control_center::build(json(small_state), std::nullopt, clock);
  ASSERT_TRUE(untyped && absent);
  EXPECT_EQ(compact_text(*untyped), compact_text(Value(*absent)));
}

}  // namespace

}  // namespace manager_context_test
