// The manager command's JSON form: one key table per operation and per list item, from which both
// the reader (three entry forms, the array form) and the canonical writer are made.

#include <algorithm>
#include <array>
#include <bitset>
#include <limits>
#include <string>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>

#include "base/json/ids_codec.hpp"
#include "base/json/value_names.hpp"
#include "manager_state/command.hpp"

namespace manager {
namespace {

using base::json::Array;
using base::json::Codec;
using base::json::Object;
using base::json::ReadContext;
using base::json::TextWriter;
using base::json::Value;
using base::json::ValueBuilder;
using Cmd = ManagerCommand;
using plans_index::PlanWaiver;

// ---------------------------------------------------------------------------------------------
// The declaration: every record's keys in table order.

template <class R, class M>
struct Key {
  // A view, so it must point at text that outlives the table; the entries below pass string
  // literals, which last for the whole run.
  std::string_view name;
  // The field as a pointer to member. Its type M picks the read or write overload for the value
  // and decides whether the key may be absent, so changing a field's type in the record needs no
  // edit in the table.
  M R::*member;
};

template <class R, class M>
constexpr Key<R, M> key(std::string_view name, M R::*member) {
  return {name, member};
}

// Declared but never defined for a general R, so reading or writing a record that has no table
// fails to compile instead of producing an empty object.
template <class R>
struct Table;

template <>
struct Table<Cmd::CreateTask> {
  using R = Cmd::CreateTask;
  static constexpr std::string_view name = "CreateTask";
  // The order here is the wire order: it fixes the bytes of the canonical payload and the
  // positions of the array form. Moving a line changes both, even though keyed reading would go on
  // working. The three optional keys may be left out of an object, but "dependencies" may not: a
  // task without any must say [].
  static constexpr auto keys = std::tuple{
      key("title", &R::title), key("description", &R::description),
      key("acceptance_criteria", &R::acceptance_criteria), key("group_id", &R::group_id),
      key("reviewer_id", &R::reviewer_id), key("parent_task_id", &R::parent_task_id),
      key("expected_parent_revision", &R::expected_parent_revision), key("dependencies", &R::dependencies)};
};
template <>
struct Table<Cmd::AssignTask> {
  using R = Cmd::AssignTask;
  static constexpr std::string_view name = "AssignTask";
  static constexpr auto keys = std::tuple{key("task_id", &R::task_id),
                                          key("expected_task_revision", &R::expected_task_revision),
                                          key("agent_id", &R::agent_id)};
};
template <>
struct Table<Cmd::LaunchWorker> {
  using R = Cmd::LaunchWorker;
  static constexpr std::string_view name = "LaunchWorker";
  static constexpr auto keys = std::tuple{key("template_id", &R::template_id), key("group_id", &R::group_id),
                                          key("display_name", &R::display_name), key("task_id", &R::task_id)};
};
template <>
struct Table<Cmd::SendMessage> {
  using R = Cmd::SendMessage;
  static constexpr std::string_view name = "SendMessage";
  // Counted with the operation in front, the array form has seven elements: "op" at 0,
  // target_agent_id at 1, and so on to hop_count at 5 and reply_to_delivery_id at 6.
  static constexpr auto keys =
      std::tuple{key("target_agent_id", &R::target_agent_id), key("related_task_id", &R::related_task_id),
                 key("text", &R::text),
                 key("causal_chain_id", &R::causal_chain_id),
                 key("hop_count", &R::hop_count),
                 key("reply_to_delivery_id", &R::reply_to_delivery_id)};
};
template <>
struct Table<Cmd::SubmitResult> {
  using R = Cmd::SubmitResult;
  static constexpr std::string_view name = "SubmitResult";
  static constexpr auto keys =
      std::tuple{key("task_id", &R::task_id), key("attempt", &R::attempt),
                 key("expected_task_revision", &R::expected_task_revision), key("summary", &R::summary),
                 key("evidence", &R::evidence)};
};
template <>
struct Table<Cmd::ReviewResult> {
  using R = Cmd::ReviewResult;
  static constexpr std::string_view name = "ReviewResult";
  static constexpr auto keys =
      std::tuple{key("task_id", &R::task_id), key("expected_task_revision", &R::expected_task_revision),
                 key("accept", &R::accept), key("rationale", &R::rationale)};
};
template <>
struct Table<Cmd::RequestHelp> {
  using R = Cmd::RequestHelp;
  static constexpr std::string_view name = "RequestHelp";
  static constexpr auto keys = std::tuple{key("task_id", &R::task_id), key("reason", &R::reason)};
};
template <>
struct Table<Cmd::CancelTask> {
  using R = Cmd::CancelTask;
  static constexpr std::string_view name = "CancelTask";
  static constexpr auto keys =
      std::tuple{key("task_id", &R::task_id), key("expected_task_revision", &R::expected_task_revision),
                 key("reason", &R::reason), key("recorded_at", &R::recorded_at)};
};
template <>
struct Table<Cmd::AmendTask> {
  using R = Cmd::AmendTask;
  static constexpr std::string_view name = "AmendTask";
  // An absent text and a text given as null both read as none, so null cannot ask for a text to be
  // emptied. A command with neither text passes the reader and is refused by validate_shape.
  static constexpr auto keys =
      std::tuple{key("task_id", &R::task_id), key("expected_task_revision", &R::expected_task_revision),
                 key("description", &R::description), key("acceptance_criteria", &R::acceptance_criteria),
                 key("reason", &R::reason), key("recorded_at", &R::recorded_at)};
};
template <>
struct Table<Cmd::TaskLifecycle> {
  using R = Cmd::TaskLifecycle;
  static constexpr std::string_view name = "TaskLifecycle";
  // "action" is required although it has a single spelling, "reopen", because its type is not
  // optional; the default in the record does not stand in for a missing key.
  static constexpr auto keys =
      std::tuple{key("action", &R::action), key("task_id", &R::task_id),
                 key("expected_task_revision", &R::expected_task_revision), key("reason", &R::reason),
                 key("recorded_at", &R::recorded_at)};
};
template <>
struct Table<Cmd::PlanLink> {
  using R = Cmd::PlanLink;
  static constexpr std::string_view name = "PlanLink";
  static constexpr auto keys =
      std::tuple{key("action", &R::action),
                 key("task_id", &R::task_id),
                 key("expected_task_revision", &R::expected_task_revision),
                 key("name", &R::name),
                 key("role", &R::role),
                 key("requirement", &R::requirement),
                 key("expected_content_revision", &R::expected_content_revision),
                 key("expected_metadata_revision", &R::expected_metadata_revision),
                 key("recorded_at", &R::recorded_at)};
};
template <>
struct Table<Cmd::PlanStatus> {
  using R = Cmd::PlanStatus;
  static constexpr std::string_view name = "PlanStatus";
  static constexpr auto keys =
      std::tuple{key("action", &R::action),
                 key("workspace_id", &R::workspace_id),
                 key("name", &R::name),
                 key("expected_content_revision", &R::expected_content_revision),
                 key("expected_metadata_revision", &R::expected_metadata_revision),
                 key("note", &R::note),
                 key("reason", &R::reason),
                 key("waivers", &R::waivers),
                 key("owner_group_id", &R::owner_group_id),
                 key("recorded_at", &R::recorded_at)};
};
template <>
struct Table<EvidenceReference> {
  using R = EvidenceReference;
  static constexpr std::string_view name = "EvidenceReference";
  static constexpr auto keys =
      std::tuple{key("label", &R::label), key("reference", &R::reference), key("verified", &R::verified)};
};
template <>
struct Table<PlanWaiver> {
  using R = PlanWaiver;
  static constexpr std::string_view name = "PlanWaiver";
  static constexpr auto keys = std::tuple{key("task_id", &R::task_id), key("role", &R::role),
                                          key("reason", &R::reason), key("actor", &R::actor),
                                          key("recorded_at", &R::recorded_at)};
};

// Must follow the order of the alternatives in Operation: the reader turns a position in this
// array into a variant index, and op() and the writer go the other way. "send_message" at 3, for
// example, selects SendMessage.
constexpr std::array<std::string_view, 12> op_names = {
    "create_task",  "assign_task", "launch_worker",  "send_message", "submit_result", "review_result",
    "request_help", "cancel_task", "amend_task", "task_lifecycle", "plan_link",     "plan_status"};
// Catches a missing or surplus name, but not two names that have changed places; the order has to
// be kept by hand.
static_assert(op_names.size() == std::variant_size_v<Cmd::Operation>);

template <class R>
constexpr std::size_t key_count = std::tuple_size_v<std::decay_t<decltype(Table<R>::keys)>>;

// The names alone, in table order, so that the position of a name found here equals the index
// for_each_key passes for the same key. The list also goes into the unknown-field failure.
template <class R>
constexpr auto key_names = std::apply(
    [](const auto&... k) { return std::array<std::string_view, sizeof...(k)>{k.name...}; }, Table<R>::keys);

// Tells required keys from optional ones: a key may be absent exactly when its field is a
// std::optional.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// The list items that have a key table here. The constraint sends them to the table-driven
// overloads of read and write, while other types take the overloads for their own kind.
template <class T>
concept item_record = std::is_same_v<T, EvidenceReference> || std::is_same_v<T, PlanWaiver>;

// Calls fn(key, index) for every key of R's table.
template <class R, class Fn>
void for_each_key(Fn&& fn) {
  // The fold over the comma operator runs left to right, so the index matches the table position.
  // The walk cannot be stopped early; callers that want only the first failure keep a flag and
  // skip the remaining keys.
  std::size_t index = 0;
  std::apply([&](const auto&... k) { (fn(k, index++), ...); }, Table<R>::keys);
}

// ---------------------------------------------------------------------------------------------
// Reading.

enum class Form : std::uint8_t { value, nested, flattened };

// Walks one command and reports through the context: a false return means a failure has been
// recorded there, and each enclosing level adds its key or index on the way out. The form stays
// the same for the whole walk, so it also governs the objects inside lists.
class Reader {
 public:
  Reader(ReadContext& cx, Form form) : cx_(cx), form_(form) {}

  bool command(const Value& v, Cmd& out) {
    if (v.is_object()) {
      // The entries only view the keys and values of v, so v must stay alive and unchanged until
      // the read is done.
      std::vector<CommandEntry> entries = entries_of(v.get_object());
      return command_entries(entries, out);
    }
    if (v.is_array()) return command_array(v.get_array(), out);
    return invalid_type(v, "internally tagged enum ManagerCommand");
  }

  // Works in two passes, because "op" may stand anywhere and the key table is unknown until it is
  // met. The first pass sets the other entries aside in their order. A bad, repeated or missing
  // "op" is therefore reported ahead of a fault in any other field, even one that comes earlier.
  bool command_entries(std::span<const CommandEntry> entries, Cmd& out) {
    // One past the last position serves as "not met yet"; operation() only stores smaller numbers.
    std::size_t op = op_names.size();
    std::vector<CommandEntry> held;
    held.reserve(entries.size());
    for (const CommandEntry& entry : entries) {
      if (entry.key != "op") {
        held.push_back(entry);
        continue;
      }
      // The context's failure calls return false, so the right side of || still runs and adds the
      // path to the failure just recorded.
      if (op != op_names.size()) return cx_.duplicate_field("op") || cx_.at_key("op");
      if (!operation(*entry.value, op)) return cx_.at_key("op");
    }
    if (op == op_names.size()) return cx_.missing_field("op");
    return dispatch(op, [&](auto& alternative) { return keyed(held, alternative); }, out);
  }

 private:
  // The order decides which of several faults is reported. For {"title": 5, "bogus": 1} in a
  // create_task, document order stops at the type of "title", while ascending order meets "bogus"
  // first and reports an unknown field.
  std::vector<CommandEntry> entries_of(const Object& object) const {
    std::vector<CommandEntry> entries;
    entries.reserve(object.size());
    for (const auto& member : object)
      entries.push_back({std::string_view(member.key().data(), member.key().size()), &member.value()});
    // A handed-over value keeps its keys in ascending byte order, and is walked in that order.
    if (form_ == Form::value)
      std::stable_sort(entries.begin(), entries.end(),
                       [](const CommandEntry& a, const CommandEntry& b) { return a.key < b.key; });
    return entries;
  }

  // Stores the table position of the operation, from its spelling or, outside the value form, from
  // a number: 3 gives send_message and 12 is an invalid value. A negative number, or any number in
  // the value form, is reported as a wrong type instead.
  bool operation(const Value& v, std::size_t& op) {
    if (v.is_string()) {
      const std::string_view name(v.get_string().data(), v.get_string().size());
      const auto found = std::find(op_names.begin(), op_names.end(), name);
      if (found == op_names.end()) return cx_.unknown_variant(name, op_names);
      op = static_cast<std::size_t>(found - op_names.begin());
      return true;
    }
    // A non-negative integer may be held as either signed or unsigned, so both are accepted; the
    // sign is tested before the cast below, which would turn -1 into a huge position.
    if (form_ != Form::value && (v.is_uint64() || (v.is_int64() && v.get_int64() >= 0))) {
      const std::uint64_t position = v.is_uint64() ? v.get_uint64() : static_cast<std::uint64_t>(v.get_int64());
      // The 12 in this sentence is plain text and does not follow op_names, so it has to be
      // changed together with the table.
      if (position >= op_names.size()) return invalid_value(v, "variant index 0 <= i < 12");
      op = static_cast<std::size_t>(position);
      return true;
    }
    return invalid_type(v, "variant identifier");
  }

  // Turns the run-time position into a compile-time alternative by trying I = 0, 1, 2 and so on
  // until it equals op, then lets fn fill a fresh record of that type.
  template <class Fn>
  bool dispatch(std::size_t op, Fn&& fn, Cmd& out) {
    return dispatch_at<0>(op, fn, out);
  }
  template <std::size_t I, class Fn>
  bool dispatch_at(std::size_t op, Fn& fn, Cmd& out) {
    if constexpr (I == std::variant_size_v<Cmd::Operation>) {
      // Ends the recursion. No sentence is recorded here, so callers must pass a position below
      // the number of operations, as operation() ensures.
      return false;
    } else {
      if (op != I) return dispatch_at<I + 1>(op, fn, out);
      // Value-initialised, so an optional field whose key is absent stays none. The record is
      // moved into `out` only after fn succeeds, which leaves `out` as it was on every failure.
      std::variant_alternative_t<I, Cmd::Operation> alternative{};
      if (!fn(alternative)) return false;
      out.operation.template emplace<I>(std::move(alternative));
      return true;
    }
  }

  bool command_array(const Array& items, Cmd& out) {
    if (items.empty()) return cx_.missing_field("op");
    std::size_t op = 0;
    if (!operation(items[0], op)) return cx_.at_index(0);
    return dispatch(
        op,
        [&](auto& alternative) {
          using R = std::decay_t<decltype(alternative)>;
          // Skips the operation's name, hence the offset of 1 in reported positions. In
          // ["request_help", a, b], a is task_id at index 1 and b is reason at index 2. With the
          // name alone the span is empty, and the length check refuses it.
          return positional(std::span<const Value>(items.data() + 1, items.size() - 1), alternative,
                            fmt::format("struct variant ManagerCommand::{} with {} elements", Table<R>::name,
                                        key_count<R>),
                            1);
        },
        out);
  }

  // Steps 4 and 5: every held entry by its key, then the first required key that was not met.
  template <class R>
  bool keyed(std::span<const CommandEntry> entries, R& out) {
    // Matching is exact and by name, and the first bad entry ends the read. The position found
    // serves both as the bit in `seen` and as the table index of the field.
    constexpr auto& names = key_names<R>;
    std::bitset<key_count<R>> seen;
    for (const CommandEntry& entry : entries) {
      const auto found = std::find(names.begin(), names.end(), entry.key);
      if (found == names.end()) return cx_.unknown_field(entry.key, names);
      const auto index = static_cast<std::size_t>(found - names.begin());
      if (seen[index]) return cx_.duplicate_field(entry.key) || cx_.at_key(entry.key);
      seen[index] = true;
      bool good = true;
      // The field's type is known only at compile time while the index is known only now, so all
      // keys are visited and only the matching one reads.
      for_each_key<R>([&](const auto& k, std::size_t i) {
        if (i == index && !read(*entry.value, out.*(k.member))) good = cx_.at_key(k.name);
      });
      if (!good) return false;
    }
    bool good = true;
    for_each_key<R>([&](const auto& k, std::size_t i) {
      using M = std::decay_t<decltype(out.*(k.member))>;
      // Runs after all entries are read, so a bad value wins over a missing key, and among several
      // missing keys the first in table order is named. A required key given as null counts as met
      // and has already failed on its type.
      if (good && !seen[i] && !is_optional<M>::value) good = cx_.missing_field(k.name);
    });
    return good;
  }

  // The array form: every position present, values read in order; `offset` is where the first
  // value stands in the enclosing array (after the operation's name in a command).
  template <class R>
  bool positional(std::span<const Value> values, R& out, const std::string& too_few, std::size_t offset) {
    // Values are read before they are counted, so a wrong type within the known positions is
    // reported ahead of a wrong length. For request_help with one good value, the length reported
    // is 1 against an expected 2; the operation's name is not counted.
    bool good = true;
    for_each_key<R>([&](const auto& k, std::size_t i) {
      // Positions past the end are skipped here and left to the length check below; without the
      // bound this would read outside the span.
      if (good && i < values.size() && !read(values[i], out.*(k.member))) good = cx_.at_index(i + offset);
    });
    if (!good) return false;
    if (values.size() < key_count<R>) return cx_.invalid_length(values.size(), too_few);
    if (values.size() > key_count<R>)
      return cx_.invalid_length(values.size(), fmt::format("{} elements in sequence", key_count<R>));
    return true;
  }

  // Evidence items and waivers: an object with the closed key table, or an array of the values.
  template <item_record R>
  bool read(const Value& v, R& out) {
    if (v.is_object()) return keyed(entries_of(v.get_object()), out);
    if (v.is_array()) {
      const Array& items = v.get_array();
      return positional(std::span<const Value>(items.data(), items.size()), out,
                        fmt::format("struct {} with {} elements", Table<R>::name, key_count<R>), 0);
    }
    return invalid_type(v, fmt::format("struct {}", Table<R>::name));
  }

  template <class T>
  bool read(const Value& v, std::optional<T>& out) {
    // Null is settled before the inner type sees it, so none is accepted for any T, even one whose
    // own reader refuses null.
    if (v.is_null()) {
      out.reset();
      return true;
    }
    T inner{};
    if (!read(v, inner)) return false;
    out = std::move(inner);
    return true;
  }

  template <class T>
  bool read(const Value& v, std::vector<T>& out) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    const Array& items = v.get_array();
    out.clear();
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      // A fresh item for each element, so that nothing carries over from the one before. When an
      // element fails, `out` keeps those already read; that is harmless because the enclosing
      // record is then dropped.
      T item{};
      if (!read(items[i], item)) return cx_.at_index(i);
      out.push_back(std::move(item));
    }
    return true;
  }

  // Data-less enumerations: "spelling", {"spelling": null} or {"spelling": {}}.
  template <class E>
    requires std::is_enum_v<E>
  bool read(const Value& v, E& out) {
    const auto& shape = base::json::detail::enum_shape<E>();
    std::string_view name;
    if (v.is_string()) {
      name = std::string_view(v.get_string().data(), v.get_string().size());
    } else if (v.is_object()) {
      const Object& object = v.get_object();
      // An empty object fails here as well, so taking the first member below is always valid.
      if (object.size() != 1) return invalid_value(v, "map with a single key");
      const auto& entry = *object.begin();
      name = std::string_view(entry.key().data(), entry.key().size());
      const auto found = shape.find(name);
      if (!found) return cx_.unknown_variant(name, shape.names());
      const Value& unit = entry.value();
      // The spelling has been checked by now, so {"bogus": 5} is reported as an unknown variant
      // and not for its 5.
      if (!unit.is_null() && !(unit.is_object() && unit.get_object().empty())) return invalid_type(unit, "unit");
      out = *found;
      return true;
    } else {
      return invalid_type(v, "string or map");
    }
    const auto found = shape.find(name);
    if (!found) return cx_.unknown_variant(name, shape.names());
    out = *found;
    return true;
  }

  // Integers of every width: a JSON integer within the range; a number with a fraction or an
  // exponent (also an integer beyond u64, which the JSON reader holds as one) is the wrong type.
  template <class I>
    requires std::is_integral_v<I> && std::is_unsigned_v<I> && (!std::is_same_v<I, bool>)
  bool read(const Value& v, I& out) {
    constexpr auto expected = base::json::detail::integer_name<I>();
    if (v.is_int64()) {
      const std::int64_t n = v.get_int64();
      // The sign is tested first because the cast would wrap a negative number into a large one.
      // For the 8-bit hop_count, 256 is refused here, while 200 is read and left for
      // validate_shape to refuse.
      if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<I>::max()) return invalid_value(v, expected);
      out = static_cast<I>(n);
      return true;
    }
    if (v.is_uint64()) {
      if (v.get_uint64() > std::numeric_limits<I>::max()) return invalid_value(v, expected);
      out = static_cast<I>(v.get_uint64());
      return true;
    }
    return invalid_type(v, expected);
  }

  template <class Tag>
  bool read(const Value& v, base::StrongId<Tag>& out) {
    // An identifier has no wrapper in JSON; it is read as the bare value it holds, under the rules
    // of that value's type.
    return read(v, out.value);
  }

  bool read(const Value& v, std::string& out) {
    if (!v.is_string()) return invalid_type(v, "a string");
    const std::string_view text(v.get_string().data(), v.get_string().size());
    // Checked on the way in, so that a command read from JSON holds no text the canonical writer
    // would have to refuse.
    if (!base::json::is_valid_utf8(text)) return cx_.fail("invalid unicode code point");
    out.assign(text);
    return true;
  }

  bool read(const Value& v, bool& out) {
    if (!v.is_bool()) return invalid_type(v, "a boolean");
    out = v.get_bool();
    return true;
  }

  bool invalid_type(const Value& got, std::string_view expected) {
    return cx_.fail(fmt::format("invalid type: {}, expected {}", base::json::describe_handed_value(got), expected),
                    anchor(got));
  }
  bool invalid_value(const Value& got, std::string_view expected) {
    return cx_.fail(fmt::format("invalid value: {}, expected {}", base::json::describe_handed_value(got), expected),
                    anchor(got));
  }
  static base::json::Anchor anchor(const Value& got) {
    // Picks the spot in the text a failure refers to: the start of an object or array, but the end
    // of a scalar.
    return got.is_structured() ? base::json::Anchor::value_start : base::json::Anchor::value_end;
  }

  ReadContext& cx_;
  Form form_;
};

// ---------------------------------------------------------------------------------------------
// Writing: "op" first, then every key in table order, none as null.

template <class Sink>
struct Writer {
  // Borrowed: the sink must outlive the writer, and it receives the output as the walk goes on,
  // with nothing buffered here.
  Sink& s;

  template <class R>
  void record(const R& in) {
    s.begin_object();
    members(in);
    s.end_object();
  }
  template <class R>
  void members(const R& in) {
    // Writes no key for a record's type and leaves none out, so two equal commands give the same
    // members in the same order. Leaving out absent optionals would break the comparison with
    // stored payloads.
    for_each_key<R>([&](const auto& k, std::size_t) {
      s.key(k.name);
      write(in.*(k.member));
    });
  }
  template <class T>
  void write(const std::optional<T>& x) {
    if (x) write(*x);
    else s.null();
  }
  template <class T>
  void write(const std::vector<T>& x) {
    s.begin_array();
    for (const auto& item : x) write(item);
    s.end_array();
  }
  template <item_record R>
  void write(const R& x) {
    record(x);
  }
  template <class T>
    requires(!item_record<T>)
  void write(const T& x) {
    // Strings, integers, booleans, enumerations and identifiers go to their shared codecs.
    // Optionals and lists are taken by the more specialised overloads above, which bring their
    // contents back to this writer.
    Codec<T>::write(s, x);
  }

  void command(const Cmd& c) {
    std::visit(
        [&](const auto& alternative) {
          s.begin_object();
          s.key("op");
          s.string(op_names[c.operation.index()]);
          // Uses members() and not record(), because the fields belong in the same object as "op";
          // record() would open a second one.
          members(alternative);
          s.end_object();
        },
        c.operation);
  }
};

// Moves the command out of the caller's local, which must not be used afterwards. After a failure
// the command is ignored and only the context's sentence is returned.
base::Result<Cmd> finish(bool good, Cmd& out, const ReadContext& cx) {
  if (!good) return base::fail(cx.sentence());
  return std::move(out);
}

}  // namespace

std::string_view display_name(PlanLinkAction action) {
  switch (action) {
    case PlanLinkAction::Add: return "Add";
    case PlanLinkAction::Remove: return "Remove";
    case PlanLinkAction::SetRequirement: return "SetRequirement";
  }
  // Reached only for a value outside the enumerators. Having no default case lets a compiler warn
  // when a new action lacks its name.
  return "Add";
}

std::string_view display_name(PlanStatusAction action) {
  switch (action) {
    case PlanStatusAction::Complete: return "Complete";
    case PlanStatusAction::Reopen: return "Reopen";
    case PlanStatusAction::SetOwner: return "SetOwner";
  }
  return "Complete";
}

// A default-constructed command holds the first alternative, so it answers "create_task".
std::string_view ManagerCommand::op() const { return op_names[operation.index()]; }

std::span<const std::string_view> manager_command_ops() { return op_names; }

base::Result<ManagerCommand> read_command_value(const base::json::Value& command) {
  ReadContext cx;
  Cmd out;
  const bool good = Reader(cx, Form::value).command(command, out);
  return finish(good, out, cx);
}

base::Result<ManagerCommand> read_command_nested(const base::json::Value& command) {
  ReadContext cx;
  Cmd out;
  const bool good = Reader(cx, Form::nested).command(command, out);
  return finish(good, out, cx);
}

base::Result<ManagerCommand> read_command_entries(std::span<const CommandEntry> entries) {
  ReadContext cx;
  Cmd out;
  const bool good = Reader(cx, Form::flattened).command_entries(entries, out);
  return finish(good, out, cx);
}

bool read_command_entries(std::span<const CommandEntry> entries, ManagerCommand& out, base::json::ReadContext& cx) {
  Cmd read;
  if (!Reader(cx, Form::flattened).command_entries(entries, read)) return false;
  // `out` is replaced only after a complete read, so a caller may go on using its old command
  // after a failure.
  out = std::move(read);
  return true;
}

base::Result<ManagerCommand> read_command_flattened(const base::json::Object& entry, std::string_view taken_key) {
  std::vector<CommandEntry> entries;
  entries.reserve(entry.size());
  for (const auto& member : entry) {
    const std::string_view k(member.key().data(), member.key().size());
    // The taken key has to go, since keyed() would refuse it as an unknown field of the operation.
    // If it is not present, all entries are passed on. The views point into `entry`, which must
    // outlive the call; the command returned holds its own strings.
    if (k != taken_key) entries.push_back({k, &member.value()});
  }
  return read_command_entries(entries);
}

base::Result<std::string> write_command_compact(const ManagerCommand& command) {
  return base::json::to_compact(command);
}

}  // namespace manager

bool base::json::Codec<manager::ManagerCommand>::read(const Value& v, manager::ManagerCommand& out,
                                                      ReadContext& cx) {
  // The nested form also accepts "op" as a number, so a record holding 6 reads as request_help;
  // writing it back gives the spelling.
  return manager::Reader(cx, manager::Form::nested).command(v, out);
}

void base::json::Codec<manager::ManagerCommand>::write(TextWriter& s, const manager::ManagerCommand& x) {
  // The three write functions share one Writer, so key order and nulls are the same for text,
  // built values and events.
  manager::Writer<TextWriter>{s}.command(x);
}

void base::json::Codec<manager::ManagerCommand>::write(ValueBuilder& s, const manager::ManagerCommand& x) {
  manager::Writer<ValueBuilder>{s}.command(x);
}

void base::json::Codec<manager::ManagerCommand>::write(EventSink& s, const manager::ManagerCommand& x) {
  manager::Writer<EventSink>{s}.command(x);
}
