// National-language and system queries: the built-in collating tables, case
// mapping, country and code page from the locale, locale-derived tables,
// error classification, memory, version and date.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "kesdb32.h"
#include "os/nls_tables.h"
#include "os/posix_internal.h"
#include "os/services.h"

namespace {

// Sets LC_ALL for the life of the object.
class ScopedLocale {
 public:
  // Keeps a copy of the present LC_ALL before replacing it. The copy is needed because setenv may
  // invalidate the pointer that getenv returned. had_ records whether the variable existed at all.
  explicit ScopedLocale(const char* name) {
    const char* old = std::getenv("LC_ALL");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("LC_ALL", name, 1);
  }
  // Puts the environment back as it was found. Locales set in nested scopes unwind in reverse
  // order, so each test leaves LC_ALL as it found it.
  ~ScopedLocale() {
    if (had_) {
      setenv("LC_ALL", old_.c_str(), 1);
    } else {
      unsetenv("LC_ALL");
    }
  }

 private:
  // When false, LC_ALL was absent, and the destructor removes it instead of setting it to an empty
  // string, which is a different state.
  bool had_;
  std::string old_;
};

TEST(NlsTest, BuiltInTableA) {
  uint8_t t[256];
  ASSERT_EQ(KesGetSortSequenceTable(850, 0, t, 0x80), 0u);
  EXPECT_EQ(t[0x81], 0x55);
  EXPECT_EQ(t[0x61], 0x41);
  EXPECT_EQ(t[0x7B], 0x7B);
  // Every listed group, and the count of entries that differ from their
  // index: 26 lower-case letters and 71 more.
  struct Group {
    uint8_t weight;
    // Read up to the terminating zero, so code 0 cannot be listed in a group.
    const char* codes;
  };
  const Group kGroups[] = {
      {0x21, "\xAD"},
      {0x22, "\xAE\xAF"},
      {0x24, "\x9C\x9F\xBD\xBE\xCF"},
      {0x3F, "\xA8"},
      {0x41, "\x83\x84\x85\x86\x8E\x8F\x91\x92\xA0\xB5\xB6\xB7\xC6\xC7"},
      {0x43, "\x80\x87"},
      {0x44, "\xD0\xD1"},
      {0x45, "\x82\x88\x89\x8A\x90\xD2\xD3\xD4"},
      {0x49, "\x8B\x8C\x8D\xA1\xD5\xD6\xD7\xD8\xDE"},
      {0x4E, "\xA4\xA5"},
      {0x4F, "\x93\x94\x95\x99\x9B\x9D\xA2\xE0\xE2\xE3\xE4\xE5"},
      {0x53, "\xE1"},
      {0x55, "\x81\x96\x97\x9A\xA3\xE9\xEA\xEB"},
      {0x59, "\x98\xEC\xED"},
      {0xE8, "\xE7"},
  };
  int listed = 0;
  for (const Group& g : kGroups) {
    // The casts to uint8_t matter where char is signed: code 0x81 would otherwise become a
    // negative index into t.
    for (const char* p = g.codes; *p != '\0'; ++p) {
      SCOPED_TRACE(static_cast<int>(static_cast<uint8_t>(*p)));
      EXPECT_EQ(t[static_cast<uint8_t>(*p)], g.weight);
      ++listed;
    }
  }
  // Checks the list above rather than the table: a code dropped from a group would change this
  // count. With all 71 confirmed, the total below shows that no unlisted entry differs from its
  // index, apart from the 26 letters.
  EXPECT_EQ(listed, 71);
  int differing = 0;
  for (int i = 0; i < 256; ++i) differing += t[i] != i;
  EXPECT_EQ(differing, 26 + 71);
}

TEST(NlsTest, BuiltInTableB) {
  uint8_t t[256];
  ASSERT_EQ(KesGetSortSequenceTable(1252, 0, t, 0x81), 0u);
  struct Case {
    uint8_t code;
    uint8_t weight;
  };
  constexpr Case kCases[] = {{0xE9, 0xC9}, {0xF7, 0xF7}, {0xD7, 0xD7}, {0xFF, 0x9F},
                             {0x9A, 0x8A}, {0x9C, 0x8C}, {0xE0, 0xC0}, {0xFE, 0xDE},
                             {0x61, 0x41}, {0x7A, 0x5A}, {0x7B, 0x7B}, {0xDF, 0xDF}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(t[c.code], c.weight);
  }
  int differing = 0;
  for (int i = 0; i < 256; ++i) differing += t[i] != i;
  // 26 ASCII letters, then 30 for the codes 0xE0 to 0xFE without 0xF7 (31 less one), then 3 for
  // 0x9A, 0x9C and 0xFF. A stray change to an entry that kCases does not sample would still alter
  // the sum.
  EXPECT_EQ(differing, 26 + 30 + 3);
}

// The code page and the last argument together pick a built-in table: 850 with 0x80 gives one and
// 1252 with 0x81 the other. A different pairing must fall through to a table made for the country,
// which is where unknown countries and code pages are refused.
TEST(NlsTest, OtherSelectsAskTheSystem) {
  uint8_t t[256];
  // 850 with 0x81 is not table A: the locale's own table answers.
  ASSERT_EQ(KesGetSortSequenceTable(850, 1, t, 0x81), 0u);
  EXPECT_NE(std::memcmp(t, kes::kCollateTableA.data(), 256), 0);
  EXPECT_EQ(t[uint8_t{'a'}], t[uint8_t{'A'}]);
  EXPECT_EQ(KesGetSortSequenceTable(850, 0, nullptr, 0x80), DBE_NULL_POINTER);
  EXPECT_EQ(KesGetSortSequenceTable(850, 999, t, 0), KES_ERROR_NO_COUNTRY_OR_CODEPAGE);
  EXPECT_EQ(KesGetSortSequenceTable(77777, 1, t, 0), KES_ERROR_NO_COUNTRY_OR_CODEPAGE);
}

// Each buffer starts as ten bytes of 0x7F, so a byte written beyond the permitted length shows up
// as a changed 0x7F.
TEST(NlsTest, UpperCaseZeroFill) {
  struct Case {
    uint32_t max_length;
    uint32_t zero_fill;
    const char* text;
    const char* want;  // 10 bytes
  };
  // With length 4 and "a", the letter is mapped, bytes 1 to 3 become zero and bytes 4 to 9 stay
  // 0x7F. With length 1 and "ab", only the first letter changes and nothing is filled, since the
  // limit is reached before the terminator. An empty text is left wholly alone even when filling
  // is asked for.
  const Case kCases[] = {
      {10, 1, "ab", "AB\0\0\0\0\0\0\0\0"},
      {10, 0, "ab", "AB\0\x7F\x7F\x7F\x7F\x7F\x7F\x7F"},
      {1, 1, "ab", "Ab\0\x7F\x7F\x7F\x7F\x7F\x7F\x7F"},
      {2, 1, "ab", "AB\0\x7F\x7F\x7F\x7F\x7F\x7F\x7F"},
      {4, 1, "a", "A\0\0\0\x7F\x7F\x7F\x7F\x7F\x7F"},
      {0, 1, "ab", "ab\0\x7F\x7F\x7F\x7F\x7F\x7F\x7F"},
      {10, 1, "", "\0\x7F\x7F\x7F\x7F\x7F\x7F\x7F\x7F\x7F"},
      {10, 1, "x1_y", "X1_Y\0\0\0\0\0\0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text) + "/" + std::to_string(c.max_length) + "/" +
                 std::to_string(c.zero_fill));
    char buf[10];
    std::memset(buf, 0x7F, sizeof buf);
    std::memcpy(buf, c.text, std::strlen(c.text) + 1);
    EXPECT_EQ(KesUpperCaseO(buf, c.max_length, c.zero_fill), 0u);
    // memcmp over all ten bytes, because the expected values hold zero bytes at which a string
    // comparison would stop.
    EXPECT_EQ(std::memcmp(buf, c.want, 10), 0);
  }
  EXPECT_EQ(KesUpperCaseO(nullptr, 10, 1), DBE_NULL_POINTER);
}

TEST(NlsTest, CountryAndCodePageFromTheLocale) {
  struct Case {
    const char* locale;
    uint32_t country;
    uint32_t code_page;
  };
  // The territory outweighs the language, but a language alone is enough: "de" still gives 49.
  // Canada depends on the language, 2 for fr_CA and 1 for en_CA, and an unknown territory gives 1.
  // The charset part picks the code page whatever its spelling or "@" suffix; UTF-8 and EUC-JP end
  // up at 850.
  constexpr Case kCases[] = {
      {"C", 1, 850},
      {"POSIX", 1, 850},
      {"C.UTF-8", 1, 850},
      {"en_US.UTF-8", 1, 850},
      {"de_DE.UTF-8", 49, 850},
      {"de_DE.ISO-8859-1", 49, 819},
      {"de_DE.iso885915@euro", 49, 923},
      {"fr_FR.ISO-8859-1", 33, 819},
      {"fr_CA.UTF-8", 2, 850},
      {"en_CA.UTF-8", 1, 850},
      {"es_MX.UTF-8", 3, 850},
      {"ru_RU.KOI8-R", 7, 878},
      {"pl_PL.CP1250", 48, 1250},
      {"en_GB.CP1252", 44, 1252},
      {"ja_JP.EUC-JP", 81, 850},
      {"de.UTF-8", 49, 850},
      {"xx_QQ.UTF-8", 1, 850},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.locale);
    ScopedLocale loc(c.locale);
    // Zero on input asks for the locale's value. Both are reset for each row, since a value left
    // from the previous row would count as a caller's choice.
    uint32_t cp = 0, country = 0;
    EXPECT_EQ(KesGetCountryInfo(&cp, &country, 0), 0u);
    EXPECT_EQ(country, c.country);
    EXPECT_EQ(cp, c.code_page);
  }
  ScopedLocale loc("de_DE.UTF-8");
  // Nonzero values are the caller's own choice and must come back unchanged, although this locale
  // would give 850 and 49.
  uint32_t cp = 1252, country = 33;
  EXPECT_EQ(KesGetCountryInfo(&cp, &country, 0), 0u);
  EXPECT_EQ(cp, 1252u);
  EXPECT_EQ(country, 33u);
  cp = 0;
  country = 999;
  EXPECT_EQ(KesGetCountryInfo(&cp, &country, 0), KES_ERROR_NO_COUNTRY_OR_CODEPAGE);
  EXPECT_EQ(KesGetCountryInfo(nullptr, &country, 0), DBE_NULL_POINTER);
  EXPECT_EQ(KesGetCountryInfo(&cp, nullptr, 0), DBE_NULL_POINTER);
}

TEST(NlsTest, UpperCaseMappingOfCodePages) {
  struct Case {
    uint32_t code_page;
    uint8_t from;
    uint8_t to;
  };
  constexpr Case kCases[] = {
      {1252, 0xE9, 0xC9},  // e acute
      {1252, 0xFF, 0x9F},  // y diaeresis
      {1252, 0x9A, 0x8A},  // s caron
      {1252, 0xF7, 0xF7},  // division sign
      {1252, 0xDF, 0xDF},  // sharp s has no single capital
      {850, 0x81, 0x9A},   // u diaeresis
      {850, 0x82, 0x90},   // e acute
      {850, 0x87, 0x80},   // c cedilla
      {850, 0xA4, 0xA5},   // n tilde
      {850, 0x98, 0x98},   // y diaeresis: no capital in 850
      {850, 0xE1, 0xE1},   // sharp s
      {819, 0xE4, 0xC4},   // a diaeresis
      {878, 0xC1, 0xE1},   // KOI8-R cyrillic a
      {850, 'q', 'Q'},    {850, '{', '{'},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.code_page) + ":" + std::to_string(c.from));
    uint8_t t[256];
    ASSERT_EQ(kes::LocaleUpperTable(c.code_page, t), 0u);
    EXPECT_EQ(t[c.from], c.to);
  }
  // An unknown code page reports an error yet still fills the ASCII part of the table, so a caller
  // that goes on after the error can map plain letters.
  uint8_t t[256];
  EXPECT_EQ(kes::LocaleUpperTable(77777, t), KES_ERROR_NO_COUNTRY_OR_CODEPAGE);
  EXPECT_EQ(t[uint8_t{'z'}], 'Z');  // ASCII still maps
}

TEST(NlsTest, UpperCaseFollowsTheCurrentCodePage) {
  {
    ScopedLocale loc("de_DE.ISO-8859-1");
    // The literal is split because a hex escape takes in every hex digit that follows: "\xdf"
    // joined to "e" would be read as the single escape \xdfe.
    char text[] =
        "gr\xfc\xdf"
        "e \xe9";  // grüße é in ISO-8859-1
    EXPECT_EQ(KesUpperCaseO(text, 20, 0), 0u);
    EXPECT_STREQ(text,
                 "GR\xdc\xdf"
                 "E \xc9");
  }
  {
    // The same call now reads its bytes as code page 850, where 0x81 maps to 0x9A. The mapping
    // therefore has to follow a change of locale within one process.
    ScopedLocale loc("en_US.UTF-8");  // code page 850
    char text[] = "\x81\x82\x87x";
    EXPECT_EQ(KesUpperCaseO(text, 20, 0), 0u);
    EXPECT_STREQ(text, "\x9a\x90\x80X");
  }
}

TEST(NlsTest, LocaleCollatingTablesWeighCaseAndAccentsAlike) {
  struct Case {
    const char* locale;
    uint32_t code_page;
  };
  // Code page 0 leaves the choice to the locale, giving 819 and 850 for the first two rows; the
  // last row names 1252 itself. That covers three different code pages.
  constexpr Case kCases[] = {{"de_DE.ISO-8859-1", 0}, {"fr_FR.UTF-8", 0}, {"C", 1252}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.locale);
    ScopedLocale loc(c.locale);
    uint32_t cp = c.code_page, country = 0;
    // Resolves a zero code page to the real one, which the accent checks below need in order to
    // pick the right byte codes. 819 and 1252 share the codes used here, so only 850 is told
    // apart.
    ASSERT_EQ(KesGetCountryInfo(&cp, &country, 0), 0u);
    uint8_t t[256];
    ASSERT_EQ(KesGetSortSequenceTable(c.code_page, 0, t, 0), 0u);
    // Byte 0 weighs least, so a key of zero bytes is a low key.
    for (int b = 1; b < 256; ++b) EXPECT_GT(t[b], t[0]) << b;
    for (int b = 'a'; b <= 'z'; ++b) EXPECT_EQ(t[b], t[b - 0x20]);
    // Stops before 'Z' because each step compares a letter with the next one.
    for (int b = 'A'; b < 'Z'; ++b) EXPECT_LT(t[b], t[b + 1]);
    EXPECT_LT(t[uint8_t{'9'}], t[uint8_t{'A'}]);
    EXPECT_LT(t[uint8_t{' '}], t[uint8_t{'0'}]);
    // e acute and E, u diaeresis and U weigh the same in the code page.
    uint8_t e_acute = cp == 850 ? 0x82 : 0xE9;
    uint8_t e_acute_upper = cp == 850 ? 0x90 : 0xC9;
    uint8_t u_diaeresis = cp == 850 ? 0x81 : 0xFC;
    EXPECT_EQ(t[e_acute], t[uint8_t{'E'}]);
    EXPECT_EQ(t[e_acute_upper], t[uint8_t{'e'}]);
    EXPECT_EQ(t[u_diaeresis], t[uint8_t{'u'}]);
    // Control characters keep weights of their own.
    EXPECT_NE(t[1], t[2]);
  }
  // Built once, then served from the cache unchanged.
  uint8_t a[256], b[256];
  ASSERT_EQ(KesGetSortSequenceTable(819, 49, a, 0), 0u);
  ASSERT_EQ(KesGetSortSequenceTable(819, 49, b, 0), 0u);
  EXPECT_EQ(std::memcmp(a, b, 256), 0);
  // Swedish puts a diaeresis after z; German weighs it as a.
  uint8_t sv[256];
  // Same code page, different country: a cached table has to be told apart by country as well, or
  // Swedish would be answered with the German table built just above.
  ASSERT_EQ(KesGetSortSequenceTable(819, 46, sv, 0), 0u);
  EXPECT_EQ(a[0xE4], a[uint8_t{'a'}]);
  EXPECT_GT(sv[0xE4], sv[uint8_t{'z'}]);
}

TEST(NlsTest, ExtendedErrorClassifies) {
  // The three outputs start at 7 so that the first call can show it leaves them untouched for this
  // code while still returning 0. It has to run before the loop, which overwrites them.
  uint32_t code = DBE_NULL_POINTER, cls = 7, act = 7, loc = 7;
  EXPECT_EQ(KesGetExtendedError(&code, &cls, &act, &loc), 0u);
  EXPECT_EQ(cls, 7u);
  EXPECT_EQ(act, 7u);
  EXPECT_EQ(loc, 7u);
  struct Case {
    uint32_t code;
    uint32_t cls, act, loc;
  };
  constexpr Case kCases[] = {
      {2, 8, 3, 2},   {32, 2, 2, 2},   {33, 10, 2, 2},   {8, 1, 4, 5},
      {80, 12, 3, 2}, {640, 15, 1, 1}, {7777, 13, 4, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    code = c.code;
    EXPECT_EQ(KesGetExtendedError(&code, &cls, &act, &loc), 0u);
    EXPECT_EQ(cls, c.cls);
    EXPECT_EQ(act, c.act);
    EXPECT_EQ(loc, c.loc);
  }
  EXPECT_EQ(KesGetExtendedError(nullptr, &cls, &act, &loc), DBE_NULL_POINTER);
  EXPECT_EQ(KesGetExtendedError(&code, &cls, &act, nullptr), DBE_NULL_POINTER);
}

TEST(NlsTest, MemoryVersionAndDate) {
  // This call returns its figure directly, not an error code, so the 0 expected for argument 1 is
  // a result rather than a success.
  EXPECT_EQ(KesGetMemoryAvail(1), 0u);
  EXPECT_GE(KesGetMemoryAvail(0), 147456u);
  uint32_t version = 0;
  EXPECT_EQ(KesGetVersion(&version), 0u);
  EXPECT_GE(version, 200u);  // kernel 2.0 and later
  EXPECT_EQ(KesGetVersion(nullptr), DBE_NULL_POINTER);
  kes::LocalDate d{};
  ASSERT_EQ(kes::Today(&d), 0u);
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  // tm_year counts from 1900, while LocalDate holds the full year.
  EXPECT_EQ(d.year, static_cast<uint32_t>(tm.tm_year + 1900));
  EXPECT_GE(d.month, 1u);
  EXPECT_LE(d.month, 12u);
  EXPECT_GE(d.day, 1u);
  EXPECT_LE(d.day, 31u);
}

}  // namespace
