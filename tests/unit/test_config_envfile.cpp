#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/config/config.hpp"
#include "app/config/config_internal.hpp"
#include "temp_dir.hpp"
#include "util/envvar.hpp"

namespace {

using Pairs = config::EnvPairs;

struct EnvCase {
  const char* name;
  std::string text;
  Pairs want;
  friend void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }
};

class EnvParse : public testing::TestWithParam<EnvCase> {};

TEST_P(EnvParse, GivesPairs) {
  auto got = config::ParseEnv(GetParam().text);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Dialect, EnvParse,
    testing::Values(
        EnvCase{"empty", "", {}}, EnvCase{"only_comments", "# one\n   # two\n\n", {}},
        EnvCase{"equals_and_colon", "A=1\nB: 2\n", {{"A", "1"}, {"B", "2"}}},
        EnvCase{"export_and_blanks", "export  A = x \n\texport B=y", {{"A", "x"}, {"B", "y"}}},
        EnvCase{"key_named_export", "export=1\n", {{"export", "1"}}},
        EnvCase{"dots_in_key", "a.b_C9=v\n", {{"a.b_C9", "v"}}},
        EnvCase{"inline_comment", "A=x # note\n", {{"A", "x"}}},
        EnvCase{"hash_without_blank", "A=x#note\n", {{"A", "x#note"}}},
        EnvCase{"last_inline_comment", "A=x # y # z\n", {{"A", "x # y"}}},
        EnvCase{"tab_before_hash", "A=x\t# c\n", {{"A", "x"}}}, EnvCase{"empty_with_comment", "A= # c\n", {{"A", ""}}},
        EnvCase{"empty_value", "A=\nB=2", {{"A", ""}, {"B", "2"}}},
        EnvCase{"single_quotes_literal", "A='x # y $B \\n'\n", {{"A", "x # y $B \\n"}}},
        EnvCase{"double_quote_escapes", "A=\"a\\nb\\rc\\\"d\\\\e\\tf\"\n", {{"A", "a\nb\rc\"d\\etf"}}},
        EnvCase{"double_quote_multiline", "A=\"one\ntwo\"\nB=3\n", {{"A", "one\ntwo"}, {"B", "3"}}},
        EnvCase{"after_closing_quote", "A=\"x\" # comment\nB='y'C=z\n", {{"A", "x"}, {"B", "y"}, {"C", "z"}}},
        EnvCase{"reference", "A=one\nB=${A}/x\nC=$A-$B\n", {{"A", "one"}, {"B", "one/x"}, {"C", "one-one/x"}}},
        EnvCase{"reference_before_definition", "B=${A}/x\nA=one\n", {{"B", "/x"}, {"A", "one"}}},
        EnvCase{"reference_in_double_quotes", "A=v\nB=\"<$A>\"\n", {{"A", "v"}, {"B", "<v>"}}},
        EnvCase{"escaped_dollar", "A=v\nB=\\$A\nC=\"\\${A}\"\n", {{"A", "v"}, {"B", "$A"}, {"C", "${A}"}}},
        EnvCase{"lower_case_not_a_reference", "a=v\nB=$a\n", {{"a", "v"}, {"B", "$a"}}},
        EnvCase{"repeated_key_last_wins", "A=1\nA=2\n", {{"A", "2"}}},
        EnvCase{"crlf", "A=1\r\nB=\"x\r\ny\"\r\n", {{"A", "1"}, {"B", "x\ny"}}},
        EnvCase{"byte_order_mark_begins_the_file",
                "\xEF\xBB\xBF"
                "A=1\n",
                {{"A", "1"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EnvParse, RejectsBadFiles) {
  const char* bad[] = {
      "A\n",              // key without separator, line end
      "A",                // key without separator, end of file
      "A B=1\n",          // blank inside the key
      "A-B=1\n",          // character outside the key set
      "=1\n",             // no key
      "A='open\n",        // unterminated single quote
      "A=\"open\nB=1\n",  // unterminated double quote
      "\xEF\xBB\xBF\xEF\xBB\xBF"
      "A=1\n",  // a second byte-order mark is part of the key
      "A=1\n\xEF\xBB\xBF"
      "B=1\n",             // one that does not begin the file too
      "OK=1\nbad line\n",  // one bad line rejects all
  };
  for (const char* text : bad) EXPECT_FALSE(config::ParseEnv(text)) << text;
}

TEST(EnvLoad, FileNeverOverridesTheEnvironment) {
  unit_test::TempDir dir("envload");
  auto file = dir.path(".env");
  std::ofstream(file) << "VT_SET=file\nVT_EMPTY=file\nVT_NEW=file\nVT_REF=${VT_SET}+\n";
  envvar::Set("VT_SET", "env");
  envvar::Set("VT_EMPTY", "");
  envvar::Unset("VT_NEW");
  envvar::Unset("VT_REF");
  ASSERT_TRUE(config::LoadEnvFile(file));
  EXPECT_EQ(envvar::Get("VT_SET"), "env");
#ifndef _WIN32  // Windows keeps no variable with an empty value
  EXPECT_EQ(envvar::Lookup("VT_EMPTY"), std::optional<std::string>(""));
#endif
  EXPECT_EQ(envvar::Get("VT_NEW"), "file");
  EXPECT_EQ(envvar::Get("VT_REF"), "file+");  // references see the file, not the environment

  std::ofstream(file) << "VT_OTHER=1\nbroken\n";
  envvar::Unset("VT_OTHER");
  EXPECT_FALSE(config::LoadEnvFile(file));
  EXPECT_FALSE(envvar::Lookup("VT_OTHER"));  // nothing set from a rejected file
  EXPECT_FALSE(config::LoadEnvFile(dir.path("missing")));
}

TEST(EnvParse, ExpansionIsBounded) {
  auto line = [](const std::string& key, const std::string& value) { return key + "=" + value + "\n"; };
  const std::string mib(1 << 20, 'x');
  const std::string half(512 * 1024, 'x');
  std::string doubling = line("A", "xxxxxxxx");
  for (int i = 0; i < 40; ++i) doubling += line("A", "$A$A");
  std::string manyKeys = line("A", mib);
  for (int i = 0; i < 20; ++i) {
    std::string key = "K";
    key += std::to_string(i);
    manyKeys += line(key, "$A");
  }
  // Found by the fuzzer: one key given again and again, each time as large as allowed.
  std::string sameKey = line("B", half);
  for (int i = 0; i < 40; ++i) sameKey += line("A", "$B$B");
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {"one MiB", line("A", mib), ""},
      {"one MiB through references", line("A", half) + line("B", "\"${A}$A\""), ""},
      {"literal value too long", line("A", mib + "x"), "line 1: value of A longer than 1048576 bytes"},
      {"doubling", doubling, "line 19: value longer than 1048576 bytes once $A is put in"},
      {"quoted doubling", line("A", mib) + line("B", "\"$A$A\""),
       "line 2: value longer than 1048576 bytes once $A is put in"},
      {"many copies", manyKeys, "line 17: values longer than 16777216 bytes in all"},
      {"one key again and again", sameKey, "line 17: values longer than 16777216 bytes in all"},
  };
  for (const auto& c : cases) {
    auto got = config::ParseEnv(c.text);
    EXPECT_EQ(got ? std::string() : got.error().message(), c.error) << c.name;
  }
}

TEST(EnvLoad, ADirectoryIsNoEnvironmentFile) {
  unit_test::TempDir dir("envdir");
  std::filesystem::create_directories(dir.root() / ".env");
  auto st = config::LoadEnvFile(dir.path(".env"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("is a directory"), std::string::npos) << st.error().message();
}

}  // namespace
