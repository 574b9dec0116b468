#pragma once
// How readers of a value that a caller hands over (rather than text they parse) name the value they
// found in type and value errors: like describe, but null is "unit value" and every floating point
// number is written in plain decimal without exponent, with ".0" when it has no fraction
// (7e0 is "floating point `7.0`", 1e21 is "floating point `1000000000000000000000.0`").

#include <string>

#include "base/json/json.hpp"

namespace base::json {

std::string describe_handed_value(const Value& v);

}  // namespace base::json
