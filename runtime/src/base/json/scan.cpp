/*
 * Walks JSON text byte by byte, either to find the first place where it breaks the rules or to
 * find where a given value stands in it. `diagnose` runs a `Scanner` over the text and yields a
 * message with a count of consumed bytes, or nothing when the text is accepted; no document is
 * built on the way. `locate` follows a path of keys and indexes with the free helpers, which check
 * little and rely on the text being well formed. Both report bytes from the start of the text
 * through the one concerned, the count that `position_suffix` takes.
 */
#include "base/text.hpp"
#include "base/json/scan.hpp"

#include <charconv>
#include <cmath>
#include <unordered_set>
#include <vector>

namespace base::json::scan {

namespace {

// JSON's four white space characters only; `std::isspace` would also accept vertical tab and form
// feed.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a character that is not a hex digit; `hex4` refuses on it, while `read_string`
// counts it as 0.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using base::text::append_utf8;

// Length of the multi-byte character starting at `i`, or 0 if it is malformed or cut off by the
// end of the text. ASCII gives 0 too, so callers handle bytes below 0x80 first. `cont` checks the
// bound, so `b(i + 1)` may be read only after `cont(i + 1)` has held.
std::size_t utf8_length(std::string_view t, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(t[k]); };
  const auto cont = [&](std::size_t k) { return k < t.size() && (b(k) & 0xC0) == 0x80; };
  const unsigned char c = b(i);
  // Leads 0xC0 and 0xC1 are left out because they could only encode ASCII in overlong form.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    // E0 80 80 would be an overlong form, and ED A0 80 would be the surrogate U+D800.
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    // F0 with a second byte below 0x90 is overlong; F4 90 80 80 would be U+110000, just past the
    // last code point.
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// One pass over one text. The token methods return false after recording a failure, and `run` then
// hands out the recorded diagnosis. The text and both names are held as views, so they must
// outlive the scanner.
class Scanner {
 public:
  Scanner(std::string_view text, std::size_t max_depth, bool repeated_keys, std::string_view last_key_wins_in,
          std::string_view last_key_wins_in_any)
      : t_(text),
        max_depth_(max_depth),
        repeated_keys_(repeated_keys),
        last_key_wins_in_(last_key_wins_in),
        last_key_wins_in_any_(last_key_wins_in_any) {}

  // A state machine with its own stack of brackets instead of recursion, so deep nesting costs
  // heap memory and not call stack. Nothing returned means the whole text was accepted.
  std::optional<Diagnosis> run() {
    enum class Next { value, key, after_value };
    Next next = Next::value;
    while (!failed_) {
      switch (next) {
        case Next::value: {
          skip_ws();
          if (eof()) return fail_eof("EOF while parsing a value");
          const char c = t_[p_];
          if (c == '{' || c == '[') {
            // Checked before the push, so exactly `max_depth_` containers may be open. With a
            // limit of 2, "[[]]" passes and "[[[" fails at its third bracket, with 3 bytes
            // consumed.
            if (stack_.size() >= max_depth_) return fail_here("recursion limit exceeded");
            // Must be taken before the push, which puts this container's own bracket on top. It is
            // false inside an array, so objects in a list under the named member get no exemption
            // by that name.
            const bool member_value = !stack_.empty() && stack_.back() == '{';
            stack_.push_back(c);
            if (c == '{') {
              // The object that is the value of the named member of the top-level object, or of a
              // member with the other name at any depth.
              const bool by_root = !last_key_wins_in_.empty() && stack_.size() == 2 && root_key_ == last_key_wins_in_;
              // `last_keys_.back()` still belongs to the enclosing object here, since this
              // object's own entry is pushed only below.
              const bool by_any = !last_key_wins_in_any_.empty() && member_value && last_keys_.back() == last_key_wins_in_any_;
              keys_.emplace_back();
              last_keys_.emplace_back();
              repeats_.push_back(by_root || by_any);
            }
            ++p_;
            skip_ws();
            if (eof()) return fail_eof(c == '{' ? "EOF while parsing an object" : "EOF while parsing a list");
            // An empty container is closed at once; this is the one place where a closing bracket
            // may directly follow the opening one.
            if (t_[p_] == (c == '{' ? '}' : ']')) {
              ++p_;
              pop();
              next = Next::after_value;
            } else {
              next = c == '{' ? Next::key : Next::value;
            }
          } else if (c == '"') {
            if (!string(nullptr)) return result();
            next = Next::after_value;
          } else if (c == '-' || is_digit(c)) {
            if (!number()) return result();
            next = Next::after_value;
          } else if (c == 't') {
            if (!ident("true")) return result();
            next = Next::after_value;
          } else if (c == 'f') {
            if (!ident("false")) return result();
            next = Next::after_value;
          } else if (c == 'n') {
            if (!ident("null")) return result();
            next = Next::after_value;
          } else {
            return fail_here("expected value");
          }
          break;
        }
        // Entered with white space skipped and the end of the text ruled out, both after an
        // opening brace and after a comma, so `t_[p_]` may be read without a check.
        case Next::key: {
          if (t_[p_] != '"') return fail_here("key must be a string");
          std::string key;
          if (!string(&key)) return result();
          // The test order matters: with `repeated_keys_` set no key is stored at all, otherwise
          // each key is inserted and `repeats_` only decides whether a repeat is an error. `p_` is
          // already past the closing quote, so `{"a":1,"a":2}` fails with 10 bytes consumed, at
          // the end of the second key.
          if (!repeated_keys_ && !keys_.back().insert(key).second && !repeats_.back())
            return fail_at(p_, "duplicate field `" + key + "`");
          if (stack_.size() == 1) root_key_ = key;
          last_keys_.back() = key;
          skip_ws();
          if (eof()) return fail_eof("EOF while parsing an object");
          if (t_[p_] != ':') return fail_here("expected `:`");
          ++p_;
          next = Next::value;
          break;
        }
        case Next::after_value: {
          skip_ws();
          // The root value is complete, so only white space may remain.
          if (stack_.empty()) {
            if (!eof()) return fail_here("trailing characters");
            return std::nullopt;
          }
          const bool in_object = stack_.back() == '{';
          if (eof()) return fail_eof(in_object ? "EOF while parsing an object" : "EOF while parsing a list");
          const char c = t_[p_];
          if (c == ',') {
            ++p_;
            skip_ws();
            if (eof()) return fail_eof(in_object ? "EOF while parsing an object" : "EOF while parsing a list");
            // Caught here so that the message names the comma; "[1,]" would otherwise fail with
            // "expected value" at the same bracket.
            if (t_[p_] == (in_object ? '}' : ']')) return fail_here("trailing comma");
            next = in_object ? Next::key : Next::value;
          } else if (c == (in_object ? '}' : ']')) {
            // The state stays `after_value`, because the container just closed is itself a
            // finished value of the one around it; "]]}" unwinds one bracket per turn.
            ++p_;
            pop();
          } else {
            return fail_here(in_object ? "expected `,` or `}`" : "expected `,` or `]`");
          }
          break;
        }
      }
    }
    return result();
  }

 private:
  bool eof() const { return p_ >= t_.size(); }
  void skip_ws() {
    while (p_ < t_.size() && is_ws(t_[p_])) ++p_;
  }
  // `keys_`, `last_keys_` and `repeats_` have entries for objects only, so they shrink only when a
  // brace is popped. Popping them for an array would drop the enclosing object's state.
  void pop() {
    if (stack_.back() == '{') {
      keys_.pop_back();
      last_keys_.pop_back();
      repeats_.pop_back();
    }
    stack_.pop_back();
  }

  std::optional<Diagnosis> result() { return failed_ ? std::optional<Diagnosis>(diagnosis_) : std::nullopt; }
  // consumed = bytes through the offending one
  std::optional<Diagnosis> fail_at(std::size_t consumed, std::string message) {
    failed_ = true;
    diagnosis_ = Diagnosis{std::move(message), consumed};
    return diagnosis_;
  }
  // Counts the offending byte itself: in "[1 2]" the 2 is at offset 3, so 4 bytes are consumed.
  std::optional<Diagnosis> fail_here(std::string message) { return fail_at(p_ + 1, std::move(message)); }
  std::optional<Diagnosis> fail_eof(std::string message) { return fail_at(t_.size(), std::move(message)); }

  // These methods return `!fail_...(...)`: the optional returned there is always filled, so the
  // negation is false. The first letter is compared again, and `p_` moves with the loop, so "nulx"
  // fails at its fourth byte.
  bool ident(std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i, ++p_) {
      if (eof()) return !fail_eof("EOF while parsing a value");
      if (t_[p_] != word[i]) return !fail_here("expected ident");
    }
    return true;
  }

  // Checks the number grammar by hand, leaving `p_` just past the number. What follows it is
  // judged by the `after_value` state.
  bool number() {
    const std::size_t start = p_;
    bool integral = true;
    if (t_[p_] == '-') {
      ++p_;
      if (eof()) return !fail_eof("EOF while parsing a value");
      if (!is_digit(t_[p_])) return !fail_here("invalid number");
    }
    // A zero must stand alone before the fraction or exponent: "0.5" passes, "01" fails at its
    // second digit.
    if (t_[p_] == '0') {
      ++p_;
      if (!eof() && is_digit(t_[p_])) return !fail_here("invalid number");
    } else {
      while (!eof() && is_digit(t_[p_])) ++p_;
    }
    if (!eof() && t_[p_] == '.') {
      integral = false;
      ++p_;
      if (eof()) return !fail_eof("EOF while parsing a value");
      if (!is_digit(t_[p_])) return !fail_here("invalid number");
      while (!eof() && is_digit(t_[p_])) ++p_;
    }
    if (!eof() && (t_[p_] == 'e' || t_[p_] == 'E')) {
      integral = false;
      ++p_;
      if (!eof() && (t_[p_] == '+' || t_[p_] == '-')) ++p_;
      if (eof()) return !fail_eof("EOF while parsing a value");
      if (!is_digit(t_[p_])) return !fail_here("invalid number");
      while (!eof() && is_digit(t_[p_])) ++p_;
    }
    if (!integral) {
      double d = 0;
      // The conversion is made only for its range check, and the value is dropped. "1e400" is
      // refused at its last digit, while "1e-400" passes.
      auto [ptr, ec] = std::from_chars(t_.data() + start, t_.data() + p_, d);
      if (ec == std::errc::result_out_of_range) {
        // Overflow is refused; underflow reads as zero. Tell them apart by the exponent's sign.
        const std::string_view text = t_.substr(start, p_ - start);
        const auto e = text.find_first_of("eE");
        const bool negative_exponent = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
        if (!negative_exponent) return !fail_at(p_, "number out of range");
      }
    }
    return true;
  }

  // At an opening quote; `key` receives the decoded text when given.
  bool string(std::string* key) {
    ++p_;
    while (true) {
      if (eof()) return !fail_eof("EOF while parsing a string");
      const char c = t_[p_];
      const auto u = static_cast<unsigned char>(c);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        ++p_;
        if (eof()) return !fail_eof("EOF while parsing a string");
        const char e = t_[p_];
        char decoded = 0;
        switch (e) {
          case '"': decoded = '"'; break;
          case '\\': decoded = '\\'; break;
          case '/': decoded = '/'; break;
          case 'b': decoded = '\b'; break;
          case 'f': decoded = '\f'; break;
          case 'n': decoded = '\n'; break;
          case 'r': decoded = '\r'; break;
          case 't': decoded = '\t'; break;
          case 'u': {
            ++p_;
            std::uint32_t cp = 0;
            // `hex4` leaves `p_` past the four digits, so the surrogate failures below that use
            // `p_` end at the last digit read.
            if (!hex4(cp)) return false;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return !fail_at(p_, "lone trailing surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              // Only another escape can hold the trailing half; anything else leaves this one alone.
              if (eof()) return !fail_eof("EOF while parsing a string");
              if (t_[p_] != '\\') return !fail_at(p_, "lone leading surrogate in hex escape");
              ++p_;
              if (eof()) return !fail_eof("EOF while parsing a string");
              // `p_` has moved past the backslash, so one is taken off to report the end of the
              // first escape, the same place as when no backslash follows.
              if (t_[p_] != 'u') return !fail_at(p_ - 1, "lone leading surrogate in hex escape");
              ++p_;
              std::uint32_t low = 0;
              if (!hex4(low)) return false;
              if (low < 0xDC00 || low > 0xDFFF) return !fail_at(p_, "lone leading surrogate in hex escape");
              // Joins the halves, ten bits from each: D83D and DE00 give 0x10000 + 0xF400 + 0x200
              // = 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            if (key) append_utf8(*key, cp);
            // Goes on with the outer loop and skips the `++p_` below, since the digits have
            // already been stepped over.
            continue;
          }
          default: return !fail_here("invalid escape");
        }
        if (key) *key += decoded;
        ++p_;
        continue;
      }
      if (u < 0x20) return !fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (u >= 0x80) {
        const std::size_t n = utf8_length(t_, p_);
        if (n == 0) return !fail_here("invalid unicode code point");
        // Copied as a whole after the check, so a key never receives part of a character.
        if (key) key->append(t_.substr(p_, n));
        p_ += n;
        continue;
      }
      if (key) *key += c;
      ++p_;
    }
  }

  // Shifts four digits into `cp`, which the caller must set to 0 first.
  bool hex4(std::uint32_t& cp) {
    for (int i = 0; i < 4; ++i) {
      if (eof()) return !fail_eof("EOF while parsing a string");
      const int h = hex_value(t_[p_]);
      if (h < 0) return !fail_here("invalid escape");
      cp = cp * 16 + static_cast<std::uint32_t>(h);
      ++p_;
    }
    return true;
  }

  std::string_view t_;
  std::size_t max_depth_;
  bool repeated_keys_;
  std::size_t p_ = 0;
  // The opening bracket of each container still open, outermost first; its size is the current
  // depth.
  std::vector<char> stack_;
  std::vector<std::unordered_set<std::string>> keys_;
  std::vector<bool> repeats_;  // per open object: a repeated key keeps its later value
  std::string_view last_key_wins_in_;
  std::string_view last_key_wins_in_any_;
  std::vector<std::string> last_keys_;  // per open object: the key whose value is being read
  std::string root_key_;  // the last key read in the top-level object
  bool failed_ = false;
  Diagnosis diagnosis_;
};

// Helpers over text that is known to be well formed.
std::size_t skip_ws(std::string_view t, std::size_t p) {
  while (p < t.size() && is_ws(t[p])) ++p;
  return p;
}

// From an opening quote to just past the closing one, decoding into `out`.
std::size_t read_string(std::string_view t, std::size_t p, std::string* out) {
  ++p;
  while (p < t.size() && t[p] != '"') {
    if (t[p] != '\\') {
      // Raw bytes can be copied singly even within a multi-byte character, as no byte of one
      // equals a quote or a backslash.
      if (out) *out += t[p];
      ++p;
      continue;
    }
    ++p;
    if (p >= t.size()) return p;
    const char e = t[p];
    if (e != 'u') {
      if (out) {
        switch (e) {
          case 'b': *out += '\b'; break;
          case 'f': *out += '\f'; break;
          case 'n': *out += '\n'; break;
          case 'r': *out += '\r'; break;
          case 't': *out += '\t'; break;
          // The quote, backslash and solidus stand for themselves.
          default: *out += e;
        }
      }
      ++p;
      continue;
    }
    ++p;
    std::uint32_t cp = 0;
    for (int i = 0; i < 4 && p < t.size(); ++i, ++p) cp = cp * 16 + static_cast<std::uint32_t>(std::max(0, hex_value(t[p])));
    if (cp >= 0xD800 && cp <= 0xDBFF && p + 6 <= t.size() && t[p] == '\\' && t[p + 1] == 'u') {
      std::uint32_t low = 0;
      p += 2;
      for (int i = 0; i < 4; ++i, ++p) low = low * 16 + static_cast<std::uint32_t>(std::max(0, hex_value(t[p])));
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out) append_utf8(*out, cp);
  }
  return p < t.size() ? p + 1 : p;
}

// From the first character of a value to just past its last one.
std::size_t skip_value(std::string_view t, std::size_t p) {
  if (p >= t.size()) return p;
  const char c = t[p];
  if (c == '"') return read_string(t, p, nullptr);
  if (c == '{' || c == '[') {
    // Counts both kinds of bracket together, which is enough in well-formed text, where they pair
    // up.
    std::size_t depth = 0;
    while (p < t.size()) {
      const char d = t[p];
      // Strings are stepped over whole, so a bracket inside quotes, as in `["]",1]`, is not
      // counted.
      if (d == '"') {
        p = read_string(t, p, nullptr);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        if (--depth == 0) return p + 1;
      }
      ++p;
    }
    return p;
  }
  while (p < t.size() && !is_ws(t[p]) && t[p] != ',' && t[p] != '}' && t[p] != ']') ++p;
  return p;
}

}  // namespace

std::optional<Diagnosis> diagnose(std::string_view text, std::size_t max_depth, bool repeated_keys,
                                  std::string_view last_key_wins_in, std::string_view last_key_wins_in_any) {
  return Scanner(text, max_depth, repeated_keys, last_key_wins_in, last_key_wins_in_any).run();
}

// Gives the bytes consumed up to the anchor, or nothing when the text does not match the path. For
// `{"a": [10, 20]}` and the path a, 1, `value_start` gives 12 and `value_end` 13. An empty path
// means the root value.
std::optional<std::size_t> locate(std::string_view t, std::span<const PathStep> path, Anchor anchor) {
  std::size_t p = skip_ws(t, 0);
  for (std::size_t s = 0; s < path.size(); ++s) {
    const PathStep& step = path[s];
    if (p >= t.size()) return std::nullopt;
    if (step.is_index) {
      if (t[p] != '[') return std::nullopt;
      p = skip_ws(t, p + 1);
      for (std::size_t i = 0; i < step.index; ++i) {
        // Steps over one element and requires a comma after it, so an index past the end of the
        // array yields nothing.
        p = skip_ws(t, skip_value(t, p));
        if (p >= t.size() || t[p] != ',') return std::nullopt;
        p = skip_ws(t, p + 1);
      }
      continue;
    }
    if (t[p] != '{') return std::nullopt;
    p = skip_ws(t, p + 1);
    while (true) {
      if (p >= t.size() || t[p] != '"') return std::nullopt;
      std::string key;
      p = read_string(t, p, &key);
      // Keys are compared decoded, so a key written with escapes still matches. `key_end` counts
      // only at the last step, and `p` is then just past the closing quote; if the last step is an
      // index, the end of the value is given instead.
      if (key == step.key && s + 1 == path.size() && anchor == Anchor::key_end) return p;
      p = skip_ws(t, p);
      if (p >= t.size() || t[p] != ':') return std::nullopt;
      p = skip_ws(t, p + 1);
      if (key == step.key) break;
      p = skip_ws(t, skip_value(t, p));
      // No comma means that the last member has been passed without finding the key.
      if (p >= t.size() || t[p] != ',') return std::nullopt;
      p = skip_ws(t, p + 1);
    }
  }
  if (p >= t.size()) return std::nullopt;
  // One past the first character, because the result is a count that includes it.
  if (anchor == Anchor::value_start) return p + 1;
  return skip_value(t, p);
}

}  // namespace base::json::scan
