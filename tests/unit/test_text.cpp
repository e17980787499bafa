#include <gtest/gtest.h>

#include <cstdint>
#include <ios>
#include <optional>
#include <string>
#include <utility>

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

TEST(Text, TrimBytesRemovesTheGivenBytesAtBothEnds) {
  struct Case {
    std::string in, bytes, want;
  };
  const Case cases[] = {
      {"", " \t", ""},
      {" \t ", " \t", ""},
      {"  a b\t", " \t", "a b"},
      {"\tvalue", " \t", "value"},
      {"value  ", " \t", "value"},
      {"\r\nactive\r\n", " \t\r\n", "active"},
      {"\r\nactive\r\n", " \t", "\r\nactive\r\n"},  // only the bytes named
      {" \xC2\xA0x\xC2\xA0 ", " ", "\xC2\xA0x\xC2\xA0"},
      {"x", "", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::TrimBytes(c.in, c.bytes), c.want) << c.in;
}

TEST(Text, LowerFirstChangesOnlyALeadingAToZ) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"No such file or directory", "no such file or directory"},
      {"already lower", "already lower"},
      {"[bracket", "[bracket"},
      {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9"},  // É: not ASCII, unchanged
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(text::LowerFirst(in), want) << in;
}

TEST(Text, TitleAsciiRaisesOnlyALeadingAToZ) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"GET", "Get"},
      {"post", "Post"}, {"pUT", "Put"},
      {"`a", "`a"},                                  // the byte before a: unchanged, and the rest lowered all the same
      {"{B", "{b"},     {"\xC3\xA9T", "\xC3\xA9t"},  // é: not ASCII, unchanged
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(text::TitleAscii(in), want) << in;
}

TEST(Text, LowerAsciiChangesOnlyAToZ) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"HTTPS", "https"},
      {"Www.Example.COM:443", "www.example.com:443"},
      {"@[`{", "@[`{"},  // the bytes beside A and Z
      {".EXE;.Bat", ".exe;.bat"},
      {"\xC3\x89\xC3\xA9 \xC4\xB0", "\xC3\x89\xC3\xA9 \xC4\xB0"},  // É, é, İ: not ASCII, unchanged
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::LowerAscii(c.in), c.want) << c.in;
    // Equal under the same fold: the text, its lower-case form, and each against the other.
    EXPECT_TRUE(text::EqualAsciiFold(c.in, c.want)) << c.in;
    EXPECT_TRUE(text::EqualAsciiFold(c.want, c.in)) << c.in;
  }
  struct Pair {
    std::string a, b;
    bool equal;
  };
  const Pair pairs[] = {
      {"Content-Length", "content-length", true},
      {"content-length", "CONTENT-LENGTH", true},
      {"Content-Length", "Content-Lengt", false},  // a prefix is not equal
      {"", "", true},
      {"@", "`", false},  // the bytes beside A and a: no fold between them
      {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: not ASCII, not folded
      {std::string("A\0", 2), std::string("a\0", 2), true},
  };
  for (const auto& p : pairs) {
    EXPECT_EQ(text::EqualAsciiFold(p.a, p.b), p.equal) << p.a << " / " << p.b;
    EXPECT_EQ(text::EqualAsciiFold(p.b, p.a), p.equal) << p.b << " / " << p.a;
  }
}

TEST(Text, ParseDecimalTakesDigitsAndNothingElse) {
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"007", 7},
      {"300", 300},
      {"18446744073709551615", 18446744073709551615ull},  // the largest
      {"18446744073709551616", std::nullopt},             // one more
      {"", std::nullopt},
      {"5m", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"0x1f", std::nullopt},
      {"\xD9\xA3", std::nullopt},  // an Arabic-Indic digit three: a digit, not an ASCII one
      {std::string("1\0", 2), std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(text::ParseDecimal(in), want) << in;
}

TEST(Text, DecodeUtf8TakesOnlyWellFormedSequences) {
  struct Case {
    std::string in;
    char32_t code;  // 0 with length 0: no valid sequence
    size_t length;
  };
  const Case cases[] = {
      {"A", U'A', 1},
      {std::string("\0x", 2), 0, 1},
      {"\x7F", 0x7F, 1},
      {"\xC2\x80", 0x80, 2},  // the smallest of each length
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xDF\xBF", 0x7FF, 2},  // the largest of each length
      {"\xEF\xBF\xBF", 0xFFFF, 3},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xC3\xA9t\xC3\xA9", 0xE9, 2},  // only the first code point
      {"\xED\x9F\xBF", 0xD7FF, 3},     // just below the surrogates
      {"", 0, 0},
      {"\x80", 0, 0},              // a continuation byte alone
      {"\xC0\xAF", 0, 0},          // overlong
      {"\xC1\xBF", 0, 0},          // overlong
      {"\xE0\x9F\xBF", 0, 0},      // overlong
      {"\xF0\x8F\xBF\xBF", 0, 0},  // overlong
      {"\xED\xA0\x80", 0, 0},      // a surrogate
      {"\xED\xBF\xBF", 0, 0},      // a surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // beyond U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0},
      {"\xFF", 0, 0},
      {"\xC3", 0, 0},           // cut short
      {"\xE2\x82", 0, 0},       // cut short
      {"\xE2(\xA1", 0, 0},      // a continuation missing
      {"\xF0\x9F\x98(", 0, 0},  // the last continuation missing
  };
  for (const auto& c : cases) {
    auto got = text::DecodeUtf8(c.in);
    ASSERT_EQ(got.has_value(), c.length != 0) << text::Visible(c.in);
    if (!got) continue;
    EXPECT_EQ(got->code, c.code) << text::Visible(c.in);
    EXPECT_EQ(got->length, c.length) << text::Visible(c.in);
  }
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

TEST(Text, InvisibleIsCategoriesCcCfZlZp) {
  // Each range's edges and the code points beside them: a fault in the generated table shows here.
  const char32_t invisible[] = {0x00,   0x09,    0x1F,    0x7F,    0x9F,    0xAD,    0x600,  0x605,
                                0x61C,  0x6DD,   0x70F,   0x180E,  0x200B,  0x200F,  0x2028, 0x2029,
                                0x202A, 0x202E,  0x2060,  0x2064,  0x2066,  0x206F,  0xFEFF, 0xFFF9,
                                0xFFFB, 0x110BD, 0x1D173, 0x1D17A, 0xE0001, 0xE0020, 0xE007F};
  const char32_t shown[] = {0x20,   0x41,    0x7E,    0xA0,    0xAC,    0xAE,    0x5FF,    0x606,  0x180D,
                            0x200A, 0x2010,  0x2027,  0x202F,  0x2065,  0x2070,  0xFE0F,   0xFEFE, 0xFFFC,
                            0xE000, 0x1D172, 0x1D17B, 0xE0000, 0xE0002, 0xE0080, 0x10FFFF, 0x1F680};
  for (char32_t c : invisible) EXPECT_TRUE(text::Invisible(c)) << std::hex << static_cast<unsigned>(c);
  for (char32_t c : shown) EXPECT_FALSE(text::Invisible(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(Text, VisibleEscapesWhatShowsAsNothing) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"apache", "apache"},
      {"apache\xE2\x80\x8B", "apache\\u200b"},  // zero-width space
      {"\xEF\xBB\xBFiis", "\\ufeffiis"},        // byte-order mark
      {"a\tb\r\n", "a\\u0009b\\u000d\\u000a"},
      {"x\x7F\xC2\x85", "x\\u007f\\u0085"},            // DEL, NEL
      {"\xE2\x80\xA8\xE2\x80\xA9", "\\u2028\\u2029"},  // line and paragraph separators
      {"\xE2\x80\xAE"
       "cba",
       "\\u202ecba"},                       // right-to-left override
      {"\xF3\xA0\x80\x81", "\\U000e0001"},  // language tag
      {"\xC3\xA9t\xC3\xA9 \xE2\x9A\xA0\xEF\xB8\x8F", "\xC3\xA9t\xC3\xA9 \xE2\x9A\xA0\xEF\xB8\x8F"},  // é, ⚠️ stay
      {"C:\\certs\\a.pem", "C:\\certs\\a.pem"},  // a backslash is itself
      {"a\xFF"
       "b\xC3",
       "a\\xffb\\xc3"},  // not UTF-8
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::Visible(c.in), c.want) << c.in;
}

TEST(Text, ControlCharactersAreFoundAndEscapedAsBytes) {
  struct Case {
    std::string in;
    bool control;
    std::string escaped;
  };
  const Case cases[] = {
      {"host.example.com", false, "host.example.com"},
      {std::string("a\0b", 3), true, "a\\x00b"},
      {"a\tb\n", true, "a\\x09b\\x0a"},
      {"\x1f\x7f", true, "\\x1f\\x7f"},
      {"M\xc2\x85laga", true, "M\xc2\x85laga"},         // NEL (C1): found, its bytes kept
      {"\xc2\x9f", true, "\xc2\x9f"},                   // the last C1 character
      {"\xc2\xa0\xc3\xa1", false, "\xc2\xa0\xc3\xa1"},  // no-break space and a letter
      {"\xc2", false, "\xc2"},                          // cut short: no character at all
      {"", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::HasControl(c.in), c.control) << text::Visible(c.in);
    EXPECT_EQ(text::EscapeControlBytes(c.in), c.escaped) << text::Visible(c.in);
  }
}

TEST(Text, EditDistanceCountsCodePointEdits) {
  struct Case {
    std::string a, b;
    size_t want;
  };
  const Case cases[] = {
      {"", "", 0},
      {"", "abc", 3},
      {"verify_tls", "verify_tls", 0},
      {"verfiy_tls", "verify_tls", 1},  // swap of neighbours
      {"reload", "relaod", 1},
      {"reload", "rel", 3},
      {"ca", "abc", 3},  // the restricted form: no edit inside a swapped pair
      {"kitten", "sitting", 3},
      {"apache\xE2\x80\x8B", "apache", 1},  // one code point, three bytes
      {"\xC3\xA9", "e", 1},
      {"\xFF", "\xFE", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::EditDistance(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(text::EditDistance(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

}  // namespace
