#include "wsclient/frame.h"

#include <gtest/gtest.h>

namespace ostrel::wsclient {
namespace {

TEST(Frame, Encode) {
  EXPECT_EQ(EncodeFrame({3, 3, "agent:self", "phx_join", nullptr}), R"(["3","3","agent:self","phx_join",null])");
  EXPECT_EQ(EncodeFrame({0, 9, "phoenix", "heartbeat", nullptr}), R"(["","9","phoenix","heartbeat",null])");
  Json payload = {{"z", 1}, {"a", {{"y", true}, {"b", "x"}}}};
  EXPECT_EQ(EncodeFrame({1, 2, "t", "e", payload}), R"(["1","2","t","e",{"a":{"b":"x","y":true},"z":1}])");
  // Invalid UTF-8 of our own strings cannot make encoding throw.
  EXPECT_EQ(EncodeFrame({1, 2, "t", "e", std::string("a\xff")}), "[\"1\",\"2\",\"t\",\"e\",\"a\xEF\xBF\xBD\"]");
}

TEST(Frame, DecodeAccepts) {
  auto m = DecodeFrame(R"(["12","34","agent:7","run_backup",{"n":5,"l":[1,2.5]}])");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->join_ref, 12u);
  EXPECT_EQ(m->ref, 34u);
  EXPECT_EQ(m->topic, "agent:7");
  EXPECT_EQ(m->event, "run_backup");
  EXPECT_TRUE(m->payload["n"].is_number_float());  // every number a double
  EXPECT_EQ(m->payload["l"][1].get<double>(), 2.5);

  for (const char* text : {R"([null,null,"t","e",null])", R"(["","","t","e",null])"}) {
    auto z = DecodeFrame(text);
    ASSERT_TRUE(z) << text;
    EXPECT_EQ(z->join_ref, 0u);
    EXPECT_EQ(z->ref, 0u);
  }
  auto u = DecodeFrame("[\"1\",\"2\",\"t\",\"e\",{\"s\":\"a\xff\\ud800b\\udc00\\ud83d\\ude00\"}]");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->payload["s"].get<std::string>(), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD\xF0\x9F\x98\x80");
}

TEST(Frame, DecodeDrops) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  for (const std::string& text : {
           std::string(R"(["1",2,"t","e",null])"),                          // ref as a number
           std::string(R"([1,"2","t","e",null])"),                          // join_ref as a number
           std::string(R"(["1","2","t","e"])"),                             // four elements
           std::string(R"(["1","2","t","e",null,null])"),                   // six
           std::string(R"(["1","2",5,"e",null])"),                          // topic a number
           std::string(R"(["1","2","t",true,null])"),                       // event a boolean
           std::string(R"(["1","2x","t","e",null])"),                       // ref not decimal
           std::string(R"(["-1","2","t","e",null])"),
           std::string(R"(["1","18446744073709551616","t","e",null])"),     // ref overflows 64 bits
           std::string(R"({"join_ref":"1"})"),
           std::string("[\"1\",\"2\",\"t\",\"e\",") ,
           std::string("not json"),
           std::string(""),
           "[\"1\",\"2\",\"t\",\"e\"," + deep + "]",
       }) {
    EXPECT_FALSE(DecodeFrame(text).has_value()) << text;
  }
  EXPECT_TRUE(DecodeFrame(R"(["1","18446744073709551615","t","e",null])").has_value());
}

// A frame's tokens are counted before anything is built: a payload of tiny
// values, which would decode to twenty times its size, is refused past
// kMaxValues; strings full of separators count nothing.
TEST(Frame, DecodeBoundsTheValuesOfOneFrame) {
  auto frame = [](std::size_t values, const char* item) {
    std::string payload = "[";
    for (std::size_t i = 0; i < values; ++i) payload += i ? std::string(",") + item : std::string(item);
    return R"(["1","2","t","e",)" + payload + "]]";
  };
  // The frame's own array, its four strings and the payload array take 6 tokens.
  const std::size_t room = kMaxValues - 6;
  struct Case {
    std::string name, text;
    bool accepted;
  } cases[] = {
      {"numbers at the limit", frame(room, "1"), true},
      {"numbers past the limit", frame(room + 1, "1"), false},
      {"empty objects past the limit", frame(room / 2 + 1, "{}"), false},
      {"members past the limit", frame(room / 3 + 1, R"({"a":1})"), false},
      {"separators inside strings", frame(4, (R"(")" + std::string(kMaxValues, ',') + R"(")").c_str()), true},
  };
  for (const auto& c : cases) {
    auto m = DecodeFrame(c.text);
    EXPECT_EQ(m.has_value(), c.accepted) << c.name;
    if (m) {
      EXPECT_GE(m->cost, c.text.size()) << c.name;
    }
  }
}

TEST(Frame, TextForms) {
  auto v = *DecodeJson(R"({"reason":"nope","n":[1,2.5,null,true]})");
  EXPECT_EQ(PlainText(v), "map[n:[1 2.5 <nil> true] reason:nope]");
  EXPECT_EQ(PlainText("agent_already_connected"), "agent_already_connected");
  EXPECT_EQ(DiagnosticText(*DecodeJson(R"([1,"a"])")), R"([]interface {}{1, "a"})");
  EXPECT_EQ(DiagnosticText(*DecodeJson(R"({"k":"v"})")), R"(map[string]interface {}{"k":"v"})");
}

}  // namespace
}  // namespace ostrel::wsclient
