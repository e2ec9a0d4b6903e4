// Commands on index files: info (with a walk of the tree's levels), index
// create, find and scan.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "commands.h"

namespace kesdb {
namespace {

// The IX4 node layout (an external format, as the index file's header):
// byte 0 the entry count, bytes 1..4 child 0, then entries of keyLength + 8
// bytes: key, record number, child. Node n lies at 1024 + (n - 1) *
// nodeSize.
constexpr uint32_t kNodeEntries = 5;

uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

const char* KeyTypeName(uint32_t type) {
  static const char* const kNames[] = {"?",   "bytes", "collated", "s16", "u16",
                                       "s32", "u32",   "s64",      "u64", "typed"};
  if (type < 10) return kNames[type];
  return type >= KEYTYPE_USER ? "user" : "?";
}

uint32_t KeyTypeOf(const std::string& name) {
  static const char* const kNames[] = {"bytes", "collated", "s16", "u16",  "s32",
                                       "u32",   "s64",      "u64", "typed"};
  for (uint32_t i = 0; i < 9; ++i) {
    if (name == kNames[i]) return i + 1;
  }
  FailText("--type " + name + ": expected bytes, collated, s16, u16, s32, u32, s64, u64 or typed");
}

}  // namespace

std::string KeyBytes(Table& t, const Index& ix, const std::vector<std::string>& parts, bool hex,
                     const TextOptions& o) {
  const uint32_t k = ix.key_length();
  if (hex) {
    std::string key;
    const std::string text = parts.empty() ? "" : parts[0];
    if (parts.size() != 1 || text.size() % 2 != 0) FailText("--hex takes one key of hex bytes");
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
      if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
          !std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
        FailText("key \"" + text + "\" is not hex bytes");
      }
      key.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    if (key.size() > k) {
      FailText("key of " + std::to_string(key.size()) + " bytes; the index's keys have " +
               std::to_string(k));
    }
    key.resize(k, '\0');
    return key;
  }
  // The key is what the library builds for a record holding the values:
  // each part goes into the field its component reads, so that case
  // folding, number conversion and collation are the index's own.
  const Ix4Header& h = ix.icb()->header;
  const uint32_t components = std::min<uint32_t>(h.keyComponentCount, 16);
  std::vector<uint8_t> record(t.record_length(), ' ');
  for (uint32_t f = 0; f < t.field_count(); ++f) {
    WriteField(&t, f, record.data(), "", "key", o);
  }
  std::vector<std::string> values = parts;
  if (values.size() == 1 && components > 1) {
    // One text for a compound key: the parts side by side, as they lie in
    // the key (each padded to its field's width).
    const std::string bytes = FromUtf8(parts[0], o, "key");
    values.clear();
    size_t at = 0;
    for (uint32_t c = 0; c < components; ++c) {
      const size_t n = h.keyComponents[c].sourceLength;
      values.push_back(at < bytes.size() ? ToUtf8(bytes.substr(at, n), o, "key") : "");
      at += n;
    }
  }
  if (values.size() != components) {
    FailText(ix.path() + ": the key of " + ix.expression() + " has " + std::to_string(components) +
             " part" + (components == 1 ? "" : "s") + ", not " + std::to_string(values.size()));
  }
  for (uint32_t c = 0; c < components; ++c) {
    const KeyComponent& kc = h.keyComponents[c];
    const std::string where = "key part " + std::to_string(c + 1);
    int field = -1;
    for (uint32_t f = 0; f < t.field_count(); ++f) {
      if (t.field(f).offset == kc.sourceOffset && FieldLength(t.field(f)) == kc.sourceLength) {
        field = static_cast<int>(f);
      }
    }
    if (field >= 0) {
      WriteField(&t, static_cast<uint32_t>(field), record.data(), values[c], where, o);
      continue;
    }
    // A part of a field (SUBSTR): the text itself, blank padded.
    const std::string bytes = FromUtf8(values[c], o, where);
    if (bytes.size() > kc.sourceLength || kc.sourceOffset + kc.sourceLength > record.size()) {
      FailText(where + ": \"" + values[c] + "\" does not fit its " +
               std::to_string(kc.sourceLength) + " bytes");
    }
    std::memcpy(record.data() + kc.sourceOffset, bytes.data(), bytes.size());
  }
  std::string key(IX4_MAX_KEY_LENGTH + 4, '\0');
  const uint32_t rc = KesIx4KeyForRecord(ix.icb(), key.data(), 0, record.data());
  if (rc != 0 && rc != DBE_RECORD_FILTERED) Fail(ix.path(), "cannot build the key", rc);
  key.resize(k);
  return key;
}

int CompareKeys(const Index& ix, const void* a, const void* b) {
  return KesFuncIx4SortCmp(ix.icb(), a, b, nullptr, 0);
}

std::string KeyShown(const Index& ix, const uint8_t* key, const TextOptions& o) {
  const uint32_t type = ix.icb()->header.keyFlags & KEYTYPE_MASK;
  const uint32_t k = ix.key_length();
  if (type == KEYTYPE_BYTES || type == KEYTYPE_COLLATED) {
    std::string s(reinterpret_cast<const char*>(key), k);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    TextOptions lossy = o;
    lossy.lossy = true;
    return ToUtf8(s, lossy, "key");
  }
  std::string hex;
  char buf[4];
  for (uint32_t i = 0; i < k; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", key[i]);
    hex += buf;
  }
  return hex;
}

void WalkIndex(Table& t, Index& ix, const std::string& from, const std::string& to, bool reverse,
               uint64_t limit, Deleted deleted,
               const std::function<void(uint32_t, const uint8_t*, const uint8_t*)>& row) {
  IndexControlBlock* icb = ix.icb();
  const uint32_t k = ix.key_length();
  std::vector<uint8_t> key(IX4_MAX_KEY_LENGTH + 4), record(t.record_length());
  uint32_t recno = 0;
  uint32_t rc;
  const std::string& start = reverse ? to : from;
  const std::string& stop = reverse ? from : to;
  if (!start.empty()) {
    // Among equal keys (record-number order) the first one forward is the
    // one with the lowest record number, the first one backward the one
    // with the highest: a record number of 0 would land on any of them.
    std::memcpy(key.data(), start.data(), k);
    recno = reverse ? UINT32_MAX : 1;
    rc = reverse ? KesIx4GetEqualOrLesser(icb, key.data(), &recno, record.data())
                 : KesIx4GetEqualOrGreater(icb, key.data(), &recno, record.data());
  } else {
    rc = reverse ? KesIx4GetLast(icb, key.data(), &recno, record.data())
                 : KesIx4GetFirst(icb, key.data(), &recno, record.data());
  }
  uint64_t shown = 0;
  while (rc == 0 && shown < limit) {
    if (!stop.empty()) {
      const int c = CompareKeys(ix, key.data(), stop.data());
      if (reverse ? c < 0 : c > 0) break;
    }
    if (Admit(deleted, record[0])) {
      row(recno, key.data(), record.data());
      ++shown;
    }
    rc = reverse ? KesIx4GetPrev(icb, key.data(), &recno, record.data())
                 : KesIx4GetNext(icb, key.data(), &recno, record.data());
  }
  if (rc != 0 && rc != DBE_END_OF_INDEX && rc != DBE_TOP_OF_INDEX && rc != DBE_INDEX_EMPTY &&
      rc != DBE_KEY_NOT_FOUND) {
    Fail(ix.path(), "cannot read through the index", rc);
  }
}

int IndexInfo(const std::string& path, bool json) {
  Index ix(path, nullptr, false);
  const Ix4Header& h = ix.icb()->header;
  // Levels, from the root down, and the free chain: read node by node.
  const uint32_t node_size = h.nodeSize;
  std::vector<uint8_t> node(node_size);
  auto read_node = [&](uint32_t n) {
    uint32_t count = node_size, offset = IX4_HEADER_SIZE + (n - 1) * node_size;
    uint32_t rc = KesReadAtFile(ix.icb()->handle, &count, node.data(), &offset, nullptr);
    if (rc != 0) Fail(path, "cannot read node " + std::to_string(n), rc);
  };
  struct Level {
    uint32_t nodes = 0;
    uint64_t entries = 0;
  };
  std::vector<Level> levels;
  std::vector<uint32_t> current, next;
  if (h.rootNode != 0) current.push_back(h.rootNode);
  const uint32_t slot = h.keyLength + 8;
  while (!current.empty() && levels.size() < IX4_MAX_PATH_DEPTH + 1) {
    Level level;
    next.clear();
    for (uint32_t n : current) {
      read_node(n);
      const uint32_t count = node[0];
      ++level.nodes;
      level.entries += count;
      // A child pointer of 0 is an empty subtree, also beside others.
      const uint32_t child0 = Load32(node.data() + 1);
      if (child0 != 0) next.push_back(child0);
      for (uint32_t i = 0; i < count && kNodeEntries + (i + 1) * slot <= node_size; ++i) {
        const uint32_t child = Load32(node.data() + kNodeEntries + i * slot + h.keyLength + 4);
        if (child != 0) next.push_back(child);
      }
    }
    levels.push_back(level);
    current.swap(next);
  }
  uint32_t free_nodes = 0;
  for (uint32_t n = h.freeList; n != 0 && free_nodes < h.nextNode; ++free_nodes) {
    read_node(n);
    n = Load32(node.data() + 1);
  }
  const uint32_t type = h.keyFlags & KEYTYPE_MASK;
  char date[16];
  std::snprintf(date, sizeof date, "%04u-%02u-%02u", h.updateYear, h.updateMonth, h.updateDay);
  const std::string expression(h.keyExpression, strnlen(h.keyExpression, IX4_MAX_EXPRESSION));
  if (json) {
    std::printf(
        "{\"file\": %s, \"kind\": \"index\", \"expression\": %s, \"key_type\": \"%s\", "
        "\"recno_order\": %s, \"key_length\": %u, \"node_size\": %u, "
        "\"keys_per_node\": %u, \"keys\": %u, \"depth\": %zu, \"free_nodes\": %u, "
        "\"nodes\": %u, \"code_page\": %u, \"country\": %u, \"updated\": \"%s\", "
        "\"update_count\": %u, \"incomplete_update\": %s, \"levels\": [",
        JsonString(path).c_str(), JsonString(expression).c_str(), KeyTypeName(type),
        (h.keyFlags & KEYFLAG_RECNO_ORDER) ? "true" : "false", h.keyLength, h.nodeSize,
        h.maxKeysPerNode, h.keyCount, levels.size(), free_nodes,
        h.nextNode > 0 ? h.nextNode - 1 : 0, h.codePage, h.countryCode, date, h.updateCount,
        (h.stateFlags & IX4_STATE_UNFINISHED) ? "true" : "false");
    for (size_t i = 0; i < levels.size(); ++i) {
      const double fill = 100.0 * static_cast<double>(levels[i].entries) /
                          (static_cast<double>(levels[i].nodes) * h.maxKeysPerNode);
      std::printf("%s{\"nodes\": %u, \"keys\": %llu, \"fill_percent\": %.1f}", i ? ", " : "",
                  levels[i].nodes, static_cast<unsigned long long>(levels[i].entries), fill);
    }
    std::printf("]}\n");
  } else {
    std::printf("%s: index file\n", path.c_str());
    std::printf("  key expression  %s\n", expression.c_str());
    std::printf("  key type        %s%s\n", KeyTypeName(type),
                (h.keyFlags & KEYFLAG_RECNO_ORDER) ? ", equal keys in record order" : "");
    std::printf("  key length      %u\n", h.keyLength);
    std::printf("  node size       %u (%u keys per node)\n", h.nodeSize, h.maxKeysPerNode);
    std::printf("  keys            %u\n", h.keyCount);
    std::printf("  depth           %zu\n", levels.size());
    for (size_t i = 0; i < levels.size(); ++i) {
      const double fill = 100.0 * static_cast<double>(levels[i].entries) /
                          (static_cast<double>(levels[i].nodes) * h.maxKeysPerNode);
      std::printf("    level %zu: %u nodes, %llu keys, %.1f%% full\n", i + 1, levels[i].nodes,
                  static_cast<unsigned long long>(levels[i].entries), fill);
    }
    std::printf("  nodes           %u (%u free)\n", h.nextNode > 0 ? h.nextNode - 1 : 0,
                free_nodes);
    std::printf("  collating table code page %u, country %u%s\n", h.codePage, h.countryCode,
                h.collateTableSize ? "" : " (none stored)");
    std::printf("  last update     %s (header written %u times)\n", date, h.updateCount);
    if (h.stateFlags & IX4_STATE_UNFINISHED) {
      std::printf("  incomplete-update mark set: run `kesdb reindex`\n");
    }
  }
  ix.Close();
  return kExitOk;
}

namespace {

// The field a key component reads whole, or -1 (a SUBSTR of one).
int ComponentField(const Table& t, const KeyComponent& kc) {
  for (uint32_t f = 0; f < t.field_count(); ++f) {
    if (t.field(f).offset == kc.sourceOffset && FieldLength(t.field(f)) == kc.sourceLength) {
      return static_cast<int>(f);
    }
  }
  return -1;
}

std::string Upper(std::string s) {
  std::vector<char> buf(s.begin(), s.end());
  buf.push_back('\0');
  (void)KesUpperCaseO(buf.data(), static_cast<uint32_t>(s.size()), 0);
  return std::string(buf.data(), s.size());
}

}  // namespace

// The library's parse of `expr` over the fields of `t`, into `icb`.
static uint32_t ParseExpression(const Table& t, const std::string& expr, IndexControlBlock* icb) {
  icb->dataFile = t.dcb();
  icb->header.keyFlags = KEYTYPE_BYTES;
  std::memset(icb->header.keyExpression, 0, sizeof icb->header.keyExpression);
  std::strncpy(icb->header.keyExpression, expr.c_str(), sizeof icb->header.keyExpression - 1);
  uint32_t key_length = 0;
  return KesFuncIx4ParseExp(icb, &key_length);
}

// Where an expression the library refused goes wrong, for the message:
// "the token "X" at position N". The library judges each word alone (a
// word before '(' as a function of the first field), so that the tool
// keeps no list of its own of what a token may be; a syntax error is
// placed at the first ')' without its '(' or at the end of an unclosed one.
static std::string WhereExpressionFails(const Table& t, const std::string& expr, uint32_t rc) {
  struct Token {
    size_t at;
    std::string text;
  };
  std::vector<Token> tokens;
  for (size_t i = 0; i < expr.size();) {
    const unsigned char c = static_cast<unsigned char>(expr[i]);
    if (std::isspace(c)) {
      ++i;
      continue;
    }
    size_t end = i + 1;
    if (std::isalnum(c) || c == '_') {
      while (end < expr.size() &&
             (std::isalnum(static_cast<unsigned char>(expr[end])) || expr[end] == '_')) {
        ++end;
      }
    }
    tokens.push_back({i, expr.substr(i, end - i)});
    i = end;
  }
  IndexControlBlock* icb = static_cast<IndexControlBlock*>(calloc(1, KES_ICB_SIZE(512)));
  if (icb == nullptr) return "";
  const std::string field = t.field_count() > 0 ? FieldName(t.field(0)) : "";
  std::string where;
  int depth = 0;
  for (size_t k = 0; k < tokens.size() && where.empty(); ++k) {
    const Token& tok = tokens[k];
    const bool call = k + 1 < tokens.size() && tokens[k + 1].text == "(";
    if (rc == DBE_SYNTAX) {
      depth += tok.text == "(" ? 1 : tok.text == ")" ? -1 : 0;
      if (depth < 0) where = "the token \")\" at position " + std::to_string(tok.at + 1);
      continue;
    }
    const bool word = std::isalnum(static_cast<unsigned char>(tok.text[0])) || tok.text[0] == '_';
    const std::string alone = !word ? tok.text : call ? tok.text + "(" + field + ")" : tok.text;
    if (ParseExpression(t, alone, icb) == rc) {
      where = "the token \"" + tok.text + (call ? "(" : "") + "\" at position " +
              std::to_string(tok.at + 1);
    }
  }
  if (rc == DBE_SYNTAX && where.empty() && depth > 0) {
    where = "an unclosed \"(\" at the end (position " + std::to_string(expr.size() + 1) + ")";
  }
  free(icb);
  return where;
}

// The key type when none is given: typed when a part of the expression is
// a number field (bytes would order -5 after 300), else bytes. The parts
// are the library's parse of the expression; an expression it refuses
// gets bytes here and its error from the create.
static std::string DefaultKeyType(const Table& t, const std::string& expr) {
  IndexControlBlock* icb = static_cast<IndexControlBlock*>(calloc(1, KES_ICB_SIZE(512)));
  if (icb == nullptr) FailText("out of memory");
  bool numeric = false;
  if (ParseExpression(t, expr, icb) == 0) {
    for (uint32_t c = 0; c < icb->header.keyComponentCount && c < 16; ++c) {
      const int f = ComponentField(t, icb->header.keyComponents[c]);
      numeric |= f >= 0 && std::strchr("CDLMBG", t.field(static_cast<uint32_t>(f)).type) == nullptr;
    }
  }
  free(icb);
  return numeric ? "typed" : "bytes";
}

int CmdIndexCreate(const std::string& index, const std::string& data, const std::string& expr,
                   const std::string& type, bool recno_order, uint32_t node_size, uint32_t fill,
                   uint32_t filter) {
  if (Exists(index))
    FailText(index + ": exists; `kesdb reindex " + index + " --on " + data + "` rebuilds it");
  {
    Table t(data, false);
    const uint32_t flags = KeyTypeOf(type.empty() ? DefaultKeyType(t, expr) : type) |
                           (recno_order ? KEYFLAG_RECNO_ORDER : 0);
    std::vector<char> expression(expr.begin(), expr.end());
    expression.push_back('\0');
    uint32_t rc = KesIx4CreateFile(node_size, flags, 0, 0, nullptr, expression.data(), t.dcb(),
                                   index.c_str(), nullptr, 0, nullptr);
    if (rc != 0) {
      if (Exists(index)) (void)KesDeleteFile(index.c_str(), nullptr);
      const std::string where = WhereExpressionFails(t, expr, rc);
      Fail(index,
           "cannot create the index on \"" + expr + "\"" + (where.empty() ? "" : ": " + where), rc);
    }
  }
  // Creation writes an empty index; the rebuild fills it from the records.
  // An index that could not be filled is no index: it goes again, so that
  // no reader takes it for one and a second try finds the name free.
  try {
    return CmdReindex(index, data, filter, fill);
  } catch (const Failure& f) {
    (void)KesDeleteFile(index.c_str(), nullptr);
    if (!recno_order && std::string(f.what()).find("DBE_KEY_EXISTS") != std::string::npos) {
      FailText(std::string(f.what()) + "; --recno-order allows equal keys");
    }
    throw;
  }
}

// find --prefix: the parts given before the last equal the record's, the
// last one starts its part, the parts after it are free. One text for a
// compound key is its first part. Such records lie together in key order;
// the walk starts at the key those parts build (later parts blank), or at
// the first key when a blank is not the lowest value of a later or
// descending part, and ends at the first record past them.
static void FindPrefix(Table& t, Index& ix, const std::vector<std::string>& parts_in,
                       const std::string& key, const View& view,
                       const std::function<void(uint32_t, const uint8_t*, const uint8_t*)>& show) {
  const Ix4Header& h = ix.icb()->header;
  const uint32_t components = std::min<uint32_t>(h.keyComponentCount, 16);
  const std::vector<std::string> parts = parts_in.empty() ? std::vector<std::string>{""} : parts_in;
  const size_t last = std::min<size_t>(parts.size(), components) - 1;
  bool blank_lowest = true;
  for (uint32_t c = 0; c < components; ++c) {
    const int f = ComponentField(t, h.keyComponents[c]);
    const uint8_t type = f >= 0 ? t.field(static_cast<uint32_t>(f)).type : 'C';
    blank_lowest &= (h.keyComponents[c].componentFlags & KEY_DESCEND) == 0;
    if (c >= last) blank_lowest &= type == 'C';
  }
  auto matches = [&](uint32_t recno, const uint8_t* record) {
    for (size_t c = 0; c <= last; ++c) {
      const KeyComponent& kc = h.keyComponents[c];
      const int f = ComponentField(t, kc);
      std::string have =
          f >= 0 ? ReadField(t, static_cast<uint32_t>(f), record, recno, view.text).text
                 : ToUtf8(std::string(reinterpret_cast<const char*>(record) + kc.sourceOffset,
                                      kc.sourceLength),
                          view.text, "key");
      std::string want = parts[c];
      if ((kc.componentFlags & KEY_UPPER) != 0) {
        have = Upper(have);
        want = Upper(want);
      }
      if (c < last ? have != want : have.compare(0, want.size(), want) != 0) return false;
    }
    return true;
  };
  std::string from = blank_lowest ? key : "";
  bool seen = false, past = false;
  WalkIndex(t, ix, from, "", false, UINT64_MAX, Deleted::kInclude,
            [&](uint32_t recno, const uint8_t* k, const uint8_t* record) {
              if (past) return;
              if (!matches(recno, record)) {
                past = seen;
                return;
              }
              seen = true;
              if (Admit(view.deleted, record[0])) show(recno, k, record);
            });
}

int CmdFind(const std::string& data, const std::string& index,
            const std::vector<std::string>& key_text, FindMode mode, const View& view_in) {
  Table t(data, false);
  View view = view_in;
  if (!view.code_page_given) view.text.code_page = t.code_page();
  Index ix(index, &t, false);
  ix.RequireCurrent(t);
  const std::string key = KeyBytes(t, ix, key_text, mode.hex, view.text);
  RowWriter out(t, view, true);
  auto show = [&](uint32_t recno, const uint8_t*, const uint8_t* record) {
    out.Row(recno, record);
  };
  if (mode.ge || mode.le) {
    WalkIndex(t, ix, mode.ge ? key : "", mode.le ? key : "", mode.le, 1, view.deleted, show);
  } else if (mode.prefix) {
    FindPrefix(t, ix, key_text, key, view, show);
  } else {
    WalkIndex(t, ix, key, key, false, UINT64_MAX, view.deleted, show);
  }
  out.Finish();
  ix.Close();
  return out.rows() > 0 ? kExitOk : kExitProblem;
}

int CmdScan(const std::string& data, const std::string& index, bool reverse, uint64_t limit,
            const std::string& from, const std::string& to, bool hex, const View& view_in) {
  Table t(data, false);
  View view = view_in;
  if (!view.code_page_given) view.text.code_page = t.code_page();
  Index ix(index, &t, false);
  ix.RequireCurrent(t);
  const std::string lo = from.empty() ? "" : KeyBytes(t, ix, {from}, hex, view.text);
  const std::string hi = to.empty() ? "" : KeyBytes(t, ix, {to}, hex, view.text);
  RowWriter out(t, view, true);
  WalkIndex(t, ix, lo, hi, reverse, limit, view.deleted,
            [&](uint32_t recno, const uint8_t*, const uint8_t* record) { out.Row(recno, record); });
  out.Finish();
  ix.Close();
  return kExitOk;
}

}  // namespace kesdb
