/*
 * Walks the top level of one JSON object byte by byte and keeps only what identifies the message:
 * its method, its id and whether a result or error was present. Input may be cut at any byte,
 * because the state, a pending escape and the open brackets live in members between calls to feed.
 * Strings and scalars gather in one capped token, which is read according to the current key once
 * the value ends. A summary can be taken at any moment, but it is complete only after the closing
 * brace and with no ambiguity met.
 */
#include <charconv>

#include "base/text.hpp"
#include "provider_frames/provider_frames.hpp"

namespace provider_frames {
namespace {

bool is_space(unsigned char byte) {
  return byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r' || byte == ' ';
}

int hex_digit(unsigned char byte) {
  if (byte >= '0' && byte <= '9') return byte - '0';
  if (byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
  if (byte >= 'A' && byte <= 'F') return byte - 'A' + 10;
  return -1;
}

bool method_char(unsigned char byte) {
  return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || byte == '-' || byte == '.' || byte == '/' || byte == ':' || byte == '_';
}

// Printable ASCII without the space, the quote and the backslash, so an accepted text id cannot
// break the one-line message it ends up in.
bool id_char(unsigned char byte) { return byte >= '!' && byte <= '~' && byte != '"' && byte != '\\'; }

template <class Pred>
bool all_of_length(const std::string& text, Pred pred) {
  // The token holds up to 96 bytes but an accepted text at most 64. A method of 70 characters is
  // therefore collected whole and still reported as unreadable.
  if (text.empty() || text.size() > text_limit) return false;
  for (unsigned char byte : text) {
    if (!pred(byte)) return false;
  }
  return true;
}

// Accepts digits with at most one leading plus: "+7" gives 7, while "-1", "1.0" and "null" give
// nothing. A value beyond 64 bits, such as 18446744073709551616, fails in from_chars.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

TopLevelScan::TopLevelScan() {
  stack_.reserve(8);
  token_.reserve(token_limit);
}

void TopLevelScan::reset_token() {
  token_.clear();
  overflow_ = false;
  escape_ = false;
  bad_escape_ = false;
  hex_value_ = 0;
  hex_digits_ = 0;
}

void TopLevelScan::append_token(unsigned char byte) {
  // The cap is what keeps memory fixed. Once a byte is dropped the token is lost for good, which
  // also lets skippable_run jump over the rest of a long string.
  if (token_.size() >= token_limit) {
    overflow_ = true;
    return;
  }
  token_.push_back(static_cast<char>(byte));
}

std::optional<std::string> TopLevelScan::token_text() const {
  if (bad_escape_ || overflow_ || hex_digits_ > 0) return std::nullopt;
  if (!base::text::is_valid_utf8(token_)) return std::nullopt;
  return token_;
}

void TopLevelScan::push_escape(char raw) {
  const auto byte = static_cast<unsigned char>(raw);
  if (hex_digits_ == 0) {
    switch (byte) {
      case '"':
      case '/':
      case '\\': append_token(byte); return;
      case 'b': append_token('\b'); return;
      case 'f': append_token('\f'); return;
      case 'n': append_token('\n'); return;
      case 'r': append_token('\r'); return;
      case 't': append_token('\t'); return;
      case 'u':
        hex_value_ = 0;
        hex_digits_ = 4;
        return;
      default: bad_escape_ = true; return;
    }
  }
  const int digit = hex_digit(byte);
  // The offending byte is consumed here and the bytes after it are ordinary text again. The token
  // stays lost, because only reset_token clears bad_escape_.
  if (digit < 0) {
    bad_escape_ = true;
    hex_digits_ = 0;
    return;
  }
  hex_value_ = hex_value_ * 16 + static_cast<std::uint32_t>(digit);
  if (--hex_digits_ == 0) {
    // Only ASCII is kept: a wider code point would need surrogate handling that a summary never needs.
    if (hex_value_ < 128) {
      append_token(static_cast<unsigned char>(hex_value_));
    } else {
      bad_escape_ = true;
    }
  }
}

void TopLevelScan::classify_key() {
  if (bad_escape_ || overflow_) {
    key_ = Key::Other;
    ambiguous_ = true;
    return;
  }
  if (token_ == "method") {
    key_ = Key::Method;
  } else if (token_ == "id") {
    key_ = Key::Id;
  } else if (token_ == "result") {
    key_ = Key::Result;
  } else if (token_ == "error") {
    key_ = Key::Error;
  } else {
    key_ = Key::Other;
  }
}

void TopLevelScan::finish_string_value() {
  switch (key_) {
    case Key::Method: {
      has_method_ = true;
      auto text = token_text();
      if (text && all_of_length(*text, method_char)) {
        method_ = std::move(*text);
      } else {
        // With duplicate keys the last string wins: an unreadable one also erases the earlier
        // name, while has_method_ stays true.
        method_.reset();
      }
      break;
    }
    case Key::Id: {
      auto text = token_text();
      id_ = text && all_of_length(*text, id_char) ? FrameId::of_text(std::move(*text)) : FrameId::unreadable();
      break;
    }
    case Key::Result: has_result_ = true; break;
    case Key::Error: has_error_ = true; break;
    case Key::Other: break;
  }
}

// Scalars are tokens without quotes, null included. {"id":7,"result":null} therefore records id 7
// and has_result_, which is enough for a Response, while "id":null is recorded as an unreadable
// id.
void TopLevelScan::record_scalar_value() {
  switch (key_) {
    case Key::Id: {
      auto text = token_text();
      std::optional<std::uint64_t> number = text ? parse_unsigned(*text) : std::nullopt;
      id_ = number ? FrameId::of_number(*number) : FrameId::unreadable();
      break;
    }
    case Key::Method: has_method_ = true; break;
    case Key::Result: has_result_ = true; break;
    case Key::Error: has_error_ = true; break;
    case Key::Other: break;
  }
}

// Runs of bytes that cannot change the scan are skipped without the state machine: the inside of
// nested values and of strings whose token is already lost. Over-long frames are mostly that.
std::size_t TopLevelScan::skippable_run(const unsigned char* from, const unsigned char* to) const {
  const unsigned char* at = from;
  // The byte after a backslash may be an escaped quote, and hex digits must be counted, so step
  // has to see these bytes one at a time.
  if (escape_ || hex_digits_ > 0) return 0;
  // Inside a nested string only a quote or a backslash matters. A top-level string or key may be
  // skipped the same way only after overflow, since until then its bytes still belong in the
  // token.
  const bool plain_text = (state_ == State::InNested && in_string_) ||
                          ((state_ == State::InString || state_ == State::InKey) && overflow_);
  if (plain_text) {
    while (at < to && *at != '"' && *at != '\\') ++at;
  } else if (state_ == State::InNested) {
    while (at < to && *at != '"' && *at != '[' && *at != ']' && *at != '{' && *at != '}') ++at;
  }
  return static_cast<std::size_t>(at - from);
}

void TopLevelScan::feed(std::span<const char> bytes) {
  const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = at + bytes.size();
  while (at < end) {
    const std::size_t run = skippable_run(at, end);
    // step counts its own byte, so skipped bytes are added here to keep bytes_ equal to what was
    // fed. With abc" left of a nested string, the run adds 3 and step adds 1.
    bytes_ += run;
    at += run;
    // The byte that stopped the run always goes to step, so the loop advances even when the run is
    // 0.
    if (at < end) step(*at++);
  }
}

void TopLevelScan::step(unsigned char byte) {
  ++bytes_;
  switch (state_) {
    case State::Start:
      if (is_space(byte)) return;
      if (byte == '{') {
        object_ = true;
        state_ = State::ExpectKey;
      } else {
        state_ = State::Invalid;
      }
      return;
    case State::ExpectKey:
      if (is_space(byte)) return;
      if (byte == '"') {
        reset_token();
        state_ = State::InKey;
      } else if (byte == '}') {
        state_ = State::End;
      } else {
        state_ = State::Invalid;
      }
      return;
    case State::InKey:
    case State::InString:
      // This comes before the quote test, so \" does not end the string. escape_ covers just the
      // byte after the backslash; for a unicode escape, hex_digits_ then keeps the next four bytes
      // on this path.
      if (escape_ || hex_digits_ > 0) {
        escape_ = false;
        push_escape(static_cast<char>(byte));
      } else if (byte == '"') {
        if (state_ == State::InKey) {
          classify_key();
          state_ = State::AfterKey;
        } else {
          finish_string_value();
          state_ = State::AfterValue;
        }
      } else if (byte == '\\') {
        escape_ = true;
      } else {
        append_token(byte);
      }
      return;
    case State::AfterKey:
      if (is_space(byte)) return;
      if (byte == ':') {
        reset_token();
        state_ = State::ExpectValue;
      } else {
        state_ = State::Invalid;
      }
      return;
    case State::ExpectValue:
      if (is_space(byte)) return;
      if (byte == '"') {
        reset_token();
        state_ = State::InString;
      } else if (byte == ',' || byte == ':' || byte == ']' || byte == '}') {
        state_ = State::Invalid;
      } else if (byte == '[' || byte == '{') {
        stack_.push_back(byte);
        // The key's presence is noted at the opening bracket, because the content is never
        // examined. An "id" inside params therefore cannot replace the top-level one.
        switch (key_) {
          case Key::Method: has_method_ = true; break;
          case Key::Id: id_ = FrameId::unreadable(); break;
          case Key::Result: has_result_ = true; break;
          case Key::Error: has_error_ = true; break;
          case Key::Other: break;
        }
        in_string_ = false;
        escape_ = false;
        state_ = State::InNested;
      } else {
        reset_token();
        append_token(byte);
        state_ = State::InScalar;
      }
      return;
    // A scalar has no closing mark of its own, so the byte that ends it must also do the work of
    // AfterValue: in 7, the comma records 7 and moves straight to ExpectKey.
    case State::InScalar:
      if (is_space(byte)) {
        record_scalar_value();
        state_ = State::AfterValue;
      } else if (byte == ',') {
        record_scalar_value();
        state_ = State::ExpectKey;
      } else if (byte == '}') {
        record_scalar_value();
        state_ = State::End;
      } else {
        append_token(byte);
      }
      return;
    case State::InNested:
      // Brackets inside a nested string are text and must not touch the stack.
      if (in_string_) {
        if (escape_) {
          escape_ = false;
        } else if (byte == '"') {
          in_string_ = false;
        } else if (byte == '\\') {
          escape_ = true;
        }
        return;
      }
      if (byte == '"') {
        in_string_ = true;
      } else if (byte == '[' || byte == '{') {
        // With 64 brackets open a further one is not pushed, so the closing brackets may empty the
        // stack too early. Setting ambiguous_ keeps the frame from counting as complete after
        // that.
        if (stack_.size() < nesting_limit) {
          stack_.push_back(byte);
        } else {
          ambiguous_ = true;
        }
      } else if (byte == ']' || byte == '}') {
        if (stack_.empty()) {
          ambiguous_ = true;
        } else {
          const unsigned char open = stack_.back();
          stack_.pop_back();
          // True when the bracket kinds differ: for [} the left side is false and the right side
          // true. The opener is popped either way, so the scan goes on.
          if ((byte == ']') != (open == '[')) ambiguous_ = true;
        }
        if (stack_.empty()) state_ = State::AfterValue;
      }
      return;
    case State::AfterValue:
      if (is_space(byte)) return;
      if (byte == ',') {
        state_ = State::ExpectKey;
      } else if (byte == '}') {
        state_ = State::End;
      } else {
        state_ = State::Invalid;
      }
      return;
    case State::End:
      // The frame's newline may follow the object, but anything else, such as a second object,
      // makes it ambiguous.
      if (!is_space(byte)) ambiguous_ = true;
      return;
    // There is no way back from Invalid. If the byte that led here was the last one, ambiguous_
    // may still be false, which is why summary also checks for State::End.
    case State::Invalid: ambiguous_ = true; return;
  }
}

FrameSummary TopLevelScan::summary(std::optional<std::string> error, std::uint64_t limit) const {
  FrameSummary summary;
  summary.method = method_;
  summary.error = std::move(error);
  summary.id = id_;
  summary.limit = limit;
  summary.bytes = bytes_;
  summary.complete = state_ == State::End && !ambiguous_;
  summary.ambiguous = ambiguous_;
  summary.object = object_;
  summary.has_method = has_method_;
  summary.has_result = has_result_;
  summary.has_error = has_error_;
  return summary;
}

}  // namespace provider_frames
