#pragma once
// The panel document a plugin fills its tab with: a `View` of typed blocks, the records the blocks
// carry, their strict reader (object or array form, defaults, required members, no repeated key)
// and their written form for viewer devices (every field, members in ascending byte order).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "base/json/codec.hpp"
#include "base/result.hpp"

namespace plugin_panel {

// A number held as a 32-bit float: read from any JSON number (beyond the float range as an
// infinite value), written as the widened double (0.1 as 0.10000000149011612, 300 as 300.0), and
// as null when not finite.
struct Single {
  float value = 0;
  Single() = default;
  Single(float v) : value(v) {}  // NOLINT: a Single stands in for a float everywhere
  operator float() const { return value; }
  bool operator==(const Single& other) const = default;
};

// A number held as a double; written as null when not finite.
struct Double {
  double value = 0;
  Double() = default;
  Double(double v) : value(v) {}  // NOLINT: a Double stands in for a double everywhere
  operator double() const { return value; }
  bool operator==(const Double& other) const = default;
};

struct Row {
  std::vector<std::string> cells;
  std::optional<std::string> action;
  std::string tone;
  bool operator==(const Row&) const = default;
};

struct Field {
  std::string name;
  std::string label;
  std::string kind;
  std::string value;
  bool operator==(const Field&) const = default;
};

struct Badge {
  std::string text;
  std::string tone;
  bool operator==(const Badge&) const = default;
};

struct Series {
  std::string name;
  std::vector<Double> values;
  std::vector<std::pair<Double, Double>> points;
  std::string accent;
  bool operator==(const Series&) const = default;

  // The points a chart draws: `points` when there are any, else (position, value).
  std::vector<std::pair<double, double>> xy() const;
};

namespace shape {
struct Rect {
  Single x, y, w, h;
  std::string fill;
  std::string stroke;
  Single radius;
  bool operator==(const Rect&) const = default;
};
struct Line {
  std::vector<std::pair<Single, Single>> points;
  std::string stroke;
  Single width;
  bool operator==(const Line&) const = default;
};
struct Circle {
  Single x, y, r;
  std::string fill;
  std::string stroke;
  bool operator==(const Circle&) const = default;
};
struct Text {
  Single x, y;
  std::string text;
  Single size;
  std::string color;
  std::string align;
  bool operator==(const Text&) const = default;
};
}  // namespace shape

struct Shape {
  std::variant<shape::Rect, shape::Line, shape::Circle, shape::Text> kind;
  bool operator==(const Shape&) const = default;
};

struct Block;
using Blocks = std::vector<Block>;

namespace block {
struct Heading {
  std::string text;
  std::string accent;
  bool operator==(const Heading&) const = default;
};
struct Text {
  std::string text;
  std::string size;
  bool mono = false;
  std::string accent;
  bool operator==(const Text&) const = default;
};
struct Markdown {
  std::string text;
  bool operator==(const Markdown&) const = default;
};
struct Status {
  std::string text;
  std::string tone;
  bool operator==(const Status&) const = default;
};
struct Table {
  std::vector<std::string> columns;
  std::vector<Row> rows;
  std::vector<Single> widths;
  bool operator==(const Table&) const = default;
};
struct Button {
  std::string label;
  std::string action;
  std::string accent;
  std::string prompt;
  std::string agent;
  bool operator==(const Button&) const = default;
};
struct Terminal {
  std::string id;
  std::string command;
  std::vector<std::string> args;
  std::optional<std::uint32_t> height;
  std::optional<std::uint64_t> terminal_id;
  bool operator==(const Terminal&) const = default;
};
struct File {
  std::string path;
  std::string kind;
  std::string title;
  bool operator==(const File&) const = default;
};
struct Chart {
  std::string kind;
  std::vector<Series> series;
  std::string x_label;
  std::string y_label;
  std::optional<std::uint32_t> height;
  std::vector<std::string> labels;
  bool operator==(const Chart&) const = default;
};
struct Canvas {
  Single width;
  Single height;
  std::vector<Shape> shapes;
  bool operator==(const Canvas&) const = default;
};
struct Form {
  std::string id;
  std::vector<Field> fields;
  std::string submit;
  bool operator==(const Form&) const = default;
};
struct Divider {
  bool operator==(const Divider&) const = default;
};
struct Card {
  std::string title;
  std::string accent;
  Blocks blocks;
  bool operator==(const Card&) const;
};
struct Columns {
  std::vector<Blocks> columns;
  std::vector<Single> widths;
  bool operator==(const Columns&) const;
};
struct Image {
  std::string path;
  std::string data;
  std::string alt;
  std::optional<std::uint32_t> width;
  bool operator==(const Image&) const = default;
};
struct Meter {
  std::string label;
  Single fraction;
  std::string detail;
  bool operator==(const Meter&) const = default;
};
struct Badges {
  std::vector<Badge> items;
  bool operator==(const Badges&) const = default;
};
}  // namespace block

struct Block {
  using Kind = std::variant<block::Heading, block::Text, block::Markdown, block::Status, block::Table, block::Button,
                            block::Terminal, block::File, block::Chart, block::Canvas, block::Form, block::Divider,
                            block::Card, block::Columns, block::Image, block::Meter, block::Badges>;
  Kind kind;
  bool operator==(const Block&) const;
};

// The arguments of a "verlith_panel" call.
struct Request {
  std::optional<std::string> action;
  std::map<std::string, boost::json::value> form;

  static Request with_action(std::string_view action);
  // {"action": ..., "form": {...}}, each member only when set; {} for a refresh.
  boost::json::value as_arguments() const;
};

struct View {
  std::string title;
  Blocks blocks;
  std::uint32_t refresh_every = 0;
  std::string html;
  std::string url;
  bool operator==(const View&) const = default;

  // The reply text of the panel tool as a bounded document, or the sentence for the tab.
  static base::Result<View> parse(std::string_view reply);
  // The published form read back on a viewer device (same rules, no bounding).
  static base::Result<View> from_value(const boost::json::value& value);
  // The published form: every field, members in ascending byte order. Never fails.
  boost::json::value to_value() const;

  // The terminal blocks in document order, descending into cards and columns.
  std::vector<block::Terminal*> terminals_mut();
};

inline constexpr std::size_t max_reply_bytes = std::size_t{4} << 20;
inline constexpr std::size_t max_text_bytes = 32768;
inline constexpr std::size_t max_html_bytes = std::size_t{2} << 20;
inline constexpr std::size_t max_blocks = 200;
inline constexpr std::size_t max_image_data = 2796206;
// Arrays and objects nested this deep or deeper refuse a document.
inline constexpr std::size_t refused_nesting = 128;

// The document's reader without the outer limits of `parse`: the JSON reader's sentence on failure.
base::Result<View> read_view(std::string_view text);

// Shortens, cuts and clamps a list of blocks in place; `depth` 0 for a view's own list.
void bound_blocks(Blocks& blocks, std::size_t depth);
// A text over 32,768 bytes cut at a character boundary and followed by "…".
void shorten(std::string& text);

// The names of the kinds, in the order of the alternatives.
std::string_view block_name(const Block& block);

}  // namespace plugin_panel

BASE_JSON_DECLARED_CODEC(plugin_panel::View);
BASE_JSON_DECLARED_CODEC(plugin_panel::Block);
BASE_JSON_DECLARED_CODEC(plugin_panel::Shape);
