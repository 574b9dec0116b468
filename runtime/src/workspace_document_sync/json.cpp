/*
 * Holds JSON values as handles on shared nodes, where each string or container node keeps the
 * length of its own compact text. Values are built bottom up, from parsed trees or through
 * JsonBuilder, so a parent's length is a sum of lengths already known. Edits first give the handle
 * a node of its own and report by how much the length changed, and the caller carries that change
 * up to the enclosing containers with `grow`. Arrays of bytes stay packed as raw bytes until
 * someone needs them as items or edits them. Writing, comparing, measuring depth and tearing down
 * use explicit stacks, so deep nesting does not use up the call stack there.
 */
#include "workspace_document_sync/json.hpp"

#include <cstring>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <cmath>
#include <mutex>
#include <utility>

#include "base/json/codec.hpp"
#include "base/json/verbatim.hpp"

namespace workspace_replication::documents {

namespace {

// `items` and `members` return references, so a value of another kind needs an empty list that
// outlives the call.
const std::vector<Json> no_items;
// From this length on a text read in for a replica gets room to grow (see `from_value`).
constexpr std::size_t long_text = 1024;
const std::vector<Member> no_members;

// Counts decimal digits without writing them: 0 gives 1 and 1234 gives 4.
std::uint32_t digits(std::uint64_t n) {
  std::uint32_t count = 1;
  while (n >= 10) {
    n /= 10;
    ++count;
  }
  return count;
}

// Must order names just as the sorting in `object` and `end_object` does, or the binary searches
// would miss members that are there.
bool name_less(const Member& m, std::string_view name) { return std::string_view(m.name) < name; }

std::uint64_t container_size(std::size_t count, std::uint64_t inner) {
  // Two brackets, the children, and a comma between neighbours: [1,22] has 2 children of 3 bytes
  // together, so 2 + 3 + 1 = 6. An empty container is 2.
  return 2 + inner + (count > 0 ? count - 1 : 0);
}

void append_unsigned(std::string& out, std::uint64_t n) {
  // The largest 64-bit number has 20 digits, so the conversion cannot run out of room.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
  out.append(buffer, end);
}

// The text of each byte's number, as a byte array writes it.
struct ByteNumbers {
  // Three characters hold "255" exactly, with no terminator, so a reader must go by `length`.
  char text[256][3];
  std::uint8_t length[256];
  ByteNumbers() {
    for (unsigned n = 0; n < 256; ++n) {
      auto [end, ec] = std::to_chars(text[n], text[n] + 3, n);
      length[n] = static_cast<std::uint8_t>(end - text[n]);
    }
  }
};
const ByteNumbers byte_numbers;

// A byte array's node: the bytes in `text`, and the items made from them once some reader asks
// for them, whichever thread it is on.
struct PackedNode : Node {
  // Handles that share the node share this flag too, so the items are made once for all of them. A
  // once_flag cannot be copied, which is one reason why `edit` unpacks such a node instead of
  // copying it.
  std::once_flag expanded;
};

std::vector<Json> numbers_of(std::string_view bytes) {
  std::vector<Json> items;
  items.reserve(bytes.size());
  // Reading the bytes as unsigned char keeps 0xFF at 255 where a signed char would give -1.
  for (unsigned char byte : bytes) items.push_back(Json::unsigned_integer(byte));
  return items;
}

void append_byte_numbers(std::string& out, std::string_view bytes) {
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ',';
    const auto byte = static_cast<unsigned char>(bytes[i]);
    out.append(byte_numbers.text[byte], byte_numbers.length[byte]);
  }
  out += ']';
}

}  // namespace

std::uint64_t quoted_size(std::string_view text) {
  // Starts from the two quotes and the raw bytes, then adds what escaping costs. The result must
  // match what the writer produces, because node sizes are summed from it and never measured
  // again.
  std::uint64_t size = 2 + text.size();
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs written as they are, bytes of 0x80 and above among them, count as their own length.
    i += base::json::verbatim_prefix(text.substr(i), false);
    if (i == text.size()) break;
    const unsigned char c = static_cast<unsigned char>(text[i++]);
    if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') size += 1;
    else if (c < 0x20) size += 5;
  }
  return size;
}

Node::~Node() {
  std::vector<std::shared_ptr<Node>> pending;
  // Move out every child node this node holds alone; children held elsewhere only lose a count.
  auto collect = [&pending](std::vector<Json>& items, std::vector<Member>& members) {
    for (Json& item : items) item.release_into(pending);
    for (Member& member : members) member.value.release_into(pending);
  };
  collect(items, members);
  while (!pending.empty()) {
    std::shared_ptr<Node> next = std::move(pending.back());
    pending.pop_back();
    // The children are moved out before `next` is dropped at the end of this turn, so its own
    // destructor finds empty handles and goes no deeper. A chain of nested arrays is taken apart
    // one level per turn.
    if (next.use_count() == 1) collect(next->items, next->members);
  }
}

void Json::release_into(std::vector<std::shared_ptr<Node>>& pending) {
  // A node held elsewhere as well only loses a count, here while its count is at hand rather than
  // in a second pass; only a container this handle alone keeps alive is handed to the loop, whose
  // teardown could otherwise nest.
  if (!node_) return;
  if ((kind_ == Kind::array || kind_ == Kind::object) && node_.use_count() == 1) pending.push_back(std::move(node_));
  else node_.reset();
}

Json Json::boolean(bool b) {
  Json j;
  j.kind_ = Kind::boolean;
  j.scalar_.b = b;
  // The lengths of "true" and "false".
  j.scalar_size_ = b ? 4 : 5;
  return j;
}

Json Json::unsigned_integer(std::uint64_t n) {
  Json j;
  j.kind_ = Kind::unsigned_integer;
  j.scalar_.u = n;
  j.scalar_size_ = digits(n);
  return j;
}

Json Json::signed_integer(std::int64_t n) {
  // A non-negative number takes the unsigned kind whichever way it arrives. Equality compares
  // kinds first, so without this a signed 5 and an unsigned 5 would differ.
  if (n >= 0) return unsigned_integer(static_cast<std::uint64_t>(n));
  Json j;
  j.kind_ = Kind::negative_integer;
  j.scalar_.i = n;
  // Negating after the cast to unsigned is defined even for the smallest 64-bit integer, whose
  // magnitude has no signed form. For -42 this gives 1 + 2 = 3.
  j.scalar_size_ = 1 + digits(0 - static_cast<std::uint64_t>(n));
  return j;
}

base::Result<Json> Json::floating(double d) {
  std::string text;
  // JSON has no text for infinity or NaN, so these fail here. The length is that of the text
  // append_double gives, the same function `write` uses later.
  if (!std::isfinite(d) || !base::json::append_double(text, d)) return base::fail("Document encoding failed");
  Json j;
  j.kind_ = Kind::floating;
  j.scalar_.d = d;
  j.scalar_size_ = static_cast<std::uint32_t>(text.size());
  return j;
}

base::Result<Json> Json::string(std::string text) {
  if (!base::json::is_valid_utf8(text)) return base::fail("Document encoding failed");
  return text_node(std::move(text));
}

// Takes the text without checking it, so the caller must know it to be valid UTF-8; `string` is
// the entry that checks.
Json Json::text_node(std::string text) {
  Json j;
  j.kind_ = Kind::string;
  j.node_ = std::make_shared<Node>();
  // Measured before the next line moves the text away.
  j.node_->size = quoted_size(text);
  j.node_->text = std::move(text);
  return j;
}

Json Json::array(std::vector<Json> items) {
  Json j;
  j.kind_ = Kind::array;
  j.node_ = std::make_shared<Node>();
  std::uint64_t inner = 0;
  // The children's lengths are already known, so this adds one number per item however large the
  // items are.
  for (const Json& item : items) inner += item.encoded_size();
  j.node_->size = container_size(items.size(), inner);
  j.node_->items = std::move(items);
  return j;
}

Json Json::byte_array(std::string bytes) {
  std::uint64_t inner = 0;
  for (unsigned char byte : bytes) inner += byte_numbers.length[byte];
  Json j;
  j.kind_ = Kind::array;
  // To readers this is still an array: `kind` says so and `items` works. The flag tells that the
  // node is a PackedNode, which `items` relies on for its cast.
  j.packed_ = true;
  auto node = std::make_shared<PackedNode>();
  // The bytes 1 and 255 make [1,255], which is 2 + (1 + 3) + 1 = 7 long.
  node->size = container_size(bytes.size(), inner);
  node->text = std::move(bytes);
  j.node_ = std::move(node);
  return j;
}

void Json::unpack() {
  if (!packed_) return;
  // A new node is built instead of changing the old one, because other handles may share the
  // packed node and read it at this moment. The text it stands for is the same, so the size
  // carries over.
  auto node = std::make_shared<Node>();
  node->size = node_->size;
  node->items = numbers_of(node_->text);
  node_ = std::move(node);
  packed_ = false;
}

Json Json::object(std::vector<Member> members) {
  const auto in_order = [](const Member& a, const Member& b) { return a.name < b.name; };
  std::vector<Member> unique;
  // Members read from a document's own text come in ascending order already, each name once.
  if (std::adjacent_find(members.begin(), members.end(), [](const Member& a, const Member& b) {
        // Negating the order catches equal neighbours as well as descending ones, so a list with a
        // repeated name also goes the sorting way.
        return !(a.name < b.name);
      }) == members.end()) {
    unique = std::move(members);
  } else {
    // The sort has to be stable, since the merge below tells the last of equal names by its
    // position: b:1, a:2, b:3 sorts to a:2, b:1, b:3 and ends as a:2, b:3.
    std::stable_sort(members.begin(), members.end(), in_order);
    // Of equal names the last one given stays.
    unique.reserve(members.size());
    for (Member& m : members) {
      if (!unique.empty() && unique.back().name == m.name) unique.back() = std::move(m);
      else unique.push_back(std::move(m));
    }
  }
  return object_in_order(std::move(unique));
}

// The members must come in strictly ascending name order; this is not checked here, and `find` and
// the edits search by halving on the strength of it.
Json Json::object_in_order(std::vector<Member> members) {
  Json j;
  j.kind_ = Kind::object;
  j.node_ = std::make_shared<Node>();
  std::uint64_t inner = 0;
  // A member costs its quoted name, a colon and its value: {"a":1} is 2 + (3 + 1 + 1) = 7.
  for (const Member& m : members) inner += quoted_size(m.name) + 1 + m.value.encoded_size();
  j.node_->size = container_size(members.size(), inner);
  j.node_->members = std::move(members);
  return j;
}

// Even an empty object has a node, so code that sees the object kind may use the node without a
// null check.
Json Json::object() { return object(std::vector<Member>{}); }

base::Result<Json> Json::from_value(const base::json::Value& v, bool check_utf8, bool room_to_grow) {
  switch (v.kind()) {
    case boost::json::kind::null: return Json();
    case boost::json::kind::bool_: return boolean(v.get_bool());
    case boost::json::kind::int64: return signed_integer(v.get_int64());
    case boost::json::kind::uint64: return unsigned_integer(v.get_uint64());
    case boost::json::kind::double_: return floating(v.get_double());
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      // Room now spares the first append a copy of the whole text.
      std::string text;
      // An eighth more than needed: a text of 8000 bytes gets room for 9000.
      if (room_to_grow && s.size() >= long_text) text.reserve(s.size() + s.size() / 8);
      text.append(s.data(), s.size());
      if (check_utf8) return string(std::move(text));
      return text_node(std::move(text));
    }
    case boost::json::kind::array: {
      std::vector<Json> items;
      items.reserve(v.get_array().size());
      for (const auto& item : v.get_array()) {
        auto converted = from_value(item, check_utf8, room_to_grow);
        if (!converted) return converted;
        items.push_back(std::move(*converted));
      }
      // Arrays that come this way are held as items, even if they consist of bytes alone.
      // Comparing one with a packed array still works, since equality falls back to `items` when
      // just one side is packed.
      return array(std::move(items));
    }
    case boost::json::kind::object: {
      std::vector<Member> members;
      members.reserve(v.get_object().size());
      for (const auto& member : v.get_object()) {
        const std::string_view name(member.key().data(), member.key().size());
        if (check_utf8 && !base::json::is_valid_utf8(name)) return base::fail("Document encoding failed");
        auto converted = from_value(member.value(), check_utf8, room_to_grow);
        if (!converted) return converted;
        members.push_back(Member{std::string(name), std::move(*converted)});
      }
      return object(std::move(members));
    }
  }
  return Json();
}

// Children of all open containers lie in two flat lists, one for items and one for members, and
// each open container remembers where its own part starts. With nothing open the value becomes the
// root.
void JsonBuilder::put(Json v) {
  if (open_.empty()) {
    root_ = std::move(v);
    return;
  }
  Open& top = open_.back();
  if (top.object) members_.push_back(Member{std::move(top.key), std::move(v)});
  else items_.push_back(std::move(v));
}

void JsonBuilder::put(base::Result<Json> v) {
  if (!v) {
    set_error("Document encoding failed");
    // A null takes the place of the failed value, so a waiting key is used up and the containers
    // still close properly. The recorded error makes `take` refuse the result.
    return put(Json());
  }
  put(std::move(*v));
}

void JsonBuilder::end_object() {
  // The members of the innermost open object are the tail of the shared list, from its start mark
  // to the end.
  const auto first = members_.begin() + static_cast<std::ptrdiff_t>(open_.back().start);
  const auto by_name = [](const Member& a, const Member& b) { return a.name < b.name; };
  std::vector<Member> members;
  if (std::adjacent_find(first, members_.end(), [](const Member& a, const Member& b) { return !(a.name < b.name); }) ==
      members_.end()) {
    members.assign(std::make_move_iterator(first), std::make_move_iterator(members_.end()));
  } else {
    // A record's fields come in its declared order: each member is moved once, straight to its
    // place in name order, through a sorted list of positions (of equal names the last one given).
    const std::size_t count = static_cast<std::size_t>(members_.end() - first);
    order_.resize(count);
    for (std::size_t i = 0; i < count; ++i) order_[i] = i;
    std::sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) {
      return by_name(first[static_cast<std::ptrdiff_t>(a)], first[static_cast<std::ptrdiff_t>(b)]) ||
             (!by_name(first[static_cast<std::ptrdiff_t>(b)], first[static_cast<std::ptrdiff_t>(a)]) && a < b);
    });
    members.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
      Member& m = first[static_cast<std::ptrdiff_t>(order_[k])];
      // The names are compared before `m` is moved, and the next member has not been touched yet,
      // so both names are still intact.
      if (k + 1 < count && first[static_cast<std::ptrdiff_t>(order_[k + 1])].name == m.name) continue;
      members.push_back(std::move(m));
    }
  }
  // The tail and the open entry have to go before `put`, which adds the finished object to the
  // container around it, possibly at the end of this same list.
  members_.erase(first, members_.end());
  open_.pop_back();
  put(Json::object_in_order(std::move(members)));
}

void JsonBuilder::end_array() {
  const auto first = items_.begin() + static_cast<std::ptrdiff_t>(open_.back().start);
  std::vector<Json> items(std::make_move_iterator(first), std::make_move_iterator(items_.end()));
  items_.erase(first, items_.end());
  open_.pop_back();
  put(Json::array(std::move(items)));
}

void JsonBuilder::key(std::string_view name) {
  if (!base::json::is_valid_utf8(name)) set_error("Document encoding failed");
  // The name waits here until the next `put` moves it into a member.
  open_.back().key.assign(name);
}

void JsonBuilder::number(double d) { put(Json::floating(d)); }

void JsonBuilder::string(std::string_view s) { put(Json::string(std::string(s))); }

void JsonBuilder::value(const base::json::Value& v) { put(Json::from_value(v)); }

base::Result<Json> JsonBuilder::take() {
  if (!ok()) return base::fail(error());
  Json built = std::move(root_);
  // Leaves a plain null behind instead of a moved-from value.
  root_ = Json();
  return built;
}

base::Result<Json> Json::parse(std::string_view text) {
  auto value = base::json::parse(text);
  if (!value) return base::fail(std::move(value.error()));
  // The parser has already checked the text as UTF-8, so the conversion need not do it again.
  return from_value(*value, false);
}

// A packed array also keeps its bytes in the node's `text`, so the kind decides here and not
// whether that field is filled.
std::string_view Json::text() const { return kind_ == Kind::string ? std::string_view(node_->text) : std::string_view(); }
const std::vector<Json>& Json::items() const {
  if (kind_ != Kind::array) return no_items;
  if (packed_) {
    auto& packed = static_cast<PackedNode&>(*node_);
    // Threads that come here at the same time wait for the one that fills the list, and afterwards
    // it is just read. The bytes stay in place, so `bytes` goes on working.
    std::call_once(packed.expanded, [&packed] { packed.items = numbers_of(packed.text); });
  }
  return node_->items;
}

std::string_view Json::bytes() const { return packed_ ? std::string_view(node_->text) : std::string_view(); }
const std::vector<Member>& Json::members() const { return kind_ == Kind::object ? node_->members : no_members; }

const Json* Json::find(std::string_view name) const {
  if (kind_ != Kind::object) return nullptr;
  const auto& members = node_->members;
  auto it = std::lower_bound(members.begin(), members.end(), name, name_less);
  // The pointer leads into the node, so it holds only as long as the node lives and its member
  // list is not changed.
  return it != members.end() && it->name == name ? &it->value : nullptr;
}

std::uint64_t Json::encoded_size() const {
  switch (kind_) {
    case Kind::string:
    case Kind::array:
    case Kind::object: return node_->size;
    default: return scalar_size_;
  }
}

namespace {

// An explicit stack, so that writing cannot run out of stack however deep a document grew.
struct WriteFrame {
  const Json* value;
  // The position of the next child to write; it also tells whether a comma is due.
  std::size_t next = 0;
};

}  // namespace

void Json::write(std::string& out) const {
  std::vector<WriteFrame> stack;
  auto open = [&](const Json& v) {
    switch (v.kind_) {
      case Kind::null: out += "null"; return;
      case Kind::boolean: out += v.scalar_.b ? "true" : "false"; return;
      case Kind::unsigned_integer: append_unsigned(out, v.scalar_.u); return;
      case Kind::negative_integer:
        out += '-';
        // Takes the magnitude in unsigned arithmetic, as when the length was computed, so the
        // smallest integer is written correctly.
        append_unsigned(out, 0 - static_cast<std::uint64_t>(v.scalar_.i));
        return;
      case Kind::floating:
        base::ignore(base::json::append_double(out, v.scalar_.d));  // checked finite when built
        return;
      case Kind::string:
        base::ignore(base::json::append_string(out, v.node_->text));  // checked UTF-8 when built
        return;
      case Kind::array:
        // Packed arrays are written whole and not pushed, so the loop below may read `items`
        // straight from the node.
        if (v.packed_) return append_byte_numbers(out, v.node_->text);
        out += '[';
        stack.push_back({&v, 0});
        return;
      case Kind::object: out += '{'; stack.push_back({&v, 0}); return;
    }
  };
  open(*this);
  while (!stack.empty()) {
    WriteFrame& frame = stack.back();
    const Json& v = *frame.value;
    if (v.kind_ == Kind::array) {
      const auto& items = v.node_->items;
      if (frame.next == items.size()) {
        out += ']';
        stack.pop_back();
        continue;
      }
      if (frame.next > 0) out += ',';
      // The position moves on before `open` is called, because `open` may push a frame and move
      // the stack's storage, leaving `frame` dangling.
      const Json& item = items[frame.next++];
      open(item);
    } else {
      const auto& members = v.node_->members;
      if (frame.next == members.size()) {
        out += '}';
        stack.pop_back();
        continue;
      }
      if (frame.next > 0) out += ',';
      const Member& m = members[frame.next++];
      base::ignore(base::json::append_string(out, m.name));  // checked UTF-8 when built
      out += ':';
      open(m.value);
    }
  }
}

std::string Json::compact() const {
  std::string out;
  // The stored size is the length of the text, so one allocation is enough.
  out.reserve(encoded_size());
  write(out);
  return out;
}

std::size_t Json::depth() const {
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> stack{{this, 0}};
  while (!stack.empty()) {
    auto [v, level] = stack.back();
    stack.pop_back();
    if (v->kind_ != Kind::array && v->kind_ != Kind::object) continue;
    // Scalars have depth 0, an empty array 1, and [[1]] 2.
    deepest = std::max(deepest, level + 1);
    // Its items are numbers and add no depth; asking for them would expand the array for nothing.
    if (v->packed_) continue;
    for (const Json& item : v->items()) stack.push_back({&item, level + 1});
    for (const Member& m : v->members()) stack.push_back({&m.value, level + 1});
  }
  return deepest;
}

base::json::Value Json::to_value() const {
  switch (kind_) {
    case Kind::null: return nullptr;
    case Kind::boolean: return scalar_.b;
    case Kind::unsigned_integer: return scalar_.u;
    case Kind::negative_integer: return scalar_.i;
    case Kind::floating: return scalar_.d;
    case Kind::string: return base::json::Value(boost::json::string_view(node_->text.data(), node_->text.size()));
    case Kind::array: {
      base::json::Array a;
      if (packed_) {
        a.reserve(node_->text.size());
        // Reads the raw bytes, which leaves the packed node unexpanded.
        for (unsigned char byte : node_->text) a.emplace_back(static_cast<std::uint64_t>(byte));
        return a;
      }
      a.reserve(node_->items.size());
      for (const Json& item : node_->items) a.push_back(item.to_value());
      return a;
    }
    case Kind::object: {
      base::json::Object o;
      o.reserve(node_->members.size());
      for (const Member& m : node_->members)
        o.emplace(boost::json::string_view(m.name.data(), m.name.size()), m.value.to_value());
      return o;
    }
  }
  return nullptr;
}

namespace {

// Compares two values of the same kind without looking into containers: scalars by value, strings
// by bytes, containers by identity, size and length. `deep` tells whether the children still
// decide it.
bool shallow_equal(const Json& a, const Json& b, bool& deep) {
  // Cleared first, so that an early return does not leave the caller with the answer for an
  // earlier pair.
  deep = false;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::null: return true;
    case Kind::boolean: return a.as_bool() == b.as_bool();
    case Kind::unsigned_integer: return a.as_unsigned() == b.as_unsigned();
    case Kind::negative_integer: return a.as_negative() == b.as_negative();
    case Kind::floating: return a.as_double() == b.as_double();
    default: break;
  }
  // Handles on one node are equal without a look inside, which makes comparing values that share
  // most of their tree cheap.
  if (a.same_node(b)) return true;
  // Equal values have equal texts, so a size difference settles most unequal pairs at once.
  if (a.encoded_size() != b.encoded_size()) return false;
  if (a.kind() == Kind::string) return a.text() == b.text();
  if (a.kind() == Kind::array) {
    if (a.is_byte_array() && b.is_byte_array()) return a.bytes() == b.bytes();
    // Two empty containers are already settled. If one side is packed and the other not, this is
    // where the packed one gets expanded.
    deep = !a.items().empty();
    return a.items().size() == b.items().size();
  }
  deep = !a.members().empty();
  return a.members().size() == b.members().size();
}

// A pair of containers of equal length being compared, and how far.
struct EqualFrame {
  const Json* a;
  const Json* b;
  std::size_t next = 0;
};

}  // namespace

// An explicit stack instead of recursion, so that comparing cannot run out of stack however deep
// the values are.
bool operator==(const Json& a, const Json& b) {
  bool deep = false;
  if (!shallow_equal(a, b, deep)) return false;
  if (!deep) return true;
  std::vector<EqualFrame> stack{{&a, &b}};
  while (!stack.empty()) {
    EqualFrame& frame = stack.back();
    const Json* x;
    const Json* y;
    // A pair gets on the stack after shallow_equal found the same kind and length, so one side
    // decides the branch and the index is valid for both.
    if (frame.a->kind() == Kind::array) {
      const auto& items = frame.a->items();
      if (frame.next == items.size()) {
        stack.pop_back();
        continue;
      }
      x = &items[frame.next];
      y = &frame.b->items()[frame.next];
    } else {
      const auto& members = frame.a->members();
      if (frame.next == members.size()) {
        stack.pop_back();
        continue;
      }
      const Member& ma = members[frame.next];
      const Member& mb = frame.b->members()[frame.next];
      // Both lists are sorted with no name twice, so equal objects have the same name at the same
      // position.
      if (ma.name != mb.name) return false;
      x = &ma.value;
      y = &mb.value;
    }
    // Moves on before the push below, which may relocate the stack and invalidate `frame`.
    ++frame.next;
    if (!shallow_equal(*x, *y, deep)) return false;
    if (deep) stack.push_back({x, y});
  }
  return true;
}

Node& Json::edit() {
  // A byte array's node is never copied as it stands: it becomes the usual form, a node of this
  // handle's own.
  if (packed_) unpack();
  // Copying a node copies the handles of its children and not their nodes, so an edit deep in a
  // tree copies the nodes along its path and goes on sharing the rest. The value must have a node,
  // which scalars do not.
  if (node_.use_count() != 1) node_ = std::make_shared<Node>(*node_);
  return *node_;
}

void Json::grow(std::int64_t change) {
  // Adding a negative change as an unsigned number wraps round to the right result: 10 with a
  // change of -3 becomes 7. With no change the node is not even unshared.
  if (change != 0) edit().size += static_cast<std::uint64_t>(change);
}

std::int64_t Json::set_member(std::string_view name, Json value) {
  Node& n = edit();
  auto it = std::lower_bound(n.members.begin(), n.members.end(), name, name_less);
  std::int64_t change;
  if (it != n.members.end() && it->name == name) {
    // Taken before the value is moved. The name and colon stay, so just the two values count.
    change = static_cast<std::int64_t>(value.encoded_size()) - static_cast<std::int64_t>(it->value.encoded_size());
    it->value = std::move(value);
  } else {
    // A new member brings its quoted name, a colon, its value, and a comma if it is not the first.
    // Adding "b" with 22 to {"a":1} costs 3 + 1 + 2 + 1 = 7, from 7 to 14.
    change = static_cast<std::int64_t>(quoted_size(name) + 1 + value.encoded_size()) + (n.members.empty() ? 0 : 1);
    n.members.insert(it, Member{std::string(name), std::move(value)});
  }
  n.size += static_cast<std::uint64_t>(change);
  return change;
}

bool Json::erase_member(std::string_view name, std::int64_t& change) {
  Node& n = edit();
  auto it = std::lower_bound(n.members.begin(), n.members.end(), name, name_less);
  // `change` is left as it was when the name is not found, so the caller should look at the result
  // first.
  if (it == n.members.end() || it->name != name) return false;
  // Must be computed while the member is still there. The comma goes too, unless this was the sole
  // member.
  change = -static_cast<std::int64_t>(quoted_size(name) + 1 + it->value.encoded_size()) - (n.members.size() > 1 ? 1 : 0);
  n.members.erase(it);
  n.size += static_cast<std::uint64_t>(change);
  return true;
}

std::int64_t Json::set_item(std::size_t index, Json value) {
  // The caller has to give an index within the array, as it is not checked here.
  Node& n = edit();
  const std::int64_t change =
      static_cast<std::int64_t>(value.encoded_size()) - static_cast<std::int64_t>(n.items[index].encoded_size());
  n.items[index] = std::move(value);
  n.size += static_cast<std::uint64_t>(change);
  return change;
}

std::int64_t Json::splice(std::size_t at, std::size_t remove, const std::vector<Json>& items) {
  Node& n = edit();
  const std::uint64_t before = n.size;
  // Strips brackets and commas to leave the items' own lengths: [1,22,333] has size 10, less 4 is
  // 6. Removing the 22 leaves 4, and with two items the new size is 2 + 4 + 1 = 7. The range `at`
  // to `at + remove` must lie within the array.
  std::uint64_t inner = before - container_size(n.items.size(), 0);
  for (std::size_t i = at; i < at + remove; ++i) inner -= n.items[i].encoded_size();
  for (const Json& item : items) inner += item.encoded_size();
  const auto first = n.items.begin() + static_cast<std::ptrdiff_t>(at);
  if (remove == items.size()) {
    // With as many items coming as going, they are overwritten in place and the tail does not
    // shift.
    std::copy(items.begin(), items.end(), first);
  } else {
    n.items.erase(first, first + static_cast<std::ptrdiff_t>(remove));
    // The position is taken afresh from begin(), since the erase has invalidated `first`.
    n.items.insert(n.items.begin() + static_cast<std::ptrdiff_t>(at), items.begin(), items.end());
  }
  n.size = container_size(n.items.size(), inner);
  return static_cast<std::int64_t>(n.size) - static_cast<std::int64_t>(before);
}

std::int64_t Json::replace_text(std::size_t at, std::size_t remove, std::string_view text) {
  const std::uint64_t before = node_->size;
  const std::string_view old = node_->text;
  // Escaping works byte by byte, so the lengths of pieces add up once their quotes are taken off.
  // Replacing the b in "ab" with a newline gives 4 - 1 + 2 = 5. The caller must give a range
  // within the text and keep the result valid UTF-8, since `write` counts on that.
  const std::uint64_t after = before - (quoted_size(old.substr(at, remove)) - 2) + (quoted_size(text) - 2);
  if (node_.use_count() != 1) {
    // A shared text is written edited into its copy at once instead of copied and then edited,
    // with room for the appends that usually follow within the same batch.
    auto copy = std::make_shared<Node>();
    const std::size_t length = old.size() - remove + text.size();
    copy->text.reserve(length + length / 8);
    copy->text.append(old.substr(0, at)).append(text).append(old.substr(at + remove));
    node_ = std::move(copy);
  } else {
    // A text that outgrows its buffer gets an eighth more room rather than twice its size: outputs
    // are long, and each grows by a little at a time.
    std::string& own = node_->text;
    const std::size_t length = own.size() - remove + text.size();
    if (length > own.capacity()) own.reserve(length + length / 8);
    own.replace(at, remove, text);
  }
  // Serves both branches: a fresh copy has no size of its own until here.
  node_->size = after;
  return static_cast<std::int64_t>(after) - static_cast<std::int64_t>(before);
}

Json* Json::member_for_edit(std::string_view name) {
  if (kind_ != Kind::object) return nullptr;
  Node& n = edit();
  auto it = std::lower_bound(n.members.begin(), n.members.end(), name, name_less);
  // The caller may change the value through this pointer, but must then pass the change in length
  // to `grow` on this object and on the containers around it, or their sizes no longer match their
  // text.
  return it != n.members.end() && it->name == name ? &it->value : nullptr;
}

Json* Json::item_for_edit(std::size_t index) {
  // A packed array may not have made its items yet, so its bytes are counted. Checking before
  // `edit` means that an index out of range neither copies nor unpacks anything.
  if (kind_ != Kind::array || index >= (packed_ ? node_->text.size() : node_->items.size())) return nullptr;
  return &edit().items[index];
}

}  // namespace workspace_replication::documents

namespace base::json {

using workspace_replication::documents::Json;
using workspace_replication::documents::Kind;

bool Codec<Json>::read(const Value& v, Json& out, ReadContext& cx) {
  // What is read as part of a record arrives in a batch or a patch, for a replica to keep.
  auto converted = Json::from_value(v, cx.check_utf8, true);
  if (!converted) return cx.fail(std::move(converted.error()));
  // Assigned after the conversion has succeeded, so a failed read leaves `out` alone.
  out = std::move(*converted);
  return true;
}

namespace {

void write_scalar(auto& s, const Json& x) {
  switch (x.kind()) {
    case Kind::null: s.null(); return;
    case Kind::boolean: s.boolean(x.as_bool()); return;
    case Kind::unsigned_integer: s.integer(x.as_unsigned()); return;
    case Kind::negative_integer: s.integer(x.as_negative()); return;
    case Kind::floating: s.number(x.as_double()); return;
    case Kind::string: s.string(x.text()); return;
    case Kind::array:
    // Containers are handled by `write_json`, which calls this for the other kinds.
    case Kind::object: return;
  }
}

// Through the sink's own calls, with an explicit stack of open containers instead of recursion.
template <class Sink>
void write_json(Sink& s, const Json& x) {
  struct Frame {
    const Json* value;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  auto open = [&](const Json& v) {
    if (v.is_byte_array()) {
      s.begin_array();
      // Goes through the raw bytes, so sending a packed array does not expand it.
      for (unsigned char byte : v.bytes()) s.integer(static_cast<std::uint64_t>(byte));
      s.end_array();
    } else if (v.kind() == Kind::array) {
      s.begin_array();
      stack.push_back({&v});
    } else if (v.kind() == Kind::object) {
      s.begin_object();
      stack.push_back({&v});
    } else {
      write_scalar(s, v);
    }
  };
  open(x);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const Json& v = *frame.value;
    if (v.kind() == Kind::array) {
      if (frame.next == v.items().size()) {
        s.end_array();
        stack.pop_back();
        continue;
      }
      // The position is advanced before `open` runs, as its push may move the frames.
      open(v.items()[frame.next++]);
    } else {
      if (frame.next == v.members().size()) {
        s.end_object();
        stack.pop_back();
        continue;
      }
      const auto& m = v.members()[frame.next++];
      s.key(m.name);
      open(m.value);
    }
  }
}

}  // namespace

// The template is used here for the three sinks, so a new kind of sink needs an overload of its
// own beside these.
void Codec<Json>::write(TextWriter& s, const Json& x) { write_json(s, x); }
void Codec<Json>::write(ValueBuilder& s, const Json& x) { write_json(s, x); }
void Codec<Json>::write(EventSink& s, const Json& x) { write_json(s, x); }

}  // namespace base::json
