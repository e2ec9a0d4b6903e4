// The files behind one virtual table: a data file (with its memo file) and
// the indexes kept with it, opened through the engine's public interface.
// The virtual table (vtab.cc) decides what to read and write; this class
// only reaches the engine: records by number, keys built and compared by
// the library, record-and-key writes over every index at once, and the
// locks that cover the data file and all its indexes together.
#ifndef KESDB_SQL_TABLE_FILES_H_
#define KESDB_SQL_TABLE_FILES_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kes_sql {

struct FieldInfo {
  std::string name;
  char type = 'C';
  uint32_t offset = 0;  // in the record; the deletion mark is byte 0
  uint32_t length = 0;
  uint32_t decimals = 0;
};

struct IndexInfo {
  std::string path;
  std::string expression;
  uint32_t key_type = 0;  // KEYTYPE_*
  uint32_t key_length = 0;
  bool unique = false;
  // The field whose whole value is the key, or -1 when the key is built
  // from several fields or from part of one.
  int field = -1;
  bool upper = false;    // UPPER(field)
  bool descend = false;  // DESCEND(field): the index runs from high to low
};

// Every call answers a return code of the engine (0 for success).
class TableFiles {
 public:
  ~TableFiles();
  TableFiles(const TableFiles&) = delete;
  TableFiles& operator=(const TableFiles&) = delete;

  // Opens `data` for reading and writing (for reading alone when the file
  // refuses writers) and the indexes on it. On failure *failed_path names
  // the file that failed.
  static uint32_t Open(const std::string& data, const std::vector<std::string>& indexes,
                       std::unique_ptr<TableFiles>* out, std::string* failed_path);

  const std::string& path() const { return path_; }
  const std::vector<FieldInfo>& fields() const { return fields_; }
  const std::vector<IndexInfo>& indexes() const { return indexes_; }
  bool writable() const { return writable_; }
  bool has_memo() const;
  uint32_t record_count() const;
  uint32_t record_length() const;
  uint32_t code_page() const;

  uint32_t Read(uint32_t recno, uint8_t* record);

  // Keys, built and compared by the library. Key buffers hold
  // kKeyBufferSize bytes.
  static constexpr size_t kKeyBufferSize = 200;
  uint32_t BuildKey(size_t index, uint8_t* record, uint8_t* key);
  int Compare(size_t index, const uint8_t* a, const uint8_t* b);
  // The first entry at or after (key, recno) in the index's order, or with
  // `backward` the last at or before it; DBE_END_OF_INDEX /
  // DBE_TOP_OF_INDEX / DBE_INDEX_EMPTY when there is none.
  uint32_t Seek(size_t index, bool backward, uint8_t* key, uint32_t* recno);
  uint32_t First(size_t index, bool backward, uint8_t* key, uint32_t* recno);
  // The entry after (before) the one given by key and recno.
  uint32_t Step(size_t index, bool backward, uint8_t* key, uint32_t* recno);

  // Record and keys of every index together; a failure undoes itself. On
  // failure *failing is the index whose key could not be stored, or -1.
  uint32_t Insert(uint8_t* record, uint32_t* recno, int* failing);
  uint32_t Update(uint32_t recno, uint8_t* record, int* failing);
  uint32_t Mark(uint32_t recno, uint8_t mark);

  uint32_t ReadMemo(uint32_t block, std::string* bytes);
  uint32_t AddMemo(const std::string& bytes, uint32_t* block);
  uint32_t FreeMemo(uint32_t block);

  // Locks the data file and every index (shared, or exclusive), or turns
  // the lock held into the other mode; the headers are written first where
  // the engine needs that.
  uint32_t Lock(bool shared, uint32_t timeout_ms);
  uint32_t Convert(bool to_shared, uint32_t timeout_ms);
  uint32_t Unlock();
  uint32_t Flush();

 private:
  TableFiles() = default;
  struct Handles;
  std::string path_;
  bool writable_ = false;
  std::vector<FieldInfo> fields_;
  std::vector<IndexInfo> indexes_;
  std::unique_ptr<Handles> h_;
};

}  // namespace kes_sql

#endif  // KESDB_SQL_TABLE_FILES_H_
