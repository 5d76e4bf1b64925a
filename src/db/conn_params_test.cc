#include "db/conn_params.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zv::db {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A valid set that the cases below edit; its encryption is left at the default, which the first
// expected string shows as Encryption=request.
ConnParams Base() {
  ConnParams p;
  p.host = "db1.example.com";
  p.port = 1433;
  p.user = "monitor";
  // The ';' and '}' make every case check brace quoting of the password.
  p.password = "pa;ss}";
  p.database = "master";
  p.app_name = "ZLX";
  return p;
}

// With no driver set, FreeTDS is used: host and port are separate keys, and the password's closing
// brace is kept single because FreeTDS reads no escape.
TEST(ConnectionStringTest, FreeTds) {
  auto s = ConnectionString(Base());
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(*s,
            "Driver={/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so};Server=db1.example.com;"
            "Port=1433;TDS_Version=7.4;UID={monitor};PWD={pa;ss}};Database={master};APP={ZLX};"
            "ClientCharset=UTF-8;TextSize=2147483647;Encryption=request;");

  ConnParams p = Base();
  p.read_only_intent = true;
  p.encryption = Encryption::kRequire;
  // An empty database leaves out the Database key entirely instead of sending an empty value.
  p.database.clear();
  s = ConnectionString(p);
  ASSERT_TRUE(s.has_value());
  EXPECT_THAT(*s, HasSubstr("Encryption=require;ApplicationIntent=ReadOnly;"));
  EXPECT_THAT(*s, Not(HasSubstr("Database=")));
}

TEST(ConnectionStringTest, MicrosoftDriver) {
  ConnParams p = Base();
  // Setting this driver selects the other format, so the expected password becomes {pa;ss}}} with
  // its closing brace doubled.
  p.driver = "ODBC Driver 18 for SQL Server";
  p.encryption = Encryption::kRequire;
  p.read_only_intent = true;
  auto s = ConnectionString(p);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(*s,
            "Driver={ODBC Driver 18 for SQL Server};Server={tcp:db1.example.com,1433};"
            "UID={monitor};PWD={pa;ss}}};Database={master};APP={ZLX};Encrypt=yes;"
            "TrustServerCertificate=yes;ApplicationIntent=ReadOnly;");
}

// A CA file cannot go in the connection string, so it needs the name of a freetds.conf section to
// be passed in.
TEST(ConnectionStringTest, CaFileGoesThroughAFreeTdsSection) {
  ConnParams p = Base();
  p.encryption = Encryption::kRequire;
  p.ca_file = "/etc/zelvaro/ca.pem";
  EXPECT_THAT(ConnectionString(p).error().message(), HasSubstr("freetds.conf section"));
  // Given the section name, the string uses Servername= in place of Server= and Port=, so the
  // section supplies host and CA.
  auto s = ConnectionString(p, "zv-0123");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_THAT(*s, HasSubstr("Servername={zv-0123};TDS_Version=7.4;"));
  EXPECT_THAT(*s, Not(HasSubstr("Server=db1")));
  // The section reaches the file through a link, so any path is fine; it
  // never enters the connection string.
  p.ca_file = " /etc/my ca;#1.pem ";
  s = ConnectionString(p, "zv-0123");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_THAT(*s, Not(HasSubstr("ca;#1")));
}

TEST(ConnectionStringTest, MaskedFormHidesThePassword) {
  // The masked form is meant for logs, so the password text must not appear in any part of it.
  std::string m = MaskedConnectionString(Base());
  EXPECT_THAT(m, HasSubstr("PWD={***}"));
  EXPECT_THAT(m, Not(HasSubstr("pa;ss")));
}

// SQL Server allows 128 characters in names and passwords, whatever their
// UTF-8 length; braces and semicolons travel braced (doubled closing braces
// for Microsoft's driver, as they are for FreeTDS, which reads no escape).
TEST(ConnectionStringTest, CarriesWhatSqlServerAccepts) {
  // 128 é characters take 256 UTF-8 bytes. 64 supplementary characters also take 256 bytes but
  // count as 128 UTF-16 code units, which is exactly the limit.
  std::string accented, emoji;
  for (int i = 0; i < 128; ++i) accented += "é";
  for (int i = 0; i < 64; ++i) emoji += "\U0001F600";
  struct Case {
    const char* name;
    std::string value;
    const char* freetds;    // as the value appears braced for FreeTDS
    const char* microsoft;  // and for Microsoft's driver
  };
  const Case cases[] = {
      {"128 accented characters", accented, nullptr, nullptr},
      {"64 supplementary characters", emoji, nullptr, nullptr},
      {"braces and semicolons", "a}b;c{d}}", "{a}b;c{d}}}", "{a}}b;c{d}}}}}"},
      {"trailing brace", "x}", "{x}}", "{x}}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool ms : {false, true}) {
      ConnParams p = Base();
      if (ms) p.driver = "ODBC Driver 18 for SQL Server";
      p.user = p.password = p.database = c.value;
      auto s = ConnectionString(p);
      ASSERT_TRUE(s.has_value()) << s.error().message();
      const char* want = ms ? c.microsoft : c.freetds;
      // A null expectation means the value needs no escape, so it appears as "{" + value + "}" for
      // both drivers.
      const std::string braced = want != nullptr ? std::string(want) : "{" + c.value + "}";
      EXPECT_THAT(*s, HasSubstr("UID=" + braced + ";PWD=" + braced + ";Database=" + braced + ";"));
    }
  }
}

// Every case edits one field of Base() and must fail with a message that contains the given text.
TEST(ConnectionStringTest, RejectsWhatTheDriverCannotTake) {
  struct Case {
    const char* name;
    void (*edit)(ConnParams&);
    const char* error;
  };
  const Case cases[] = {
      {"empty host", [](ConnParams& p) { p.host.clear(); }, "host is empty"},
      {"host with ;", [](ConnParams& p) { p.host = "db1;UID=sa"; }, "host"},
      {"host as instance", [](ConnParams& p) { p.host = "db1\\SQLEXPRESS"; }, "host"},
      {"port 0", [](ConnParams& p) { p.port = 0; }, "port 0 is out of range"},
      {"port too big", [](ConnParams& p) { p.port = 65536; }, "out of range"},
      {"empty user", [](ConnParams& p) { p.user.clear(); }, "user is empty"},
      {"user with newline", [](ConnParams& p) { p.user = "a\nb"; }, "user contains control"},
      {"password ends a braced value", [](ConnParams& p) { p.password = "a};Database=x"; },
       "password contains \"};\""},
      {"password with NUL", [](ConnParams& p) { p.password = std::string("a\0b", 3); },
       "password contains control"},
      {"database too long", [](ConnParams& p) { p.database = std::string(129, 'd'); },
       "database is longer than 128 characters"},
      {"user of 129 accented characters",
       [](ConnParams& p) {
         p.user.clear();
         for (int i = 0; i < 129; ++i) p.user += "é";
       },
       "user is longer than 128 characters"},
      {"password of 129 UTF-16 code units",
       [](ConnParams& p) {
         // One 'x' plus 64 characters of two UTF-16 units each gives 1 + 128 = 129 units, one over
         // the limit, even though the accented case shows that 128 characters pass.
         p.password = "x";
         for (int i = 0; i < 64; ++i) p.password += "\U0001F600";
       },
       "password is longer than 128 characters"},
      {"user ends a braced value", [](ConnParams& p) { p.user = "u};x"; }, "user contains \"};\""},
      {"database ends a braced value", [](ConnParams& p) { p.database = "};"; },
       "database contains \"};\""},
      {"no login time-out", [](ConnParams& p) { p.login_timeout = std::chrono::seconds(0); },
       "login time-out"},
      {"CA without encryption", [](ConnParams& p) { p.ca_file = "/etc/ca.pem"; },
       "CA file needs required encryption"},
      {"driver injection", [](ConnParams& p) { p.driver = "x};UID={sa"; }, "driver contains"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnParams p = Base();
    c.edit(p);
    auto s = ConnectionString(p);
    ASSERT_FALSE(s.has_value());
    EXPECT_THAT(s.error().message(), HasSubstr(c.error));
    // The password-case value must not leak into any error message, whichever field failed.
    EXPECT_THAT(s.error().message(), Not(HasSubstr("a};Database")));  // never the password
  }
}

TEST(ConnParamsFromUrlTest, ReadsTheAgentsUrls) {
  auto p = ConnParamsFromUrl(
      "sqlserver://monitor:@db1:1433?ApplicationIntent=ReadOnly&app+name=ZLX&database=master&"
      "dial+timeout=15");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->host, "db1");
  EXPECT_EQ(p->port, 1433);
  EXPECT_EQ(p->user, "monitor");
  EXPECT_EQ(p->password, "");
  EXPECT_EQ(p->database, "master");
  EXPECT_EQ(p->app_name, "ZLX");
  EXPECT_EQ(p->login_timeout, std::chrono::seconds(15));
  EXPECT_TRUE(p->read_only_intent);
  EXPECT_EQ(p->encryption, Encryption::kRequest);

  struct Case {
    const char* url;
    Encryption enc;
    const char* ca;
    const char* host;
    const char* password;
  };
  // Percent escapes decode (%40 to '@', %3A to ':'), and a bracketed IPv6 host loses its brackets.
  // With encrypt=true, ca_file is "system" unless certificate= or TrustServerCertificate=true is
  // given, and encrypt=disable gives kOff.
  const Case cases[] = {
      {"sqlserver://u:p%40ss%3Aw@[::1]:1433?app+name=ZLX&dial+timeout=15", Encryption::kRequest, "",
       "::1", "p@ss:w"},
      {"sqlserver://u:p@h:1?TrustServerCertificate=true&encrypt=true", Encryption::kRequire, "",
       "h", "p"},
      {"sqlserver://u:p@h:1?certificate=%2Fetc%2Fca.pem&encrypt=true", Encryption::kRequire,
       "/etc/ca.pem", "h", "p"},
      {"sqlserver://u:p@h:1?encrypt=true", Encryption::kRequire, "system", "h", "p"},
      {"sqlserver://u:p@h:1?encrypt=disable", Encryption::kOff, "", "h", "p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto q = ConnParamsFromUrl(c.url);
    ASSERT_TRUE(q.has_value()) << q.error().message();
    EXPECT_EQ(q->encryption, c.enc);
    EXPECT_EQ(q->ca_file, c.ca);
    EXPECT_EQ(q->host, c.host);
    EXPECT_EQ(q->password, c.password);
  }
}

TEST(ConnParamsFromUrlTest, Errors) {
  // Each pair is a URL and a piece of the error it must produce: wrong scheme, non-numeric port,
  // unknown intent or encrypt value, bad percent escape, unclosed bracket, empty user.
  const std::pair<const char*, const char*> cases[] = {
      {"mysql://u:p@h:1", "sqlserver://"},
      {"sqlserver://u:p@h:x", "bad port"},
      {"sqlserver://u:p@h:1?ApplicationIntent=Readonlyy", "ApplicationIntent must be"},
      {"sqlserver://u:p@h:1?encrypt=maybe", "encrypt must be"},
      {"sqlserver://u:p%zz@h:1", "bad escape in the password"},
      {"sqlserver://u:p@[::1:1", "unclosed ["},
      {"sqlserver://:p@h:1", "user is empty"},
  };
  for (auto [url, error] : cases) {
    SCOPED_TRACE(url);
    auto p = ConnParamsFromUrl(url);
    ASSERT_FALSE(p.has_value());
    EXPECT_THAT(p.error().message(), HasSubstr(error));
  }
}

}  // namespace
}  // namespace zv::db
