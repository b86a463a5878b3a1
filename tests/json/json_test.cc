#include "json/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::json {
namespace {

TEST(JsonWriter, CompactAndIndentedForms) {
  auto write = [](Writer& w) {
    w.BeginObject();
    w.Text("server", "https://x/");
    w.Integer("n", -3);
    w.Key("empty_obj");
    w.BeginObject();
    w.EndObject();
    w.Key("list");
    w.BeginArray();
    w.String("a");
    w.BeginObject();
    w.Boolean("ok", true);
    w.EndObject();
    w.EndArray();
    w.TextList("none", {});
    w.Key("nil");
    w.Null();
    w.EndObject();
  };
  Writer c;
  write(c);
  EXPECT_EQ(c.Take(), R"({"server":"https://x/","n":-3,"empty_obj":{},"list":["a",{"ok":true}],)"
                      R"("none":[],"nil":null})");
  Writer i(Style::kIndented);
  write(i);
  EXPECT_EQ(i.Take(),
            "{\n"
            "  \"server\": \"https://x/\",\n"
            "  \"n\": -3,\n"
            "  \"empty_obj\": {},\n"
            "  \"list\": [\n"
            "    \"a\",\n"
            "    {\n"
            "      \"ok\": true\n"
            "    }\n"
            "  ],\n"
            "  \"none\": [],\n"
            "  \"nil\": null\n"
            "}");
}

TEST(JsonWriter, OmitEmptyForms) {
  Writer w;
  w.BeginObject();
  w.TextOmitEmpty("a", "");
  w.IntegerOmitZero("b", 0);
  w.BooleanOmitFalse("c", false);
  w.TextListOmitEmpty("d", {});
  w.RawOmitEmpty("e", "");
  w.IntegerOmitZero("f", -1);
  w.EndObject();
  EXPECT_EQ(w.Take(), R"({"f":-1})");
}

TEST(JsonWriter, TextEscaping) {
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } kCases[] = {
      {"html characters stay", "a<b&c>d", "\"a<b&c>d\""},
      {"quote and backslash", "\"\\", R"("\"\\")"},
      {"short control escapes", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"other controls", std::string("\x01\x1b\x7f", 3), "\"\\u0001\\u001b\x7f\""},
      {"nul", std::string(1, '\0'), R"("\u0000")"},
      {"valid multibyte", "\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"truncated sequence", "\xE2\x82\x41",
       "\"\xEF\xBF\xBD\xEF\xBF\xBD"
       "A\""},
      {"lone bytes",
       "\xFF\xFE"
       "A",
       "\"\xEF\xBF\xBD\xEF\xBF\xBD"
       "A\""},
      {"surrogate encoded", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"overlong", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"slash and u2028 kept", "/\xE2\x80\xA8", "\"/\xE2\x80\xA8\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.out);
    // What is written always reads back as valid JSON.
    auto v = Parse(out);
    ASSERT_TRUE(v.ok()) << v.error().message();
  }
}

// The scanners work eight bytes at a time: each case must give the same
// form wherever it falls relative to those words and to the end of the text.
TEST(JsonWriter, EscapingInLongTextAtEveryOffset) {
  const struct {
    std::string in, out;
  } kCases[] = {
      {"\"", R"(\")"},
      {"\\\\", R"(\\\\)"},
      {"\t\r\n", R"(\t\r\n)"},
      {std::string("\x01\0", 2), R"(\u0001\u0000)"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xE2\x82\x41",
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "A"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut short
  };
  for (const auto& c : kCases) {
    for (std::size_t lead = 0; lead < 20; ++lead) {
      for (std::size_t tail : {0, 1, 7, 8, 9, 17}) {
        SCOPED_TRACE(testing::Message() << c.out << " lead " << lead << " tail " << tail);
        const std::string a(lead, 'a'), b(tail, 'b');
        std::string out = "prefix";
        AppendString(out, a + c.in + b);
        const std::string want = "\"" + a + c.out + b + "\"";
        EXPECT_EQ(out, "prefix" + want);
        EXPECT_EQ(QuotedSize(a + c.in + b), want.size());
        // And it decodes back to the repaired text.
        std::string back;
        ASSERT_TRUE(Decode("{\"s\":" + want + "}", {{"s", &back}}).ok());
        std::string repaired;
        ASSERT_TRUE(Decode("{\"s\":\"" + c.out + "\"}", {{"s", &repaired}}).ok());
        EXPECT_EQ(back, a + repaired + b);
      }
    }
  }
}

TEST(JsonParse, SyntaxErrorMessages) {
  const struct {
    std::string in;
    std::string msg;
  } kCases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"trve", "invalid character 'v' in literal true (expecting 'u')"},
      {"nul", "unexpected end of JSON input"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.e5", "invalid character 'e' in numeric literal"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"\xff", "invalid character '\\xff' looking for beginning of value"},
      {"'", "invalid character '\\'' looking for beginning of value"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto v = Parse(c.in);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message(), c.msg);
    EXPECT_TRUE(util::IsKind(v.error(), &kSyntaxError));
    EXPECT_FALSE(Validate(c.in).ok());
  }
}

TEST(JsonParse, DeepNestingFailsWithoutCrashing) {
  std::string deep(200000, '[');
  auto v = Parse(deep);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "exceeded max depth");
  std::string ok = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_TRUE(Validate(ok).ok());
}

TEST(JsonParse, FirstValueIgnoresTheRest) {
  auto v = ParseFirst("  {\"a\":1}{garbage");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->raw(), "{\"a\":1}");
  EXPECT_FALSE(Parse("{\"a\":1}{garbage").ok());
  EXPECT_TRUE(Parse(" {\"a\":1}\n\t ").ok());
}

TEST(JsonDecode, StringsUnescapeAndRepairUTF8) {
  const struct {
    std::string in;
    std::string out;
  } kCases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u0041")",
       "\xC3\xA9"
       "A"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83d")", "\xEF\xBF\xBD"},
      {R"("\ude00x")", "\xEF\xBF\xBDx"},
      {"\"a\xFF"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},
      {"\"\xC3\xA9\"", "\xC3\xA9"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    std::string s = "unset";
    ASSERT_TRUE(Decode("{\"s\":" + c.in + "}", {{"s", &s}}).ok());
    EXPECT_EQ(s, c.out);
  }
}

TEST(JsonDecode, EscapesAndRepairInLongText) {
  const struct {
    std::string in, out;
  } kCases[] = {
      {R"(\"\\\/)", "\"\\/"},
      {R"(\u00e9)", "\xC3\xA9"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\ud83dx)", "\xEF\xBF\xBDx"},
      {"\xFF\\n", "\xEF\xBF\xBD\n"},
      {"\xC3\xA9\\t", "\xC3\xA9\t"},
  };
  for (const auto& c : kCases) {
    for (std::size_t lead = 0; lead < 18; ++lead) {
      SCOPED_TRACE(testing::Message() << c.in << " lead " << lead);
      const std::string a(lead, 'a'), b(11, 'b');
      std::string s;
      ASSERT_TRUE(Decode("{\"s\":\"" + a + c.in + b + "\"}", {{"s", &s}}).ok());
      EXPECT_EQ(s, a + c.out + b);
    }
  }
}

// The string scanner stops at each quote, backslash and control byte wherever
// it falls in a long string, and at nothing else: space, DEL and the bytes of
// multi-byte characters (above 0x7F) pass. Offsets run past the length at
// which long strings are scanned in vector blocks, through every position
// in such a block.
TEST(JsonDecode, EveryStopByteIsFoundAtEveryOffset) {
  const std::string units[] = {"a", " ", "\xC3\xA9", "~", "\x7F", "\xE2\x80\x94"};
  const struct {
    std::string in;
    bool ok;
    std::string out;
  } kStops[] = {
      {"\\\"", true, "\""}, {"\\\\", true, "\\"},
      {"\\n", true, "\n"},  {std::string(1, '\0'), false, ""},
      {"\x1F", false, ""},  {"\t", false, ""},
  };
  for (const auto& stop : kStops) {
    for (std::size_t at = 0; at < 400; ++at) {
      std::string before, after;
      for (std::size_t k = 0; k < at; ++k) before += units[k % 6];
      for (std::size_t k = 0; k < 40; ++k) after += units[(k + at) % 6];
      SCOPED_TRACE(testing::Message() << "byte " << before.size() << " of " << stop.in.size());
      std::string s;
      auto st = Decode("{\"s\":\"" + before + stop.in + after + "\"}", {{"s", &s}});
      ASSERT_EQ(st.ok(), stop.ok) << (st.ok() ? "" : st.error().message());
      if (stop.ok) {
        EXPECT_EQ(s, before + stop.out + after);
      }
    }
  }
}

// Taking the text over must decode exactly as copying out of it does.
TEST(JsonDecode, OwnedDecodingMatchesCopying) {
  const std::string big(5000, 'x');
  const std::string cases[] = {
      R"({"a":"short","r":[1]})",
      "{\"a\":\"" + big + "\\n\\u00e9\\ud83d\\ude00\",\"b\":\"c\"}",
      "{\"a\":\"" + big + "\xFF\xC3\xA9\\t\",\"r\":null}",
      "{\"a\":\"" + big + "\xC3\xA9\"}",
      "{\"r\": {\"k\":\"" + big + "\"} ,\"a\":\"1\"}",
      // The larger duplicate comes first: the last one must still win.
      "{\"a\":\"" + big + "\",\"a\":\"second\"}",
      "{\"a\":\"" + big + "\",\"b\":5}",  // a type error after the large member
      "{\"a\":\"" + big,                  // cut short
      "null",
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c.substr(0, 40));
    std::string a1 = "keep", b1 = "keep", r1 = "keep";
    std::string a2 = "keep", b2 = "keep", r2 = "keep";
    auto st1 = Decode(c, {{"a", &a1}, {"b", &b1}, {"r", Raw(&r1)}});
    std::string owned = c;
    auto st2 = DecodeOwned(std::move(owned), {{"a", &a2}, {"b", &b2}, {"r", Raw(&r2)}});
    ASSERT_EQ(st1.ok(), st2.ok());
    if (!st1.ok()) {
      EXPECT_EQ(st1.error().message(), st2.error().message());
      continue;
    }
    EXPECT_EQ(a1, a2);
    EXPECT_EQ(b1, b2);
    EXPECT_EQ(r1, r2);
  }
  // What follows the first value is left out of a raw member taken over.
  std::string raw;
  ASSERT_TRUE(DecodeFirstOwned("{\"p\":\"" + big + "\"} trailing", {{"p", Raw(&raw)}}).ok());
  EXPECT_EQ(raw, "\"" + big + "\"");
}

TEST(JsonDecode, TargetMayBeTheTextItself) {
  std::string text = "{\"s\":\"" + std::string(100, 'y') + "\\n\"}";
  ASSERT_TRUE(Decode(text, {{"s", &text}}).ok());
  EXPECT_EQ(text, std::string(100, 'y') + "\n");
  std::string owned = "{\"s\":\"" + std::string(5000, 'z') + "\"}";
  ASSERT_TRUE(DecodeOwned(std::move(owned), {{"s", &owned}}).ok());
  EXPECT_EQ(owned, std::string(5000, 'z'));
  // Members after the one written into the text are still read from it (a
  // use after free that AddressSanitizer reports).
  std::int32_t n = 0;
  std::string first = "{\"s\":\"" + std::string(100, 'w') + "\",\"n\":8} more";
  ASSERT_TRUE(DecodeFirst(first, {{"s", &first}, {"n", &n}}).ok());
  EXPECT_EQ(first, std::string(100, 'w'));
  EXPECT_EQ(n, 8);
}

TEST(JsonDecode, IntegersAreStrict) {
  const struct {
    std::string json;
    bool ok;
    std::string msg;
  } kCases[] = {
      {"2147483647", true, ""},
      {"-2147483648", true, ""},
      {"2147483648", false, "cannot decode number 2147483648 into integer field \"v\""},
      {"2.0", false, "cannot decode number 2.0 into integer field \"v\""},
      {"1e0", false, "cannot decode number 1e0 into integer field \"v\""},
      {"-0", true, ""},
      {"\"5\"", false, "cannot decode string into integer field \"v\""},
      {"true", false, "cannot decode bool into integer field \"v\""},
      {"null", true, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    std::int32_t v = 7;
    auto st = Decode("{\"v\":" + c.json + "}", {{"v", &v}});
    EXPECT_EQ(st.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(st.error().message(), c.msg);
      EXPECT_TRUE(util::IsKind(st.error(), &kTypeError));
    }
  }
  std::uint32_t u = 0;
  EXPECT_EQ(Decode(R"({"u":4294967298})", {{"u", &u}}).error().message(),
            "cannot decode number 4294967298 into integer field \"u\"");
  EXPECT_FALSE(Decode(R"({"u":-1})", {{"u", &u}}).ok());
  ASSERT_TRUE(Decode(R"({"u":4294967295})", {{"u", &u}}).ok());
  EXPECT_EQ(u, 4294967295u);
  std::int64_t i = 0;
  ASSERT_TRUE(Decode(R"({"i":-9223372036854775808})", {{"i", &i}}).ok());
  EXPECT_EQ(i, INT64_MIN);
  EXPECT_FALSE(Decode(R"({"i":9223372036854775808})", {{"i", &i}}).ok());
}

TEST(JsonDecode, MissingUnknownNullAndTypeErrors) {
  std::string a = "keep";
  bool b = true;
  std::vector<std::string> list = {"x"};
  std::optional<std::int64_t> opt = 5;
  auto st = Decode(R"({"zzz":{"deep":[1,2]},"a":null,"l":["p",null,"q"],"o":null})",
                   {{"a", &a}, {"b", &b}, {"l", &list}, {"o", &opt}});
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(a, "keep");
  EXPECT_TRUE(b);
  EXPECT_EQ(list, (std::vector<std::string>{"p", "", "q"}));
  EXPECT_FALSE(opt.has_value());

  EXPECT_TRUE(Decode("null", {{"a", &a}}).ok());
  EXPECT_EQ(Decode("[1]", {{"a", &a}}).error().message(), "cannot decode array into object");
  EXPECT_EQ(Decode(R"({"a":1})", {{"a", &a}}).error().message(),
            "cannot decode number into text field \"a\"");
  EXPECT_EQ(Decode(R"({"b":"yes"})", {{"b", &b}}).error().message(),
            "cannot decode string into boolean field \"b\"");
  EXPECT_EQ(Decode(R"({"l":{}})", {{"l", &list}}).error().message(),
            "cannot decode object into list field \"l\"");
  EXPECT_EQ(Decode(R"({"l":["a",3]})", {{"l", &list}}).error().message(),
            "cannot decode number into text field \"l[1]\"");
  // The last of duplicate members wins.
  ASSERT_TRUE(Decode(R"({"a":"1","a":"2"})", {{"a", &a}}).ok());
  EXPECT_EQ(a, "2");
}

TEST(JsonDecode, RawKeepsExactBytesAndCustomNests) {
  std::string raw;
  ASSERT_TRUE(Decode(R"({"p": { "x" : [1, 2.50, "\u0041"] } , "q":1})", {{"p", Raw(&raw)}}).ok());
  EXPECT_EQ(raw, R"({ "x" : [1, 2.50, "\u0041"] })");

  struct Machine {
    std::string name;
    bool online = false;
  };
  std::vector<Machine> machines;
  auto decodeMachines = Custom([&](const Value& v, std::string_view path) -> util::Status {
    if (v.kind() != Value::Kind::kArray) return util::Error::New("not a list");
    for (std::size_t i = 0; i < v.size(); ++i) {
      Machine m;
      std::string p = std::string(path) + "[" + std::to_string(i) + "]";
      if (auto st = DecodeObject(v.at(i), {{"name", &m.name}, {"online", &m.online}}, p); !st) {
        return st;
      }
      machines.push_back(m);
    }
    return util::Ok();
  });
  ASSERT_TRUE(Decode(R"({"machines":[{"name":"a-1","online":true},{"name":"a-2"}]})",
                     {{"machines", decodeMachines}})
                  .ok());
  ASSERT_EQ(machines.size(), 2u);
  EXPECT_EQ(machines[0].name, "a-1");
  EXPECT_TRUE(machines[0].online);
  EXPECT_FALSE(machines[1].online);
  EXPECT_EQ(
      Decode(R"({"machines":[{"name":5}]})", {{"machines", decodeMachines}}).error().message(),
      "cannot decode number into text field \"machines[0].name\"");
}

TEST(JsonDecode, KeysWithEscapesMatch) {
  std::string a;
  ASSERT_TRUE(Decode(R"({"\u0061":"yes"})", {{"a", &a}}).ok());
  EXPECT_EQ(a, "yes");
}

}  // namespace
}  // namespace vesk::json
