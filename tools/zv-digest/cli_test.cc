/*
 * Tests zv-digest end to end by calling Run with in-memory streams and checking exit status,
 * standard output and standard error. RunWith captures all three. Line builds the expected
 * tab-separated line for an untagged statement, deriving the identifier from the digest. The cases
 * cover argument and stdin input, the NUL and JSON-lines forms, field escaping, each option's
 * effect, and the usage errors that must exit with status 2.
 */
#include "cli.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/ident.h"

namespace zv::digest::cli {
namespace {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// The trailing tab and newline stand for an empty tag field.
std::string Line(const std::string& verb, const std::string& digest) {
  return IDHex(IDFromBytes(digest)) + "\t" + verb + "\t" + digest + "\t\n";
}

Outcome RunWith(const std::vector<std::string>& args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  const int status = Run(args, in, out, err);
  return {status, out.str(), err.str()};
}

TEST(ZvDigestCliTest, ArgumentsAndLines) {
  Outcome o = RunWith({"SELECT * FROM Orders WHERE id = 42 AND name = N'Bob'"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "f06b47923112fb6c\tselect\tselect * from orders where id=? and name=n?\t\n");

  // The three records are: a CRLF line whose CR is stripped and whose comment yields the tag, an
  // empty line printed with a zero identifier and empty fields, and an EXEC line.
  o = RunWith({}, "/* app=web */ SELECT 1\r\n\nEXEC dbo.p1 @a = 5\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out,
            "1fe1379fe2a31b8d\tselect\tselect ?\tapp=web\n"
            "0000000000000000\t\t\t\n" +
                Line("exec", "exec dbo.p? @a=?"));
}

TEST(ZvDigestCliTest, InputForms) {
  // The explicit length 24 keeps the embedded NUL: 15 bytes, then the NUL, then 8 more. The
  // newline stays inside the first record and is digested as whitespace.
  Outcome o = RunWith({"-0"}, std::string("select 1\nfrom t\0select 2", 24));
  EXPECT_EQ(o.out, Line("select", "select ? from t") + Line("select", "select ?"));

  o = RunWith({"--jsonl", "--json"},
              "{\"src\": \"x\", \"sql\": \"SELECT [A]\\tFROM t\"}\nnot json\n{\"sql\": 5}\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.out.find("\"digest\":\"select [a] from t\""), std::string::npos) << o.out;
  EXPECT_NE(o.err.find("line 2: not a JSON object"), std::string::npos);
  EXPECT_NE(o.err.find("line 3: not a JSON object"), std::string::npos);
}

TEST(ZvDigestCliTest, FieldsAreEscaped) {
  Outcome o = RunWith({"SELECT [a\tb\\c]"});
  EXPECT_NE(o.out.find("\tselect [a\\tb\\\\c]\t"), std::string::npos) << o.out;
  // The invalid byte inside the quoted literal is folded to ?. The one outside reaches the digest
  // and is written as U+FFFD in the JSON.
  o = RunWith({"--json", "SELECT '\xff' , \xff"});
  EXPECT_NE(o.out.find("\"digest\":\"select ? , \xef\xbf\xbd\""), std::string::npos) << o.out;
}

TEST(ZvDigestCliTest, Options) {
  EXPECT_NE(RunWith({"-f", "mssql,ansi_quotes,spare_hex", "select * from tbl_ab12"})
                .out.find("select * from tbl_ab?"),
            std::string::npos);
  EXPECT_NE(RunWith({"--spare-hex", "select * from tbl_ab12"}).out.find("tbl_ab?"),
            std::string::npos);
  EXPECT_NE(RunWith({"-l", "10", "SELECT abcdefghij FROM t"}).out.find("\tselect\t\n"),
            std::string::npos);
  // Eight bytes of "select * from t" leave "select *".
  EXPECT_NE(RunWith({"-t", "8", "select * from t"}).out.find("\tselect *\t"), std::string::npos);
  // A later run starts from its own options.
  EXPECT_NE(RunWith({"select * from t"}).out.find("\tselect * from t\t"), std::string::npos);
  // ':' separates each tag name from its value and ',' ends the tag, yet the output still prints
  // tags as name=value.
  EXPECT_NE(RunWith({"-d", ":,", "/* a:1,b:2 */ select 1"}).out.find("\ta=1 b=2\n"),
            std::string::npos);
  EXPECT_NE(RunWith({"--tag-blacklist=app,x", "/* app=1 b=2 */ select 1"}).out.find("\tb=2\n"),
            std::string::npos);
  EXPECT_NE(RunWith({"--digest-flag-triggers", "orders", "--trigger-flags", "both",
                     "SELECT a, b, c, d FROM orders"})
                .out.find("select <columns> from orders"),
            std::string::npos);
  // The comment field is expected exactly as collected, with its inner spacing.
  EXPECT_NE(RunWith({"--comments", "/* hi */ select 1"}).out.find("\t/*  hi */\n"),
            std::string::npos);
}

// Each case must fail in either ParseArgs or Configure, print the "zv-digest: " prefix and return
// 2.
TEST(ZvDigestCliTest, UsageErrors) {
  EXPECT_EQ(RunWith({"--help"}).status, 0);
  EXPECT_NE(RunWith({"--help"}).out.find("Usage: zv-digest"), std::string::npos);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--flags", "bogus"},
           {"--flags"},
           {"--nope"},
           {"-l", "x"},
           {"-d", "abc"},
           {"--trigger-flags", "all"},
           {"--strip-columns-regexp", "("},
           {"--digest-protect-regexp", "["},
       }) {
    SCOPED_TRACE(args[0]);
    const Outcome o = RunWith(args);
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("zv-digest: "), std::string::npos);
  }
}

}  // namespace
}  // namespace zv::digest::cli
