#pragma once
// The record codec: every record type is declared once, next to its struct, and that declaration
// reads it from text (errors with line and column), reads it from an already parsed Value (errors
// without a position), writes it compact or pretty with frozen bytes, and converts it to a Value.
//
// Declaring a record (a function found by argument-dependent lookup, in the struct's namespace):
//
//   namespace storage {
//   struct LaunchProfile {
//     std::uint64_t id = 0;
//     bool own_history = false;
//     std::optional<std::uint64_t> account_id;
//     std::string name;
//     std::vector<std::string> args;
//     std::optional<std::string> last_session;
//     std::map<std::uint64_t, std::string> notes;
//   };
//
//   inline auto json_record(base::json::tag<LaunchProfile>) {
//     using base::json::field;
//     return base::json::record<LaunchProfile>(
//         field("id", &LaunchProfile::id).or_default(),            // missing: the member initializer
//         field("own_history", &LaunchProfile::own_history).or_default(),
//         field("account_id", &LaunchProfile::account_id),         // optional: missing or null is none,
//                                                                  // always written (null when none)
//         field("name", &LaunchProfile::name),                     // required: "missing field `name`"
//         field("args", &LaunchProfile::args),
//         field("last_session", &LaunchProfile::last_session).skip_if_none(),  // written only when set
//         field("notes", &LaunchProfile::notes).or_default().key_sentence("Noncanonical agent map key"))
//         .named("LaunchProfile");             // "invalid type: ..., expected struct LaunchProfile"
//   }
//   }  // namespace storage
//
//   auto profile = base::json::read<storage::LaunchProfile>(text);      // Result<LaunchProfile>
//   auto again = base::json::from_value<storage::LaunchProfile>(value); // Result<LaunchProfile>
//   auto bytes = base::json::to_compact(*profile);                      // Result<std::string>
//   auto file = base::json::to_pretty(*profile);
//   base::json::Value v = base::json::to_value(*profile);
//
// Field options (all chain on the field):
//   .or_default()          missing key: keep what the default-constructed record holds
//   .or_default(v)         missing key: the value v
//   .required()            missing key fails, also for std::optional members
//   .null_as_default()     a JSON null reads as the missing-key value
//   .skip_if_none()        std::optional: the key is left out when none (else written as null);
//                          a missing key then reads as none
//   .skip_if_empty()       containers and text: the key is left out when empty, and reads as empty
//   .key_sentence("...")   the sentence for a noncanonical integer map key in this field's value
// Other members of a record:
//   computed<R>("key", fn) a key written from fn(record) at this position; ignored when read
//   flatten(&R::inner)     the inner record's keys live in this object (unknown keys go to it)
// Record options:
//   .named("Name")         the type name in type errors ("expected struct Name")
//   .deny_unknown()        an unknown key fails: "unknown field `x`, expected one of `a`, `b`"
//   .positional()          also reads an array of the values in declaration order; trailing keys
//                          that may be missing may be left out; too few or too many values fail
//                          with "invalid length 2, expected struct Name with 3 to 5 elements"
//   .after_read(fn)        base::Status fn(R&) runs after a successful read (migration, checks);
//                          its failure sentence is the read's sentence
//
// Enumerations with exact texts, read from exactly those strings:
//
//   enum class ProviderKind { Codex, Claude };
//   inline auto json_enum(base::json::tag<ProviderKind>) {
//     return base::json::enumeration<ProviderKind>(
//         {{ProviderKind::Codex, "codex"}, {ProviderKind::Claude, "claude"}});
//   }
//   .object_form() also reads the object {"codex": null}; only for a format that allows it.
//
// Internally tagged variants (tag written first, accepted anywhere when read); each alternative is
// a declared record (a struct without members for a variant that carries nothing):
//
//   using ManagerCommand = std::variant<CreateTask, AssignTask>;
//   inline auto json_variant(base::json::tag<ManagerCommand>) {
//     return base::json::tagged<ManagerCommand>("op", {"create_task", "assign_task"});
//   }
//   // the function must be declared in the namespace of one of the alternatives.
//
// A record or variant of a large tree declared with an out-of-line codec, so that reading and
// writing it is instantiated once, in one source file, instead of in every file that reads or
// writes something that holds it (see BASE_JSON_DECLARED_CODEC at the end of this file).
//
// Hand-written codec for a type that fits none of these:
//
//   template <> struct base::json::Codec<Odd> {
//     static constexpr std::string_view expecting = "an odd value";
//     static bool read(const Value& v, Odd& out, ReadContext& cx);  // on failure: return cx.fail(...)
//     template <class Sink> static void write(Sink& s, const Odd& x);  // s.begin_object(), s.key(...)…
//   };
//
// Supported member types: bool, every integer width (range-checked: "invalid value: integer `-1`,
// expected u64"), float, double, std::string (UTF-8), Value/Object/Array, std::optional,
// std::vector, std::array (exact length), std::pair/std::tuple (arrays of fixed length),
// std::map with text keys (written in byte order) or integer keys (canonical decimal text, written
// in numeric order), declared records, enumerations and tagged variants.

#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/json.hpp"

namespace base::json {

template <class T>
struct tag {};

template <class T, class Enable = void>
struct Codec;

namespace detail {

template <class T>
concept has_record = requires { json_record(tag<T>{}); };
template <class T>
concept has_enum = requires { json_enum(tag<T>{}); };
template <class T>
concept has_variant = requires { json_variant(tag<T>{}); };

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
concept sized_range = requires(const T& t) { t.empty(); };

template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 1) return "i8";
    else if constexpr (sizeof(I) == 2) return "i16";
    else if constexpr (sizeof(I) == 4) return "i32";
    else return "i64";
  } else {
    if constexpr (sizeof(I) == 1) return "u8";
    else if constexpr (sizeof(I) == 2) return "u16";
    else if constexpr (sizeof(I) == 4) return "u32";
    else return "u64";
  }
}

// Reads an integer of any width from a parsed number; boost stores non-negative numbers as int64
// when they fit and as uint64 above that, and anything with a fraction or exponent as double.
template <class I>
bool read_integer(const Value& v, I& out, ReadContext& cx) {
  constexpr auto name = integer_name<I>();
  if (v.is_int64()) {
    const std::int64_t n = v.get_int64();
    if constexpr (std::is_signed_v<I>) {
      if (n < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
          n > static_cast<std::int64_t>(std::numeric_limits<I>::max()))
        return cx.invalid_value(v, name);
    } else {
      if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<I>::max())
        return cx.invalid_value(v, name);
    }
    out = static_cast<I>(n);
    return true;
  }
  if (v.is_uint64()) {
    const std::uint64_t n = v.get_uint64();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return cx.invalid_value(v, name);
    out = static_cast<I>(n);
    return true;
  }
  return cx.invalid_type(v, name);
}

// Canonical decimal text of an integer map key: no sign on zero or positives, no leading zeros.
template <class I>
bool parse_canonical_integer(std::string_view text, I& out) {
  if (text.empty()) return false;
  const char* first = text.data();
  const char* last = first + text.size();
  auto [ptr, ec] = std::from_chars(first, last, out);
  if (ec != std::errc() || ptr != last) return false;
  char buffer[24];
  auto [end, ec2] = std::to_chars(buffer, buffer + sizeof buffer, out);
  return ec2 == std::errc() && std::string_view(buffer, static_cast<std::size_t>(end - buffer)) == text;
}

std::string one_of(std::span<const std::string_view> names);

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Built-in codecs.

template <>
struct Codec<bool> {
  static constexpr std::string_view expecting = "a boolean";
  static bool read(const Value& v, bool& out, ReadContext& cx) {
    if (!v.is_bool()) return cx.invalid_type(v, expecting);
    out = v.get_bool();
    return true;
  }
  template <class Sink>
  static void write(Sink& s, bool b) { s.boolean(b); }
};

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static constexpr std::string_view expecting = detail::integer_name<I>();
  static bool read(const Value& v, I& out, ReadContext& cx) { return detail::read_integer(v, out, cx); }
  template <class Sink>
  static void write(Sink& s, I n) {
    if constexpr (std::is_signed_v<I>) s.integer(static_cast<std::int64_t>(n));
    else s.integer(static_cast<std::uint64_t>(n));
  }
};

template <>
struct Codec<double> {
  static constexpr std::string_view expecting = "f64";
  static bool read(const Value& v, double& out, ReadContext& cx) {
    if (v.is_double()) out = v.get_double();
    else if (v.is_int64()) out = static_cast<double>(v.get_int64());
    else if (v.is_uint64()) out = static_cast<double>(v.get_uint64());
    else return cx.invalid_type(v, expecting);
    return true;
  }
  template <class Sink>
  static void write(Sink& s, double d) { s.number(d); }
};

template <>
struct Codec<float> {
  static constexpr std::string_view expecting = "f32";
  static bool read(const Value& v, float& out, ReadContext& cx);
  template <class Sink>
  static void write(Sink& s, float f) { s.number(f); }
};

template <>
struct Codec<std::string> {
  static constexpr std::string_view expecting = "a string";
  static bool read(const Value& v, std::string& out, ReadContext& cx);
  template <class Sink>
  static void write(Sink& s, const std::string& x) { s.string(x); }
};

// Write-only: a view cannot own what it would read. For computed keys and hand-written codecs.
template <>
struct Codec<std::string_view> {
  template <class Sink>
  static void write(Sink& s, std::string_view x) { s.string(x); }
};

template <>
struct Codec<Value> {
  static constexpr std::string_view expecting = "any valid JSON value";
  static bool read(const Value& v, Value& out, ReadContext&) {
    out = v;
    return true;
  }
  template <class Sink>
  static void write(Sink& s, const Value& x) { s.value(x); }
};

template <>
struct Codec<Object> {
  static constexpr std::string_view expecting = "a map";
  static bool read(const Value& v, Object& out, ReadContext& cx) {
    if (!v.is_object()) return cx.invalid_type(v, expecting);
    out = v.get_object();
    return true;
  }
  template <class Sink>
  static void write(Sink& s, const Object& x) { s.value(x); }
};

template <>
struct Codec<Array> {
  static constexpr std::string_view expecting = "a sequence";
  static bool read(const Value& v, Array& out, ReadContext& cx) {
    if (!v.is_array()) return cx.invalid_type(v, expecting);
    out = v.get_array();
    return true;
  }
  template <class Sink>
  static void write(Sink& s, const Array& x) { s.value(x); }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool read(const Value& v, std::optional<T>& out, ReadContext& cx) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    T inner{};
    if (!Codec<T>::read(v, inner, cx)) return false;
    out = std::move(inner);
    return true;
  }
  template <class Sink>
  static void write(Sink& s, const std::optional<T>& x) {
    if (x) Codec<T>::write(s, *x);
    else s.null();
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view expecting = "a sequence";
  static bool read(const Value& v, std::vector<T>& out, ReadContext& cx) {
    if (!v.is_array()) return cx.invalid_type(v, expecting);
    const Array& a = v.get_array();
    out.clear();
    out.reserve(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      T item{};
      if (!Codec<T>::read(a[i], item, cx)) return cx.at_index(i);
      out.push_back(std::move(item));
    }
    return true;
  }
  template <class Sink>
  static void write(Sink& s, const std::vector<T>& x) {
    s.begin_array();
    for (const auto& item : x) Codec<T>::write(s, item);
    s.end_array();
  }
};

template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static constexpr std::string_view expecting = "an array";
  static bool read(const Value& v, std::array<T, N>& out, ReadContext& cx) {
    if (!v.is_array()) return cx.invalid_type(v, expecting);
    const Array& a = v.get_array();
    if (a.size() != N) return cx.invalid_length(a.size(), fixed_length_text());
    for (std::size_t i = 0; i < N; ++i)
      if (!Codec<T>::read(a[i], out[i], cx)) return cx.at_index(i);
    return true;
  }
  template <class Sink>
  static void write(Sink& s, const std::array<T, N>& x) {
    s.begin_array();
    for (const auto& item : x) Codec<T>::write(s, item);
    s.end_array();
  }
  static std::string fixed_length_text() { return "an array of length " + std::to_string(N); }
};

template <class... Ts>
struct Codec<std::tuple<Ts...>> {
  static constexpr std::string_view expecting = "a tuple";
  static bool read(const Value& v, std::tuple<Ts...>& out, ReadContext& cx) {
    if (!v.is_array()) return cx.invalid_type(v, expecting);
    const Array& a = v.get_array();
    if (a.size() != sizeof...(Ts))
      return cx.invalid_length(a.size(), "a tuple of size " + std::to_string(sizeof...(Ts)));
    return read_items(a, out, cx, std::index_sequence_for<Ts...>{});
  }
  template <class Sink>
  static void write(Sink& s, const std::tuple<Ts...>& x) {
    s.begin_array();
    std::apply([&](const auto&... item) { (Codec<std::decay_t<decltype(item)>>::write(s, item), ...); }, x);
    s.end_array();
  }

 private:
  template <std::size_t... I>
  static bool read_items(const Array& a, std::tuple<Ts...>& out, ReadContext& cx, std::index_sequence<I...>) {
    bool good = true;
    ((good = good && (Codec<Ts>::read(a[I], std::get<I>(out), cx) || cx.at_index(I))), ...);
    return good;
  }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static constexpr std::string_view expecting = "a tuple";
  static bool read(const Value& v, std::pair<A, B>& out, ReadContext& cx) {
    if (!v.is_array()) return cx.invalid_type(v, expecting);
    const Array& a = v.get_array();
    if (a.size() != 2) return cx.invalid_length(a.size(), "a tuple of size 2");
    if (!Codec<A>::read(a[0], out.first, cx)) return cx.at_index(0);
    if (!Codec<B>::read(a[1], out.second, cx)) return cx.at_index(1);
    return true;
  }
  template <class Sink>
  static void write(Sink& s, const std::pair<A, B>& x) {
    s.begin_array();
    Codec<A>::write(s, x.first);
    Codec<B>::write(s, x.second);
    s.end_array();
  }
};

template <class T, class Compare>
struct Codec<std::map<std::string, T, Compare>> {
  static constexpr std::string_view expecting = "a map";
  static bool read(const Value& v, std::map<std::string, T, Compare>& out, ReadContext& cx) {
    if (!v.is_object()) return cx.invalid_type(v, expecting);
    out.clear();
    for (const auto& member : v.get_object()) {
      const std::string_view key(member.key().data(), member.key().size());
      if (cx.check_utf8 && !is_valid_utf8(key)) return cx.fail_at_key(key, "invalid unicode code point");
      T item{};
      if (!Codec<T>::read(member.value(), item, cx)) return cx.at_key(key);
      out.insert_or_assign(std::string(key), std::move(item));
    }
    return true;
  }
  template <class Sink>
  static void write(Sink& s, const std::map<std::string, T, Compare>& x) {
    s.begin_object();
    for (const auto& [key, item] : x) {
      s.key(key);
      Codec<T>::write(s, item);
    }
    s.end_object();
  }
};

template <class K, class T, class Compare>
  requires(std::is_integral_v<K> && !std::is_same_v<K, bool>)
struct Codec<std::map<K, T, Compare>> {
  static constexpr std::string_view expecting = "a map";
  static bool read(const Value& v, std::map<K, T, Compare>& out, ReadContext& cx) {
    if (!v.is_object()) return cx.invalid_type(v, expecting);
    out.clear();
    for (const auto& member : v.get_object()) {
      const std::string_view key(member.key().data(), member.key().size());
      K number{};
      if (!detail::parse_canonical_integer(key, number)) {
        if (!cx.map_key_sentence.empty()) return cx.fail_at_key(key, std::string(cx.map_key_sentence));
        return cx.fail_at_key(key, "invalid map key `" + std::string(key) + "`, expected " +
                                       std::string(detail::integer_name<K>()) + " in canonical decimal");
      }
      T item{};
      if (!Codec<T>::read(member.value(), item, cx)) return cx.at_key(key);
      out.insert_or_assign(number, std::move(item));
    }
    return true;
  }
  template <class Sink>
  static void write(Sink& s, const std::map<K, T, Compare>& x) {
    s.begin_object();
    char buffer[24];
    for (const auto& [key, item] : x) {
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, key);
      s.key(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
      Codec<T>::write(s, item);
    }
    s.end_object();
  }
};

// ---------------------------------------------------------------------------------------------
// Records.

template <class R, class M>
struct Field {
  enum class Missing : std::uint8_t { fail, keep, assign };
  enum class Omit : std::uint8_t { never, when_none, when_empty };

  std::string_view key;
  M R::*member;
  Missing missing = Missing::fail;
  Omit omit = Omit::never;
  bool null_is_missing = false;
  std::optional<M> default_value;
  std::string_view map_key_sentence;

  Field or_default() && {
    missing = Missing::keep;
    return std::move(*this);
  }
  Field or_default(M value) && {
    missing = Missing::assign;
    default_value = std::move(value);
    return std::move(*this);
  }
  Field required() && {
    missing = Missing::fail;
    return std::move(*this);
  }
  Field null_as_default() && {
    null_is_missing = true;
    if (missing == Missing::fail) missing = Missing::keep;
    return std::move(*this);
  }
  Field skip_if_none() && {
    static_assert(detail::is_optional<M>::value, "skip_if_none is for std::optional members");
    omit = Omit::when_none;
    if (missing == Missing::fail) missing = Missing::keep;  // what is left out must read back
    return std::move(*this);
  }
  Field skip_if_empty() && {
    omit = Omit::when_empty;
    if (missing == Missing::fail) missing = Missing::keep;  // what is left out must read back
    return std::move(*this);
  }
  Field key_sentence(std::string_view sentence) && {
    map_key_sentence = sentence;
    return std::move(*this);
  }

  // --- used by the record machinery ---
  using State = bool;  // seen
  void collect_keys(std::vector<std::string_view>& keys) const { keys.push_back(key); }
  void collect_required(std::vector<bool>& required) const { required.push_back(missing == Missing::fail); }

  // 1: taken, 0: not this field's key, -1: failed.
  int take(std::string_view k, const Value& v, R& out, State& seen, ReadContext& cx) const {
    if (k != key) return 0;
    seen = true;
    if (null_is_missing && v.is_null()) return settle(out, cx) ? 1 : -1;
    const std::string_view saved = cx.map_key_sentence;
    if (!map_key_sentence.empty()) cx.map_key_sentence = map_key_sentence;
    const bool good = Codec<M>::read(v, out.*member, cx);
    cx.map_key_sentence = saved;
    if (!good) {
      cx.at_key(k);
      return -1;
    }
    return 1;
  }
  bool finish(R& out, const State& seen, ReadContext& cx) const { return seen || settle(out, cx); }
  bool settle(R& out, ReadContext& cx) const {
    switch (missing) {
      case Missing::fail: return cx.missing_field(key);
      case Missing::keep: return true;
      case Missing::assign: out.*member = *default_value; return true;
    }
    return true;
  }
  template <class Sink>
  void write(Sink& s, const R& in) const {
    const M& m = in.*member;
    if constexpr (detail::is_optional<M>::value) {
      if (omit == Omit::when_none && !m.has_value()) return;
    }
    if constexpr (detail::sized_range<M>) {
      if (omit == Omit::when_empty && m.empty()) return;
    }
    s.key(key);
    Codec<M>::write(s, m);
  }
};

template <class R, class M>
Field<R, M> field(std::string_view key, M R::*member) {
  Field<R, M> f{key, member};
  if constexpr (detail::is_optional<M>::value) f.missing = Field<R, M>::Missing::keep;
  return f;
}

template <class R, class Fn>
struct Computed {
  std::string_view key;
  Fn fn;

  using State = bool;
  void collect_keys(std::vector<std::string_view>& keys) const { keys.push_back(key); }
  void collect_required(std::vector<bool>& required) const { required.push_back(false); }
  int take(std::string_view k, const Value&, R&, State&, ReadContext&) const { return k == key ? 1 : 0; }
  bool finish(R&, const State&, ReadContext&) const { return true; }
  template <class Sink>
  void write(Sink& s, const R& in) const {
    s.key(key);
    using Out = std::decay_t<decltype(fn(in))>;
    Codec<Out>::write(s, fn(in));
  }
};

// A key written from a function of the record (e.g. a derived digest); ignored when read.
template <class R, class Fn>
Computed<R, Fn> computed(std::string_view key, Fn fn) {
  return Computed<R, Fn>{key, std::move(fn)};
}

template <class R, class Inner>
struct Flatten;

template <class R, class... Fs>
class RecordShape {
 public:
  using Hook = Status (*)(R&);
  using States = std::tuple<typename Fs::State...>;

  explicit RecordShape(Fs... fs) : fields_(std::move(fs)...) {
    std::apply([&](const auto&... f) { (f.collect_keys(keys_), ...); }, fields_);
    std::apply([&](const auto&... f) { (f.collect_required(required_), ...); }, fields_);
  }

  RecordShape named(std::string_view name) && {
    expecting_ = "struct " + std::string(name);
    return std::move(*this);
  }
  RecordShape deny_unknown() && {
    deny_unknown_ = true;
    return std::move(*this);
  }
  // Also reads the positional form: an array of the values in declaration order, in which
  // trailing keys that may be missing may also be left out.
  RecordShape positional() && {
    positional_ = true;
    return std::move(*this);
  }
  RecordShape after_read(Hook hook) && {
    after_read_ = hook;
    return std::move(*this);
  }

  const std::string& expecting() const { return expecting_; }
  std::span<const std::string_view> keys() const { return keys_; }
  void collect_required(std::vector<bool>& required) const {
    required.insert(required.end(), required_.begin(), required_.end());
  }

  bool read(const Value& v, R& out, ReadContext& cx, std::string_view skip_key = {}) const {
    States states{};
    if (v.is_object()) {
      if (!read_members(v.get_object(), out, states, cx, skip_key)) return false;
    } else if (positional_ && v.is_array()) {
      if (!read_positional(v.get_array(), out, states, cx)) return false;
    } else {
      return cx.invalid_type(v, expecting_);
    }
    if (!finish_members(out, states, cx)) return false;
    if (after_read_) {
      Status status = after_read_(out);
      if (!status) return cx.fail(std::move(status.error()));
    }
    return true;
  }

  template <class Sink>
  void write(Sink& s, const R& in) const {
    s.begin_object();
    write_members(s, in);
    s.end_object();
  }

  template <class Sink>
  void write_members(Sink& s, const R& in) const {
    std::apply([&](const auto&... f) { (f.write(s, in), ...); }, fields_);
  }

  // For flattening: offers one key to the fields; 1 taken, 0 not known, -1 failed.
  int take(std::string_view k, const Value& v, R& out, States& states, ReadContext& cx) const {
    return take_at<0>(k, v, out, states, cx);
  }
  bool finish_members(R& out, States& states, ReadContext& cx) const {
    return finish_at<0>(out, states, cx);
  }

 private:
  bool read_members(const Object& obj, R& out, States& states, ReadContext& cx, std::string_view skip_key) const {
    for (const auto& member : obj) {
      const std::string_view k(member.key().data(), member.key().size());
      const int taken = take_at<0>(k, member.value(), out, states, cx);
      if (taken < 0) return false;
      if (taken == 0) {
        if (!skip_key.empty() && k == skip_key) continue;
        if (deny_unknown_) return cx.unknown_field(k, keys_);
      }
    }
    return true;
  }

  bool read_positional(const Array& items, R& out, States& states, ReadContext& cx) const {
    if (items.size() > keys_.size()) return cx.invalid_length(items.size(), "fewer elements in array");
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::size_t depth = cx.depth();
      if (take_at<0>(keys_[i], items[i], out, states, cx) < 0) return cx.step_to_index(depth, i);
    }
    std::size_t least = 0;
    for (std::size_t i = 0; i < required_.size(); ++i)
      if (required_[i]) least = i + 1;
    if (items.size() < least) {
      std::string expected = expecting_ + " with " + std::to_string(least);
      if (least < keys_.size()) expected += " to " + std::to_string(keys_.size());
      return cx.invalid_length(items.size(), expected + " elements");
    }
    return true;
  }

  template <std::size_t I>
  int take_at(std::string_view k, const Value& v, R& out, States& states, ReadContext& cx) const {
    if constexpr (I == sizeof...(Fs)) {
      return 0;
    } else {
      const int taken = std::get<I>(fields_).take(k, v, out, std::get<I>(states), cx);
      if (taken != 0) return taken;
      return take_at<I + 1>(k, v, out, states, cx);
    }
  }

  template <std::size_t I>
  bool finish_at(R& out, States& states, ReadContext& cx) const {
    if constexpr (I == sizeof...(Fs)) {
      return true;
    } else {
      if (!std::get<I>(fields_).finish(out, std::get<I>(states), cx)) return false;
      return finish_at<I + 1>(out, states, cx);
    }
  }

  std::tuple<Fs...> fields_;
  std::vector<std::string_view> keys_;
  std::vector<bool> required_;  // per key, in the order of keys_
  std::string expecting_ = "a map";
  bool deny_unknown_ = false;
  bool positional_ = false;
  Hook after_read_ = nullptr;
};

template <class R, class... Fs>
RecordShape<R, Fs...> record(Fs... fs) {
  return RecordShape<R, Fs...>(std::move(fs)...);
}

namespace detail {
// The shapes are made once and never destroyed: a worker thread that is still ending while the
// program exits may go on reading or writing JSON after the exit has run the static destructors.
template <class R>
const auto& record_shape() {
  static const auto& shape = *new auto(json_record(tag<R>{}));
  return shape;
}
}  // namespace detail

template <class R, class Inner>
struct Flatten {
  Inner R::*member;

  using Shape = std::decay_t<decltype(detail::record_shape<Inner>())>;
  using State = typename Shape::States;
  void collect_keys(std::vector<std::string_view>& keys) const {
    for (auto k : detail::record_shape<Inner>().keys()) keys.push_back(k);
  }
  void collect_required(std::vector<bool>& required) const {
    detail::record_shape<Inner>().collect_required(required);
  }
  int take(std::string_view k, const Value& v, R& out, State& state, ReadContext& cx) const {
    return detail::record_shape<Inner>().take(k, v, out.*member, state, cx);
  }
  bool finish(R& out, State& state, ReadContext& cx) const {
    return detail::record_shape<Inner>().finish_members(out.*member, state, cx);
  }
  template <class Sink>
  void write(Sink& s, const R& in) const {
    detail::record_shape<Inner>().write_members(s, in.*member);
  }
};

// The inner record's keys are members of this record's object, written at this position.
template <class R, class Inner>
Flatten<R, Inner> flatten(Inner R::*member) {
  return Flatten<R, Inner>{member};
}

template <class R>
  requires detail::has_record<R>
struct Codec<R> {
  static bool read(const Value& v, R& out, ReadContext& cx) { return detail::record_shape<R>().read(v, out, cx); }
  template <class Sink>
  static void write(Sink& s, const R& x) {
    detail::record_shape<R>().write(s, x);
  }
};

// ---------------------------------------------------------------------------------------------
// Enumerations.

template <class E>
class EnumShape {
 public:
  EnumShape(std::initializer_list<std::pair<E, std::string_view>> items) : items_(items) {
    for (const auto& item : items_) names_.push_back(item.second);
  }
  EnumShape named(std::string_view name) && {
    expecting_ = "enum " + std::string(name);
    return std::move(*this);
  }
  // Also reads an object whose only key is the text and whose value is null.
  EnumShape object_form() && {
    object_form_ = true;
    return std::move(*this);
  }
  const std::string& expecting() const { return expecting_; }
  bool reads_object_form() const { return object_form_; }
  std::string_view text(E e) const {
    for (const auto& item : items_)
      if (item.first == e) return item.second;
    return {};
  }
  std::optional<E> find(std::string_view text) const {
    for (const auto& item : items_)
      if (item.second == text) return item.first;
    return std::nullopt;
  }
  std::span<const std::string_view> names() const { return names_; }

 private:
  std::vector<std::pair<E, std::string_view>> items_;
  std::vector<std::string_view> names_;
  std::string expecting_ = "a variant name";
  bool object_form_ = false;
};

template <class E>
EnumShape<E> enumeration(std::initializer_list<std::pair<E, std::string_view>> items) {
  return EnumShape<E>(items);
}

namespace detail {
template <class E>
const auto& enum_shape() {
  static const auto& shape = *new auto(json_enum(tag<E>{}));
  return shape;
}
}  // namespace detail

template <class E>
  requires detail::has_enum<E>
struct Codec<E> {
  static bool read(const Value& v, E& out, ReadContext& cx) {
    const auto& shape = detail::enum_shape<E>();
    std::string_view name;
    if (v.is_string()) {
      name = std::string_view(v.get_string().data(), v.get_string().size());
    } else if (shape.reads_object_form() && v.is_object() && v.get_object().size() == 1 &&
               v.get_object().begin()->value().is_null()) {
      const auto& key = v.get_object().begin()->key();
      name = std::string_view(key.data(), key.size());
    } else {
      return cx.invalid_type(v, shape.expecting());
    }
    auto found = shape.find(name);
    if (!found) return cx.unknown_variant(name, shape.names());
    out = *found;
    return true;
  }
  template <class Sink>
  static void write(Sink& s, E e) {
    s.string(detail::enum_shape<E>().text(e));
  }
};

// The exact text of an enumeration value, for messages and keys.
template <class E>
  requires detail::has_enum<E>
std::string_view enum_text(E e) {
  return detail::enum_shape<E>().text(e);
}

// ---------------------------------------------------------------------------------------------
// Internally tagged variants.

template <class V>
class VariantShape {
 public:
  static constexpr std::size_t size = std::variant_size_v<V>;

  VariantShape(std::string_view tag_key, std::initializer_list<std::string_view> names) : tag_(tag_key) {
    if (names.size() != size) std::abort();  // a declaration that does not name every alternative
    names_.assign(names.begin(), names.end());
  }
  VariantShape named(std::string_view name) && {
    expecting_ = "internally tagged enum " + std::string(name);
    return std::move(*this);
  }

  bool read(const Value& v, V& out, ReadContext& cx) const {
    if (!v.is_object()) return cx.invalid_type(v, expecting_);
    const Object& obj = v.get_object();
    const Value* tag_value = obj.if_contains(boost::json::string_view(tag_.data(), tag_.size()));
    if (!tag_value) return cx.missing_field(tag_);
    if (!tag_value->is_string()) return cx.invalid_type(*tag_value, "a variant name") || cx.at_key(tag_);
    const std::string_view name(tag_value->get_string().data(), tag_value->get_string().size());
    for (std::size_t i = 0; i < size; ++i)
      if (names_[i] == name) return read_alternative<0>(i, v, out, cx);
    return cx.unknown_variant(name, names_) || cx.at_key(tag_);
  }

  template <class Sink>
  void write(Sink& s, const V& x) const {
    std::visit(
        [&](const auto& alternative) {
          using A = std::decay_t<decltype(alternative)>;
          s.begin_object();
          s.key(tag_);
          s.string(names_[x.index()]);
          detail::record_shape<A>().write_members(s, alternative);
          s.end_object();
        },
        x);
  }

  std::string_view tag_key() const { return tag_; }

 private:
  template <std::size_t I>
  bool read_alternative(std::size_t index, const Value& v, V& out, ReadContext& cx) const {
    if constexpr (I == size) {
      return false;
    } else {
      if (index != I) return read_alternative<I + 1>(index, v, out, cx);
      using A = std::variant_alternative_t<I, V>;
      A alternative{};
      if (!detail::record_shape<A>().read(v, alternative, cx, tag_)) return false;
      out.template emplace<I>(std::move(alternative));
      return true;
    }
  }

  std::string_view tag_;
  std::vector<std::string_view> names_;
  std::string expecting_ = "an internally tagged object";
};

template <class V>
VariantShape<V> tagged(std::string_view tag_key, std::initializer_list<std::string_view> names) {
  return VariantShape<V>(tag_key, names);
}

namespace detail {
template <class V>
const auto& variant_shape() {
  static const auto& shape = *new auto(json_variant(tag<V>{}));
  return shape;
}
}  // namespace detail

template <class V>
  requires detail::has_variant<V>
struct Codec<V> {
  static bool read(const Value& v, V& out, ReadContext& cx) { return detail::variant_shape<V>().read(v, out, cx); }
  template <class Sink>
  static void write(Sink& s, const V& x) {
    detail::variant_shape<V>().write(s, x);
  }
};

// Writes the members of a declared record into an object its caller has opened: for hand-written
// codecs of tagged forms that the variant shape does not cover (an array form, a recursive kind).
template <class R, class Sink>
void write_members(Sink& s, const R& x) {
  detail::record_shape<R>().write_members(s, x);
}

// ---------------------------------------------------------------------------------------------
// Entry points.

// Reads a T from an already parsed value; failures carry no position.
template <class T>
Result<T> from_value(const Value& v) {
  ReadContext cx;
  T out{};
  if (!Codec<T>::read(v, out, cx)) return fail(cx.sentence());
  return out;
}

// Reads a T from `doc`, the value parsed from `text`; failures carry " at line L column C" of
// the text. The parse checked the text's UTF-8 already.
template <class T>
Result<T> read_parsed(const Value& doc, std::string_view text) {
  ReadContext cx;
  cx.check_utf8 = false;
  T out{};
  if (!Codec<T>::read(doc, out, cx)) return fail(cx.sentence(text));
  return out;
}

// Reads a T from text with the strict reader; failures carry " at line L column C".
template <class T>
Result<T> read(std::string_view text, const ReadLimits& limits = {}) {
  auto doc = parse(text, limits);
  if (!doc) return fail(std::move(doc.error()));
  return read_parsed<T>(*doc, text);
}

// Appends the compact canonical text of `x` to `out`. On failure `out` is left as it was. A
// watcher, if given, follows the text as it grows (see TextWriter::Watcher).
template <class T>
Status append_compact(std::string& out, const T& x, TextWriter::Watcher* watcher = nullptr, std::size_t step = 0) {
  const std::size_t mark = out.size();
  TextWriter w(out, false);
  if (watcher) w.watch(*watcher, step);
  Codec<T>::write(w, x);
  if (!w.ok()) {
    out.resize(mark);
    return fail(w.error());
  }
  return ok();
}

template <class T>
Result<std::string> to_compact(const T& x) {
  std::string out;
  if (auto status = append_compact(out, x); !status) return fail(std::move(status.error()));
  return out;
}

// Appends the pretty text of `x` to `out`. On failure `out` is left as it was. A caller that writes
// large documents often keeps `out` between calls: growing a fresh string costs more than writing.
template <class T>
Status append_pretty(std::string& out, const T& x) {
  const std::size_t mark = out.size();
  TextWriter w(out, true);
  Codec<T>::write(w, x);
  if (!w.ok()) {
    out.resize(mark);
    return fail(w.error());
  }
  return ok();
}

template <class T>
Result<std::string> to_pretty(const T& x) {
  std::string out;
  if (auto status = append_pretty(out, x); !status) return fail(std::move(status.error()));
  return out;
}

// The in-memory value of `x`: the same keys in the same order as the written forms.
template <class T>
Value to_value(const T& x) {
  ValueBuilder b;
  Codec<T>::write(b, x);
  return b.take();
}

// The in-memory value with the keys of every object in ascending byte order, for records whose
// value form promises sorted keys while their text keeps declaration order.
template <class T>
Value to_sorted_value(const T& x) {
  Value v = to_value(x);
  sort_keys(v);
  return v;
}

}  // namespace base::json

// ---------------------------------------------------------------------------------------------
// Declared codecs. In the type's public header, after the type:
//
//   BASE_JSON_DECLARED_CODEC(manager::ManagedTask);
//
// and in exactly one source file, where the type's json_record (or json_variant) is visible:
//
//   BASE_JSON_DEFINE_CODEC(manager::ManagedTask)
//
// Every other file that reads or writes the type, or a record that holds it, then compiles a call
// instead of the whole codec of the type's members.

namespace base::json::detail {
template <class T>
const auto& declared_shape() {
  if constexpr (has_variant<T>) return variant_shape<T>();
  else return record_shape<T>();
}
}  // namespace base::json::detail

#define BASE_JSON_DECLARED_CODEC(...)                                                                     \
  template <>                                                                                           \
  struct base::json::Codec<__VA_ARGS__> {                                                              \
    static bool read(const ::base::json::Value& v, __VA_ARGS__& out, ::base::json::ReadContext& cx);   \
    static void write(::base::json::TextWriter& s, const __VA_ARGS__& x);                              \
    static void write(::base::json::ValueBuilder& s, const __VA_ARGS__& x);                            \
    static void write(::base::json::EventSink& s, const __VA_ARGS__& x);                               \
  }

#define BASE_JSON_DEFINE_CODEC(...)                                                                       \
  bool base::json::Codec<__VA_ARGS__>::read(const ::base::json::Value& v, __VA_ARGS__& out,             \
                                            ::base::json::ReadContext& cx) {                            \
    return ::base::json::detail::declared_shape<__VA_ARGS__>().read(v, out, cx);                       \
  }                                                                                                     \
  void base::json::Codec<__VA_ARGS__>::write(::base::json::TextWriter& s, const __VA_ARGS__& x) {       \
    ::base::json::detail::declared_shape<__VA_ARGS__>().write(s, x);                                    \
  }                                                                                                     \
  void base::json::Codec<__VA_ARGS__>::write(::base::json::ValueBuilder& s, const __VA_ARGS__& x) {     \
    ::base::json::detail::declared_shape<__VA_ARGS__>().write(s, x);                                    \
  }                                                                                                     \
  void base::json::Codec<__VA_ARGS__>::write(::base::json::EventSink& s, const __VA_ARGS__& x) {        \
    ::base::json::detail::declared_shape<__VA_ARGS__>().write(s, x);                                    \
  }
