// Feeds arbitrary bytes to the strict reader and the record codec. Whatever reads must write and
// read back to the same bytes, and reading text must agree with reading the parsed value.

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/json/codec.hpp"

namespace fuzzed {

enum class Mode { Off, On, Auto };
// The same three names serve reading and writing, so a mode survives a round trip only while each
// enumerator keeps a name of its own.
inline auto json_enum(base::json::tag<Mode>) {
  return base::json::enumeration<Mode>({{Mode::Off, "off"}, {Mode::On, "on"}, {Mode::Auto, "auto"}});
}

// Sample flattens this record, so its three keys stand beside Sample's own keys in one object, not
// under a "server" key. A new field here must not share a key with a field of Sample.
struct Server {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};
inline auto json_record(base::json::tag<Server>) {
  using base::json::field;
  // Every field has a default, so a sample that names none of these keys still reads.
  return base::json::record<Server>(field("command", &Server::command).or_default(),
                                    field("args", &Server::args).or_default(),
                                    field("env", &Server::env).or_default());
}

struct Create {
  std::string title;
  std::optional<std::uint64_t> assignee;
};
inline auto json_record(base::json::tag<Create>) {
  using base::json::field;
  // The title has no default, so a create command must bring one, and a key that is not declared
  // is refused.
  return base::json::record<Create>(field("title", &Create::title), field("assignee", &Create::assignee))
      .deny_unknown();
}

struct Cancel {
  std::uint64_t task = 0;
};
inline auto json_record(base::json::tag<Cancel>) {
  return base::json::record<Cancel>(base::json::field("task", &Cancel::task).or_default());
}

using Command = std::variant<Create, Cancel>;
// The names pair with the variant's alternatives by position: {"op":"cancel","task":5} reads as a
// Cancel whose task is 5. Reordering Command means reordering this list.
inline auto json_variant(base::json::tag<Command>) {
  return base::json::tagged<Command>("op", {"create", "cancel"});
}

// One record holds many field shapes side by side: narrow and wide integers, floating point, a
// fixed array, maps with integer and string keys, a tuple, a variant list, a raw value and a
// flattened record.
struct Sample {
  std::uint64_t id = 0;
  bool flag = false;
  std::optional<std::uint64_t> account;
  std::string name;
  std::int8_t small = 0;
  std::int64_t big = 0;
  std::uint32_t version = 0;
  double ratio = 0;
  std::array<float, 4> frame{};
  std::vector<std::string> tags;
  std::map<std::uint64_t, std::uint8_t> hops;
  std::map<std::string, std::int32_t> counts;
  std::tuple<std::uint64_t, std::string> chain;
  Mode mode = Mode::Off;
  std::optional<std::string> last;
  std::vector<Command> commands;
  base::json::Value extra;
  Server server;
};
inline auto json_record(base::json::tag<Sample>) {
  using base::json::field;
  using S = Sample;
  // The name has no default, so an input must supply it to reach the round trip. A missing version
  // reads as 1, not as the member's initial 0. Empty tags and an absent last are left out of the
  // written text, so reading must restore them from their absence.
  return base::json::record<S>(
             field("id", &S::id).or_default(), field("flag", &S::flag).or_default(), field("account", &S::account),
             field("name", &S::name), field("small", &S::small).or_default(), field("big", &S::big).or_default(),
             field("version", &S::version).or_default(1), field("ratio", &S::ratio).or_default(),
             field("frame", &S::frame).or_default(), field("tags", &S::tags).skip_if_empty(),
             field("hops", &S::hops).or_default().key_sentence("Noncanonical agent map key"),
             field("counts", &S::counts).or_default(), field("chain", &S::chain).or_default(),
             field("mode", &S::mode).or_default(), field("last", &S::last).skip_if_none(),
             field("commands", &S::commands).or_default(), field("extra", &S::extra).or_default(),
             base::json::flatten(&S::server))
      .named("Sample");
}

}  // namespace fuzzed

namespace {

// The detail need not end in a NUL, so its length is passed as the precision, which printf takes
// as an int. Because this never returns, callers may use a result straight after the check that it
// holds a value.
[[noreturn]] void broken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The first compact text is the reference: both the compact and the pretty form, once parsed
// again, must write exactly those bytes.
void check_value_round_trip(const base::json::Value& doc) {
  auto compact = base::json::to_compact(doc);
  if (!compact) broken("a parsed value does not write", compact.error());
  auto again = base::json::parse(*compact);
  if (!again) broken("compact text does not read back", again.error());
  auto compact2 = base::json::to_compact(*again);
  if (!compact2 || *compact2 != *compact) broken("compact text changed on a round trip", *compact);
  auto pretty = base::json::to_pretty(doc);
  if (!pretty) broken("a parsed value does not write pretty", pretty.error());
  auto from_pretty = base::json::parse(*pretty);
  if (!from_pretty) broken("pretty text does not read back", from_pretty.error());
  auto compact3 = base::json::to_compact(*from_pretty);
  if (!compact3 || *compact3 != *compact) broken("pretty text reads as another document", *pretty);
}

// A null doc means the text did not parse as JSON; the comparison with value reading is then
// skipped and the remaining checks still run.
void check_record(std::string_view text, const base::json::Value* doc) {
  auto record = base::json::read<fuzzed::Sample>(text);
  if (doc) {
    auto from_value = base::json::from_value<fuzzed::Sample>(*doc);
    if (record.has_value() != from_value.has_value()) broken("text and value reading disagree", text);
    // Both results are known to have failed here, since the line above has matched their outcomes.
    // Only a prefix is compared because the text reader can add a position, which a parsed value
    // no longer has.
    if (!record && !record.error().starts_with(from_value.error()))
      broken("text and value reading give different sentences", record.error());
  }
  if (!record) {
    if (record.error().find(" at line ") == std::string::npos && !record.error().starts_with("refused"))
      broken("a reading error without a position", record.error());
    return;
  }
  auto first = base::json::to_compact(*record);
  if (!first) {
    // Only numbers that JSON cannot hold may refuse, and the reader never yields those.
    broken("a record that read does not write", first.error());
  }
  // The comparison starts from the first written text, not from the input, whose spacing may
  // differ from what the writer produces.
  auto back = base::json::read<fuzzed::Sample>(*first);
  if (!back) broken("written record does not read back", back.error());
  auto second = base::json::to_compact(*back);
  if (!second || *second != *first) broken("record bytes changed on a round trip", *first);
  // Writing through a Value must give the same bytes as writing the record directly, member order
  // included.
  auto value_text = base::json::to_compact(base::json::to_value(*record));
  if (!value_text || *value_text != *first) broken("the record's value writes other bytes", *first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = base::json::parse(text);
  if (doc) {
    check_value_round_trip(*doc);
  } else if (doc.error().find(" at line ") == std::string::npos) {
    broken("a syntax error without a position", doc.error());
  }
  // This runs even after a syntax error, so the record reader's own refusals of malformed text are
  // checked too.
  check_record(text, doc ? &*doc : nullptr);
  return 0;
}
