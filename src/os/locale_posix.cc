// National-language support for the POSIX platform: the current country and
// code page, the upper-case mapping of a code page and the collating table
// of a code page and country, all derived from real locale data.
//
// Where the facts come from:
//  - The current locale is the first non-empty one of LC_ALL, LC_CTYPE and
//    LANG ("language_TERRITORY.codeset@modifier"), read from the environment
//    each time it is asked for (the result is cached per locale name).
//  - Country: the territory's telephone country code as the engine's
//    interface numbers countries (en_US 1, fr_CA 2, Latin America 3, de_DE
//    49, fr_FR 33, ...); a locale without a territory takes its language's
//    home country; "C", "POSIX" and unknown territories give 1.
//  - Code page: the locale's single-byte code set (ISO-8859-1 is code page
//    819, ISO-8859-15 923, CP1252 1252, KOI8-R 878, ...). UTF-8, C, POSIX and
//    any multi-byte code set give 850, the engine's traditional default.
//  - Case mapping of a code page: every byte is decoded with iconv, mapped
//    with towupper() under the C library's Unicode-aware C.UTF-8 ctype, and
//    encoded back; a byte whose capital is not in the code page stays as it
//    is. ASCII letters always map; should the code page be unknown to iconv,
//    only they do.
//  - Collating table of a code page and country: the 256 decoded characters
//    are ranked by ICU's collator for the country's language at primary
//    strength, so letters that differ only in case or accent weigh the same.
//    Equal-ranked characters share a weight; weights rise from 0 with the
//    rank. Byte 0, characters ICU ignores at this strength (controls, soft
//    hyphen) and bytes the code page leaves undefined each keep a weight of
//    their own, lowest of all, in byte order.
//
// Tables are built once per code page (and country) and kept for the life of
// the process, so a case mapping costs no allocation after the first one.
// The two built-in tables of nls_tables.h are served by nls.cc, not here.
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <unicode/ucol.h>
#include <unicode/utf16.h>
#include <wctype.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kesdb32.h"
#include "os/posix_internal.h"

namespace kes {
namespace {

// --- Countries ---------------------------------------------------------

struct Country {
  char territory[3];
  char language[4];  // the language whose collation the country uses
  uint32_t code;     // telephone country code as the interface numbers it
};

// The first entry of a code is the one used to collate for that code.
constexpr Country kCountries[] = {
    {"US", "en", 1},   {"CA", "fr", 2},   {"MX", "es", 3},   {"AR", "es", 3},   {"CL", "es", 3},
    {"CO", "es", 3},   {"PE", "es", 3},   {"VE", "es", 3},   {"RU", "ru", 7},   {"ZA", "en", 27},
    {"GR", "el", 30},  {"NL", "nl", 31},  {"BE", "nl", 32},  {"FR", "fr", 33},  {"ES", "es", 34},
    {"HU", "hu", 36},  {"IT", "it", 39},  {"RO", "ro", 40},  {"CH", "de", 41},  {"AT", "de", 43},
    {"GB", "en", 44},  {"DK", "da", 45},  {"SE", "sv", 46},  {"NO", "nb", 47},  {"PL", "pl", 48},
    {"DE", "de", 49},  {"BR", "pt", 55},  {"AU", "en", 61},  {"NZ", "en", 64},  {"JP", "ja", 81},
    {"KR", "ko", 82},  {"CN", "zh", 86},  {"TR", "tr", 90},  {"TW", "zh", 88},  {"PT", "pt", 351},
    {"LU", "fr", 352}, {"IE", "en", 353}, {"IS", "is", 354}, {"FI", "fi", 358}, {"BG", "bg", 359},
    {"LT", "lt", 370}, {"LV", "lv", 371}, {"EE", "et", 372}, {"BY", "be", 375}, {"UA", "uk", 380},
    {"HR", "hr", 385}, {"SI", "sl", 386}, {"CZ", "cs", 420}, {"SK", "sk", 421}, {"IL", "he", 972},
};

// Home country of a language given without a territory.
struct LanguageHome {
  char language[4];
  uint32_t code;
};
constexpr LanguageHome kLanguageHomes[] = {
    {"en", 1},   {"ru", 7},   {"el", 30},  {"nl", 31},  {"fr", 33},  {"es", 34},  {"hu", 36},
    {"it", 39},  {"ro", 40},  {"da", 45},  {"sv", 46},  {"nb", 47},  {"nn", 47},  {"no", 47},
    {"pl", 48},  {"de", 49},  {"ja", 81},  {"ko", 82},  {"zh", 86},  {"tr", 90},  {"pt", 351},
    {"is", 354}, {"fi", 358}, {"bg", 359}, {"lt", 370}, {"lv", 371}, {"et", 372}, {"be", 375},
    {"uk", 380}, {"hr", 385}, {"sl", 386}, {"cs", 420}, {"sk", 421}, {"he", 972},
};

const Country* CountryByCode(uint32_t code) {
  for (const Country& c : kCountries) {
    if (c.code == code) return &c;
  }
  return nullptr;
}

// --- Code pages --------------------------------------------------------

struct CodeSet {
  const char* name;  // upper case, without '-' and '_'
  uint32_t code_page;
};
constexpr CodeSet kCodeSets[] = {
    {"ISO88591", 819}, {"ISO885915", 923}, {"ISO88592", 912},  {"ISO88593", 913},
    {"ISO88594", 914}, {"ISO88595", 915},  {"ISO88596", 1089}, {"ISO88597", 813},
    {"ISO88598", 916}, {"ISO88599", 920},  {"ISO885913", 921}, {"KOI8R", 878},
    {"KOI8U", 1168},   {"LATIN1", 819},    {"LATIN9", 923},    {"LATIN2", 912},
};

// The iconv name of a code page (for those whose number is no "CPnnn").
const char* IsoName(uint32_t code_page) {
  switch (code_page) {
    case 819:
      return "ISO-8859-1";
    case 923:
      return "ISO-8859-15";
    case 912:
      return "ISO-8859-2";
    case 913:
      return "ISO-8859-3";
    case 914:
      return "ISO-8859-4";
    case 915:
      return "ISO-8859-5";
    case 1089:
      return "ISO-8859-6";
    case 813:
      return "ISO-8859-7";
    case 916:
      return "ISO-8859-8";
    case 920:
      return "ISO-8859-9";
    case 921:
      return "ISO-8859-13";
    case 878:
      return "KOI8-R";
    case 1168:
      return "KOI8-U";
    default:
      return nullptr;
  }
}

constexpr uint32_t kDefaultCodePage = 850;

// Code page of a code set name as a locale spells it ("ISO-8859-1",
// "iso88591", "CP1252", "UTF-8"). Multi-byte and unknown sets give 850.
uint32_t CodePageOfCodeSet(const char* codeset) {
  char norm[32];
  size_t n = 0;
  for (const char* p = codeset; *p != '\0' && n + 1 < sizeof norm; ++p) {
    char c = *p;
    if (c == '-' || c == '_') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
    norm[n++] = c;
  }
  norm[n] = '\0';
  for (const CodeSet& s : kCodeSets) {
    if (std::strcmp(norm, s.name) == 0) return s.code_page;
  }
  uint32_t number = 0;
  const char* digits = nullptr;
  if (std::strncmp(norm, "CP", 2) == 0) digits = norm + 2;
  if (std::strncmp(norm, "IBM", 3) == 0) digits = norm + 3;
  if (std::strncmp(norm, "WINDOWS", 7) == 0) digits = norm + 7;
  if (digits != nullptr && *digits != '\0') {
    for (const char* p = digits; *p != '\0'; ++p) {
      if (*p < '0' || *p > '9' || number > 100000) return kDefaultCodePage;
      number = number * 10 + static_cast<uint32_t>(*p - '0');
    }
    // Single-byte code pages only; 932, 936, 949 and 950 are double-byte.
    if (number == 932 || number == 936 || number == 949 || number == 950) {
      return kDefaultCodePage;
    }
    return number;
  }
  return kDefaultCodePage;
}

// Opens a converter between the code page and wchar_t in the given
// direction; (iconv_t)-1 when iconv does not know the code page.
iconv_t OpenConverter(uint32_t code_page, bool to_wide) {
  char names[2][16];
  int count = 0;
  if (const char* iso = IsoName(code_page)) {
    std::snprintf(names[count++], sizeof names[0], "%s", iso);
  } else {
    std::snprintf(names[count++], sizeof names[0], "CP%u", code_page);
    std::snprintf(names[count++], sizeof names[0], "IBM%u", code_page);
  }
  for (int i = 0; i < count; ++i) {
    iconv_t cd = to_wide ? iconv_open("WCHAR_T", names[i]) : iconv_open(names[i], "WCHAR_T");
    if (cd != reinterpret_cast<iconv_t>(-1)) return cd;
  }
  return reinterpret_cast<iconv_t>(-1);
}

// The 256 characters of a code page; defined[b] is false where the code page
// leaves byte b undefined.
struct Decoded {
  wchar_t chars[256];
  bool defined[256];
};

bool DecodeCodePage(uint32_t code_page, Decoded* out) {
  iconv_t cd = OpenConverter(code_page, true);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  for (int b = 0; b < 256; ++b) {
    char in = static_cast<char>(b);
    char* in_p = &in;
    size_t in_left = 1;
    wchar_t wc[2] = {0, 0};
    char* out_p = reinterpret_cast<char*>(wc);
    size_t out_left = sizeof wc;
    (void)iconv(cd, nullptr, nullptr, nullptr, nullptr);
    size_t r = iconv(cd, &in_p, &in_left, &out_p, &out_left);
    bool ok =
        r != static_cast<size_t>(-1) && in_left == 0 && out_left == sizeof wc - sizeof(wchar_t);
    out->chars[b] = ok ? wc[0] : 0;
    out->defined[b] = ok;
  }
  iconv_close(cd);
  return true;
}

// The Unicode-aware ctype the case mapping uses, whatever the process's own
// locale is; null when the system has none.
locale_t UnicodeCtype() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

void AsciiUpperTable(uint8_t table[256]) {
  for (int b = 0; b < 256; ++b)
    table[b] = static_cast<uint8_t>(b >= 'a' && b <= 'z' ? b - 0x20 : b);
}

// Builds the upper-case mapping of a code page. False (with the ASCII
// mapping in `table`) when the code page is unknown.
bool BuildUpperTable(uint32_t code_page, uint8_t table[256]) {
  AsciiUpperTable(table);
  Decoded dec;
  locale_t ctype = UnicodeCtype();
  if (ctype == static_cast<locale_t>(nullptr) || !DecodeCodePage(code_page, &dec)) return false;
  iconv_t cd = OpenConverter(code_page, false);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  for (int b = 0x80; b < 256; ++b) {
    if (!dec.defined[b]) continue;
    wchar_t up = static_cast<wchar_t>(towupper_l(static_cast<wint_t>(dec.chars[b]), ctype));
    if (up == dec.chars[b]) continue;
    char* in_p = reinterpret_cast<char*>(&up);
    size_t in_left = sizeof up;
    char out[4];
    char* out_p = out;
    size_t out_left = sizeof out;
    (void)iconv(cd, nullptr, nullptr, nullptr, nullptr);
    size_t r = iconv(cd, &in_p, &in_left, &out_p, &out_left);
    if (r != static_cast<size_t>(-1) && in_left == 0 && out_left == sizeof out - 1) {
      table[b] = static_cast<uint8_t>(out[0]);
    }
  }
  iconv_close(cd);
  return true;
}

// Builds the collating table of a code page under the collation of
// `icu_locale` ("de_DE").
bool BuildCollateTable(uint32_t code_page, const char* icu_locale, uint8_t table[256]) {
  Decoded dec;
  if (!DecodeCodePage(code_page, &dec)) return false;
  UErrorCode status = U_ZERO_ERROR;
  UCollator* coll = ucol_open(icu_locale, &status);
  if (U_FAILURE(status)) return false;
  ucol_setStrength(coll, UCOL_PRIMARY);

  struct Entry {
    uint8_t byte;
    uint8_t own;  // 1: keeps a weight of its own, ranked first in byte order
    uint8_t key_length;
    uint8_t key[29];
  };
  static_assert(sizeof(Entry) == 32);
  Entry entries[256];
  for (int b = 0; b < 256; ++b) {
    Entry& e = entries[b];
    e.byte = static_cast<uint8_t>(b);
    e.own = 1;
    e.key_length = 0;
    if (b == 0 || !dec.defined[b]) continue;
    UChar text[2];
    int32_t length = 0;
    UBool error = false;
    U16_APPEND(text, length, 2, static_cast<UChar32>(dec.chars[b]), error);
    if (error) continue;
    uint8_t key[64];
    int32_t n = ucol_getSortKey(coll, text, length, key, sizeof key);
    // At primary strength the key is the primary weights and a 0 byte; an
    // ignorable character has no primary weights.
    if (n <= 1 || n > static_cast<int32_t>(sizeof e.key)) continue;
    e.own = 0;
    e.key_length = static_cast<uint8_t>(n);
    std::memcpy(e.key, key, static_cast<size_t>(n));
  }
  ucol_close(coll);

  std::sort(entries, entries + 256, [](const Entry& a, const Entry& b) {
    if (a.own != b.own) return a.own > b.own;
    if (a.own) return a.byte < b.byte;
    int c = std::memcmp(a.key, b.key, std::min(a.key_length, b.key_length));
    if (c != 0) return c < 0;
    if (a.key_length != b.key_length) return a.key_length < b.key_length;
    return a.byte < b.byte;
  });
  int weight = -1;
  const Entry* previous = nullptr;
  for (const Entry& e : entries) {
    bool same = previous != nullptr && !e.own && !previous->own &&
                e.key_length == previous->key_length &&
                std::memcmp(e.key, previous->key, e.key_length) == 0;
    if (!same) ++weight;
    table[e.byte] = static_cast<uint8_t>(weight);
    previous = &e;
  }
  return true;
}

// --- The current locale ------------------------------------------------

struct LocaleFacts {
  uint32_t country;
  uint32_t code_page;
  char collation[16];  // ICU locale name, "de_DE"
};

// Works out the facts of a locale name such as "de_DE.ISO-8859-1@euro".
LocaleFacts ParseLocale(const char* name) {
  LocaleFacts f{1, kDefaultCodePage, "en_US"};
  if (name == nullptr || std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0 ||
      std::strncmp(name, "C.", 2) == 0) {
    return f;
  }
  char language[4] = "";
  char territory[3] = "";
  const char* p = name;
  size_t n = 0;
  while (*p >= 'a' && *p <= 'z' && n < 3) language[n++] = *p++;
  language[n] = '\0';
  if (n < 2 || (*p != '\0' && *p != '_' && *p != '.' && *p != '@')) return f;
  if (*p == '_' && p[1] >= 'A' && p[1] <= 'Z' && p[2] >= 'A' && p[2] <= 'Z') {
    territory[0] = p[1];
    territory[1] = p[2];
    territory[2] = '\0';
    p += 3;
  }
  while (*p != '\0' && *p != '.' && *p != '@') ++p;
  if (*p == '.') {
    char codeset[32];
    size_t c = 0;
    for (++p; *p != '\0' && *p != '@' && c + 1 < sizeof codeset; ++p) codeset[c++] = *p;
    codeset[c] = '\0';
    f.code_page = CodePageOfCodeSet(codeset);
  } else {
    // No code set in the name: the installed locale knows its own.
    locale_t loc = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr));
    if (loc != static_cast<locale_t>(nullptr)) {
      f.code_page = CodePageOfCodeSet(nl_langinfo_l(CODESET, loc));
      freelocale(loc);
    }
  }
  f.country = 1;
  bool found = false;
  if (territory[0] != '\0') {
    for (const Country& c : kCountries) {
      if (std::strcmp(c.territory, territory) == 0) {
        f.country = c.code;
        found = true;
        break;
      }
    }
    // French Canada is country 2; English Canada shares 1 with the US.
    if (std::strcmp(territory, "CA") == 0 && std::strcmp(language, "fr") != 0) f.country = 1;
  }
  if (!found) {
    for (const LanguageHome& h : kLanguageHomes) {
      if (std::strcmp(h.language, language) == 0) f.country = h.code;
    }
  }
  std::snprintf(f.collation, sizeof f.collation, "%s%s%s", language, territory[0] ? "_" : "",
                territory);
  return f;
}

const char* CurrentLocaleName() {
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') return v;
  }
  return "C";
}

std::mutex g_mu;  // guards the caches below while they are filled

LocaleFacts CurrentFacts() {
  static char cached_name[64] = "";
  static LocaleFacts cached{1, kDefaultCodePage, "en_US"};
  static bool valid = false;
  const char* name = CurrentLocaleName();
  std::lock_guard<std::mutex> lock(g_mu);
  if (!valid || std::strncmp(name, cached_name, sizeof cached_name) != 0) {
    cached = ParseLocale(name);
    std::snprintf(cached_name, sizeof cached_name, "%s", name);
    valid = std::strlen(name) < sizeof cached_name;
  }
  return cached;
}

// A fixed set of built tables. Entries are filled once under g_mu and then
// published; readers look them up without the lock. When the set is full a
// table is built on the caller's stack every time (slower, still right).
template <typename Key>
class TableCache {
 public:
  const uint8_t* Find(const Key& key) const {
    int n = count_.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
      if (entries_[i].key == key) return entries_[i].table;
    }
    return nullptr;
  }
  // Call with g_mu held.
  const uint8_t* Add(const Key& key, const uint8_t table[256]) {
    int n = count_.load(std::memory_order_relaxed);
    if (n == kEntries) return nullptr;
    entries_[n].key = key;
    std::memcpy(entries_[n].table, table, 256);
    count_.store(n + 1, std::memory_order_release);
    return entries_[n].table;
  }

 private:
  static constexpr int kEntries = 16;
  struct Entry {
    Key key;
    uint8_t table[256];
  };
  Entry entries_[kEntries] = {};
  std::atomic<int> count_{0};
};

struct CollateKey {
  uint32_t code_page;
  uint32_t country;
  bool operator==(const CollateKey&) const = default;
};

TableCache<uint32_t> g_upper_tables;
TableCache<CollateKey> g_collate_tables;

// True when iconv can decode the code page.
bool KnownCodePage(uint32_t code_page) {
  iconv_t cd = OpenConverter(code_page, true);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  iconv_close(cd);
  return true;
}

}  // namespace

Rc LocaleCountry(uint32_t* code_page, uint32_t* country) {
  LocaleFacts cur = CurrentFacts();
  if (*country != 0 && *country != cur.country && CountryByCode(*country) == nullptr) {
    return KES_ERROR_NO_COUNTRY_OR_CODEPAGE;
  }
  if (*code_page != 0 && *code_page != cur.code_page && !KnownCodePage(*code_page)) {
    return KES_ERROR_NO_COUNTRY_OR_CODEPAGE;
  }
  if (*country == 0) *country = cur.country;
  if (*code_page == 0) *code_page = cur.code_page;
  return 0;
}

Rc LocaleCollate(uint32_t code_page, uint32_t country, uint8_t table[256]) {
  LocaleFacts cur = CurrentFacts();
  if (code_page == 0) code_page = cur.code_page;
  if (country == 0) country = cur.country;
  CollateKey key{code_page, country};
  if (const uint8_t* t = g_collate_tables.Find(key)) {
    std::memcpy(table, t, 256);
    return 0;
  }
  char collation[16];
  if (country == cur.country) {
    std::memcpy(collation, cur.collation, sizeof collation);
  } else if (const Country* c = CountryByCode(country)) {
    std::snprintf(collation, sizeof collation, "%s_%s", c->language, c->territory);
  } else {
    return KES_ERROR_NO_COUNTRY_OR_CODEPAGE;
  }
  std::lock_guard<std::mutex> lock(g_mu);
  if (const uint8_t* t = g_collate_tables.Find(key)) {
    std::memcpy(table, t, 256);
    return 0;
  }
  uint8_t built[256];
  if (!BuildCollateTable(code_page, collation, built)) return KES_ERROR_NO_COUNTRY_OR_CODEPAGE;
  (void)g_collate_tables.Add(key, built);
  std::memcpy(table, built, 256);
  return 0;
}

Rc LocaleMapCase(uint32_t code_page, char* text, uint32_t length) {
  if (code_page == 0) code_page = CurrentFacts().code_page;
  const uint8_t* table = g_upper_tables.Find(code_page);
  uint8_t local[256];
  if (table == nullptr) {
    std::lock_guard<std::mutex> lock(g_mu);
    table = g_upper_tables.Find(code_page);
    if (table == nullptr) {
      (void)BuildUpperTable(code_page, local);  // the ASCII mapping when it fails
      table = g_upper_tables.Add(code_page, local);
      if (table == nullptr) table = local;
    }
  }
  for (uint32_t i = 0; i < length; ++i) {
    text[i] = static_cast<char>(table[static_cast<uint8_t>(text[i])]);
  }
  return 0;
}

Rc LocaleUpperTable(uint32_t code_page, uint8_t table[256]) {
  if (code_page == 0) code_page = CurrentFacts().code_page;
  return BuildUpperTable(code_page, table) ? 0 : KES_ERROR_NO_COUNTRY_OR_CODEPAGE;
}

}  // namespace kes
