#pragma once
// JSON as the program stores, hashes and exchanges it.
//
// In memory a document is a Boost.JSON value (insertion-ordered objects, exact 64-bit integers and
// doubles). Text comes in through one strict reader and goes out through two writers whose bytes
// are frozen: stored files and SHA-256 revision tokens are computed over them, so a change of a
// single byte here changes every token in the field.
//
//   auto doc = base::json::parse(text);            // Result<Value>; errors end " at line L column C"
//   auto compact = base::json::to_compact(*doc);   // Result<std::string>, canonical bytes
//   auto pretty = base::json::to_pretty(*doc);     // two-space indent, "key": value, no final newline
//
// Records (structs) are read and written through the declarative codec in "base/json/codec.hpp".

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "base/result.hpp"

namespace base::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;
using String = boost::json::string;

// The reader's nesting limit. A document that embeds values from elsewhere must refuse, before it
// is written, any value that would take it past this limit (see nesting_depth), or it would be
// saved and then not read back.
inline constexpr std::size_t default_max_depth = 128;

struct ReadLimits {
  // Containers nested deeper than this are refused ("recursion limit exceeded").
  std::size_t max_depth = default_max_depth;
  // Texts longer than this are refused before a byte is parsed.
  std::size_t max_bytes = std::size_t{64} << 20;
  // Text that a peer process sent (never the program's own files): a lone UTF-16 surrogate escape,
  // which serializers write when they cut an emoji in two, reads as U+FFFD, and a key given twice
  // keeps its last value, in the place of its first, as the peers' own readers do.
  bool peer_text = false;
  // A member of the top-level object whose own object keeps the later value of a repeated key
  // instead of refusing it, for a stored map that a format lets repeat names; empty: none.
  std::string_view last_key_wins_in;
};

// The strict reader: one JSON value, optionally surrounded by white space. Refuses duplicate keys
// ("duplicate field `x`"), lone surrogate escapes, invalid UTF-8, numbers out of range, nesting
// beyond the limit and texts over the byte limit (see ReadLimits::peer_text for the exceptions). A failure is one sentence ending " at line L column C" (1-based line, 1-based
// column of the last character consumed; column 0 when nothing on the line was).
Result<Value> parse(std::string_view text, const ReadLimits& limits = {});

// Sentence of a refused over-long text; also used by callers that check the size themselves.
std::string too_large_sentence(std::size_t limit, std::size_t actual);

// " at line L column C" after the first `consumed` bytes of `text`: the line of the last byte
// consumed and its column (bytes since the start of that line; 0 right after a line break).
std::string position_suffix(std::string_view text, std::size_t consumed);

// ---------------------------------------------------------------------------------------------
// Writers. Both append into one string and never allocate per token.
//
// Compact canonical form: no white space; object keys in insertion (records: declaration) order;
// strings escape only " \ and the control characters below U+0020 (\b \t \n \f \r, the rest
// \u00XX with lower-case hex); the solidus and non-ASCII characters are written raw. Integers in
// decimal. Doubles in their shortest round-trip form with a fraction or an exponent (1.0, 0.1,
// 1e300, 1.5e-7); NaN and infinities cannot be written. Floats (f32) in their own shortest form.
//
// Pretty form: the same tokens, each member or element on its own line, two spaces of indent per
// level, `"key": value`, empty containers as [] and {}, no newline after the last character.
class TextWriter {
 public:
  TextWriter(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view name);

  void null() { element(); out_ += "null"; }
  void boolean(bool b) { element(); out_ += b ? "true" : "false"; }
  void integer(std::int64_t n);
  void integer(std::uint64_t n);
  void number(double d);
  void number(float f);
  void string(std::string_view s);
  void value(const Value& v);
  void value(const Object& o);
  void value(const Array& a);

  // The first failure (a non-finite number, text that is not UTF-8); empty while all went well.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // One who reads the text while it is being written, such as a digest taken on another thread:
  // told `written` whenever the text has grown by about `step` bytes more, and `moving` before
  // the buffer moves to grow (the bytes written so far then stand elsewhere, and no one may still
  // be reading them where they were).
  class Watcher {
   public:
    virtual void written(std::string_view text) = 0;
    virtual void moving() = 0;

   protected:
    ~Watcher() = default;
  };
  void watch(Watcher& watcher, std::size_t step) {
    watcher_ = &watcher;
    step_ = step;
    next_report_ = out_.size() + step;
  }

 private:
  // Makes room for `more` bytes, telling the watcher first when the buffer has to move.
  void room(std::size_t more);
  void open(char bracket);
  void close(char bracket);
  // Separator and indentation before a value that is not the value of a key.
  void element() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (depth_ == 0) return;
    if (!first_) out_ += ',';
    first_ = false;
    if (pretty_) newline();
  }
  void newline();
  void set_error(std::string sentence);

  std::string& out_;
  bool pretty_;
  bool first_ = true;
  bool after_key_ = false;
  std::size_t depth_ = 0;
  std::string error_;
  Watcher* watcher_ = nullptr;
  std::size_t step_ = 0;
  std::size_t next_report_ = 0;
};

// Builds an in-memory Value through the same calls as TextWriter, so that every codec can produce
// a Value without going through text.
class ValueBuilder {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);
  void null() { put(Value(nullptr)); }
  void boolean(bool b) { put(Value(b)); }
  void integer(std::int64_t n) { put(Value(n)); }
  void integer(std::uint64_t n) { put(Value(n)); }
  void number(double d) { put(Value(d)); }
  // Holds the double that the float's written text reads as (0.1f as 0.1, not 0.10000000149011612),
  // so that a value built from a record writes the same bytes as the record.
  void number(float f);
  void string(std::string_view s) { put(Value(boost::json::string_view(s.data(), s.size()))); }
  void value(const Value& v) { put(v); }
  void value(const Object& o) { put(Value(o)); }
  void value(const Array& a) { put(Value(a)); }

  bool ok() const { return true; }
  const std::string& error() const { return error_; }
  Value take() { return std::move(root_); }

 private:
  void put(Value v);

  Value root_;
  std::vector<Value*> stack_;
  Value* pending_container_ = nullptr;
  std::string pending_key_;
  bool has_key_ = false;
  std::string error_;
};

// Receives a value through the same calls as TextWriter, for a form of JSON held outside this
// library (a replicated document's shared nodes, say), so that every codec, declared ones too,
// writes into it without building a Value first. The first failure is kept; later calls may be
// ignored.
class EventSink {
 public:
  virtual void begin_object() = 0;
  virtual void end_object() = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  virtual void key(std::string_view name) = 0;
  virtual void null() = 0;
  virtual void boolean(bool b) = 0;
  virtual void integer(std::int64_t n) = 0;
  virtual void integer(std::uint64_t n) = 0;
  virtual void number(double d) = 0;
  // The float as its written text reads (see ValueBuilder::number).
  virtual void number(float f) = 0;
  virtual void string(std::string_view s) = 0;
  virtual void value(const Value& v) = 0;
  void value(const Object& o) { value(Value(o)); }
  void value(const Array& a) { value(Value(a)); }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 protected:
  ~EventSink() = default;
  void set_error(std::string sentence) {
    if (error_.empty()) error_ = std::move(sentence);
  }

 private:
  std::string error_;
};

// The double that a float's written text reads as (0.1f as 0.1, not 0.10000000149011612).
double float_as_written(float f);

// Appends `s` as a JSON string literal with the canonical escapes. Fails on invalid UTF-8.
Status append_string(std::string& out, std::string_view s);
// Appends the shortest round-trip text of a finite double / float (see the compact form above).
Status append_double(std::string& out, double d);
Status append_float(std::string& out, float f);

// How many containers `v` nests, itself included ("1" is 0, "[[]]" is 2), counted up to `stop`:
// any deeper value gives `stop` + 1. Runs without recursion, so any value can be measured.
std::size_t nesting_depth(const Value& v, std::size_t stop = default_max_depth);

// Sorts object keys in ascending byte order at every level (for documents that promise sorted keys).
void sort_keys(Value& v);

// Whole-value writers.
Result<std::string> to_compact(const Value& v);
Result<std::string> to_pretty(const Value& v);

// ---------------------------------------------------------------------------------------------
// Reading context: what the codec reports when a value does not read. Codecs call one of the
// failure functions and return false; every container on the way out adds its key or index, so
// that a reader of text can point at the exact place (positions are computed only on failure).

enum class Anchor : std::uint8_t {
  value_start,  // the first character of the value (containers of the wrong type)
  value_end,    // the last character of the value (scalars, missing fields: the closing brace)
  key_end,      // the closing quote of the member's key (unknown fields, bad map keys)
};

struct PathStep {
  std::string_view key;
  std::size_t index = 0;
  bool is_index = false;
};

class ReadContext {
 public:
  // All return false so that a codec can write `return cx.invalid_type(v, "u64");`.
  bool fail(std::string message, Anchor anchor = Anchor::value_end);
  // "invalid type: string \"abc\", expected u64"
  bool invalid_type(const Value& got, std::string_view expected);
  // "invalid value: integer `-1`, expected u64"
  bool invalid_value(const Value& got, std::string_view expected);
  // "invalid length 3, expected an array of length 4"
  bool invalid_length(std::size_t got, std::string_view expected);
  // "missing field `x`", pointing at the end of the object being read.
  bool missing_field(std::string_view key);
  // "duplicate field `x`" for codecs that read from sources other than the strict reader.
  bool duplicate_field(std::string_view key);
  // "unknown field `x`, expected one of `a`, `b`" pointing at the member's key.
  bool unknown_field(std::string_view key, std::span<const std::string_view> expected);
  // "unknown variant `x`, expected one of `a`, `b`"
  bool unknown_variant(std::string_view name, std::span<const std::string_view> expected);
  // A sentence about a member's key rather than its value (e.g. a noncanonical map key).
  bool fail_at_key(std::string_view key, std::string message);

  // Called by a container when its member or element failed, on the way out.
  bool at_key(std::string_view key) {
    path_.push_back(PathStep{key, 0, false});
    return false;
  }
  bool at_index(std::size_t index) {
    path_.push_back(PathStep{{}, index, true});
    return false;
  }
  // The number of steps recorded so far, and, for a record read from an array of its values: the
  // failing value's key step (recorded since `depth`) becomes the element's index.
  std::size_t depth() const { return path_.size(); }
  bool step_to_index(std::size_t depth, std::size_t index) {
    if (path_.size() > depth && !path_.back().is_index) path_.pop_back();
    return at_index(index);
  }

  const std::string& message() const { return message_; }
  Anchor anchor() const { return anchor_; }
  // Steps from the root to the failing value.
  std::vector<PathStep> path() const { return {path_.rbegin(), path_.rend()}; }

  // The sentence for the user: the message, plus " at line L column C" when `text` is the text the
  // value was parsed from.
  std::string sentence() const { return message_; }
  std::string sentence(std::string_view text) const;

  // Strings from the strict reader are known to be UTF-8; values built elsewhere are checked.
  bool check_utf8 = true;
  // The sentence a map with integer keys gives for a key that is not canonical decimal text;
  // set by the field that holds the map while its value is read.
  std::string_view map_key_sentence;

 private:
  std::string message_;
  Anchor anchor_ = Anchor::value_end;
  std::vector<PathStep> path_;  // innermost first
};

// "string \"abc\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null", "map",
// "sequence": how a value is named in type errors.
std::string describe(const Value& v);

// UTF-8 as the reader accepts it: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

}  // namespace base::json
