#include "base/json/json.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include "base/json/access.hpp"
#include "base/json/codec.hpp"
#include "base/json/repeated_keys.hpp"
#include "base/json/scan.hpp"
#include "base/json/secret_json.hpp"
#include "base/json/value_names.hpp"
#include "base/json/verbatim.hpp"
#include "base/secret_bytes.hpp"
#include "base/text.hpp"

namespace base::json {

namespace {

// Builds the value with Boost's own value stack. Doubles are converted again with from_chars,
// which rounds correctly: the stored bytes of a document must survive read-write-read unchanged.
struct BuildHandler {
  static constexpr std::size_t max_object_size = Object::max_size();
  static constexpr std::size_t max_array_size = Array::max_size();
  static constexpr std::size_t max_key_size = String::max_size();
  static constexpr std::size_t max_string_size = String::max_size();

  explicit BuildHandler(boost::json::storage_ptr storage = {}) : st(storage) { st.reset(std::move(storage)); }

  boost::json::value_stack st;
  // Sum of the member counts the parser saw; the built objects keep one member per key, so a
  // smaller total afterwards means that some object repeated a key.
  std::uint64_t members_seen = 0;
  std::string number;
  bool number_failed = false;

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_object_begin(boost::json::error_code&) { return true; }
  bool on_object_end(std::size_t n, boost::json::error_code&) {
    st.push_object(n);
    members_seen += n;
    return true;
  }
  bool on_array_begin(boost::json::error_code&) { return true; }
  bool on_array_end(std::size_t n, boost::json::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, boost::json::string_view, boost::json::error_code&) {
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::json::error_code&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, boost::json::string_view s, boost::json::error_code& ec) {
    const char* first = s.data();
    const char* last = s.data() + s.size();
    if (!number.empty()) {
      number.append(s.data(), s.size());
      first = number.data();
      last = number.data() + number.size();
    }
    double exact = 0;
    auto [ptr, err] = std::from_chars(first, last, exact);
    number.clear();
    if (err == std::errc::result_out_of_range) {
      if (std::isinf(d) || std::fabs(d) > std::numeric_limits<double>::max()) {
        number_failed = true;
        ec = boost::json::error::exponent_overflow;
        return false;
      }
      exact = d;  // underflow: Boost's zero or subnormal is the value
    } else if (err != std::errc()) {
      exact = d;
    }
    st.push_double(exact);
    return true;
  }
  bool on_bool(bool b, boost::json::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(boost::json::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }
};

std::uint64_t count_members(const Value& v) {
  std::uint64_t total = 0;
  if (v.is_object()) {
    const Object& o = v.get_object();
    total += o.size();
    for (const auto& m : o)
      if (m.value().is_structured()) total += count_members(m.value());
  } else if (v.is_array()) {
    for (const auto& e : v.get_array())
      if (e.is_structured()) total += count_members(e);
  }
  return total;
}

std::string failure_sentence(std::string_view text, const ReadLimits& limits, std::size_t boost_offset,
                             boost::json::error_code ec = {}) {
  auto diagnosis = scan::diagnose(text, limits.max_depth, limits.peer_text, limits.last_key_wins_in);
  if (diagnosis) return diagnosis->message + position_suffix(text, diagnosis->consumed);
  // The fast parser refused something the diagnosis accepts (an exponent beyond what it counts,
  // such as 1e-99999999999): still a failure, at its offset.
  const std::string message = ec == boost::json::error::exponent_overflow ? "number out of range" : "invalid JSON";
  return message + position_suffix(text, std::min(boost_offset + 1, text.size()));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape "\uXXXX" starting at text[i], or -1 when there is none.
int escape_at(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int digit = hex_digit(text[k]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// `text` with every escape of a lone surrogate replaced by "\ufffd" (same length, so positions in
// sentences stay those of the original); none when there is no lone surrogate.
std::optional<std::string> without_lone_surrogates(std::string_view text) {
  std::optional<std::string> out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    const int unit = escape_at(text, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      ++i;  // the escaped character, whatever it is
      continue;
    }
    if (unit <= 0xDBFF) {
      const int low = escape_at(text, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 11;
        continue;
      }
    }
    if (!out) out.emplace(text);
    out->replace(i, 6, "\\ufffd");
    i += 5;
  }
  return out;
}

Result<Value> parse_text(std::string_view text, const ReadLimits& limits, boost::json::storage_ptr storage) {
  boost::json::parse_options options;
  options.max_depth = limits.max_depth;
  try {
    boost::json::basic_parser<BuildHandler> parser(options, std::move(storage));
    boost::json::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec || !parser.done()) return fail(failure_sentence(text, limits, used, ec));
    // write_some stops after one value; anything but white space after it is trailing text.
    for (std::size_t i = used; i < text.size(); ++i) {
      const char c = text[i];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return fail(failure_sentence(text, limits, i));
    }
    Value root = parser.handler().st.release();
    if (!limits.peer_text && parser.handler().members_seen != 0 &&
        count_members(root) != parser.handler().members_seen) {
      // Some object repeated a key; the value holds its later value. Allowed only where the
      // limits say so, which only the slow diagnosis can tell.
      if (!limits.last_key_wins_in.empty() && !scan::diagnose(text, limits.max_depth, false, limits.last_key_wins_in))
        return root;
      return fail(failure_sentence(text, limits, text.size()));
    }
    return root;
  } catch (const std::bad_alloc&) {
    return fail("not enough memory to read the JSON text");
  } catch (const std::length_error&) {
    return fail("the JSON text holds a container or string too large to read");
  } catch (const std::exception& e) {
    return fail(failure_sentence(text, limits, 0));
  }
}

}  // namespace

std::string too_large_sentence(std::size_t limit, std::size_t actual) {
  return refused_gate("json_text_bytes", limit, actual);
}

std::string position_suffix(std::string_view text, std::size_t consumed) {
  consumed = std::min(consumed, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, consumed - line_start);
}

Result<Value> parse(std::string_view text, const ReadLimits& limits) { return parse(text, limits, {}); }

Result<Value> parse_keeping_last_in(std::string_view text, std::string_view member, const ReadLimits& limits) {
  auto strict = parse(text, limits);
  if (strict || member.empty() || text.size() > limits.max_bytes) return strict;
  // Read again only when a key repeated under `member` is all that is wrong; the diagnosis refuses
  // lone surrogates too, so the peers' reading changes nothing else of the value.
  if (scan::diagnose(text, limits.max_depth, false, limits.last_key_wins_in, member)) return strict;
  ReadLimits keeping_last = limits;
  keeping_last.peer_text = true;
  return parse(text, keeping_last);
}

Result<Value> parse(std::string_view text, const ReadLimits& limits, boost::json::storage_ptr storage) {
  if (text.size() > limits.max_bytes) return fail(too_large_sentence(limits.max_bytes, text.size()));
  auto value = parse_text(text, limits, storage);
  // Lone surrogates are rare even from peers: the text is rewritten only after a failure.
  if (!value && limits.peer_text) {
    if (auto repaired = without_lone_surrogates(text)) return parse_text(*repaired, limits, std::move(storage));
  }
  return value;
}

// Boost.JSON may free a block with another alignment than it asked for (a string's characters
// are requested with the alignment of char and returned with that of its header), so every block
// that the default alignment covers goes through the plain operators on both sides.
void* WipingResource::do_allocate(std::size_t bytes, std::size_t align) {
  if (align <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) return ::operator new(bytes);
  return ::operator new(bytes, std::align_val_t(align));
}

void WipingResource::do_deallocate(void* p, std::size_t bytes, std::size_t align) {
  wipe(p, bytes);
  if (align <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) return ::operator delete(p);
  ::operator delete(p, std::align_val_t(align));
}

// ---------------------------------------------------------------------------------------------
// Writers

namespace {

// 0: written as is; 1: escaped; 2: first byte of a multi-byte sequence (validated).
constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}
constexpr auto kClasses = make_classes();

// Length of the valid UTF-8 sequence starting at s[i] (a byte >= 0x80), or 0 when invalid.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  const std::size_t left = s.size() - i;
  const auto cont = [&](std::size_t k) { return (byte(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    const unsigned char c1 = byte(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    const unsigned char c1 = byte(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

constexpr char kHex[] = "0123456789abcdef";

// Shortest round-trip digits laid out as the stored documents have always had them: plain
// decimals for moderate magnitudes, an exponent otherwise, and never a bare integer.
template <class F>
Status append_floating(std::string& out, F value, int plain_limit) {
  if (!std::isfinite(value)) {
    return fail(std::isnan(value) ? "NaN cannot be written as JSON"
                                  : "An infinite number cannot be written as JSON");
  }
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  char digits[32];
  int length = 0;
  for (std::size_t i = 0; i < e_pos; ++i)
    if (sci[i] != '.') digits[length++] = sci[i];
  int exponent10 = 0;
  {
    std::string_view exp = sci.substr(e_pos + 1);
    if (!exp.empty() && exp.front() == '+') exp.remove_prefix(1);
    std::from_chars(exp.data(), exp.data() + exp.size(), exponent10);
  }
  const int k = exponent10 - (length - 1);  // value = digits * 10^k
  const int kk = length + k;                // 10^(kk-1) <= value < 10^kk
  const std::string_view d(digits, static_cast<std::size_t>(length));
  if (k >= 0 && kk <= plain_limit) {
    out += d;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= plain_limit) {
    out += d.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += d.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d;
  } else {
    out += d.front();
    if (length > 1) {
      out += '.';
      out += d.substr(1);
    }
    out += 'e';
    char exp_buffer[8];
    auto [exp_end, exp_ec] = std::to_chars(exp_buffer, exp_buffer + sizeof exp_buffer, kk - 1);
    out.append(exp_buffer, exp_end);
  }
  return ok();
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
#if defined(__SSE2__)
    // Runs of ASCII, the most of most texts, sixteen bytes at a time: their sign bits are clear.
    while (i + 16 <= s.size() &&
           _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i))) == 0)
      i += 16;
    if (i == s.size()) break;
#endif
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::size_t verbatim_prefix(std::string_view s, bool ascii_only) {
  const char* const data = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: a control character is a byte whose unsigned minimum with 0x1F is
  // itself; bytes of 0x80 and above show in the sign bits.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  const auto stops = [&](const __m128i v) {
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (ascii_only) mask |= static_cast<unsigned>(_mm_movemask_epi8(v));
    return mask;
  };
  while (i + 16 <= n) {
    const unsigned mask = stops(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)));
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
    i += 16;
  }
  // The last few bytes (all of a field name) are scanned the same way from a padded copy, rather
  // than a byte at a time.
  if (i < n) {
    char tail[16];
    std::memset(tail, 'a', sizeof tail);
    std::memcpy(tail, data + i, n - i);
    const unsigned mask = stops(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tail)));
    return mask != 0 ? i + static_cast<std::size_t>(std::countr_zero(mask)) : n;
  }
  return i;
#else
  constexpr std::uint64_t ones = 0x0101010101010101u;
  constexpr std::uint64_t highs = 0x8080808080808080u;
  const auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, data + i, sizeof w);
    const std::uint64_t control = ((w & ~highs) - ones * 0x20) & ~w & highs;
    if ((control | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\')) | (ascii_only ? w & highs : 0)) != 0) break;
    i += 8;
  }
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (c < 0x20 || c == '"' || c == '\\' || (ascii_only && c >= 0x80)) break;
    ++i;
  }
  return i;
#endif
}

Status append_string(std::string& out, std::string_view s) {
  out += '"';
  std::size_t run = 0;  // start of the pending run of bytes written as they are
  std::size_t i = 0;
  while (i < s.size()) {
    i += verbatim_prefix(s.substr(i), true);
    if (i == s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const std::uint8_t cls = kClasses[c];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 2) {
      const std::size_t n = utf8_sequence(s, i);
      if (n == 0) return fail("Text that is not valid UTF-8 cannot be written as JSON");
      i += n;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
    ++i;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
  return ok();
}

Status append_double(std::string& out, double d) { return append_floating(out, d, 16); }
// Floats take their own shortest digits but the double layout, so that a record and the value
// built from it (which holds doubles) write the same bytes.
Status append_float(std::string& out, float f) { return append_floating(out, f, 16); }

namespace {

// Makes room for `more` bytes. A text that grows leaves its old buffer overwritten: what is
// written may be a request that carries a key or a token.
void room(std::string& out, std::size_t more) {
  const std::size_t needed = out.size() + more;
  if (needed <= out.capacity()) return;
  std::string grown;
  grown.reserve(std::max(needed, out.capacity() * 2));
  grown.append(out);
  wipe(out);
  out.swap(grown);
}

// At least the length of the quoted, escaped text.
std::size_t quoted_bound(std::string_view text) {
  std::size_t bound = 2;
  std::size_t i = 0;
  while (i < text.size()) {
    // Long texts are mostly bytes written as they are.
    const std::size_t run = verbatim_prefix(text.substr(i), false);
    bound += run;
    i += run;
    if (i == text.size()) break;
    const unsigned char c = static_cast<unsigned char>(text[i++]);
    bound += c < 0x20 ? 6 : 2;
  }
  return bound;
}

}  // namespace

void TextWriter::room(std::size_t more) {
  if (watcher_ && out_.size() + more > out_.capacity()) watcher_->moving();
  json::room(out_, more);
}

void TextWriter::newline() {
  room(1 + depth_ * 2);
  out_ += '\n';
  out_.append(depth_ * 2, ' ');
}

void TextWriter::set_error(std::string sentence) {
  if (!error_.empty()) return;
  error_ = std::move(sentence);
  // A failed text is cut back by its caller, which changes its bytes: the watcher lets go of them
  // first, as it does before the buffer moves.
  if (watcher_) watcher_->moving();
}

void TextWriter::open(char bracket) {
  room(2);
  element();
  out_ += bracket;
  ++depth_;
  first_ = true;
}

void TextWriter::close(char bracket) {
  --depth_;
  if (!first_ && pretty_) newline();
  room(1);
  out_ += bracket;
  first_ = false;
}

void TextWriter::key(std::string_view name) {
  // Nearly every key is a record's field name, short and written as it is: it goes out with its
  // separator, quotes and colon in one append. Keys are written for every member of every record,
  // and each operation on the text is a cost there.
  constexpr std::size_t short_key = 48;
  if (!pretty_ && name.size() <= short_key && verbatim_prefix(name, true) == name.size()) {
    char piece[short_key + 4];
    std::size_t n = 0;
    if (!first_) piece[n++] = ',';
    piece[n++] = '"';
    std::memcpy(piece + n, name.data(), name.size());
    n += name.size();
    piece[n++] = '"';
    piece[n++] = ':';
    room(n);
    out_.append(piece, n);
    first_ = false;
    after_key_ = true;
    return;
  }
  room(1);
  if (!first_) out_ += ',';
  first_ = false;
  if (pretty_) newline();
  // As for a string value, room for the worst case spares the pass that measures the key.
  if (out_.capacity() - out_.size() < 4 + 6 * name.size()) room(quoted_bound(name) + 2);
  if (auto status = append_string(out_, name); !status) set_error(std::move(status.error()));
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void TextWriter::integer(std::int64_t n) {
  room(1);
  element();
  room(24);
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
  out_.append(buffer, end);
}

void TextWriter::integer(std::uint64_t n) {
  room(1);
  element();
  room(24);
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
  out_.append(buffer, end);
}

void TextWriter::number(double d) {
  room(1);
  element();
  room(32);
  if (auto status = append_double(out_, d); !status) {
    set_error(std::move(status.error()));
    out_ += "null";
  }
}

void TextWriter::number(float f) {
  room(1);
  element();
  room(32);
  if (auto status = append_float(out_, f); !status) {
    set_error(std::move(status.error()));
    out_ += "null";
  }
}

void TextWriter::string(std::string_view s) {
  room(1);
  element();
  // The bound takes a pass over the text; a buffer that has room for the worst case spares it.
  if (out_.capacity() - out_.size() < 2 + 6 * s.size()) room(quoted_bound(s));
  if (auto status = append_string(out_, s); !status) set_error(std::move(status.error()));
  if (watcher_ && out_.size() >= next_report_) {
    watcher_->written(out_);
    next_report_ = out_.size() + step_;
  }
}

void TextWriter::value(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: null(); return;
    case boost::json::kind::bool_: boolean(v.get_bool()); return;
    case boost::json::kind::int64: integer(v.get_int64()); return;
    case boost::json::kind::uint64: integer(v.get_uint64()); return;
    case boost::json::kind::double_: number(v.get_double()); return;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      string(std::string_view(s.data(), s.size()));
      return;
    }
    case boost::json::kind::array: value(v.get_array()); return;
    case boost::json::kind::object: value(v.get_object()); return;
  }
}

void TextWriter::value(const Array& a) {
  begin_array();
  for (const auto& e : a) value(e);
  end_array();
}

void TextWriter::value(const Object& o) {
  begin_object();
  for (const auto& m : o) {
    key(std::string_view(m.key().data(), m.key().size()));
    value(m.value());
  }
  end_object();
}

Result<std::string> to_compact(const Value& v) {
  std::string out;
  TextWriter w(out, false);
  w.value(v);
  if (!w.ok()) return fail(w.error());
  return out;
}

Result<std::string> to_pretty(const Value& v) {
  std::string out;
  TextWriter w(out, true);
  w.value(v);
  if (!w.ok()) return fail(w.error());
  return out;
}

namespace {

// Replaces, in place, what the canonical writer refuses by its nearest writable form.
void make_writable(Value& v) {
  switch (v.kind()) {
    case boost::json::kind::double_:
      if (!std::isfinite(v.get_double())) v = nullptr;
      return;
    case boost::json::kind::string: {
      auto& s = v.get_string();
      const std::string_view view(s.data(), s.size());
      if (!is_valid_utf8(view)) s = base::text::to_utf8_lossy(view);
      return;
    }
    case boost::json::kind::array:
      for (auto& e : v.get_array()) make_writable(e);
      return;
    case boost::json::kind::object: {
      Object& o = v.get_object();
      bool keys_valid = true;
      for (auto& m : o) {
        make_writable(m.value());
        keys_valid = keys_valid && is_valid_utf8(std::string_view(m.key().data(), m.key().size()));
      }
      if (keys_valid) return;
      Object fixed(o.storage());
      fixed.reserve(o.size());
      for (auto& m : o) fixed[base::text::to_utf8_lossy(std::string_view(m.key().data(), m.key().size()))] =
          std::move(m.value());
      o = std::move(fixed);
      return;
    }
    default: return;
  }
}

}  // namespace

inline namespace access {

std::string compact_text(const Value& value) {
  if (auto text = to_compact(value)) return std::move(*text);
  Value copy = value;
  make_writable(copy);
  auto text = to_compact(copy);
  return text ? std::move(*text) : std::string("null");
}

std::string sorted_compact_text(const Value& value) {
  Value copy = value;
  sort_keys(copy);
  return compact_text(copy);
}

}  // namespace access

std::size_t nesting_depth(const Value& v, std::size_t stop) {
  if (!v.is_structured()) return 0;
  std::size_t deepest = 0;
  std::vector<std::pair<const Value*, std::size_t>> pending{{&v, 1}};
  while (!pending.empty()) {
    auto [value, depth] = pending.back();
    pending.pop_back();
    deepest = std::max(deepest, depth);
    if (deepest > stop) return stop + 1;
    const auto visit = [&](const Value& child) {
      if (child.is_structured()) pending.emplace_back(&child, depth + 1);
    };
    if (value->is_array()) {
      for (const auto& e : value->get_array()) visit(e);
    } else {
      for (const auto& m : value->get_object()) visit(m.value());
    }
  }
  return deepest;
}

void sort_keys(Value& v) {
  if (v.is_array()) {
    for (auto& e : v.get_array()) sort_keys(e);
    return;
  }
  if (!v.is_object()) return;
  Object& o = v.get_object();
  std::vector<std::pair<std::string, Value>> members;
  members.reserve(o.size());
  for (auto& m : o) {
    sort_keys(m.value());
    members.emplace_back(std::string(m.key().data(), m.key().size()), std::move(m.value()));
  }
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Object sorted(o.storage());
  sorted.reserve(members.size());
  for (auto& [k, item] : members) sorted.emplace(k, std::move(item));
  o = std::move(sorted);
}

// ---------------------------------------------------------------------------------------------
// Value builder

void ValueBuilder::put(Value v) {
  Value* placed = nullptr;
  if (stack_.empty()) {
    root_ = std::move(v);
    placed = &root_;
  } else if (stack_.back()->is_array()) {
    Array& a = stack_.back()->get_array();
    a.push_back(std::move(v));
    placed = &a.back();
  } else {
    Object& o = stack_.back()->get_object();
    placed = &(o[pending_key_] = std::move(v));
    has_key_ = false;
  }
  if (placed->is_structured()) pending_container_ = placed;
}

double float_as_written(float f) {
  std::string text;
  double d = static_cast<double>(f);
  if (append_float(text, f)) std::from_chars(text.data(), text.data() + text.size(), d);
  return d;
}

void ValueBuilder::number(float f) { put(Value(float_as_written(f))); }

void ValueBuilder::begin_object() {
  put(Value(boost::json::object_kind));
  stack_.push_back(pending_container_);
}

void ValueBuilder::end_object() { stack_.pop_back(); }

void ValueBuilder::begin_array() {
  put(Value(boost::json::array_kind));
  stack_.push_back(pending_container_);
}

void ValueBuilder::end_array() { stack_.pop_back(); }

void ValueBuilder::key(std::string_view name) {
  pending_key_.assign(name);
  has_key_ = true;
}

// ---------------------------------------------------------------------------------------------
// Reading context

std::string describe(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return v.get_bool() ? "boolean `true`" : "boolean `false`";
    case boost::json::kind::int64: return fmt::format("integer `{}`", v.get_int64());
    case boost::json::kind::uint64: return fmt::format("integer `{}`", v.get_uint64());
    case boost::json::kind::double_: {
      std::string text;
      const double d = v.get_double();
      if (!append_double(text, d)) text = std::isnan(d) ? "NaN" : (d < 0 ? "-inf" : "inf");
      return "floating point `" + text + "`";
    }
    case boost::json::kind::string: {
      const auto& str = v.get_string();
      return "string " + text::quoted(std::string_view(str.data(), str.size()));
    }
    case boost::json::kind::array: return "sequence";
    case boost::json::kind::object: return "map";
  }
  return "value";
}

std::string describe_handed_value(const Value& v) {
  if (v.is_null()) return "unit value";
  if (!v.is_double()) return describe(v);
  const double d = v.get_double();
  // The shortest round-trip digits (as the writer uses them), laid out without an exponent.
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
  if (!std::isfinite(d) || ec != std::errc()) return describe(v);
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const auto e = text.find('e');
  std::string digits;
  for (const char c : text.substr(0, e))
    if (c >= '0' && c <= '9') digits += c;
  const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  // The point stands after `point` digits of `digits`.
  const long point = 1L + exponent;
  std::string plain = d < 0 ? "-" : "";
  if (point <= 0) {
    plain += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    plain += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    plain += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return "floating point `" + plain + "`";
}

bool ReadContext::fail(std::string message, Anchor anchor) {
  message_ = std::move(message);
  anchor_ = anchor;
  return false;
}

bool ReadContext::invalid_type(const Value& got, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", describe(got), expected),
              got.is_structured() ? Anchor::value_start : Anchor::value_end);
}

bool ReadContext::invalid_value(const Value& got, std::string_view expected) {
  return fail(fmt::format("invalid value: {}, expected {}", describe(got), expected),
              got.is_structured() ? Anchor::value_start : Anchor::value_end);
}

bool ReadContext::invalid_length(std::size_t got, std::string_view expected) {
  return fail(fmt::format("invalid length {}, expected {}", got, expected));
}

bool ReadContext::missing_field(std::string_view key) { return fail(fmt::format("missing field `{}`", key)); }

bool ReadContext::duplicate_field(std::string_view key) {
  return fail(fmt::format("duplicate field `{}`", key));
}

bool ReadContext::unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  if (expected.empty()) return fail_at_key(key, fmt::format("unknown field `{}`, there are no fields", key));
  return fail_at_key(key, fmt::format("unknown field `{}`, expected {}", key, detail::one_of(expected)));
}

bool ReadContext::unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  if (expected.empty()) return fail(fmt::format("unknown variant `{}`, there are no variants", name));
  return fail(fmt::format("unknown variant `{}`, expected {}", name, detail::one_of(expected)));
}

bool ReadContext::fail_at_key(std::string_view key, std::string message) {
  fail(std::move(message), Anchor::key_end);
  return at_key(key);
}

std::string ReadContext::sentence(std::string_view text) const {
  const auto steps = path();
  auto consumed = scan::locate(text, steps, anchor_);
  if (!consumed) return message_;
  return message_ + position_suffix(text, *consumed);
}

namespace detail {

std::string one_of(std::span<const std::string_view> names) {
  std::string text;
  if (names.size() == 1) return fmt::format("`{}`", names.front());
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  text = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) text += ", ";
    text += '`';
    text += names[i];
    text += '`';
  }
  return text;
}

}  // namespace detail

bool Codec<float>::read(const Value& v, float& out, ReadContext& cx) {
  double d = 0;
  if (!Codec<double>::read(v, d, cx)) return cx.invalid_type(v, expecting);
  // Refuse what would round to infinity: from FLT_MAX plus half a unit in the last place upwards.
  if (std::isfinite(d) && std::fabs(d) >= 0x1.ffffffp+127) return cx.invalid_value(v, expecting);
  out = static_cast<float>(d);
  return true;
}

bool Codec<std::string>::read(const Value& v, std::string& out, ReadContext& cx) {
  if (!v.is_string()) return cx.invalid_type(v, expecting);
  const auto& s = v.get_string();
  const std::string_view view(s.data(), s.size());
  if (cx.check_utf8 && !is_valid_utf8(view)) return cx.fail("invalid unicode code point");
  out.assign(view);
  return true;
}

}  // namespace base::json
