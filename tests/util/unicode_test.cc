#include "util/unicode.h"

#include <gtest/gtest.h>

namespace vesk::util {
namespace {

TEST(ToLowerRune, SimpleMapping) {
  const struct {
    char32_t in, out;
  } kCases[] = {
      {U'A', U'a'},       {U'Z', U'z'},   {U'a', U'a'},         {U'@', U'@'},
      {U'[', U'['},       {0xC9, 0xE9},   {0xDE, 0xFE},         {0xD7, 0xD7},   // × stays
      {0x100, 0x101},     {0x101, 0x101}, {0x17D, 0x17E},       {0x130, U'i'},  // İ
      {0x1C4, 0x1C6},     {0x1C5, 0x1C6}, {0x3A3, 0x3C3},       {0x391, 0x3B1},
      {0x410, 0x430},     {0x1E9E, 0xDF}, {0x212A, U'k'},       {0x2126, 0x3C9},
      {0x10400, 0x10428}, {0x378, 0x378}, {0x10FFFF, 0x10FFFF}, {0x110000, 0x110000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<unsigned>(c.in));
    EXPECT_EQ(static_cast<unsigned>(c.out), static_cast<unsigned>(ToLowerRune(c.in)));
  }
}

TEST(IsSpaceRune, WhiteSpaceProperty) {
  const struct {
    char32_t c;
    bool space;
  } kCases[] = {
      {U' ', true},    {U'\t', true},   {U'\n', true},   {U'\v', true},  {U'\f', true},
      {U'\r', true},   {0x85, true},    {0xA0, true},    {0x1680, true}, {0x2000, true},
      {0x200A, true},  {0x2028, true},  {0x2029, true},  {0x202F, true}, {0x205F, true},
      {0x3000, true},  {U'a', false},   {0x1C, false},   {0x0, false},   {0x200B, false},
      {0x180E, false}, {0xFEFF, false}, {0x200B, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    EXPECT_EQ(c.space, IsSpaceRune(c.c));
  }
}

TEST(IsPrintRune, LettersMarksNumbersPunctuationSymbolsAndSpace) {
  const struct {
    char32_t c;
    bool print;
  } kCases[] = {
      {U' ', true},      {U'a', true},      {U'~', true},    {0x7F, false},   {0x1F, false},
      {0x85, false},     {0xA0, false},     {0xAD, false},   {0xE9, true},    {0x300, true},
      {0x2028, false},   {0x3000, false},   {0x1F600, true}, {0xE000, false}, {0x378, false},
      {0x4E00, true},    {0x20000, true},   {0xFFFD, true},  {0xFFFF, false}, {0xD800, false},
      {0x10FFFF, false}, {0x110000, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    EXPECT_EQ(c.print, IsPrintRune(c.c));
  }
}

TEST(ToLower, TextAndInvalidBytes) {
  const struct {
    std::string in, out;
  } kCases[] = {
      {"", ""},
      {"HeLLo World 123", "hello world 123"},
      {"\xC3\x80\xC3\x89T\xC3\x89", "\xC3\xA0\xC3\xA9t\xC3\xA9"},  // ÀÉTÉ
      {"\xE2\x84\xAA", "k"},                                       // Kelvin sign
      {"\xC4\xB0", "i"},                                           // İ shrinks
      {"\xE2\x82\x41",
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "a"},  // truncated, then A
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.out, ToLower(c.in));
  }
}

TEST(TrimSpace, UnicodeWhiteSpaceAtBothEnds) {
  const struct {
    std::string in, out;
  } kCases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a b \t\n", "a b"},
      {"\xE3\x80\x80x\xC2\xA0", "x"},                              // U+3000 x U+00A0
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is not white space
      {"x\xE3\x80", "x\xE3\x80"},                                  // truncated sequence stays
      {" \xC2 ", "\xC2"},                                          // invalid byte is not space
      {"\x80\xC2\xA0", "\x80"},                                    // stray continuation then NBSP
      {"\xC2\x85\xC2\x85", ""},                                    // NEL
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.out, TrimSpace(c.in));
  }
}

}  // namespace
}  // namespace vesk::util
