#pragma once
// Internally tagged variants that also read the tag-first array form: the tag, then one value per
// key of the alternative in declaration order, optional keys included (null for none). Only the
// object form is ever written.
//
//   inline auto json_variant(base::json::tag<PlanAction>) {
//     return base::json::tagged_with_array_form<PlanAction>("action", {"write", "append", "delete"},
//                                                          "PlanAction", {"Write", "Append", "Delete"});
//   }
//
// reads {"action":"write","content":"x"} and ["write","x"] alike. The array's refusals:
//   []                     missing field `action`
//   [7]                    invalid type: integer `7`, expected a variant name
//   ["write"]              invalid length 0, expected struct variant PlanAction::Write with 1 element
//   ["write","x","y"]      invalid length 2, expected 1 element in sequence
// The values are read in order before the length is judged, so a wrong value is named first.
// An alternative's record must not rely on an after_read hook: the array form does not run it.

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/codec.hpp"

namespace base::json {

template <class V>
class ArrayFormVariantShape {
 public:
  static constexpr std::size_t size = std::variant_size_v<V>;

  ArrayFormVariantShape(std::string_view tag_key, std::initializer_list<std::string_view> tags,
                        std::string_view name, std::initializer_list<std::string_view> variants)
      : object_(VariantShape<V>(tag_key, tags).named(name)), tag_(tag_key), tags_(tags), name_(name),
        variants_(variants) {
    if (variants.size() != size) std::abort();  // a declaration that does not name every alternative
  }

  bool read(const Value& v, V& out, ReadContext& cx) const {
    if (!v.is_array()) return object_.read(v, out, cx);
    const Array& items = v.get_array();
    if (items.empty()) return cx.missing_field(tag_);
    const Value& tag_value = items[0];
    if (!tag_value.is_string()) return cx.invalid_type(tag_value, "a variant name") || cx.at_index(0);
    const std::string_view tag(tag_value.get_string().data(), tag_value.get_string().size());
    for (std::size_t i = 0; i < size; ++i)
      if (tags_[i] == tag) return read_values<0>(i, items, out, cx);
    return cx.unknown_variant(tag, tags_) || cx.at_index(0);
  }

  template <class Sink>
  void write(Sink& s, const V& x) const {
    object_.write(s, x);
  }

  std::string_view tag_key() const { return tag_; }

 private:
  template <std::size_t I>
  bool read_values(std::size_t index, const Array& items, V& out, ReadContext& cx) const {
    if constexpr (I == size) {
      return false;
    } else {
      if (index != I) return read_values<I + 1>(index, items, out, cx);
      using A = std::variant_alternative_t<I, V>;
      const auto& shape = detail::record_shape<A>();
      using Shape = std::decay_t<decltype(shape)>;
      const auto keys = shape.keys();
      const std::size_t given = items.size() - 1;
      A alternative{};
      typename Shape::States states{};
      for (std::size_t k = 0; k < given && k < keys.size(); ++k) {
        const std::size_t depth = cx.depth();
        if (shape.take(keys[k], items[k + 1], alternative, states, cx) < 0) return cx.step_to_index(depth, k + 1);
      }
      if (given < keys.size()) {
        return cx.invalid_length(given, "struct variant " + std::string(name_) + "::" + std::string(variants_[I]) +
                                            " with " + elements(keys.size()));
      }
      if (given > keys.size()) return cx.invalid_length(given, elements(keys.size()) + " in sequence");
      if (!shape.finish_members(alternative, states, cx)) return false;
      out.template emplace<I>(std::move(alternative));
      return true;
    }
  }

  static std::string elements(std::size_t n) { return std::to_string(n) + (n == 1 ? " element" : " elements"); }

  VariantShape<V> object_;
  std::string_view tag_;
  std::vector<std::string_view> tags_;
  std::string_view name_;
  std::vector<std::string_view> variants_;
};

// `tags` and `variants` name the alternatives in order: their tag words and, for the length
// refusals, their names inside the enumeration `name`.
template <class V>
ArrayFormVariantShape<V> tagged_with_array_form(std::string_view tag_key, std::initializer_list<std::string_view> tags,
                                                std::string_view name,
                                                std::initializer_list<std::string_view> variants) {
  return ArrayFormVariantShape<V>(tag_key, tags, name, variants);
}

}  // namespace base::json
