// The panel document's codecs: every record declared once, read in its object or array form, and
// the two tagged kinds (blocks and shapes) with their kind name under "type" or first in the array.

#include <array>
#include <cmath>

#include "base/json/json.hpp"
#include "plugin_panel/view.hpp"

namespace base::json {

// Reads and writes the panel document as JSON. Untagged records such as `View`, `Row` and `Badge`
// go straight through field lists built by `json_record`, while blocks and shapes first pass
// through `Kinds`, which turns a kind name into a variant index and then hands over to that kind's
// field list. Cards and columns hold blocks again, so reading and writing recurse through
// `Codec<Block>`. The name tables and the variants in the header are tied only by position. Number
// wrappers at the bottom of this chain write null for values JSON cannot express.
template <>
struct Codec<plugin_panel::Single> {
  static constexpr std::string_view expecting = "f32";
  // The limit 0x1.ffffffp+127 lies halfway between the largest float and 2^128, the point from
  // which rounding to nearest gives infinity. So 3.4e38 stays finite, while 1e39 becomes infinity
  // and -1e39 negative infinity; neither is an error.
  static bool read(const Value& v, plugin_panel::Single& out, ReadContext& cx) {
    double d = 0;
    // Checked before the double codec runs, so that a string or null is reported against "f32". It
    // also means that the null `write` produces for an infinite value is refused when read back.
    if (!v.is_number()) return cx.invalid_type(v, expecting);
    if (!Codec<double>::read(v, d, cx)) return false;
    // Beyond the float range the nearest value is infinite; a drawn document repairs it later.
    out.value = std::fabs(d) >= 0x1.ffffffp+127 ? std::copysign(INFINITY, static_cast<float>(d)) : static_cast<float>(d);
    return true;
  }
  template <class Sink>
  static void write(Sink& s, plugin_panel::Single x) {
    if (std::isfinite(x.value)) s.number(static_cast<double>(x.value));
    else s.null();
  }
};

template <>
struct Codec<plugin_panel::Double> {
  static constexpr std::string_view expecting = "f64";
  // Unlike `Single`, this leaves the type check and its error to the double codec, and nothing is
  // narrowed.
  static bool read(const Value& v, plugin_panel::Double& out, ReadContext& cx) { return Codec<double>::read(v, out.value, cx); }
  template <class Sink>
  static void write(Sink& s, plugin_panel::Double x) {
    if (std::isfinite(x.value)) s.number(x.value);
    else s.null();
  }
};

}  // namespace base::json

namespace plugin_panel {

using base::json::field;
using base::json::record;
using base::json::tag;

// The order of the `field` calls is the order of the array form, here and in the records below:
// [["a","b"],"open","warn"] gives two cells, the action "open" and the tone "warn". Moving a field
// changes what existing arrays mean, while the object form goes by name. A field without
// `or_default` has no default declared for its absence.
inline auto json_record(tag<Row>) {
  return record<Row>(field("cells", &Row::cells).or_default(), field("action", &Row::action),
                     field("tone", &Row::tone).or_default())
      .named("Row")
      .positional();
}
inline auto json_record(tag<Field>) {
  return record<Field>(field("name", &Field::name), field("label", &Field::label).or_default(),
                       field("kind", &Field::kind).or_default(), field("value", &Field::value).or_default())
      .named("Field")
      .positional();
}
inline auto json_record(tag<Badge>) {
  return record<Badge>(field("text", &Badge::text), field("tone", &Badge::tone).or_default()).named("Badge").positional();
}
// `values` and `points` are both defaulted, so a series may bring either, both or neither. The
// choice between them is made later, by `Series::xy`.
inline auto json_record(tag<Series>) {
  return record<Series>(field("name", &Series::name).or_default(), field("values", &Series::values).or_default(),
                        field("points", &Series::points).or_default(), field("accent", &Series::accent).or_default())
      .named("Series")
      .positional();
}

namespace shape {
// The name given to `named` is not what selects the kind: reading and writing take the tag from
// `shape_names`, so a renamed kind has to change in both places. In array form the tag comes first
// and the fields follow: ["rect",1,2,30,40,"red","",0] sets x to 1, y to 2, w to 30 and h to 40.
inline auto json_record(tag<Rect>) {
  return record<Rect>(field("x", &Rect::x), field("y", &Rect::y), field("w", &Rect::w), field("h", &Rect::h),
                      field("fill", &Rect::fill).or_default(), field("stroke", &Rect::stroke).or_default(),
                      field("radius", &Rect::radius).or_default())
      .named("rect")
      .positional();
}
inline auto json_record(tag<Line>) {
  return record<Line>(field("points", &Line::points).or_default(), field("stroke", &Line::stroke).or_default(),
                      field("width", &Line::width).or_default())
      .named("line")
      .positional();
}
inline auto json_record(tag<Circle>) {
  return record<Circle>(field("x", &Circle::x), field("y", &Circle::y), field("r", &Circle::r),
                        field("fill", &Circle::fill).or_default(), field("stroke", &Circle::stroke).or_default())
      .named("circle")
      .positional();
}
// Shares the tag "text" with `block::Text`. The two never meet, because shapes and blocks are
// looked up in separate tables.
inline auto json_record(tag<Text>) {
  return record<Text>(field("x", &Text::x), field("y", &Text::y), field("text", &Text::text),
                      field("size", &Text::size).or_default(), field("color", &Text::color).or_default(),
                      field("align", &Text::align).or_default())
      .named("text")
      .positional();
}
}  // namespace shape

namespace block {
inline auto json_record(tag<Heading>) {
  return record<Heading>(field("text", &Heading::text), field("accent", &Heading::accent).or_default())
      .named("heading")
      .positional();
}
// `size` is a string here but a number in `shape::Text`, so the two declarations cannot be
// swapped.
inline auto json_record(tag<Text>) {
  return record<Text>(field("text", &Text::text), field("size", &Text::size).or_default(),
                      field("mono", &Text::mono).or_default(), field("accent", &Text::accent).or_default())
      .named("text")
      .positional();
}
inline auto json_record(tag<Markdown>) {
  return record<Markdown>(field("text", &Markdown::text)).named("markdown").positional();
}
inline auto json_record(tag<Status>) {
  return record<Status>(field("text", &Status::text), field("tone", &Status::tone).or_default())
      .named("status")
      .positional();
}
inline auto json_record(tag<Table>) {
  return record<Table>(field("columns", &Table::columns).or_default(), field("rows", &Table::rows).or_default(),
                       field("widths", &Table::widths).or_default())
      .named("table")
      .positional();
}
// Every member is defaulted, so {"type":"button"} alone reads as a button with empty strings.
inline auto json_record(tag<Button>) {
  return record<Button>(field("label", &Button::label).or_default(), field("action", &Button::action).or_default(),
                        field("accent", &Button::accent).or_default(), field("prompt", &Button::prompt).or_default(),
                        field("agent", &Button::agent).or_default())
      .named("button")
      .positional();
}
// `height` and `terminal_id` are optionals in the struct, which keeps an unset value apart from 0.
inline auto json_record(tag<Terminal>) {
  return record<Terminal>(field("id", &Terminal::id), field("command", &Terminal::command),
                          field("args", &Terminal::args).or_default(), field("height", &Terminal::height),
                          field("terminal_id", &Terminal::terminal_id))
      .named("terminal")
      .positional();
}
// `kind` is an ordinary member here, as it is in `Chart`. The tag that picks the block sits under
// "type", so the two do not clash; no tagged record may have a member called "type", or it would
// be written twice.
inline auto json_record(tag<File>) {
  return record<File>(field("path", &File::path), field("kind", &File::kind).or_default(),
                      field("title", &File::title).or_default())
      .named("file")
      .positional();
}
inline auto json_record(tag<Chart>) {
  return record<Chart>(field("kind", &Chart::kind).or_default(), field("series", &Chart::series).or_default(),
                       field("x_label", &Chart::x_label).or_default(), field("y_label", &Chart::y_label).or_default(),
                       field("height", &Chart::height), field("labels", &Chart::labels).or_default())
      .named("chart")
      .positional();
}
// The elements of `shapes` go through `Codec<Shape>`, so each carries its own tag and may use
// either form, whatever form the canvas has.
inline auto json_record(tag<Canvas>) {
  return record<Canvas>(field("width", &Canvas::width), field("height", &Canvas::height),
                        field("shapes", &Canvas::shapes).or_default())
      .named("canvas")
      .positional();
}
// `fields` holds `Field` records, which have no tag: their array form starts directly with the
// name.
inline auto json_record(tag<Form>) {
  return record<Form>(field("id", &Form::id), field("fields", &Form::fields).or_default(),
                      field("submit", &Form::submit).or_default())
      .named("form")
      .positional();
}
// No fields at all: the object form needs only its "type", and ["divider"] leaves an empty array
// once the tag is taken off.
inline auto json_record(tag<Divider>) { return record<Divider>().named("divider").positional(); }
// `blocks` leads back into `Codec<Block>`, so the depth of the calls follows the nesting of the
// document.
inline auto json_record(tag<Card>) {
  return record<Card>(field("title", &Card::title).or_default(), field("accent", &Card::accent).or_default(),
                      field("blocks", &Card::blocks).or_default())
      .named("card")
      .positional();
}
// `columns` is a list of block lists: two inner lists with two blocks and one block make two
// columns. The length of `widths` is not compared with it here.
inline auto json_record(tag<Columns>) {
  return record<Columns>(field("columns", &Columns::columns).or_default(), field("widths", &Columns::widths).or_default())
      .named("columns")
      .positional();
}
inline auto json_record(tag<Image>) {
  return record<Image>(field("path", &Image::path).or_default(), field("data", &Image::data).or_default(),
                       field("alt", &Image::alt).or_default(), field("width", &Image::width))
      .named("image")
      .positional();
}
// `fraction` is taken as it comes; reading does not hold it between 0 and 1, so 1.5 stays 1.5.
inline auto json_record(tag<Meter>) {
  return record<Meter>(field("label", &Meter::label), field("fraction", &Meter::fraction),
                       field("detail", &Meter::detail).or_default())
      .named("meter")
      .positional();
}
// The single field is itself a list, so the array form nests three deep: ["badges",[["new","ok"]]]
// is one badge with the text "new" and the tone "ok".
inline auto json_record(tag<Badges>) {
  return record<Badges>(field("items", &Badges::items).or_default()).named("badges").positional();
}

// Written out: a defaulted comparison through the recursive variant crashes clang 16.
bool Card::operator==(const Card& other) const {
  return title == other.title && accent == other.accent && blocks == other.blocks;
}
bool Columns::operator==(const Columns& other) const { return columns == other.columns && widths == other.widths; }
}  // namespace block

// Variant equality compares the alternative first and its fields second, so a heading and a status
// with equal texts differ. For cards and columns this calls their operators above, which come back
// here for each inner block.
bool Block::operator==(const Block& other) const { return kind == other.kind; }

// A view has no tag, so its array form begins with the title. Since every member is defaulted, {}
// reads as an empty view.
inline auto json_record(tag<View>) {
  return record<View>(field("title", &View::title).or_default(), field("blocks", &View::blocks).or_default(),
                      field("refresh_every", &View::refresh_every).or_default(), field("html", &View::html).or_default(),
                      field("url", &View::url).or_default())
      .named("View")
      .positional();
}

namespace {

// Must list the names in the order of the alternatives in `Block::Kind`, since the position is the
// variant index in both directions. Swapping two names would read one kind's fields as another's.
// A new kind needs an alternative, a name at the same position, a `json_record` and the new count
// here and in `block_kinds`.
constexpr std::array<std::string_view, 17> block_names{"heading", "text",   "markdown", "status",  "table", "button",
                                                       "terminal", "file",  "chart",    "canvas",  "form",  "divider",
                                                       "card",    "columns", "image",   "meter",   "badges"};
// The same rule holds against the variant in `Shape`.
constexpr std::array<std::string_view, 4> shape_names{"rect", "line", "circle", "text"};

// A record tagged by its kind: {"type": name, ...fields} or [name, ...field values].
template <class Variant, std::size_t N>
struct Kinds {
  // A reference, so the table has to outlive the `Kinds` object; both tables used below have
  // static storage.
  const std::array<std::string_view, N>& names;
  std::string_view expecting;

  bool read(const base::json::Value& v, Variant& out, base::json::ReadContext& cx) const {
    if (const auto* object = v.if_object()) {
      // The tag is settled before any field is read, wherever "type" stands in the object. The
      // whole object then goes on to the kind's codec, which therefore sees the "type" member as
      // well.
      const base::json::Value* type = object->if_contains("type");
      if (!type) return cx.missing_field("type");
      std::size_t index = 0;
      if (!find(*type, index, cx)) return cx.at_key("type");
      return read_kind<0>(index, v, out, cx);
    }
    if (const auto* array = v.if_array()) {
      // Must come before `front()`, which needs at least one element.
      if (array->empty()) return cx.invalid_length(0, expecting);
      std::size_t index = 0;
      if (!find(array->front(), index, cx)) return cx.at_index(0);
      // Copies everything after the tag, because the positional reader expects the first field at
      // index 0. From ["status","Ready","ok"] it gets ["Ready","ok"].
      const base::json::Value rest(base::json::Array(array->begin() + 1, array->end()));
      return read_kind<0>(index, rest, out, cx);
    }
    return cx.invalid_type(v, expecting);
  }

  // Sets `index` to the position of an exactly equal name, case included. On an unknown name
  // `index` is left at N, so callers use it only after success.
  bool find(const base::json::Value& name, std::size_t& index, base::json::ReadContext& cx) const {
    if (!name.is_string()) return cx.invalid_type(name, "a kind name");
    const std::string_view text(name.get_string().data(), name.get_string().size());
    for (index = 0; index < N; ++index)
      if (names[index] == text) return true;
    return cx.unknown_variant(text, names);
  }

  // Turns the runtime index into a compile-time alternative by counting up: "markdown" has index
  // 2, so I = 0 and I = 1 pass it on and I = 2 reads. This instantiates the codec of every
  // alternative, so each one needs a `json_record`.
  template <std::size_t I>
  bool read_kind(std::size_t index, const base::json::Value& v, Variant& out, base::json::ReadContext& cx) const {
    if constexpr (I == std::variant_size_v<Variant>) {
      // Reached only if the name table is longer than the variant. It adds no error to `cx`.
      return false;
    } else {
      if (index != I) return read_kind<I + 1>(index, v, out, cx);
      // Read into a fresh value first, so `out` keeps its old content when a field fails.
      std::variant_alternative_t<I, Variant> kind{};
      if (!base::json::Codec<decltype(kind)>::read(v, kind, cx)) return false;
      out.template emplace<I>(std::move(kind));
      return true;
    }
  }

  // Writes the object form whichever form was read, with "type" ahead of the fields. The name
  // comes from the active alternative's index, the reverse of `find`.
  template <class Sink>
  void write(Sink& s, const Variant& x) const {
    std::visit(
        [&](const auto& kind) {
          s.begin_object();
          s.key("type");
          s.string(names[x.index()]);
          base::json::write_members(s, kind);
          s.end_object();
        },
        x);
  }
};

const Kinds<Block::Kind, 17> block_kinds{block_names, "struct Block"};
const Kinds<decltype(Shape::kind), 4> shape_kinds{shape_names, "struct Shape"};

}  // namespace

// The view points into the static table, so it stays valid after the block is gone.
std::string_view block_name(const Block& block) { return block_names[block.kind.index()]; }

}  // namespace plugin_panel

BASE_JSON_DEFINE_CODEC(plugin_panel::View)

bool base::json::Codec<plugin_panel::Block>::read(const Value& v, plugin_panel::Block& out, ReadContext& cx) {
  return plugin_panel::block_kinds.read(v, out.kind, cx);
}
// One plain overload per sink lets the `Kinds` template stay in this source file; another sink
// type needs its own overload here and for `Shape`.
void base::json::Codec<plugin_panel::Block>::write(TextWriter& s, const plugin_panel::Block& x) {
  plugin_panel::block_kinds.write(s, x.kind);
}
void base::json::Codec<plugin_panel::Block>::write(ValueBuilder& s, const plugin_panel::Block& x) {
  plugin_panel::block_kinds.write(s, x.kind);
}
void base::json::Codec<plugin_panel::Block>::write(EventSink& s, const plugin_panel::Block& x) {
  plugin_panel::block_kinds.write(s, x.kind);
}
bool base::json::Codec<plugin_panel::Shape>::read(const Value& v, plugin_panel::Shape& out, ReadContext& cx) {
  return plugin_panel::shape_kinds.read(v, out.kind, cx);
}
void base::json::Codec<plugin_panel::Shape>::write(TextWriter& s, const plugin_panel::Shape& x) {
  plugin_panel::shape_kinds.write(s, x.kind);
}
void base::json::Codec<plugin_panel::Shape>::write(ValueBuilder& s, const plugin_panel::Shape& x) {
  plugin_panel::shape_kinds.write(s, x.kind);
}
void base::json::Codec<plugin_panel::Shape>::write(EventSink& s, const plugin_panel::Shape& x) {
  plugin_panel::shape_kinds.write(s, x.kind);
}
