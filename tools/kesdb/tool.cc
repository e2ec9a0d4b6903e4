// Errors, open files, progress and file helpers of the kesdb tool.
#include "tool.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "kesdb32.hpp"

namespace kesdb {

std::string CodeText(uint32_t code) {
  return "code " + std::to_string(code) + " " + KesErrorName(code) + " (" + KesErrorText(code) +
         ")";
}

void Fail(const std::string& file, const std::string& what, uint32_t code) {
  throw Failure(file + ": " + what + ": " + CodeText(code));
}

void FailText(const std::string& message) { throw Failure(message); }

namespace {

bool g_quiet = false;
// Used for the retries in Patiently and also passed to the engine's lock calls; 0 means one
// attempt without waiting.
uint32_t g_timeout_ms = 0;

// Runs `open` again while another program's open or lock stands in the
// way, until the --timeout has passed.
template <typename Open>
uint32_t Patiently(Open open) {
  // The deadline is fixed once for all attempts, on a clock that changes to the system time do not
  // affect.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_timeout_ms);
  for (;;) {
    const uint32_t rc = open();
    const bool busy = rc == KES_ERROR_SHARING_VIOLATION || rc == KES_ERROR_LOCK_VIOLATION;
    // The call is made at least once, even with a timeout of 0. Results other than the two busy
    // codes are returned at once, as waiting would not change them.
    if (!busy || std::chrono::steady_clock::now() >= deadline) return rc;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

void SetQuiet(bool quiet) { g_quiet = quiet; }
bool Quiet() { return g_quiet; }
void SetTimeout(double seconds) {
  // The upper limit keeps the cast within 32 bits: 4e6 seconds are 4e9 milliseconds, just below
  // 2^32. Zero and negative values turn waiting off, and 2.5 gives 2500.
  g_timeout_ms = seconds <= 0     ? 0
                 : seconds >= 4e6 ? 0xFFFFFFF0u
                                  : static_cast<uint32_t>(seconds * 1000);
}
uint32_t TimeoutMs() { return g_timeout_ms; }
const char* KesdbVersion() { return KESDB_VERSION; }

// False means either that the header could not be read or that the signature differs; callers
// cannot tell the two apart.
bool IsIndexFile(const std::string& path) {
  uint8_t info[IX4_INFO_SIZE] = {};
  if (KesIx4InfoFile(path.c_str(), kReadShared, info, nullptr) != 0) return false;
  uint32_t signature = 0;
  std::memcpy(&signature, info, 4);
  return signature == IX4_SIGNATURE;
}

// The list's entries are resolved against the data file's folder; they are
// shown relative to the current one when they lie below it.
std::vector<std::string> IndexList(const std::string& data) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  for (const fs::path& p : kes::index_list(data)) {
    std::error_code ec;
    const fs::path shown = fs::proximate(p, ec);
    // From /a the path /a/b/x is shown as b/x. For /c/x the relative form would be ../c/x, so the
    // path is shown as the list gave it.
    const std::string text =
        !ec && shown.string().rfind("..", 0) != 0 ? shown.string() : p.string();
    out.push_back(text);
  }
  return out;
}

void AddToIndexList(const std::string& data, const std::string& index) {
  // The library reports errors as exceptions of its own; they are turned into a Failure that names
  // both files.
  try {
    kes::add_to_index_list(data, index);
  } catch (const std::exception& e) {
    FailText(data + ": cannot add " + index + " to the index list: " + e.what());
  }
}

// A name can fill all 11 bytes without a terminating NUL, so the length is bounded.
std::string FieldName(const FieldDescriptor& f) { return std::string(f.name, strnlen(f.name, 11)); }

uint32_t FieldLength(const FieldDescriptor& f) { return KesDataFieldLength(&f); }

Table::Table(const std::string& path, bool write) : path_(path) {
  DataHeader header{};
  uint32_t fields = 0;
  // The control block's size depends on the number of fields, so the header is read once by itself
  // before the file is opened for good.
  uint32_t rc = KesDataInfoFile(path.c_str(), kReadShared, &header, &fields, nullptr);
  if (rc != 0) Fail(path, "cannot read the data file's header", rc);
  // Other writers can make a table without fields; the engine opens only
  // tables with at least one, so say that instead of what a read of the
  // missing descriptors would answer.
  if (fields == 0)
    Fail(path, "a table without fields, which this engine does not open", DBE_BAD_FIELD_COUNT);
  // Zeroed memory matters: the tests of handle and memoHandle further down take 0 as not open.
  dcb_ = static_cast<DataControlBlock*>(calloc(1, KES_DCB_SIZE(fields)));
  if (dcb_ == nullptr) FailText(path + ": out of memory");
  dcb_->openMode = write ? kWriteShared : kReadShared;
  dcb_->fieldCount = fields;
  // Only a pointer is stored, so it has to refer to the member path_, which lives as long as the
  // control block; the path argument may be a temporary.
  dcb_->fileName = path_.c_str();
  rc = Patiently([&] { return KesDataOpenFile(dcb_, write ? 0 : DATA_READ_ONLY); });
  if (rc == DBE_UNFINISHED_UPDATE && !write) rc = 0;  // readable; check and repair say more
  // A constructor that throws does not get its destructor run, so the handle and the memory are
  // released here by hand.
  if (rc != 0) {
    if (dcb_->handle != 0) (void)KesDataCloseFile(dcb_);
    free(dcb_);
    dcb_ = nullptr;
    if (rc == DBE_UNFINISHED_UPDATE) {
      Fail(path, "an update of this file did not finish; run `kesdb repair` first", rc);
    }
    Fail(path, "cannot open", rc);
  }
  // Other dBASE writers mark a memo file with version bits the engine does
  // not take for one (0x83, FoxPro's); memo fields and a memo file next to
  // the data file are enough to open it.
  if (dcb_->memoHandle == 0 && (dcb_->header.version & DATA_HAS_MEMO) != DATA_HAS_MEMO) {
    bool memo_fields = false;
    for (uint32_t i = 0; i < dcb_->fieldCount; ++i) {
      const uint8_t type = dcb_->fields[i].type;
      memo_fields |= type == 'M' || type == 'B' || type == 'G';
    }
    const char* extension = MemoExtensionOf(dcb_->header.version);
    // SidePathOf ignores case, so "kunden.dbt" is found as well as "KUNDEN.DBT".
    if (memo_fields && !SidePathOf(path, extension).empty()) {
      // Four bytes are the three letters and the terminating NUL.
      std::memcpy(dcb_->memoExtension, extension, 4);
      // A memo file that cannot be opened is not an error at this point: the table stays usable
      // without it.
      if (KesMemoOpenFile(dcb_) != 0) dcb_->memoHandle = 0;
    }
  }
  if (write) {
    const uint32_t lock_rc =
        Patiently([&] { return KesLockDataRecord(dcb_, 0, 0, 0, g_timeout_ms); });
    if (lock_rc != 0) Fail(path, "cannot lock", lock_rc);
    // Set only once the lock is held, so that Close and the destructor do not release one that was
    // not obtained.
    locked_ = true;
  }
}

// Drops errors, since a destructor must not throw. Call Close first where a failed unlock or close
// has to be reported; after that this does nothing.
Table::~Table() {
  if (dcb_ == nullptr) return;
  if (locked_) (void)KesUnlockDataRecord(dcb_, 0, 0);
  (void)KesDataCloseFile(dcb_);
  free(dcb_);
}

void Table::Close() {
  if (dcb_ == nullptr) return;
  uint32_t rc = 0;
  if (locked_) rc = KesUnlockDataRecord(dcb_, 0, 0);
  locked_ = false;
  uint32_t close_rc = KesDataCloseFile(dcb_);
  free(dcb_);
  // The members are reset before either Fail below, so the destructor finds nothing to release a
  // second time. If both steps failed, only the unlock error is reported.
  dcb_ = nullptr;
  if (rc != 0) Fail(path_, "cannot unlock", rc);
  if (close_rc != 0) Fail(path_, "cannot close", close_rc);
}

// Compares without regard to case and returns the zero-based position of the first match, or -1.
int Table::FindField(const std::string& name) const {
  for (uint32_t i = 0; i < dcb_->fieldCount; ++i) {
    if (strcasecmp(FieldName(dcb_->fields[i]).c_str(), name.c_str()) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Sizes the buffer itself, so a caller can pass the same vector for record after record.
void Table::Read(uint32_t recno, std::vector<uint8_t>* record) const {
  record->resize(record_length());
  uint32_t rc = KesDataGetRecord(dcb_, recno, record->data());
  if (rc != 0) Fail(path_, "cannot read record " + std::to_string(recno), rc);
}

// A .cpg file holds a code page's name as GDAL and ArcGIS write it: "1252",
// "CP1252", "ANSI 1252", "UTF-8", "ISO-8859-1"; 0 for a name not known.
static uint32_t CodePageOfName(std::string name) {
  // Dropping all white space, the line end of the file included, and raising the case brings the
  // spellings together: "ansi 1252" becomes "ANSI1252".
  std::string up;
  for (char c : name) {
    if (!std::isspace(static_cast<unsigned char>(c))) {
      up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  if (up == "UTF-8" || up == "UTF8") return 65001;
  if (up.rfind("ISO-8859-", 0) == 0 || up.rfind("ISO8859-", 0) == 0 ||
      up.rfind("ISO88591", 0) == 0) {
    const std::string n = up.substr(up.find_last_of("-9") + 1);
    const int part = up.rfind("ISO88591", 0) == 0 ? 1 : std::atoi(n.c_str());
    return part >= 1 && part <= 16 ? 28590 + static_cast<uint32_t>(part) : 0;
  }
  for (const char* prefix : {"CP", "ANSI", "OEM", "WINDOWS-", "IBM"}) {
    if (up.rfind(prefix, 0) == 0) up = up.substr(std::strlen(prefix));
  }
  // After the prefix only digits may be left; "CP1252" gives 1252, while other text gives 0 and
  // makes code_page look elsewhere.
  if (up.empty() || up.find_first_not_of("0123456789") != std::string::npos) return 0;
  return static_cast<uint32_t>(std::atoi(up.c_str()));
}

// Whether the bytes hold multi-byte UTF-8 sequences and nothing that is not
// UTF-8: such text was written by a program that did not say so.
static bool LooksLikeUtf8(const std::string& s) {
  bool multi = false;
  for (size_t i = 0; i < s.size();) {
    const uint8_t c = static_cast<uint8_t>(s[i]);
    // The high bits of the lead byte give the length of the sequence; 0 marks a byte that cannot
    // start one. 0xC3 0xA9 is a valid pair, while 0x82 alone, an accented letter in code page 850,
    // rules UTF-8 out.
    const size_t n = c < 0x80             ? 1
                     : (c & 0xE0) == 0xC0 ? 2
                     : (c & 0xF0) == 0xE0 ? 3
                     : (c & 0xF8) == 0xF0 ? 4
                                          : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    multi |= n > 1;
    i += n;
  }
  // Plain ASCII returns false: it is valid UTF-8 but gives no hint about the encoding.
  return multi;
}

// Asks the .cpg file first, then the language byte in the header, and falls back to 850. The file
// is read again on each call, but warned_ limits the warnings to one per table.
uint32_t Table::code_page() const {
  const std::string cpg = SidePathOf(path_, "cpg");
  if (!cpg.empty()) {
    const uint32_t cp = CodePageOfName(ReadWholeFile(cpg));
    if (cp != 0) return cp;
    if (!warned_ && !g_quiet) {
      std::fprintf(stderr, "kesdb: warning: %s: code page name not known; give --codepage\n",
                   cpg.c_str());
    }
    warned_ = true;
  }
  const uint8_t language = dcb_->header.reserved15[KES_LANGUAGE_BYTE_OFFSET - 15];
  const uint32_t cp = CodePageOfLanguageByte(language);
  if (cp != 0) return cp;
  // No code page named: 850, but the first records' text is looked at so
  // that UTF-8 written by a program that does not say so is noticed.
  if (language == 0 && !warned_ && !g_quiet) {
    std::string text;
    std::vector<uint8_t> record;
    // At most 200 records are sampled, and a read error merely ends the sampling, as this only
    // serves a warning.
    for (uint32_t n = 1; n <= count() && n <= 200; ++n) {
      // The comma expression resizes the buffer before data() is taken, so the pointer is valid
      // for the whole record.
      if (KesDataGetRecord(dcb_, n, (record.resize(record_length()), record.data())) != 0) break;
      for (uint32_t f = 0; f < field_count(); ++f) {
        if (field(f).type != 'C') continue;
        text.append(reinterpret_cast<const char*>(record.data()) + field(f).offset,
                    FieldLength(field(f)));
      }
    }
    if (LooksLikeUtf8(text)) {
      std::fprintf(stderr,
                   "kesdb: warning: %s names no code page and its text looks like UTF-8, not "
                   "code page 850; give --codepage 65001 (or the right one)\n",
                   path_.c_str());
    }
  }
  // Set even if nothing was printed, so that later calls do not sample the records again.
  warned_ = true;
  return 850;
}

Index::Index(const std::string& path, Table* table, bool write) : path_(path), write_(write) {
  uint8_t info[IX4_INFO_SIZE] = {};
  uint32_t rc = KesIx4InfoFile(path.c_str(), kReadShared, info, nullptr);
  if (rc != 0) Fail(path, "cannot read the index header", rc);
  uint32_t node_size = 0;
  // The header starts with the signature in bytes 0 to 3, followed by the node size in bytes 4 to
  // 7.
  std::memcpy(&node_size, info + 4, 4);
  uint32_t signature = 0;
  std::memcpy(&signature, info, 4);
  if (signature != IX4_SIGNATURE) Fail(path, "not an index file", DBE_BAD_SIGNATURE);
  // Leaves 512, 1024, 1536, 2048 and 2560. The check comes before the size is used to allocate the
  // control block, so a damaged header cannot ask for an arbitrary amount.
  if (node_size == 0 || node_size > 2560 || node_size % 512 != 0) {
    Fail(path, "not an index file", DBE_BAD_NODE_SIZE);
  }
  icb_ = static_cast<IndexControlBlock*>(calloc(1, KES_ICB_SIZE(node_size)));
  if (icb_ == nullptr) FailText(path + ": out of memory");
  // The index keeps the table's control block pointer without owning it, so the table must stay
  // open for as long as the index is in use.
  icb_->dataFile = table != nullptr ? table->dcb() : KES_STANDALONE_INDEX;
  icb_->fileName = path_.c_str();
  // A reader asks for read access only, so that files it may only read
  // (or a read-only file system) serve it.
  icb_->openMode = write ? kWriteShared : kReadShared;
  icb_->header.nodeSize = node_size;
  rc = Patiently([&] { return KesIx4OpenFile(icb_, write ? 0 : INDEX_READ_ONLY); });
  if (rc == DBE_UNFINISHED_UPDATE && !write) {
    // A reader may still open such an index and look at it; RequireCurrent is what refuses to
    // answer from it.
    unfinished_ = true;
    rc = 0;
  }
  if (rc != 0) {
    // Only the handle is closed, without the header write-back of KesIx4CloseFile, so a file that
    // failed to open is left as it was.
    if (icb_->handle != 0) (void)KesCloseFile(&icb_->handle, nullptr);
    free(icb_);
    icb_ = nullptr;
    if (rc == DBE_UNFINISHED_UPDATE) {
      Fail(path, "an update of this index did not finish; run `kesdb reindex` first", rc);
    }
    Fail(path, "cannot open", rc);
  }
  if (write) {
    const uint32_t lock_rc = Patiently([&] { return KesLockIx4File(icb_, 0, g_timeout_ms); });
    if (lock_rc != 0) Fail(path, "cannot lock", lock_rc);
    locked_ = true;
  }
}

std::string Index::expression() const {
  const char* e = icb_->header.keyExpression;
  return std::string(e, strnlen(e, IX4_MAX_EXPRESSION));
}

// Call this before trusting the index for answers about t: it throws if the tree is unfinished or
// its key count cannot be right, and only warns where a filter could explain the difference.
void Index::RequireCurrent(const Table& t) const {
  // The mark is also what a writer leaves while it is at work; either way
  // the tree is not one to answer from now.
  if (unfinished_ || (icb_->header.stateFlags & IX4_STATE_UNFINISHED) != 0) {
    Fail(path_,
         "an update of this index did not finish (or is under way); run `kesdb reindex " + path_ +
             " --on " + t.path() + "` once no program writes it",
         DBE_UNFINISHED_UPDATE);
  }
  const uint32_t keys = icb_->header.keyCount, records = t.count();
  if (keys == records) return;
  const std::string counts = "the index holds " + std::to_string(keys) + " keys, " + t.path() +
                             " " + std::to_string(records) + " records";
  // With 100 records, 101 keys or 0 keys throw, while 90 keys only bring the warning below. Equal
  // counts have already returned.
  if (keys > records || (keys == 0 && records > 0)) {
    FailText(path_ + ": " + counts + "; rebuild it with `kesdb reindex " + path_ + " --on " +
             t.path() + "`");
  }
  std::fprintf(stderr, "kesdb: warning: %s: %s (records left out by a filter, or a stale index)\n",
               path_.c_str(), counts.c_str());
}

// The quiet counterpart of Close, for when that was not called or an exception is under way:
// errors are dropped.
Index::~Index() {
  if (icb_ == nullptr) return;
  if (locked_) (void)KesUnlockIx4File(icb_);
  if (write_) {
    (void)KesIx4CloseFile(icb_);
  } else {
    (void)KesCloseFile(&icb_->handle, nullptr);
  }
  free(icb_);
}

void Index::Close() {
  if (icb_ == nullptr) return;
  uint32_t rc = 0;
  if (locked_) rc = KesUnlockIx4File(icb_);
  locked_ = false;
  // A reader changed nothing: it closes the handle without the header
  // write-back of KesIx4CloseFile, so that reading never changes a byte.
  uint32_t close_rc = write_ ? KesIx4CloseFile(icb_) : KesCloseFile(&icb_->handle, nullptr);
  free(icb_);
  // Cleared before the errors are reported, so that the destructor does not close and free again
  // after a throw.
  icb_ = nullptr;
  if (rc != 0) Fail(path_, "cannot unlock", rc);
  if (close_rc != 0) Fail(path_, "cannot close", close_rc);
}

// --- Progress ----------------------------------------------------------------

static Progress* g_progress = nullptr;

// Registers itself as the one bar that Hook draws on. Nothing is drawn in quiet mode or when
// standard error is not a terminal, so logs stay free of control characters.
Progress::Progress(const char* label) : label_(label), on_(!g_quiet && isatty(2) != 0) {
  g_progress = this;
}

Progress::~Progress() {
  if (on_ && shown_ >= 0) std::fprintf(stderr, "\r\033[K");
  // Reset to null and not to an earlier bar, so Progress objects must not be nested.
  g_progress = nullptr;
}

Progress* Progress::current() { return g_progress; }

void Progress::Set(uint32_t percent) {
  // Redraws only when the number changes, however often the engine calls the hook.
  if (!on_ || static_cast<int>(percent) == shown_) return;
  shown_ = static_cast<int>(percent);
  const int width = 30;
  // The cap at 100 keeps filled within the 30 characters of the bar; 50 percent gives 15.
  const int filled = static_cast<int>(percent > 100 ? 100 : percent) * width / 100;
  std::fprintf(stderr, "\r%-10s [%.*s%*s] %3u%%", label_, filled, "##############################",
               width - filled, "", percent);
  std::fflush(stderr);
}

// A callback with no object of its own: it finds the bar through g_progress and does nothing if
// there is none. kind must match the type of the control block, as it alone decides the cast.
uint32_t Progress::Hook(void* control_block, uint32_t kind) {
  if (g_progress == nullptr || control_block == nullptr) return 0;
  // Kind 0: an index rebuild (IndexControlBlock); 1: sort or pack of a
  // data file (DataControlBlock).
  const uint32_t percent = kind == 0
                               ? static_cast<IndexControlBlock*>(control_block)->reindexProgress
                               : static_cast<DataControlBlock*>(control_block)->progress;
  g_progress->Set(percent);
  return 0;
}

// --- Files ---------------------------------------------------------------------

std::string ReadWholeFile(const std::string& path) {
  // Binary mode keeps the bytes as they are, line ends included. An empty file gives an empty
  // string and no error.
  std::ifstream in(path, std::ios::binary);
  if (!in) FailText(path + ": cannot read: " + std::strerror(errno));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // This also reports a failed open, since writing to a stream in a failed state does nothing and
  // leaves the state set.
  if (!out) FailText(path + ": cannot write: " + std::strerror(errno));
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Finds the file beside the data file with the same base name and another extension, in whatever
// case it is written. For "data/Kunden.dbf" and "cpg" it looks in "data" for "Kunden.cpg". An
// empty result means not found, or that the folder could not be read.
std::string SidePathOf(const std::string& data_path, const std::string& extension) {
  const size_t slash = data_path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : data_path.substr(0, slash);
  std::string base = slash == std::string::npos ? data_path : data_path.substr(slash + 1);
  const size_t dot = base.find_last_of('.');
  if (dot != std::string::npos) base.resize(dot);
  const std::string want = base + "." + extension;
  std::string upper = want;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return "";
  std::string found;
  while (dirent* e = readdir(d)) {
    if (strcasecmp(e->d_name, want.c_str()) == 0) {
      // Each match replaces the one before, but an all upper-case name ends the search and so wins
      // over other spellings. The folder is put in front only if the data path had one.
      found = (slash == std::string::npos ? "" : dir + "/") + e->d_name;
      if (std::strcmp(e->d_name, upper.c_str()) == 0) break;
    }
  }
  closedir(d);
  return found;
}

// A .dbt file is preferred; .fpt is tried only if there is none.
std::string MemoPathOf(const std::string& data_path) {
  const std::string dbt = SidePathOf(data_path, "dbt");
  return dbt.empty() ? SidePathOf(data_path, "fpt") : dbt;
}

bool VisualFoxProVersion(uint8_t version) { return version >= 0x30 && version <= 0x32; }

bool FoxProMemoVersion(uint8_t version) { return version == 0xF5 || VisualFoxProVersion(version); }

// Three letters and the NUL make four bytes, which is what the Table constructor copies; a longer
// extension would not fit that copy.
const char* MemoExtensionOf(uint8_t version) { return FoxProMemoVersion(version) ? "FPT" : "DBT"; }

}  // namespace kesdb
