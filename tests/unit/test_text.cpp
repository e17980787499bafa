#include <gtest/gtest.h>

#include "util/text.hpp"

namespace {

TEST(Text, TrimSpaceRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\r\nAB12\r\n", "AB12"},
      {"\xC2\xA0\xE3\x80\x80"
       "AB"
       "\xE2\x80\xA8\xC2\x85",
       "AB"},  // no-break, ideographic, line separator, NEL
      {"\xE2\x80\x8A"
       "a b"
       "\x0B\x0C",
       "a b"},  // hair space, vertical tab, form feed
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},                                   // zero-width space is not white space
      {"\xFE\xFF x \xFF", "\xFE\xFF x \xFF"},  // invalid bytes are kept
      {" \xC2", "\xC2"},                       // a cut-off sequence is not space
      {"\xE3\x80", "\xE3\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::TrimSpace(c.in), c.want) << c.in;
}

TEST(Text, EqualFoldUsesSimpleUnicodeCaseFolding) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"www.Example.COM", "WWW.example.com", true},
      {"\xC3\x89"
       "cole.fr",
       "\xC3\xA9"
       "COLE.FR",
       true},                                          // É / é
      {"\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x82", true},  // Σ folds to σ, ς folds to σ
      {"\xE2\x84\xAA", "k", true},                     // Kelvin sign folds to k
      {"\xC5\xBF", "S", true},                         // long s folds to s
      {"\xF0\x9E\xA4\x80", "\xF0\x9E\xA4\xA2", true},  // Adlam, the end of the table
      {"stra\xC3\x9F"
       "e",
       "STRASSE", false},  // ß has only a full folding
      {"a.example", "a.example.", false},
      {"", "", true},
      {"\xFF", "\xFF", true},
      {"\xC3", "\xC3\x83", false},
      {"I", "\xC4\xB1", false},  // dotless i is not folded by the simple rules
  };
  for (const auto& c : cases) EXPECT_EQ(text::EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
  EXPECT_EQ(text::FoldCase(U'A'), U'a');
  EXPECT_EQ(text::FoldCase(U'a'), U'a');
  EXPECT_EQ(text::FoldCase(0x1E9E), U'\u00DF');  // capital sharp s: the simple folding
}

TEST(Text, SplitKeepsEveryPiece) {
  using V = std::vector<std::string>;
  EXPECT_EQ(text::Split("", ':'), V{""});
  EXPECT_EQ(text::Split("*:443:", ':'), (V{"*", "443", ""}));
  EXPECT_EQ(text::Split("[::]:443:", ':'), (V{"[", "", "]", "443", ""}));
  EXPECT_EQ(text::Split("a:b:c:d", ':'), (V{"a", "b", "c", "d"}));
}

}  // namespace
