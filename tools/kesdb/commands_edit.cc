// Editing records: append, update, delete and undelete, with every index
// of the table's list kept current. A change either lands whole (record
// and every key) or is undone; the memo values a change replaces are freed
// only once the record no longer refers to them.
#include <cstdio>
#include <cstring>
#include <memory>

#include "commands.h"

namespace kesdb {
namespace {

// "FIELD=VALUE" written into a record through WriteField.
void Assign(Table* t, uint8_t* record, const std::vector<std::string>& assignments,
            const TextOptions& o, std::vector<uint32_t>* changed) {
  // Only the first '=' splits, so "NOTE=a=b" puts "a=b" into NOTE and "NOTE=" writes an empty
  // value. When a field is named twice, the later value overwrites the earlier one in the record.
  for (const std::string& a : assignments) {
    const size_t eq = a.find('=');
    if (eq == std::string::npos || eq == 0) FailText("\"" + a + "\": expected FIELD=VALUE");
    const std::string name = a.substr(0, eq);
    const int f = t->FindField(name);
    if (f < 0) FailText(t->path() + ": no field " + name);
    WriteField(t, static_cast<uint32_t>(f), record, a.substr(eq + 1), t->path(), o);
    if (changed != nullptr) changed->push_back(static_cast<uint32_t>(f));
  }
}

using Indexes = std::vector<std::unique_ptr<Index>>;

// Each Index keeps using `t`, so the table must outlive the returned list; the callers get this by
// declaring the table first. The currency check runs before they touch a record or key.
Indexes OpenForWriting(Table* t, const std::vector<std::string>& paths) {
  Indexes out;
  for (const std::string& p : paths) {
    out.push_back(std::make_unique<Index>(p, t, true));
    out.back()->RequireCurrent(*t);
  }
  return out;
}

// The key `record` builds in `ix`; false when the index's filter leaves
// the record out.
bool KeyOf(Index& ix, uint8_t* record, std::string* key) {
  // The library writes into a buffer of the largest key size plus 4 bytes, and the result is then
  // cut to this index's length. After a false return the content of `key` means nothing; callers
  // go by the flag.
  key->assign(IX4_MAX_KEY_LENGTH + 4, '\0');
  const uint32_t rc = KesIx4KeyForRecord(ix.icb(), key->data(), 0, record);
  if (rc == DBE_RECORD_FILTERED) return false;
  if (rc != 0) Fail(ix.path(), "cannot build the key", rc);
  key->resize(ix.key_length());
  return true;
}

// Refuses a key a unique index holds already for another record.
void RequireFree(Index& ix, const std::string& key, uint32_t recno) {
  // Indexes in record-number order allow equal keys, so there is nothing to check.
  if ((ix.icb()->header.keyFlags & KEYFLAG_RECNO_ORDER) != 0) return;
  std::string probe = key;
  probe.resize(IX4_MAX_KEY_LENGTH + 4, '\0');
  uint32_t found = 0;
  const uint32_t rc = KesIx4EqualKey(ix.icb(), probe.data(), &found);
  if (rc == 0 && found != recno) {
    Fail(ix.path(), "record " + std::to_string(found) + " has this key already", DBE_KEY_EXISTS);
  }
}

// One key move in one index, remembered so that a later failure undoes it.
struct KeyMove {
  // Borrowed from the command's Indexes list, which has to outlive the moves.
  Index* ix;
  std::string old_key, new_key;
  // A flag is false when that side has no key: an append has no old one, and a filter can leave
  // out either version of a record. An update that brings a record into the filter only stores,
  // one that takes it out only deletes.
  bool had_old, has_new;
};

// Works through the moves in order, deleting the old key before storing the new one. At the first
// error it reverses what it did and throws, so a normal return means that every index has its new
// key.
void Apply(const std::vector<KeyMove>& moves, uint32_t recno, const std::string& data) {
  size_t done = 0;
  uint32_t rc = 0;
  for (; done < moves.size() && rc == 0; ++done) {
    const KeyMove& m = moves[done];
    if (m.had_old) rc = KesIx4DeleteKey(m.ix->icb(), m.old_key.data(), recno);
    if (rc == 0 && m.has_new) {
      rc = KesIx4StoreKey(m.ix->icb(), m.new_key.data(), recno);
      // The undo loop below skips the move that failed, so its old key, deleted just above, has to
      // go back here.
      if (rc != 0 && m.had_old) (void)KesIx4StoreKey(m.ix->icb(), m.old_key.data(), recno);
    }
  }
  if (rc == 0) return;
  // The loop steps `done` once more after a failure, so the failed move is at done - 1. If the
  // third move fails, `done` is 3 and the undo handles moves 1 and 0.
  const std::string failed = moves[done - 1].ix->path();
  for (size_t i = done - 1; i-- > 0;) {
    const KeyMove& m = moves[i];
    if (m.has_new) (void)KesIx4DeleteKey(m.ix->icb(), m.new_key.data(), recno);
    if (m.had_old) (void)KesIx4StoreKey(m.ix->icb(), m.old_key.data(), recno);
  }
  Fail(failed, "cannot store the key of record " + std::to_string(recno) + " of " + data, rc);
}

// Indexes close before the table they were opened on.
void CloseAll(Indexes* indexes, Table* t) {
  for (auto& ix : *indexes) ix->Close();
  t->Close();
}

}  // namespace

int CmdAppend(const std::string& data, const std::vector<std::string>& assignments,
              const std::vector<std::string>& index_paths, const TextOptions& o_in,
              bool code_page_given) {
  Table t(data, true);
  TextOptions o = o_in;
  if (!code_page_given) o.code_page = t.code_page();
  Indexes indexes = OpenForWriting(&t, index_paths);
  std::vector<uint8_t> record(t.record_length(), ' ');
  // Writing an empty value through WriteField gives each field the blank form of its own type;
  // fields without an assignment keep it.
  for (uint32_t f = 0; f < t.field_count(); ++f) WriteField(&t, f, record.data(), "", data, o);
  Assign(&t, record.data(), assignments, o, nullptr);
  std::vector<KeyMove> moves;
  for (auto& ix : indexes) {
    KeyMove m{ix.get(), "", "", false, false};
    m.has_new = KeyOf(*ix, record.data(), &m.new_key);
    // Checked for all indexes before the record is added, so a duplicate key is refused while the
    // data file still lacks the record.
    if (m.has_new) RequireFree(*ix, m.new_key, 0);
    moves.push_back(m);
  }
  uint32_t recno = 0;
  // The record goes in first because the keys need the number it is given here.
  uint32_t rc = KesDataAddRecord(t.dcb(), record.data(), &recno);
  if (rc != 0) Fail(data, "cannot add the record", rc);
  try {
    // If this throws, Apply has already reversed its key moves, leaving only the new record to
    // take back before the original failure goes on.
    Apply(moves, recno, data);
  } catch (const Failure&) {
    (void)KesDataDebumpRecord(t.dcb(), recno);
    throw;
  }
  CloseAll(&indexes, &t);
  std::printf("record %u added to %s", recno, data.c_str());
  if (!indexes.empty()) std::printf(" (and its key to %zu indexes)", indexes.size());
  std::printf("\n");
  return kExitOk;
}

int CmdUpdate(const std::string& data, uint32_t recno, const std::vector<std::string>& assignments,
              const std::vector<std::string>& index_paths, const TextOptions& o_in,
              bool code_page_given) {
  Table t(data, true);
  TextOptions o = o_in;
  if (!code_page_given) o.code_page = t.code_page();
  Indexes indexes = OpenForWriting(&t, index_paths);
  std::vector<uint8_t> old_record, record;
  t.Read(recno, &old_record);
  // The old bytes stay untouched: they yield the old keys, and later the memo blocks to free.
  record = old_record;
  std::vector<uint32_t> changed;
  Assign(&t, record.data(), assignments, o, &changed);
  std::vector<KeyMove> moves;
  for (auto& ix : indexes) {
    KeyMove m{ix.get(), "", "", false, false};
    m.had_old = KeyOf(*ix, old_record.data(), &m.old_key);
    m.has_new = KeyOf(*ix, record.data(), &m.new_key);
    // An index whose key stays the same is left alone, so `moves` holds just the indexes to change
    // and its size is the count printed at the end.
    if (m.had_old == m.has_new && m.old_key == m.new_key) continue;
    if (m.has_new) RequireFree(*ix, m.new_key, recno);
    moves.push_back(m);
  }
  // Keys move before the record is written, since Apply can undo itself. A failed record write is
  // then answered by running the same moves backwards.
  Apply(moves, recno, data);
  uint32_t rc = KesDataUpdateRecord(t.dcb(), recno, record.data());
  if (rc != 0) {
    // Old and new trade places, flags included: a move from "A" to "B" becomes one from "B" to
    // "A", and a key that was only stored is only deleted.
    std::vector<KeyMove> back;
    for (const KeyMove& m : moves)
      back.push_back({m.ix, m.new_key, m.old_key, m.has_new, m.had_old});
    Apply(back, recno, data);
    Fail(data, "cannot update record " + std::to_string(recno), rc);
  }
  // The memo values the record referred to before are no one's now.
  for (uint32_t f : changed) {
    const FieldDescriptor& d = t.field(f);
    if (d.type != 'M' && d.type != 'B' && d.type != 'G') continue;
    // Block 0 means the field had no memo value. An unchanged block number means the new record
    // still refers to it, so it must not be freed.
    const uint32_t old_block = MemoBlockIn(t, f, old_record.data());
    if (old_block != 0 && old_block != MemoBlockIn(t, f, record.data())) {
      (void)KesMemoDelete(t.dcb(), old_block);
    }
  }
  CloseAll(&indexes, &t);
  std::printf("record %u of %s updated (%zu index%s changed)\n", recno, data.c_str(), moves.size(),
              moves.size() == 1 ? "" : "es");
  return kExitOk;
}

// Only the record's mark changes. No index is opened, as keys of deleted records stay in place and
// readers filter on the mark instead.
int CmdMark(const std::string& data, const std::vector<uint32_t>& recnos, bool deleted) {
  Table t(data, true);
  // The first failure ends the run; marks already set for earlier numbers are not taken back here.
  for (uint32_t recno : recnos) {
    const uint32_t rc = KesDataMarkRecord(t.dcb(), recno, deleted ? '*' : ' ');
    if (rc != 0) {
      Fail(data,
           std::string("cannot ") + (deleted ? "delete" : "undelete") + " record " +
               std::to_string(recno),
           rc);
    }
  }
  t.Close();
  std::printf("%zu record%s %s\n", recnos.size(), recnos.size() == 1 ? "" : "s",
              deleted ? "marked deleted" : "live again");
  return kExitOk;
}

std::vector<uint32_t> RecordsWithKey(const std::string& data, const std::string& index,
                                     const std::vector<std::string>& key, const TextOptions& o_in) {
  Table t(data, false);
  TextOptions o = o_in;
  o.code_page = t.code_page();
  Index ix(index, &t, false);
  ix.RequireCurrent(t);
  // Values are given as text, not hex. One text for a compound key is cut by component width: with
  // widths 10 and 5, bytes 0 to 9 fill the first part and 10 to 14 the second.
  const std::string k = KeyBytes(t, ix, key, false, o);
  std::vector<uint32_t> out;
  // With the same key as both bounds, the walk starts at the lowest record number holding it and
  // stops at the first greater key. Deleted records are included, and a key that isn't found gives
  // an empty list, not a failure.
  WalkIndex(t, ix, k, k, false, UINT64_MAX, Deleted::kInclude,
            [&](uint32_t recno, const uint8_t*, const uint8_t*) { out.push_back(recno); });
  ix.Close();
  return out;
}

}  // namespace kesdb
