#pragma once
// JSON form of the strong identifiers: a decimal JSON integer, and maps keyed by identifier as
// objects whose keys are the canonical decimal text, written in ascending numeric order.

#include <charconv>
#include <map>
#include <string>

#include "base/ids.hpp"
#include "base/json/codec.hpp"

namespace base::json {

template <class Tag>
struct Codec<StrongId<Tag>> {
  static constexpr std::string_view expecting = "u64";
  static bool read(const Value& v, StrongId<Tag>& out, ReadContext& cx) {
    return detail::read_integer(v, out.value, cx);
  }
  template <class Sink>
  static void write(Sink& s, StrongId<Tag> id) {
    s.integer(id.value);
  }
};

namespace detail {
// An unsigned decimal key; a single leading "+" parses but is not canonical. Returns the parse
// failure sentence, or empty on success with `canonical` telling whether the text was canonical.
inline std::string parse_id_key(std::string_view text, std::uint64_t& out, bool& canonical) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return "cannot parse integer from empty string";
  for (char c : digits) {
    if (c < '0' || c > '9') return "invalid digit found in string";
  }
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return "number too large to fit in target type";
  canonical = std::to_string(out) == text;
  return {};
}
}  // namespace detail

template <class Tag, class T, class Compare>
struct Codec<std::map<StrongId<Tag>, T, Compare>> {
  static constexpr std::string_view expecting = "a map";
  static bool read(const Value& v, std::map<StrongId<Tag>, T, Compare>& out, ReadContext& cx) {
    if (!v.is_object()) return cx.invalid_type(v, expecting);
    out.clear();
    for (const auto& member : v.get_object()) {
      const std::string_view key(member.key().data(), member.key().size());
      std::uint64_t number = 0;
      bool canonical = false;
      std::string problem = detail::parse_id_key(key, number, canonical);
      if (!problem.empty()) return cx.fail_at_key(key, std::move(problem));
      if (!canonical) {
        if (!cx.map_key_sentence.empty()) return cx.fail_at_key(key, std::string(cx.map_key_sentence));
        return cx.fail_at_key(key, "invalid map key `" + std::string(key) + "`, expected u64 in canonical decimal");
      }
      T item{};
      if (!Codec<T>::read(member.value(), item, cx)) return cx.at_key(key);
      out.insert_or_assign(StrongId<Tag>(number), std::move(item));
    }
    return true;
  }
  template <class Sink>
  static void write(Sink& s, const std::map<StrongId<Tag>, T, Compare>& x) {
    s.begin_object();
    char buffer[24];
    for (const auto& [key, item] : x) {
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, key.value);
      s.key(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
      Codec<T>::write(s, item);
    }
    s.end_object();
  }
};

}  // namespace base::json
