// Text from a recording cannot reach the terminal raw.
#include <string>

#include <gtest/gtest.h>

#include "escaped_text.h"

namespace {

struct Case {
  const char *name;
  std::string text;
  std::string shown;
};

TEST(EscapedText, ControlsAndBrokenBytesAreWrittenOutAndPrintableTextStays) {
  const Case cases[] = {
      {"plain", "format=3 width=640", "format=3 width=640"},
      {"escape sequence", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"newline tab return", "a\nb\tc\rd", "a\\nb\\tc\\rd"},
      {"backslash doubled", "a\\nb", "a\\\\nb"},
      {"nul and delete", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"utf-8 letters", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7"},
      {"c1 control sequence introducer", "\xc2\x9b" "2J", "\\xc2\\x9b2J"},
      {"lone continuation byte", "\x80x", "\\x80x"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"cut sequence at the end", "ok\xe2\x82", "ok\\xe2\\x82"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(escaped(c.text), c.shown) << c.name;
}

}  // namespace
