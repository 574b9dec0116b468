#pragma once
// Tokens, passwords and credentials read into and written from SecretText: read from a JSON string,
// written as one. The text never passes through a plain std::string member of a record.

#include <string_view>

#include "base/json/codec.hpp"
#include "base/secret_bytes.hpp"

namespace base::json {

template <>
struct Codec<base::SecretText> {
  static constexpr std::string_view expecting = "a string";
  static bool read(const Value& v, base::SecretText& out, ReadContext& cx) {
    if (!v.is_string()) return cx.invalid_type(v, expecting);
    out = base::SecretText(std::string_view(v.get_string().data(), v.get_string().size()));
    return true;
  }
  template <class Sink>
  static void write(Sink& s, const base::SecretText& x) {
    s.string(x.str());
  }
};

}  // namespace base::json
