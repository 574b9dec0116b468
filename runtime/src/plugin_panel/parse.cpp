// From a plugin's reply to a bounded document: the outer limits, plain text as a text block, and
// the repairs that keep what a plugin sends within what the desktop holds and draws.

#include <algorithm>
#include <cmath>

#include "base/json/access.hpp"
#include "base/json/json.hpp"
#include "base/text.hpp"
#include "plugin_panel/view.hpp"

namespace plugin_panel {

namespace json = boost::json;

namespace {

// The deepest nesting still accepted, one below the depth at which View::from_value refuses, so
// text and ready-made values share one threshold.
base::json::ReadLimits document_limits() {
  base::json::ReadLimits limits;
  limits.max_depth = refused_nesting - 1;
  return limits;
}

// Drops the surplus from the end and never lengthens the list.
template <class T>
void keep_first(std::vector<T>& list, std::size_t count) {
  if (list.size() > count) list.resize(count);
}

// Needs low <= high. NaN would pass through unchanged, so the callers with floating-point values
// test std::isfinite first.
template <class T>
T clamped(T value, T low, T high) {
  return std::clamp(value, low, high);
}

// An absent value stays absent rather than becoming the lower bound.
void clamp_optional(std::optional<std::uint32_t>& value, std::uint32_t low, std::uint32_t high) {
  if (value) *value = clamped(*value, low, high);
}

// Lists are cut before the non-finite numbers are removed, so the scan covers at most 4096 entries
// and fewer may remain. A point goes when either of its coordinates is not finite.
void bound_chart(block::Chart& chart) {
  keep_first(chart.series, 16);
  for (Series& series : chart.series) {
    keep_first(series.values, 4096);
    std::erase_if(series.values, [](Double value) { return !std::isfinite(value.value); });
    keep_first(series.points, 4096);
    std::erase_if(series.points, [](const auto& point) {
      return !std::isfinite(point.first.value) || !std::isfinite(point.second.value);
    });
  }
  keep_first(chart.labels, 4096);
  clamp_optional(chart.height, 60, 2000);
}

void bound_canvas(block::Canvas& canvas) {
  // Handles both sides through pointers so that they change in place. 0 becomes 1 and 10000
  // becomes 8192, but infinity becomes 1, not the upper bound.
  for (Single* side : {&canvas.width, &canvas.height})
    side->value = std::isfinite(side->value) ? clamped(side->value, 1.0f, 8192.0f) : 1.0f;
  keep_first(canvas.shapes, 2000);
  for (Shape& shape : canvas.shapes) {
    if (auto* line = std::get_if<shape::Line>(&shape.kind)) keep_first(line->points, 4096);
    if (auto* text = std::get_if<shape::Text>(&shape.kind)) shorten(text->text);
  }
}

// The visitor that bound_blocks applies to each block, with one overload per block type. depth is
// the level of the list holding the block, 0 for the view's own list. Cards and columns call
// bound_blocks again with depth + 1, and that recursion stops at depth 2.
struct Bounder {
  std::size_t depth;

  void operator()(block::Heading& b) const { shorten(b.text); }
  void operator()(block::Text& b) const { shorten(b.text); }
  void operator()(block::Markdown& b) const { shorten(b.text); }
  void operator()(block::Status& b) const { shorten(b.text); }
  void operator()(block::Table& b) const {
    keep_first(b.columns, 16);
    keep_first(b.widths, 16);
    // Together with the 16 cells per row, this leaves at most 8000 cells in a table.
    keep_first(b.rows, 500);
    for (Row& row : b.rows) {
      keep_first(row.cells, 16);
      for (std::string& cell : row.cells) shorten(cell);
    }
  }
  void operator()(block::Button& b) const {
    shorten(b.label);
    shorten(b.prompt);
    shorten(b.agent);
  }
  void operator()(block::Terminal& b) const {
    shorten(b.id);
    shorten(b.command);
    keep_first(b.args, 64);
    clamp_optional(b.height, 80, 4000);
  }
  void operator()(block::File& b) const {
    shorten(b.path);
    shorten(b.title);
  }
  void operator()(block::Chart& b) const { bound_chart(b); }
  void operator()(block::Canvas& b) const { bound_canvas(b); }
  void operator()(block::Form& b) const {
    keep_first(b.fields, 24);
    shorten(b.submit);
    for (Field& field : b.fields) shorten(field.value);
  }
  void operator()(block::Divider&) const {}
  void operator()(block::Card& b) const {
    shorten(b.title);
    // A card in the view's list has its blocks bounded at depth 1, and a card among those at depth
    // 2. A third card inside that one keeps its title but loses its blocks.
    if (depth <= 1) bound_blocks(b.blocks, depth + 1);
    else b.blocks.clear();
  }
  void operator()(block::Columns& b) const {
    keep_first(b.columns, 6);
    keep_first(b.widths, 6);
    if (depth <= 1) {
      for (Blocks& column : b.columns) bound_blocks(column, depth + 1);
    } else {
      b.columns.clear();
    }
  }
  void operator()(block::Image& b) const {
    // Oversized data is dropped whole, because Base64 cut short would no longer hold the complete
    // image. The alt text then gives the reason in place of the plugin's own.
    if (b.data.size() > max_image_data) {
      b.data.clear();
      b.alt = "image larger than 2 MiB";
    } else {
      shorten(b.alt);
    }
    clamp_optional(b.width, 16, 4096);
  }
  void operator()(block::Meter& b) const {
    shorten(b.label);
    shorten(b.detail);
    // 1.5 becomes 1, while NaN and both infinities become 0.
    b.fraction.value = std::isfinite(b.fraction.value) ? clamped(b.fraction.value, 0.0f, 1.0f) : 0.0f;
  }
  void operator()(block::Badges& b) const {
    keep_first(b.items, 32);
    for (Badge& badge : b.items) shorten(badge.text);
  }
};

// Walks depth first, so the terminals come out in document order.
void collect_terminals(Blocks& blocks, std::vector<block::Terminal*>& out) {
  for (Block& block : blocks) {
    if (auto* terminal = std::get_if<block::Terminal>(&block.kind)) out.push_back(terminal);
    else if (auto* card = std::get_if<block::Card>(&block.kind)) collect_terminals(card->blocks, out);
    else if (auto* columns = std::get_if<block::Columns>(&block.kind))
      for (Blocks& column : columns->columns) collect_terminals(column, out);
  }
}

}  // namespace

// The cut never splits a UTF-8 character. If a three-byte character starts at byte 32,767, the cut
// moves back to that byte and the whole character goes. The ellipsis adds three bytes after the
// cut, so the result can slightly exceed max_text_bytes, yet shortening it again changes nothing.
void shorten(std::string& text) {
  if (text.size() <= max_text_bytes) return;
  std::size_t cut = max_text_bytes;
  // Back to the start of the character that byte 32,768 belongs to.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "\u2026";
}

// max_blocks applies to each list separately, not to the document as a whole. Cutting first spares
// the visitor the blocks that are dropped.
void bound_blocks(Blocks& blocks, std::size_t depth) {
  keep_first(blocks, max_blocks);
  for (Block& block : blocks) std::visit(Bounder{depth}, block.kind);
}

base::Result<View> read_view(std::string_view text) { return base::json::read<View>(text, document_limits()); }

// Checks the nesting only. The size limits, the shortening and the url check belong to parse.
base::Result<View> View::from_value(const json::value& value) {
  if (base::json::nesting_depth(value, refused_nesting) >= refused_nesting)
    return base::fail("recursion limit exceeded");
  return base::json::from_value<View>(value);
}

json::value View::to_value() const { return base::json::to_sorted_value(*this); }

// Refuses an oversized reply before any decoding, reads it as a document or wraps it as plain
// text, then bounds the blocks. Texts and lists that are too long are trimmed, whereas an
// oversized page or an unsuitable url fails the whole reply. A blank reply gives a view without
// blocks.
base::Result<View> View::parse(std::string_view reply) {
  if (reply.size() > max_reply_bytes) return base::fail("The plugin's view is larger than 4 MiB");
  // Plain text becomes a block of the published document, which holds only UTF-8.
  std::string decoded;
  // After the repair reply points into decoded, which is declared outside this branch so that it
  // outlives the views taken from it.
  if (!base::text::is_valid_utf8(reply)) {
    decoded = base::text::to_utf8_lossy(reply);
    reply = decoded;
  }
  const std::string_view text = base::text::trim(reply);
  View view;
  if (!text.empty()) {
    auto read = read_view(text);
    if (read) {
      view = std::move(*read);
      shorten(view.title);
    } else if (text.front() == '{') {
      // A reply that opens with a brace is taken for an attempted document, so its error is
      // reported. Other unreadable replies, such as "Done: 3 files", are shown as text.
      return base::fail("The plugin's view is not valid: " + read.error());
    } else {
      view.blocks.push_back(Block{block::Text{std::string(text), "", false, ""}});
    }
  }
  // Runs for both outcomes, so a plain text reply is shortened too.
  bound_blocks(view.blocks, 0);
  if (view.html.size() > max_html_bytes) return base::fail("The plugin's page is larger than 2 MiB");
  const std::string_view url = base::text::trim(view.url);
  if (url.empty()) {
    view.url.clear();
  } else if (url.starts_with("http://") || url.starts_with("https://")) {
    // url is a view into view.url itself, so the trimmed text is copied into a new string before
    // the assignment.
    view.url = std::string(url);
  } else {
    return base::fail("The plugin's page url must start with http:// or https://");
  }
  return view;
}

// The pointers lead into this view's own lists and stay valid only while those lists are not
// resized and the view lives.
std::vector<block::Terminal*> View::terminals_mut() {
  std::vector<block::Terminal*> out;
  collect_terminals(blocks, out);
  return out;
}

// Points take precedence over values. Without points each value is paired with its index, so
// values 5 and 7 give (0, 5) and (1, 7).
std::vector<std::pair<double, double>> Series::xy() const {
  std::vector<std::pair<double, double>> out;
  if (!points.empty()) {
    for (const auto& [x, y] : points) out.emplace_back(x.value, y.value);
    return out;
  }
  for (std::size_t i = 0; i < values.size(); ++i) out.emplace_back(static_cast<double>(i), values[i].value);
  return out;
}

Request Request::with_action(std::string_view action) { return Request{std::string(action), {}}; }

// Parts that are not set are left out rather than sent as null or empty, so a request with neither
// action nor form gives an empty object.
json::value Request::as_arguments() const {
  json::object out;
  if (action) out["action"] = *action;
  if (!form.empty()) {
    json::object values;
    for (const auto& [name, value] : form) values[name] = value;
    out["form"] = std::move(values);
  }
  return out;
}

}  // namespace plugin_panel
