#pragma once
// The JSON value that replicated documents are held in on both ends.
//
// Containers and strings are immutable nodes shared by handle: copying a `Json` copies one pointer,
// and a change goes through `edit()`, which copies the node first unless this handle is its only
// owner. A change deep inside a document therefore copies the nodes on its path and nothing else,
// and a batch's working state can start as the replica's own root at no cost.
//
// Object members are kept in ascending byte order of their names. Numbers come in three kinds (a
// non-negative 64-bit integer, a negative 64-bit integer, a double) that are never equal across
// kinds: 1 and 1.0 differ. Every node keeps the length of its compact JSON text, so measuring a
// document costs nothing and measuring a changed one costs its changed path. The text is the base
// compact writer's (its escapes and its number forms); reading goes through the base strict reader.
//
// An array of numbers 0 to 255 can also be held as its bytes (`byte_array`): one node instead of
// one per number, compared and differenced byte by byte. It is an array like any other to every
// reader and writer, and its text is the same; editing one of its items turns it into the usual
// form first.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.hpp"
#include "base/result.hpp"

namespace workspace_replication::documents {

enum class Kind : std::uint8_t { null, boolean, unsigned_integer, negative_integer, floating, string, array, object };

class Json;
struct Member;
struct Node;

class Json {
 public:
  Json() = default;
  Json(std::nullptr_t) {}

  static Json boolean(bool b);
  static Json unsigned_integer(std::uint64_t n);
  // A negative number; zero and above become the unsigned kind, as the reader makes them.
  static Json signed_integer(std::int64_t n);
  // Fails for NaN and infinities, which have no JSON text.
  static base::Result<Json> floating(double d);
  // Fails for text that is not UTF-8.
  static base::Result<Json> string(std::string text);
  static Json array(std::vector<Json> items = {});
  // The array of each byte's number, held as the bytes.
  static Json byte_array(std::string bytes);
  // Members in any order; a name given twice keeps the last value.
  static Json object(std::vector<Member> members);
  static Json object();

  // Converts a parsed value (members sorted, integers to their kind); fails on text that is not
  // UTF-8 or a number that has no text, with "Document encoding failed".
  static base::Result<Json> from_value(const base::json::Value& v) { return from_value(v, true); }
  // The same, trusting the strings to be UTF-8 when `check_utf8` is false (the strict reader has
  // checked the text they came from). With `room_to_grow` long texts get an eighth more room, as
  // outputs that later patches append to need.
  static base::Result<Json> from_value(const base::json::Value& v, bool check_utf8, bool room_to_grow = false);
  // Reads compact or spaced JSON text with the base strict reader.
  static base::Result<Json> parse(std::string_view text);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::null; }
  bool is_string() const { return kind_ == Kind::string; }
  bool is_array() const { return kind_ == Kind::array; }
  bool is_object() const { return kind_ == Kind::object; }

  bool as_bool() const { return scalar_.b; }
  std::uint64_t as_unsigned() const { return scalar_.u; }
  std::int64_t as_negative() const { return scalar_.i; }
  double as_double() const { return scalar_.d; }
  std::string_view text() const;
  // An array's items; a byte array makes them once, on the first call.
  const std::vector<Json>& items() const;
  // Whether this is an array held as its bytes, and the bytes (empty for anything else).
  bool is_byte_array() const { return packed_; }
  std::string_view bytes() const;
  const std::vector<Member>& members() const;
  // The member of that name in an object, or nullptr (also for other kinds).
  const Json* find(std::string_view name) const;

  // Length of the compact JSON text.
  std::uint64_t encoded_size() const;
  // Appends the compact JSON text.
  void write(std::string& out) const;
  std::string compact() const;
  // Nesting of containers: 0 for a scalar, 1 for [] or {}.
  std::size_t depth() const;

  base::json::Value to_value() const;

  bool same_node(const Json& other) const { return node_ && node_ == other.node_; }
  friend bool operator==(const Json& a, const Json& b);

  // In-place changes on the uniquely owned node (copied first when shared). Each keeps this
  // value's encoded size and returns how much it changed, so that a caller editing a descendant
  // can carry the change up to the containers above it (see `grow`).
  std::int64_t set_member(std::string_view name, Json value);
  // Removes a member; false when there is none.
  bool erase_member(std::string_view name, std::int64_t& change);
  std::int64_t set_item(std::size_t index, Json value);
  std::int64_t splice(std::size_t at, std::size_t remove, const std::vector<Json>& items);
  std::int64_t replace_text(std::size_t at, std::size_t remove, std::string_view text);
  // Mutable access to a child for a walk; the node is made unique first.
  Json* member_for_edit(std::string_view name);
  Json* item_for_edit(std::size_t index);
  // Adds a descendant's size change to this container's kept size.
  void grow(std::int64_t change);

  // Hands a container's node to a dying parent's teardown loop (see Node::~Node).
  void release_into(std::vector<std::shared_ptr<Node>>& pending);

 private:
  friend class JsonBuilder;
  // A string value of text known to be UTF-8.
  static Json text_node(std::string text);
  // An object of members in ascending order of their names, each name once.
  static Json object_in_order(std::vector<Member> members);
  Node& edit();
  // Turns a byte array into an array of its numbers' nodes, as edits need.
  void unpack();
  const Node* node() const { return node_.get(); }

  Kind kind_ = Kind::null;
  bool packed_ = false;  // an array whose node holds its items as the bytes of `Node::text`
  std::uint32_t scalar_size_ = 4;  // text length of a scalar
  union Scalar {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double d;
  } scalar_{.u = 0};
  std::shared_ptr<Node> node_;
};

struct Member {
  std::string name;
  Json value;
};

struct Node {
  std::uint64_t size = 0;
  std::string text;  // a string's text, or a byte array's bytes
  std::vector<Json> items;
  std::vector<Member> members;

  Node() = default;
  Node(const Node&) = default;
  Node& operator=(const Node&) = delete;
  // Tears down the children it owns alone with a loop, so that a deep document cannot exhaust the
  // stack when it is dropped.
  ~Node();
};

// Length of a JSON string literal of `text` with the compact writer's escapes, quotes included.
std::uint64_t quoted_size(std::string_view text);

// Builds a value through the codecs' calls, so that a record becomes this form at once instead of
// through a parsed value: the result is the one `from_value` gives for the record's value, and
// fails as it does ("Document encoding failed").
class JsonBuilder final : public base::json::EventSink {
 public:
  using EventSink::value;
  void begin_object() override { open_.push_back(Open{true, members_.size(), {}}); }
  void end_object() override;
  void begin_array() override { open_.push_back(Open{false, items_.size(), {}}); }
  void end_array() override;
  void key(std::string_view name) override;
  void null() override { put(Json()); }
  void boolean(bool b) override { put(Json::boolean(b)); }
  void integer(std::int64_t n) override { put(Json::signed_integer(n)); }
  void integer(std::uint64_t n) override { put(Json::unsigned_integer(n)); }
  void number(double d) override;
  void number(float f) override { number(base::json::float_as_written(f)); }
  void string(std::string_view s) override;
  void value(const base::json::Value& v) override;

  // The value built. After a value taken whole the builder is ready for the next one, and keeps
  // the room its lists grew to; after a failure it is done.
  base::Result<Json> take();

 private:
  // The children of every open container wait in one list per kind, each container's run at its
  // end, and move into a list of their exact length when it closes.
  struct Open {
    bool object = false;
    std::size_t start = 0;
    std::string key;  // of the member that comes next
  };
  void put(Json v);
  void put(base::Result<Json> v);

  std::vector<Open> open_;
  std::vector<Json> items_;
  std::vector<Member> members_;
  std::vector<std::size_t> order_;  // an object's members' positions as they are sorted
  Json root_;
};

// A record (or any value the codecs write) in this form.
template <class T>
base::Result<Json> to_json(const T& x) {
  JsonBuilder builder;
  base::json::Codec<T>::write(builder, x);
  return builder.take();
}

// The same through a builder kept for many records, which then cost no new lists of their own.
template <class T>
base::Result<Json> to_json(JsonBuilder& builder, const T& x) {
  base::json::Codec<T>::write(builder, x);
  return builder.take();
}

}  // namespace workspace_replication::documents

namespace base::json {
template <>
struct Codec<workspace_replication::documents::Json> {
  static constexpr std::string_view expecting = "any valid JSON value";
  static bool read(const Value& v, workspace_replication::documents::Json& out, ReadContext& cx);
  static void write(TextWriter& s, const workspace_replication::documents::Json& x);
  static void write(ValueBuilder& s, const workspace_replication::documents::Json& x);
  static void write(EventSink& s, const workspace_replication::documents::Json& x);
};
}  // namespace base::json
