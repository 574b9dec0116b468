#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "base/json/codec.hpp"

namespace codec_sample {

enum class Color { Red, Green, Blue };

inline auto json_enum(base::json::tag<Color>) {
  return base::json::enumeration<Color>({{Color::Red, "red"}, {Color::Green, "green"}, {Color::Blue, "blue"}})
      .named("Color");
}

struct Launch {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};

inline auto json_record(base::json::tag<Launch>) {
  using base::json::field;
  return base::json::record<Launch>(field("command", &Launch::command),
                                    field("args", &Launch::args).or_default(),
                                    field("env", &Launch::env).or_default());
}

struct Inner {
  std::uint32_t x = 0;
  std::string label;
  bool operator==(const Inner&) const = default;
};

inline auto json_record(base::json::tag<Inner>) {
  using base::json::field;
  return base::json::record<Inner>(field("x", &Inner::x), field("label", &Inner::label).or_default()).named("Inner");
}

// Every kind of field the codec offers, in one record.
struct Everything {
  std::uint64_t id = 0;
  bool flag = true;
  std::optional<std::uint64_t> account;
  std::string name;
  std::int8_t small = 0;
  std::int64_t signed_big = 0;
  std::uint16_t port = 0;
  double ratio = 0.5;
  float frame_x = 0;
  std::vector<std::string> tags;
  std::map<std::uint64_t, std::string> agents;
  std::map<std::string, std::uint8_t> hops;
  std::array<float, 4> frame{};
  std::tuple<std::uint64_t, std::string> chain;
  Inner inner;
  std::vector<Inner> inners;
  Color color = Color::Red;
  std::optional<std::string> last_session;
  std::vector<std::string> tools;
  base::json::Value extra;
  Launch launch;
  std::uint32_t defaulted = 7;
};

inline auto json_record(base::json::tag<Everything>) {
  using base::json::field;
  using E = Everything;
  return base::json::record<E>(
             field("id", &E::id).or_default(), field("flag", &E::flag).or_default(), field("account", &E::account),
             field("name", &E::name), field("small", &E::small).or_default(),
             field("signed_big", &E::signed_big).or_default(), field("port", &E::port).or_default(),
             field("ratio", &E::ratio).or_default(), field("frame_x", &E::frame_x).or_default(),
             field("tags", &E::tags).or_default(),
             field("agents", &E::agents).or_default().key_sentence("Noncanonical agent map key"),
             field("hops", &E::hops).or_default(), field("frame", &E::frame).or_default(),
             field("chain", &E::chain).or_default(), field("inner", &E::inner).or_default(),
             field("inners", &E::inners).or_default(), field("color", &E::color).or_default(),
             field("last_session", &E::last_session).skip_if_none(), field("tools", &E::tools).skip_if_empty(),
             field("extra", &E::extra).or_default(), base::json::flatten(&E::launch),
             base::json::computed<E>("tag_count", [](const E& e) { return static_cast<std::uint64_t>(e.tags.size()); }),
             field("defaulted", &E::defaulted).or_default(11))
      .named("Everything");
}

}  // namespace codec_sample

namespace {

using base::json::from_value;
using base::json::read;
using base::json::to_compact;
using base::json::to_pretty;
using codec_sample::Everything;

TEST(JsonCodec, SmokeDeclaresAndReads) {
  auto e = read<Everything>(R"({"name":"a","command":"ls"})");
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->name, "a");
  EXPECT_EQ(e->defaulted, 11u);
  auto text = to_compact(*e);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            R"({"id":0,"flag":true,"account":null,"name":"a","small":0,"signed_big":0,"port":0,"ratio":0.5,)"
            R"("frame_x":0.0,"tags":[],"agents":{},"hops":{},"frame":[0.0,0.0,0.0,0.0],"chain":[0,""],)"
            R"("inner":{"x":0,"label":""},"inners":[],"color":"red","extra":null,"command":"ls","args":[],)"
            R"("env":{},"tag_count":0,"defaulted":11})");
}

}  // namespace
