// KesFuncIx4Reindex: rebuilds the whole B-tree of an open index from its
// data file, in a fixed memory budget.
//
// The rebuild runs in three phases, each taking its buffers once and giving
// them back before the next phase starts:
//  1. Extraction: the data file is read in large batches, one key is built
//     per record through buildKeyHook, and every runKeys entries are sorted
//     (reindexSortHook, default SortKeyEntries) and appended to the work file
//     as a run, padded with pad entries so that run r starts at
//     r * runKeys * entrySize.
//  2. Merge: one slot of every run is kept in memory (or, where the work
//     file can be mapped, every run is read where it lies in the mapping);
//     the smallest head is output to the next leaf, and full batches of
//     leaves are written front to back from node 1 on.
//  3. Upper levels: the last key of every node of a level is promoted into a
//     branch node of the next level, until one node, the root, is left. A
//     node that had a single key is dissolved: its key and its left subtree
//     move into the parent, and it stays behind as dead space.
// At the end the header's counters are set, the index file is cut after the
// root and the header is flushed. Whatever happens, the work file is closed
// and deleted (unless INDEX_KEEP_WORK_FILE), every buffer is freed and the
// progress hook hears a last 0.
//
// Sorting a run. Unless the caller brings a sort hook or a comparison of its
// own, a run of plain byte keys is sorted by radix (RadixSortRun) in the
// key buffer's free half and the record buffer, which hold nothing then;
// the run comes out as SortKeyEntries would leave it, so the work file is
// the same. Any other run goes to the sort hook.
//
// Run selection in the merge. A linear scan over the run heads costs one
// comparison per run and key; with more than a few runs the merge selects
// through a loser tree instead, log2(runCount) comparisons per key. The
// merged sequence is the same: without equal entries there is one ascending
// order, so the work file and the index file are byte for byte those of the
// scan. Equal entries end a unique index's rebuild with 8502 either way: two
// heads that compare equal do so in the tree as in the scan, and equal
// entries leave the merge one after another, where the unique check against
// the previous output entry catches them. The tree takes 2 bytes per run
// (a run number) and a pointer to the run's head entry (null once the run
// is spent) in a block of its own beside the 8-byte run table; over plain
// byte keys also the head key's first 8 bytes as a number, so that most
// comparisons touch no entry (with the runs read in place, the heads lie in
// as many pages as there are runs).
//
// The index layer (src/index) owns every operation on the finished tree and
// the node format (index/ix4_node.h) this file writes nodes through; the
// data layer reads the records.
#include "reindex/reindex.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "data/data_file.h"
#include "data/data_format.h"
#include "data/record.h"
#include "frame/guard.h"
#include "frame/usable_limit.h"
#include "frame/vars.h"
#include "index/index_ops.h"
#include "index/ix4_node.h"
#include "index/node_cache.h"
#include "keys/build_key.h"
#include "keys/compare.h"
#include "os/byte_order.h"
#include "os/file_map.h"
#include "os/services.h"

namespace kes {

Rc ComputeRunGeometry(uint32_t record_buffer_size, uint32_t record_length, uint32_t entry_size,
                      uint32_t record_count, RunGeometry* g) {
  *g = RunGeometry{};
  g->records_per_read = std::min(record_buffer_size / record_length, record_count);
  if (g->records_per_read == 0) {
    // One record in the record buffer, and a key buffer twice its size.
    g->needed = 3 * record_length;
    return KES_ERROR_NOT_ENOUGH_MEMORY;
  }
  g->full_reads = record_count / g->records_per_read;
  g->run_limit = std::min(record_buffer_size / entry_size, record_count);
  if (g->run_limit < g->records_per_read) return DBE_RUN_TOO_SMALL;
  g->reads_per_run = g->run_limit / g->records_per_read;
  g->run_keys = g->reads_per_run * g->records_per_read;
  g->run_count = record_count / g->run_keys + (record_count % g->run_keys != 0 ? 1 : 0);
  if (g->run_count > kMaxRuns) return DBE_TOO_MANY_RUNS;
  return 0;
}

Rc ComputeMergeGeometry(uint32_t usable, uint32_t node_size, uint32_t run_count,
                        uint32_t max_buffer, MergeGeometry* g) {
  *g = MergeGeometry{};
  const uint64_t table = uint64_t{8} * run_count;
  const uint64_t need = node_size + table + node_size / 2 + 1024;
  g->need = static_cast<uint32_t>(need);
  if (usable < need) return KES_ERROR_NOT_ENOUGH_MEMORY;
  const uint64_t half = std::min<uint64_t>((usable - table) / 2, max_buffer);
  g->nodes_per_batch = static_cast<uint32_t>(half / node_size);
  if (g->nodes_per_batch == 0) {
    // Neither buffer would hold one node: no merge can run in this budget.
    g->need = static_cast<uint32_t>(std::max<uint64_t>(need, 2 * uint64_t{node_size} + table));
    return DBE_MERGE_BUFFER_TOO_SMALL;
  }
  g->batch_bytes = g->nodes_per_batch * node_size;
  g->used = static_cast<uint32_t>(2 * uint64_t{g->batch_bytes} + table);
  return 0;
}

namespace {

// Flags the rebuild drops at its end: the shared-lock bit and bit 6.
constexpr uint32_t kFlagsDroppedAtEnd = INDEX_LOCK_SHARED | 0x40u;
// The most bytes of records read in one transfer of the key extraction.
constexpr uint32_t kReadPiece = 256u << 10;
// Above this many runs the merge selects through a loser tree.
constexpr uint32_t kLinearScanRuns = 4;
// Marks an empty loser-tree node while the tree is built.
constexpr uint16_t kNoRun = 0xFFFF;

// Progress (reindexProgress) by phase: the extraction reports from 1 below
// the merge's first figure, the merge up to below the upper levels' first,
// the upper levels at most 99; 0 is the last word, heard at the end.
constexpr uint32_t kProgressStart = 1;
constexpr uint32_t kProgressMerge = 20;
constexpr uint32_t kProgressUpperLevels = 90;
constexpr uint32_t kProgressMost = 99;

// The budget. The extraction needs one record and this much beside it; of
// what it may use, two thirds go to the key buffer and half of that to the
// record buffer.
constexpr uint32_t kExtractionSlack = 4096;
// The upper levels read the nodes of a level in chunks: the large one when
// the budget holds it, a node and this slack, else the small one.
constexpr uint32_t kLargeChunk = 12288;
constexpr uint32_t kSmallChunk = 6144;
constexpr uint32_t kUpperLevelsSlack = 1024;

// One buffer of a phase, taken from and given back to the memory service.
struct Block {
  uint8_t* data = nullptr;
};

class Rebuild {
 public:
  Rebuild(IndexControlBlock* icb, const char* work_name, uint32_t fill_percent, char* key_out,
          uint32_t* record_out)
      : icb_(icb),
        work_name_(work_name),
        fill_percent_(fill_percent),
        key_out_(key_out),
        record_out_(record_out) {}

  // The mapping goes whatever ended the rebuild (an exception from a hook
  // passes the clean-up by).
  ~Rebuild() { work_map_.Release(); }
  Rebuild(const Rebuild&) = delete;
  Rebuild& operator=(const Rebuild&) = delete;

  // The whole rebuild and its clean-up.
  Rc Run();

 private:
  Rc Steps();
  Rc PrepareKeyDescription();
  Rc ExtractRuns();
  // The steps of the extraction: the pad entry that fills a run's tail, the
  // two buffers and the run geometry, the work file, one batch of records
  // turned into keys, one run sorted and written.
  Rc PreparePad();
  Rc TakeExtractionBuffers();
  Rc OpenWorkFile();
  Rc ExtractBatch(uint32_t batch_first, uint32_t count, uint32_t* run_keys_now);
  Rc WriteRun(uint32_t run, uint32_t run_keys_now);
  // Sorts the run of `count` entries at the front of the key buffer.
  Rc SortRun(uint32_t count);
  Rc Merge();
  // The steps of the merge: its buffers, the first slot of every run, the
  // merge into leaves, and the end that gives the work file back.
  Rc TakeMergeBuffers();
  Rc LoadFirstSlots();
  Rc MergeIntoLeaves();
  Rc EndMerge();
  Rc BuildUpperLevels(uint32_t* root);
  Rc Finish(uint32_t root);
  Rc CleanUp(Rc rc);

  // Memory usable by a phase: what the system can give less the reserve,
  // at most the ceiling. 8 when nothing is left above the reserve.
  Rc Usable(uint32_t* usable) const;
  Rc Alloc(Block* b, uint32_t size, uint32_t clear);
  void Free(Block* b);
  void NoteMemory(uint32_t bytes) {
    icb_->reindexMemoryUsed = std::max(icb_->reindexMemoryUsed, bytes);
  }
  Rc Progress() const { return icb_->progressHook != nullptr ? icb_->progressHook(icb_, 0) : 0; }
  // The offset limit of the index control block, applied to every transfer
  // of the data, work and index files; offsets past 4 GiB fail it too.
  Rc CheckOffset(uint64_t offset) const;
  uint64_t NodeOffset(uint32_t node) const { return kes::NodeOffset(node, node_size_); }
  NodeView View(uint8_t* bytes) const { return NodeView(bytes, node_size_, key_length_); }
  int Compare(const uint8_t* a, const uint8_t* b) const { return (*order_)(a, b); }
  Rc Duplicate(const uint8_t* key_of, const uint8_t* record_of);

  // Merge helpers.
  uint32_t& SlotPosition(uint32_t r) { return run_table_[2 * r]; }
  uint32_t& Taken(uint32_t r) { return run_table_[2 * r + 1]; }
  // A run's next entry: in its slot, or straight in the mapped work file.
  const uint8_t* Head(uint32_t r) {
    if (work_map_.mapped()) {
      return work_map_.data() + (size_t{r} * geometry_.run_keys + Taken(r)) * entry_size_;
    }
    return input_.data + size_t{r} * slot_bytes_ + size_t{SlotPosition(r)} * entry_size_;
  }
  bool Live(uint32_t r) {
    return Taken(r) < geometry_.run_keys && LoadLE32(Head(r) + key_length_) != kPadRecord;
  }
  Rc SelectLinear(uint32_t* best);
  // True when run a's head comes before run b's; equal heads record 8502.
  bool Beats(uint32_t a, uint32_t b) {
    // Most plays are decided by the prefixes, here, without a call.
    if (prefixes_ != nullptr && heads_[a] != nullptr && heads_[b] != nullptr &&
        prefixes_[a] != prefixes_[b]) {
      return prefixes_[a] < prefixes_[b];
    }
    return BeatsByEntries(a, b);
  }
  bool BeatsByEntries(uint32_t a, uint32_t b);
  void BuildTree();
  void Replay(uint32_t winner);
  Rc Advance(uint32_t r);
  void RefreshHead(uint32_t r) {
    heads_[r] = Live(r) ? Head(r) : nullptr;
    if (prefixes_ != nullptr && heads_[r] != nullptr) prefixes_[r] = order_->PlainPrefix(heads_[r]);
  }
  Rc FlushLeaves(uint32_t count);

  IndexControlBlock* icb_;
  DataControlBlock* dcb_ = nullptr;
  const char* work_name_;
  uint32_t fill_percent_;
  char* key_out_;
  uint32_t* record_out_;

  ParseExpHook parse_ = nullptr;
  BuildKeyHook build_ = nullptr;
  SortCompareHook compare_ = nullptr;
  // The entry order, once the key description is compiled.
  std::optional<EntryOrder> order_;
  ReindexSortHook sort_ = nullptr;
  // The default sort over plain byte keys: runs go through RadixSortRun.
  bool fast_sort_ = false;

  uint32_t reserve_ = 0;
  uint32_t max_memory_ = 0;
  uint32_t max_buffer_ = 0;

  uint32_t node_size_ = 0;
  uint32_t key_length_ = 0;
  uint32_t entry_size_ = 0;  // a sort entry: key and record number
  uint32_t keys_per_node_ = 0;
  uint32_t max_keys_ = 0;
  uint32_t record_length_ = 0;
  uint32_t record_count_ = 0;
  uint32_t total_keys_ = 0;

  bool work_open_ = false;
  // The work file, mapped while the merge reads the runs there instead of
  // through slots (see LoadFirstSlots).
  FileMap work_map_;
  uint8_t pad_[kMaxEntrySize] = {};
  uint8_t previous_[kMaxEntrySize] = {};
  bool have_previous_ = false;
  Rc duplicate_rc_ = 0;

  RunGeometry geometry_;
  Block key_buffer_, record_buffer_;  // phase one
  uint32_t key_buffer_size_ = 0;
  uint32_t record_buffer_size_ = 0;
  Block run_block_, output_, input_, tree_block_;  // phase two
  Block branch_, chunk_;                           // phase three
  uint32_t* run_table_ = nullptr;
  uint16_t* tree_ = nullptr;
  // With the tree: each run's head entry, or null once the run is spent.
  const uint8_t** heads_ = nullptr;
  // With the tree over plain byte keys: each live head's PlainPrefix, which
  // decides most comparisons without touching the entries.
  uint64_t* prefixes_ = nullptr;
  uint32_t slot_entries_ = 0;
  uint32_t slot_bytes_ = 0;
  uint32_t nodes_per_batch_ = 0;
  uint32_t batch_bytes_ = 0;
  // More than kLinearScanRuns runs: the merge selects through the tree.
  bool use_tree_ = false;
  uint32_t leaves_written_ = 0;
};

Rc Rebuild::Usable(uint32_t* usable) const {
  const uint32_t available = MemoryAvail(icb_->memoryClass);
  if (available <= reserve_) return KES_ERROR_NOT_ENOUGH_MEMORY;
  *usable = std::min(available - reserve_, max_memory_);
  return 0;
}

Rc Rebuild::Alloc(Block* b, uint32_t size, uint32_t clear) {
  Rc rc = 0;
  b->data = static_cast<uint8_t*>(MemAlloc(icb_->memoryClass, size, &rc, clear));
  return b->data != nullptr ? Rc{0} : (rc != 0 ? rc : Rc{KES_ERROR_NOT_ENOUGH_MEMORY});
}

void Rebuild::Free(Block* b) {
  if (b->data == nullptr) return;
  (void)MemFree(icb_->memoryClass, b->data);
  b->data = nullptr;
}

Rc Rebuild::CheckOffset(uint64_t offset) const {
  if (offset >= kOffsetLimit) return DBE_SIZE_LIMIT;
  const uint64_t limit = UsableLimit(icb_->lockOffset, (icb_->flags & INDEX_HALF_LOCK_OFFSET) != 0,
                                     Var(VAR_SIZE_RESERVE));
  return offset >= limit ? DBE_SIZE_LIMIT : 0;
}

Rc Rebuild::Duplicate(const uint8_t* key_of, const uint8_t* record_of) {
  std::memcpy(key_out_, key_of, key_length_);
  key_out_[key_length_] = '\0';
  *record_out_ = LoadLE32(record_of + key_length_);
  return DBE_KEY_EXISTS;
}

Rc Rebuild::Run() {
  IndexControlBlock* icb = icb_;
  if (icb->dataFile == nullptr) return DBE_NO_DATA_FILE;
  if (icb->dataFile == KES_STANDALONE_INDEX) return DBE_STANDALONE_INDEX;
  dcb_ = icb->dataFile;
  if (dcb_->handle < 3 || icb->handle < 3) return DBE_BAD_HANDLE;

  key_out_[0] = '\0';
  *record_out_ = 0;
  icb->reindexMemoryUsed = 0;
  parse_ = icb->parseExpHook != nullptr ? icb->parseExpHook : &KesFuncIx4ParseExp;
  build_ = BuildKeyOf(icb);
  compare_ = SortCompareOf(icb);
  sort_ = icb->reindexSortHook != nullptr ? icb->reindexSortHook : &SortKeyEntries;
  reserve_ = icb->reindexReserve != 0 ? icb->reindexReserve : Var(VAR_REINDEX_KEEP_FREE);
  max_memory_ = icb->reindexMaxMemory != 0 ? icb->reindexMaxMemory : Var(VAR_REINDEX_MEMORY_LIMIT);
  max_buffer_ = icb->reindexMaxBuffer != 0 ? icb->reindexMaxBuffer : Var(VAR_ALLOC_LIMIT);
  icb->reindexProgress = kProgressStart;
  Rc rc = Progress();
  if (rc == 0) rc = Steps();
  return CleanUp(rc);
}

Rc Rebuild::Steps() {
  KES_RETURN_IF_ERROR(PrepareKeyDescription());
  uint32_t root = 0;
  if (record_count_ != 0) {
    KES_RETURN_IF_ERROR(ExtractRuns());
    KES_RETURN_IF_ERROR(Merge());
    KES_RETURN_IF_ERROR(BuildUpperLevels(&root));
  }
  return Finish(root);
}

Rc Rebuild::PrepareKeyDescription() {
  IndexControlBlock* icb = icb_;
  (void)DeleteFile(work_name_, icb->fileOptions);
  KES_RETURN_IF_ERROR(CreateFile(work_name_, icb->fileOptions));

  icb->header.keyComponentCount = 0;
  std::memset(icb->header.keyComponents, 0, sizeof icb->header.keyComponents);
  KES_RETURN_IF_ERROR(parse_(icb, &icb->header.keyLength));

  // Nothing below may trust a size it did not check: the parse hook may be
  // the caller's, and the node size came from the file.
  node_size_ = icb->header.nodeSize;
  key_length_ = icb->header.keyLength;
  if (!IsValidNodeSize(node_size_)) return Corrupt(DBE_BAD_NODE_SIZE);
  if (key_length_ == 0 || key_length_ > IX4_MAX_KEY_LENGTH) return DBE_BAD_KEY_LENGTH;
  entry_size_ = key_length_ + 4;
  max_keys_ = MaxKeysPerNode(node_size_, key_length_);
  icb->header.maxKeysPerNode = max_keys_;
  const uint32_t fill = fill_percent_ == 0 ? 100 : fill_percent_;
  keys_per_node_ = fill >= 100 ? max_keys_ : max_keys_ * std::max<uint32_t>(fill, 50) / 100;
  // Promotion must shrink every level, which takes two keys per node.
  keys_per_node_ = std::max<uint32_t>(keys_per_node_, 2);

  order_.emplace(icb);
  fast_sort_ = icb->reindexSortHook == nullptr && order_->plain();
  record_count_ = dcb_->header.recordCount;
  record_length_ = dcb_->header.recordLength;
  if (record_count_ != 0 && record_length_ == 0) return DBE_BAD_RECORD_LENGTH;
  return 0;
}

Rc Rebuild::ExtractRuns() {
  KES_RETURN_IF_ERROR(PreparePad());
  KES_RETURN_IF_ERROR(TakeExtractionBuffers());
  KES_RETURN_IF_ERROR(OpenWorkFile());
  const RunGeometry& g = geometry_;
  uint32_t records_read = 0;
  uint32_t reads = 0;
  uint32_t reads_in_run = 0;
  uint32_t run = 0;
  uint32_t run_keys_now = 0;
  while (records_read < record_count_) {
    const uint32_t n = reads < g.full_reads ? g.records_per_read : record_count_ - records_read;
    KES_RETURN_IF_ERROR(ExtractBatch(records_read, n, &run_keys_now));
    ++reads;
    ++reads_in_run;
    records_read += n;
    if (reads_in_run == g.reads_per_run || records_read == record_count_) {
      KES_RETURN_IF_ERROR(WriteRun(run, run_keys_now));
      ++run;
      reads_in_run = 0;
      run_keys_now = 0;
    }
  }
  return 0;
}

Rc Rebuild::PreparePad() {
  std::memset(pad_, 0, sizeof pad_);
  const int32_t high = compare_(icb_, nullptr, nullptr, pad_, 1);
  if (high != 0) return static_cast<Rc>(high);
  StoreLE32(pad_ + key_length_, kPadRecord);
  have_previous_ = false;
  return 0;
}

Rc Rebuild::TakeExtractionBuffers() {
  IndexControlBlock* icb = icb_;
  uint32_t usable = 0;
  KES_RETURN_IF_ERROR(Usable(&usable));
  if (usable < uint64_t{record_length_} + kExtractionSlack) {
    icb->reindexMemoryUsed = record_length_ + kExtractionSlack;
    return KES_ERROR_NOT_ENOUGH_MEMORY;
  }
  const uint32_t key_buffer_size =
      static_cast<uint32_t>(std::min<uint64_t>(2 * uint64_t{usable} / 3, max_buffer_));
  const uint32_t record_buffer_size = key_buffer_size / 2;
  icb->reindexMemoryUsed = key_buffer_size + record_buffer_size;
  KES_RETURN_IF_ERROR(Alloc(&key_buffer_, key_buffer_size, 0));
  KES_RETURN_IF_ERROR(Alloc(&record_buffer_, record_buffer_size, 0));
  key_buffer_size_ = key_buffer_size;
  record_buffer_size_ = record_buffer_size;

  const Rc geometry_rc = ComputeRunGeometry(record_buffer_size, record_length_, entry_size_,
                                            record_count_, &geometry_);
  if (geometry_rc == KES_ERROR_NOT_ENOUGH_MEMORY) icb->reindexMemoryUsed = geometry_.needed;
  return geometry_rc;
}

Rc Rebuild::OpenWorkFile() {
  IndexControlBlock* icb = icb_;
  if (icb->workFileHandle != 0) {
    (void)CloseFile(&icb->workFileHandle, icb->fileOptions);
    icb->workFileHandle = 0;
  }
  KES_RETURN_IF_ERROR(
      OpenFile(work_name_, KES_OPEN_WORK_FILE, &icb->workFileHandle, icb->fileOptions));
  work_open_ = true;
  return 0;
}

// Reads records batch_first + 1 .. batch_first + count and appends their
// keys to the run in the key buffer. A batch is read in pieces of about
// kReadPiece bytes, each turned into keys at once while it is still in the
// cache, rather than in one transfer of the whole record buffer: a large
// budget's batch would otherwise go through memory twice, cold, and fault
// in pages never used again.
Rc Rebuild::ExtractBatch(uint32_t batch_first, uint32_t count, uint32_t* run_keys_now) {
  IndexControlBlock* icb = icb_;
  // The index's usable limit bounds the data file's reads too.
  uint32_t offset = 0;
  if (!RecordStart(dcb_->header, batch_first, &offset)) return DBE_SIZE_LIMIT;
  KES_RETURN_IF_ERROR(CheckOffset(offset));
  const uint32_t records_read = batch_first + count;
  const uint32_t piece_records = std::max<uint32_t>(1, kReadPiece / record_length_);
  for (uint32_t done = 0; done < count;) {
    const uint32_t piece = std::min(count - done, piece_records);
    KES_RETURN_IF_ERROR(ReadRecords(dcb_, batch_first + done + 1, piece, record_buffer_.data));
    if (done == 0 && records_read < record_count_) {
      icb->reindexProgress = std::max<uint32_t>(
          kProgressStart,
          static_cast<uint32_t>(uint64_t{records_read} * (kProgressMerge - 1) / record_count_));
      KES_RETURN_IF_ERROR(Progress());
    }
    const uint32_t piece_first = batch_first + done;
    done += piece;
    uint8_t* record = record_buffer_.data;
    for (uint32_t i = 0; i < piece; ++i, record += record_length_) {
      uint8_t* entry = key_buffer_.data + size_t{*run_keys_now} * entry_size_;
      icb->reindexMarker = kReindexMarker;
      const Rc rc = build_(icb, record, entry);
      if (rc == 0) {
        StoreLE32(entry + key_length_, piece_first + i + 1);
        ++*run_keys_now;
        ++total_keys_;
      } else if (rc != DBE_RECORD_FILTERED) {
        return rc;
      }
    }
  }
  return 0;
}

// Sorts the run, pads it to runKeys entries and writes it at its place in
// the work file.
Rc Rebuild::WriteRun(uint32_t run, uint32_t run_keys_now) {
  const RunGeometry& g = geometry_;
  if (run_keys_now != 0) KES_RETURN_IF_ERROR(SortRun(run_keys_now));
  for (uint32_t k = run_keys_now; k < g.run_keys; ++k) {
    CopyEntry(key_buffer_.data + size_t{k} * entry_size_, pad_, entry_size_);
  }
  const uint32_t run_bytes = g.run_keys * entry_size_;
  const uint64_t run_offset = uint64_t{run} * run_bytes;
  KES_RETURN_IF_ERROR(CheckOffset(run_offset));
  return WriteAt(icb_->workFileHandle, static_cast<uint32_t>(run_offset), key_buffer_.data,
                 run_bytes, icb_->fileOptions);
}

Rc Rebuild::SortRun(uint32_t count) {
  // The radix sort's two scratch copies: the key buffer behind the run and
  // the record buffer, whose records are all keys by now. A run never takes
  // more than the record buffer (runLimit), and the key buffer is twice
  // its size, so both always fit; the checks keep it so.
  const size_t run_bytes = size_t{count} * entry_size_;
  if (fast_sort_ && key_buffer_size_ - run_bytes >= run_bytes && record_buffer_size_ >= run_bytes &&
      RadixSortRun(*order_, key_buffer_.data, count, key_buffer_.data + run_bytes,
                   record_buffer_.data)) {
    return 0;
  }
  return sort_(icb_, key_buffer_.data, count);
}

Rc Rebuild::SelectLinear(uint32_t* best) {
  *best = kNoRun;
  for (uint32_t r = 0; r < geometry_.run_count; ++r) {
    if (!Live(r)) continue;
    if (*best == kNoRun) {
      *best = r;
      continue;
    }
    const int c = Compare(Head(r), Head(*best));
    if (c < 0) {
      *best = r;
    } else if (c == 0) {
      return Duplicate(Head(*best), Head(r));
    }
  }
  return 0;
}

bool Rebuild::BeatsByEntries(uint32_t a, uint32_t b) {
  const uint8_t* head_a = heads_[a];
  const uint8_t* head_b = heads_[b];
  if (head_a == nullptr || head_b == nullptr) return head_a != nullptr;
  const int c = Compare(head_a, head_b);
  if (c != 0) return c < 0;
  // As the linear scan reports it: the key of the earlier run, the record
  // of the later one.
  if (duplicate_rc_ == 0) {
    duplicate_rc_ = Duplicate(Head(std::min(a, b)), Head(std::max(a, b)));
  }
  return a < b;
}

void Rebuild::BuildTree() {
  const uint32_t runs = geometry_.run_count;
  for (uint32_t i = 0; i < runs; ++i) tree_[i] = kNoRun;
  // Each run climbs until it meets an empty node, where it waits; the run it
  // meets at an occupied node plays it, the loser stays, the winner climbs.
  for (uint32_t r = 0; r < runs; ++r) {
    uint32_t winner = r;
    bool parked = false;
    for (uint32_t node = (runs + r) / 2; node >= 1; node /= 2) {
      if (tree_[node] == kNoRun) {
        tree_[node] = static_cast<uint16_t>(winner);
        parked = true;
        break;
      }
      if (Beats(tree_[node], winner)) {
        const uint32_t t = tree_[node];
        tree_[node] = static_cast<uint16_t>(winner);
        winner = t;
      }
    }
    if (!parked) tree_[0] = static_cast<uint16_t>(winner);
  }
}

void Rebuild::Replay(uint32_t winner) {
  const uint32_t runs = geometry_.run_count;
  for (uint32_t node = (runs + winner) / 2; node >= 1; node /= 2) {
    if (Beats(tree_[node], winner)) {
      const uint32_t t = tree_[node];
      tree_[node] = static_cast<uint16_t>(winner);
      winner = t;
    }
  }
  tree_[0] = static_cast<uint16_t>(winner);
}

Rc Rebuild::Advance(uint32_t r) {
  const uint32_t taken = ++Taken(r);
  if (work_map_.mapped()) return 0;
  if (++SlotPosition(r) < slot_entries_ || taken >= geometry_.run_keys) return 0;
  SlotPosition(r) = 0;
  const uint64_t offset = (uint64_t{r} * geometry_.run_keys + taken) * entry_size_;
  KES_RETURN_IF_ERROR(CheckOffset(offset));
  const uint32_t count = static_cast<uint32_t>(
      std::min<uint64_t>(uint64_t{geometry_.run_keys - taken} * entry_size_, slot_bytes_));
  return ReadAt(icb_->workFileHandle, static_cast<uint32_t>(offset),
                input_.data + size_t{r} * slot_bytes_, count, icb_->fileOptions);
}

Rc Rebuild::FlushLeaves(uint32_t count) {
  const uint32_t last = leaves_written_ + count;
  KES_RETURN_IF_ERROR(CheckOffset(NodeOffset(last)));
  if (icb_->keyTransformHook != nullptr) {
    KES_RETURN_IF_ERROR(
        icb_->keyTransformHook(KEYTRANSFORM_REINDEX_NODES, icb_, output_.data, count));
  }
  KES_RETURN_IF_ERROR(MarkIndexUpdating(icb_));
  KES_RETURN_IF_ERROR(WriteAt(icb_->handle, static_cast<uint32_t>(NodeOffset(leaves_written_ + 1)),
                              output_.data, count * node_size_, icb_->fileOptions));
  leaves_written_ = last;
  // The next batch starts from zeros whatever the hook did to this one.
  std::memset(output_.data, 0, size_t{count} * node_size_);
  return 0;
}

Rc Rebuild::Merge() {
  icb_->reindexProgress = kProgressMerge;
  Free(&key_buffer_);
  Free(&record_buffer_);
  KES_RETURN_IF_ERROR(TakeMergeBuffers());
  KES_RETURN_IF_ERROR(LoadFirstSlots());
  KES_RETURN_IF_ERROR(MergeIntoLeaves());
  return EndMerge();
}

Rc Rebuild::TakeMergeBuffers() {
  const RunGeometry& g = geometry_;
  uint32_t usable = 0;
  KES_RETURN_IF_ERROR(Usable(&usable));
  MergeGeometry mg;
  const Rc memory_rc = ComputeMergeGeometry(usable, node_size_, g.run_count, max_buffer_, &mg);
  if (memory_rc != 0) {
    NoteMemory(mg.need);
    return memory_rc;
  }
  NoteMemory(mg.used);
  nodes_per_batch_ = mg.nodes_per_batch;
  batch_bytes_ = mg.batch_bytes;
  KES_RETURN_IF_ERROR(Alloc(&run_block_, 8 * g.run_count, 1));
  run_table_ = reinterpret_cast<uint32_t*>(run_block_.data);
  KES_RETURN_IF_ERROR(Alloc(&output_, mg.batch_bytes, 1));
  KES_RETURN_IF_ERROR(Alloc(&input_, mg.batch_bytes, 0));
  use_tree_ = g.run_count > kLinearScanRuns;
  if (use_tree_) {
    const bool prefixed = order_->plain();
    const size_t per_run = sizeof(uint8_t*) + (prefixed ? sizeof(uint64_t) : 0) + 2;
    KES_RETURN_IF_ERROR(Alloc(&tree_block_, static_cast<uint32_t>(per_run * g.run_count), 0));
    heads_ = reinterpret_cast<const uint8_t**>(tree_block_.data);
    uint8_t* next = tree_block_.data + sizeof(uint8_t*) * g.run_count;
    if (prefixed) {
      prefixes_ = reinterpret_cast<uint64_t*>(next);
      next += sizeof(uint64_t) * g.run_count;
    }
    tree_ = reinterpret_cast<uint16_t*>(next);
  }
  return 0;
}

// Each run gets an equal slot of the input buffer, filled from the run's
// start.
Rc Rebuild::LoadFirstSlots() {
  IndexControlBlock* icb = icb_;
  const RunGeometry& g = geometry_;
  const uint64_t slot_entries = batch_bytes_ / (uint64_t{g.run_count} * entry_size_);
  if (slot_entries == 0) return DBE_MERGE_BUFFER_TOO_SMALL;
  uint32_t work_length = 0;
  KES_RETURN_IF_ERROR(LengthFile(icb->workFileHandle, &work_length, icb->fileOptions));
  slot_bytes_ = static_cast<uint32_t>(
      std::min<uint64_t>(std::min<uint64_t>(slot_entries, g.run_keys) * entry_size_, work_length));
  // A slot holds whole entries only, also should the work file have shrunk.
  slot_entries_ = slot_bytes_ / entry_size_;
  if (slot_entries_ == 0) return DBE_MERGE_BUFFER_TOO_SMALL;
  // The work file is open denying writers for as long as the rebuild runs,
  // so its runs cannot change under the merge: like any file in a deny-write
  // open it is read through a mapping when the platform gives one, and the
  // merge takes each run's entries where they lie, with no slot to refill.
  // With many runs a slot holds a few entries, and its refills (a read call
  // each) were most of the merge's time. Without a mapping, with the caches
  // and their mappings turned off, or with a work file reaching past the
  // offset limit, the slots are read and refilled with read calls. The
  // entries merged, and so the index, are the same either way.
  if (Var(VAR_NODE_CACHE_SIZE) != 0 && CheckOffset(work_length) == 0) {
    work_map_.Map(icb->workFileHandle, work_length);
    if (work_map_.mapped() && uint64_t{g.run_count} * g.run_keys * entry_size_ <= work_length) {
      return 0;
    }
    work_map_.Release();
  }
  for (uint32_t r = 0; r < g.run_count; ++r) {
    const uint64_t offset = uint64_t{r} * g.run_keys * entry_size_;
    KES_RETURN_IF_ERROR(CheckOffset(offset));
    KES_RETURN_IF_ERROR(ReadAt(icb->workFileHandle, static_cast<uint32_t>(offset),
                               input_.data + size_t{r} * slot_bytes_, slot_bytes_,
                               icb->fileOptions));
  }
  return 0;
}

// The smallest head goes to the next leaf until every run is spent; full
// batches of leaves are written as they fill, the last one here.
Rc Rebuild::MergeIntoLeaves() {
  IndexControlBlock* icb = icb_;
  const RunGeometry& g = geometry_;
  const uint32_t leaf_count =
      total_keys_ / keys_per_node_ + (total_keys_ % keys_per_node_ != 0 ? 1 : 0);
  const bool unique = (icb->header.keyFlags & KEYFLAG_RECNO_ORDER) == 0;
  NodeView leaf = View(output_.data);
  uint32_t in_leaf = 0;
  uint32_t leaves_in_batch = 0;
  uint32_t leaves_done = 0;
  uint32_t progress_leaves = 0;  // leaves_done when reindexProgress was set
  if (use_tree_) {
    for (uint32_t r = 0; r < g.run_count; ++r) RefreshHead(r);
    BuildTree();
    KES_RETURN_IF_ERROR(duplicate_rc_);
  }
  for (;;) {
    uint32_t best = kNoRun;
    if (use_tree_) {
      best = tree_[0];
      if (heads_[best] == nullptr) break;
    } else {
      KES_RETURN_IF_ERROR(SelectLinear(&best));
      if (best == kNoRun) break;
    }
    const uint8_t* head = Head(best);
    if (unique && have_previous_ && Compare(head, previous_) == 0) return Duplicate(head, head);

    CopyEntry(leaf.entry(in_leaf), head, entry_size_);
    CopyEntry(previous_, head, entry_size_);
    have_previous_ = true;
    if (++in_leaf == keys_per_node_) {
      leaf.set_count(in_leaf);
      leaf.set_child(0, 0);
      in_leaf = 0;
      ++leaves_done;
      if (++leaves_in_batch == nodes_per_batch_) {
        KES_RETURN_IF_ERROR(FlushLeaves(leaves_in_batch));
        leaf = View(output_.data);
        leaves_in_batch = 0;
      } else {
        leaf = View(leaf.bytes() + node_size_);
      }
    }

    KES_RETURN_IF_ERROR(Advance(best));
    if (leaves_done != progress_leaves) {
      progress_leaves = leaves_done;
      icb->reindexProgress =
          kProgressMerge +
          static_cast<uint32_t>(uint64_t{kProgressUpperLevels - kProgressMerge - 1} * leaves_done /
                                std::max<uint32_t>(leaf_count, 1));
    }
    KES_RETURN_IF_ERROR(Progress());
    if (use_tree_) {
      RefreshHead(best);
      Replay(best);
      KES_RETURN_IF_ERROR(duplicate_rc_);
    }
  }
  if (in_leaf != 0) {
    leaf.set_count(in_leaf);
    leaf.set_child(0, 0);
    leaf.ZeroTail();
    ++leaves_in_batch;
  }
  if (leaves_in_batch != 0) KES_RETURN_IF_ERROR(FlushLeaves(leaves_in_batch));
  return 0;
}

Rc Rebuild::EndMerge() {
  IndexControlBlock* icb = icb_;
  work_map_.Release();
  KES_RETURN_IF_ERROR(CloseFile(&icb->workFileHandle, icb->fileOptions));
  work_open_ = false;
  if ((icb->flags & INDEX_KEEP_WORK_FILE) == 0) {
    KES_RETURN_IF_ERROR(DeleteFile(work_name_, icb->fileOptions));
  }
  icb->reindexProgress = kProgressUpperLevels;
  Free(&run_block_);
  Free(&output_);
  Free(&input_);
  Free(&tree_block_);
  run_table_ = nullptr;
  tree_ = nullptr;
  heads_ = nullptr;
  prefixes_ = nullptr;
  return 0;
}

Rc Rebuild::BuildUpperLevels(uint32_t* root) {
  IndexControlBlock* icb = icb_;
  *root = leaves_written_;
  if (leaves_written_ <= 1) return 0;

  uint32_t usable = 0;
  KES_RETURN_IF_ERROR(Usable(&usable));
  const uint32_t need = node_size_ + kSmallChunk + kUpperLevelsSlack;
  if (usable < need) {
    NoteMemory(need);
    return KES_ERROR_NOT_ENOUGH_MEMORY;
  }
  const uint32_t chunk_bytes =
      usable > node_size_ + kLargeChunk + kUpperLevelsSlack ? kLargeChunk : kSmallChunk;
  NoteMemory(node_size_ + chunk_bytes);
  KES_RETURN_IF_ERROR(Alloc(&branch_, node_size_, 1));
  KES_RETURN_IF_ERROR(Alloc(&chunk_, chunk_bytes, 0));
  const uint32_t chunk_nodes = chunk_bytes / node_size_;
  const uint32_t estimate =
      total_keys_ / (keys_per_node_ - 1) + (total_keys_ % (keys_per_node_ - 1) != 0 ? 1 : 0);
  NodeView branch = View(branch_.data);
  const uint32_t handle = icb->handle;
  FileOptions* options = icb->fileOptions;

  uint32_t first = 1;
  uint32_t last = leaves_written_;
  while (last > first) {
    uint32_t next = last + 1;
    uint32_t k = 0;
    branch.ZeroFrom(0);
    uint32_t chunk_first = 0;
    uint32_t chunk_count = 0;
    for (uint32_t cur = first; cur <= last; ++cur) {
      if (chunk_count == 0) {
        chunk_first = cur;
        chunk_count = std::min(last - cur + 1, chunk_nodes);
        KES_RETURN_IF_ERROR(CheckOffset(NodeOffset(cur)));
        KES_RETURN_IF_ERROR(ReadAt(handle, static_cast<uint32_t>(NodeOffset(cur)), chunk_.data,
                                   chunk_count * node_size_, options));
      }
      icb->reindexProgress = std::min<uint32_t>(
          kProgressMost, kProgressUpperLevels +
                             static_cast<uint32_t>(uint64_t{kProgressMost - kProgressUpperLevels} *
                                                   cur / std::max<uint32_t>(estimate, 1)));
      KES_RETURN_IF_ERROR(Progress());

      NodeView node = View(chunk_.data + size_t{cur - chunk_first} * node_size_);
      const uint32_t c = node.count();
      // Not a node this rebuild wrote.
      if (c > max_keys_) return Corrupt(DBE_BAD_NODE_COUNT);
      if (c != 0) {
        // The node's last entry moves up into the branch node.
        node.set_count(c - 1);
        if (k == keys_per_node_) {
          branch.set_count(k);
          branch.set_child(k, next + 1);
          KES_RETURN_IF_ERROR(CheckOffset(NodeOffset(next)));
          KES_RETURN_IF_ERROR(WriteAt(handle, static_cast<uint32_t>(NodeOffset(next)),
                                      branch.bytes(), node_size_, options));
          k = 0;
          ++next;
          branch.ZeroFrom(0);
        }
        if (c > 1) {
          branch.set_child(k, cur);
          std::memcpy(branch.entry(k), node.entry(c - 1), entry_size_);
        } else {
          // Dissolved: its left subtree and its key move into the parent,
          // and the node stays behind dead.
          std::memcpy(branch.slot(k), node.slot(0), node.entry_size());
        }
        node.ZeroFrom(node.EntryAt(c - 1));
        ++k;
      }
      if (cur - chunk_first + 1 == chunk_count) {
        KES_RETURN_IF_ERROR(MarkIndexUpdating(icb));
        KES_RETURN_IF_ERROR(WriteAt(handle, static_cast<uint32_t>(NodeOffset(chunk_first)),
                                    chunk_.data, chunk_count * node_size_, options));
        chunk_count = 0;
      }
    }
    if (k == 0) return Corrupt(DBE_BAD_NODE_COUNT);  // a level without a live node
    branch.set_count(k);
    branch.ZeroFrom(branch.ChildAt(k));  // no subtree after the last entry
    KES_RETURN_IF_ERROR(CheckOffset(NodeOffset(next)));
    KES_RETURN_IF_ERROR(WriteAt(handle, static_cast<uint32_t>(NodeOffset(next)), branch.bytes(),
                                node_size_, options));
    first = last + 1;
    last = next;
  }
  *root = last;
  Free(&branch_);
  Free(&chunk_);
  return 0;
}

Rc Rebuild::Finish(uint32_t root) {
  IndexControlBlock* icb = icb_;
  Ix4Header& h = icb->header;
  h.rootNode = root;
  h.nextNode = root + 1;
  h.keyCount = total_keys_;
  h.freeList = 0;
  icb->bufferedNode = kNoNode;
  // Any position from before pointed into the old tree.
  icb->currentNode = 0;
  icb->currentIndex = 0;
  icb->pathDepth = 0;
  icb->positionState &= ~(POS_GAP | POS_BEFORE_FIRST | POS_LAST_IN_NODE);
  icb->flags = (icb->flags | INDEX_HEADER_DIRTY) & ~kFlagsDroppedAtEnd;
  const uint64_t end = FileEndAfterNode(root, node_size_);
  if (end >= kOffsetLimit) return DBE_SIZE_LIMIT;
  KES_RETURN_IF_ERROR(MarkIndexUpdating(icb));
  KES_RETURN_IF_ERROR(SetFileSize(icb->handle, static_cast<uint32_t>(end), icb->fileOptions));
  return Ix4FlushHeader(icb);
}

Rc Rebuild::CleanUp(Rc rc) {
  IndexControlBlock* icb = icb_;
  work_map_.Release();
  if (work_open_) {
    (void)CloseFile(&icb->workFileHandle, icb->fileOptions);
    work_open_ = false;
  }
  if ((icb->flags & INDEX_KEEP_WORK_FILE) == 0) (void)DeleteFile(work_name_, icb->fileOptions);
  for (Block* b : {&key_buffer_, &record_buffer_, &run_block_, &output_, &input_, &tree_block_,
                   &branch_, &chunk_}) {
    Free(b);
  }
  icb->reindexProgress = 0;
  const Rc last = Progress();
  return rc != 0 ? rc : last;
}

}  // namespace

Rc Reindex(IndexControlBlock* icb, const char* work_file_name, uint32_t fill_percent, char* key_out,
           uint32_t* record_out) {
  if (icb == nullptr || work_file_name == nullptr || key_out == nullptr || record_out == nullptr) {
    return DBE_NULL_POINTER;
  }
  // The file is rewritten whole: no node kept from before (nor any made
  // while it is rewritten) may be served again, and a mark a dead writer
  // left goes with the rebuild's own write-back.
  // A data file whose count cannot be trusted would give an index without
  // the keys of the records it does not count.
  if (icb->dataFile != nullptr && icb->dataFile != KES_STANDALONE_INDEX) {
    KES_RETURN_IF_ERROR(RefuseUntrustedCount(icb->dataFile));
  }
  AdoptIndexMark(icb);
  DiscardNodeCache(icb);
  Rebuild rebuild(icb, work_file_name, fill_percent, key_out, record_out);
  const Rc rc = rebuild.Run();
  DiscardNodeCache(icb);
  return rc;
}

}  // namespace kes

extern "C" {

uint32_t KesFuncIx4Reindex(IndexControlBlock* icb, const char* workFileName, uint32_t fillPercent,
                           char* keyOut, uint32_t* recordOut) noexcept {
  return kes::Guard(
      [&] { return kes::Reindex(icb, workFileName, fillPercent, keyOut, recordOut); });
}

}  // extern "C"
