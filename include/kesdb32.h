/*
 * kesdb32.h - the public C interface of the kesdb32 embedded database engine.
 *
 * kesdb32 keeps tables of fixed-length records in dBASE-layout data files,
 * variable-length values in dBASE IV-style memo files and ordered keys in
 * B-tree index files of the engine's own IX4 format. Every function takes
 * caller-owned control blocks and buffers and returns a 32-bit return code:
 * 0 is success, 1..8191 are operating-system codes (OS/2 numbering, so that
 * the same numbers mean the same thing everywhere), and the engine's own
 * codes lie in 8000..8999 (the DBE_ constants below).
 *
 * Conventions that hold for every function:
 *  - A required pointer that is null gives DBE_NULL_POINTER before anything
 *    is done.
 *  - Control blocks are allocated and cleared to zeros by the caller; the
 *    engine keeps no pointer to a caller buffer beyond a call except what the
 *    caller registers in a control block (file name, hooks, options).
 *  - A control block is used by one thread at a time. Processes coordinate
 *    through the byte-range locks (KesLock*).
 *  - On-disk integers are little-endian; the structures below that mirror
 *    file bytes (DataHeader, FieldDescriptor, MemoHeader, Ix4Header) are the
 *    file bytes exactly.
 *
 * Caveats:
 *  - One thread per control block at a time. Separate control blocks (even
 *    of one file) may be used by separate threads; the library variables are
 *    plain per-process words without a lock.
 *  - Two handles to one file in one process are two users: share modes and
 *    byte-range locks apply between them as between processes, and the
 *    engine keeps no cache between them, so each control block sees the
 *    other's changes only when it re-reads its header (taking a lock does).
 *    Processes that share files must all lock (KesLock*) around changes.
 *  - Network file systems: share modes and locks are byte-range locks,
 *    which NFS and SMB/CIFS implement with limits and delays (and a client
 *    that dies can leave its locks held); the engine promises nothing there.
 *    Keep files that processes share on a local file system; KesIsRemote
 *    tells which kind a file lives on.
 *  - A crash: data written before a header flush (KesDataFlushHeader,
 *    KesIx4FlushHeader, close, lock release) may be lost, and the header on
 *    disk may lag behind the records and index nodes. The next open sees
 *    it and answers DBE_UNFINISHED_UPDATE with the file readable but not
 *    writable, until KesRepairDataFile / KesRepairIx4File (or
 *    `kesdb repair`) mend it. docs/concurrency.md says exactly what
 *    survives.
 *
 * This header compiles as C99 and as C++.
 */
#ifndef KESDB32_H_
#define KESDB32_H_

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define KES_API __declspec(dllexport)
#elif defined(__GNUC__)
#define KES_API __attribute__((visibility("default")))
#else
#define KES_API
#endif

/*
 * No function of the library lets a C++ exception out: one thrown below a
 * function (std::bad_alloc from an allocation, or a C++ hook that throws)
 * comes back as KES_ERROR_NOT_ENOUGH_MEMORY for std::bad_alloc and
 * KES_ERROR_INVALID_FUNCTION for anything else. KesMemAlloc and KesGetVar
 * then return NULL / 0 with the code in *rc, KesFuncIx4SortCmp returns the
 * code, KesErrorName and KesErrorText their texts for an unknown code.
 */
#ifdef __cplusplus
#define KES_STATIC_ASSERT(cond, name) static_assert(cond, #name)
#define KES_NOEXCEPT noexcept
extern "C" {
#else
#define KES_STATIC_ASSERT_CAT2(a, b) a##b
#define KES_STATIC_ASSERT_CAT(a, b) KES_STATIC_ASSERT_CAT2(a, b)
#define KES_STATIC_ASSERT(cond, name) \
  typedef char KES_STATIC_ASSERT_CAT(kes_static_assert_##name##_, __LINE__)[(cond) ? 1 : -1]
#define KES_NOEXCEPT
#endif

/* ------------------------------------------------------------------------ */
/* Return codes                                                              */
/* ------------------------------------------------------------------------ */

#define DBE_OK 0u

/* Operating-system codes the engine produces itself. */
#define KES_ERROR_INVALID_FUNCTION 1u
#define KES_ERROR_FILE_NOT_FOUND 2u
#define KES_ERROR_PATH_NOT_FOUND 3u
#define KES_ERROR_TOO_MANY_OPEN_FILES 4u
#define KES_ERROR_ACCESS_DENIED 5u
#define KES_ERROR_INVALID_HANDLE 6u
#define KES_ERROR_NOT_ENOUGH_MEMORY 8u
#define KES_ERROR_INVALID_DRIVE 15u
#define KES_ERROR_SHARING_VIOLATION 32u
#define KES_ERROR_LOCK_VIOLATION 33u
#define KES_ERROR_HANDLE_EOF 38u
#define KES_ERROR_HANDLE_DISK_FULL 39u
#define KES_ERROR_FILE_EXISTS 80u
#define KES_ERROR_INVALID_PARAMETER 87u
#define KES_ERROR_DISK_FULL 112u
#define KES_ERROR_NOT_SAME_DEVICE 17u
#define KES_ERROR_WRITE_FAULT 29u
#define KES_ERROR_SHARING_BUFFER_EXCEEDED 36u
#define KES_ERROR_FILENAME_EXCED_RANGE 206u
#define KES_ERROR_TIMEOUT 640u
#define KES_ERROR_NOT_OWNER 288u
#define KES_ERROR_SEM_OWNER_DIED 105u
#define KES_ERROR_TOO_MANY_SEM_REQUESTS 103u
#define KES_ERROR_DUPLICATE_NAME 285u
#define KES_ERROR_SEM_NOT_FOUND 187u
#define KES_ERROR_SEM_BUSY 301u
#define KES_ERROR_INVALID_NAME 123u
#define KES_ERROR_TOO_MANY_HANDLES 291u
#define KES_ERROR_NO_COUNTRY_OR_CODEPAGE 398u
#define KES_ERROR_INVALID_ADDRESS 487u

#define DBE_BAD_BTREE_OPERATION 8300u
#define DBE_BAD_HANDLE 8305u
#define DBE_NOT_OPEN 8306u
#define DBE_HEADER_UNFLUSHED 8307u
#define DBE_NOT_DATA_BLOCK 8308u
/* An existing file was looked for without regard to letter case (the exact
 * name being missing) and several directory entries match: the engine does
 * not guess which one is meant. */
#define DBE_AMBIGUOUS_FILE_NAME 8309u
#define DBE_BAD_VARIABLE 8314u
#define DBE_SIZE_LIMIT 8316u
#define DBE_READ_ONLY 8317u
#define DBE_UNFINISHED_UPDATE 8318u
#define DBE_ALREADY_OPEN 8319u
#define DBE_NO_DATA_FILE 8320u
#define DBE_BAD_ALLOC_SIZE 8351u
#define DBE_LIST_END_MARK 8387u
#define DBE_NULL_POINTER 8396u
#define DBE_NOT_LOCKED 8404u
#define DBE_FILE_LOCKED 8405u
#define DBE_LOCK_BLOCKED 8406u
#define DBE_LOCK_MODE_CONFLICT 8407u
#define DBE_LOCK_MODE_SAME 8408u
#define DBE_KEY_NOT_FOUND 8501u
#define DBE_KEY_EXISTS 8502u
#define DBE_END_OF_INDEX 8503u
#define DBE_TOP_OF_INDEX 8504u
#define DBE_INDEX_EMPTY 8505u
#define DBE_PATH_TOO_DEEP 8507u
#define DBE_READ_NODE_ZERO 8508u
#define DBE_WRITE_NODE_ZERO 8509u
#define DBE_BAD_POSITION 8510u
#define DBE_NO_ROOT 8511u
#define DBE_BAD_NODE_COUNT 8512u
#define DBE_BAD_FREE_NODE 8513u
#define DBE_RECORD_NUMBER_ZERO 8514u
#define DBE_BAD_SIGNATURE 8522u
#define DBE_BAD_KEY_LENGTH 8523u
#define DBE_KEY_BEYOND_RECORD 8524u
#define DBE_SORT_STACK_FULL 8525u
#define DBE_BAD_NODE_SIZE 8534u
#define DBE_BAD_MEMO_NAME 8535u
#define DBE_NO_KEY_ORDER 8538u
#define DBE_NO_FLOAT_SUPPORT 8539u
#define DBE_EMPTY_TOKEN 8541u
#define DBE_BAD_EXPRESSION_LENGTH 8542u
#define DBE_TOKEN_TOO_LONG 8543u
#define DBE_BAD_TOKEN 8544u
#define DBE_TOO_MANY_COMPONENTS 8545u
#define DBE_BAD_SUBSTR_FIELD 8546u
#define DBE_BAD_SUBSTR_RANGE 8547u
#define DBE_SYNTAX 8548u
#define DBE_BAD_CHAR_FIELD 8549u
#define DBE_RUN_TOO_SMALL 8551u
#define DBE_TOO_MANY_RUNS 8552u
#define DBE_MERGE_BUFFER_TOO_SMALL 8553u
#define DBE_NOTHING_TO_UPDATE 8571u
#define DBE_UPDATE_TOO_LARGE 8576u
#define DBE_FIRST_ELEMENT_NO_RECORD 8577u
#define DBE_STANDALONE_INDEX 8601u
#define DBE_RECORD_TOO_LONG 8603u
#define DBE_BAD_FIELD_COUNT 8605u
#define DBE_BAD_RECORD_LENGTH 8606u
#define DBE_BAD_RECORD_NUMBER 8609u
#define DBE_RECORD_FILTERED 8610u
#define DBE_BAD_FIELD_LENGTH 8611u
#define DBE_NO_RECORDS 8612u
#define DBE_MEMO_OPEN_FAILED 8701u
#define DBE_BAD_BLOCK_SIZE 8703u
#define DBE_NOT_MEMO_BLOCK 8704u
#define DBE_OFFSET_BEYOND_VALUE 8705u
#define DBE_BLOCK_ZERO 8706u
#define DBE_FREE_CHAIN_BROKEN 8708u
#define DBE_BAD_MEMO_SIZE 8709u
#define DBE_NOT_SHORTER 8710u
#define DBE_NEGATIVE_LENGTH 8711u
#define DBE_TOO_MANY_MEMO_FIELDS 8712u

/*
 * The table of return codes: every code above with a one-line message, in
 * ascending order. It is the one list from which KesErrorName and
 * KesErrorText answer; an application may expand it too, with its own
 * X(code, message) macro. The operating-system codes are named without the
 * KES_ prefix by KesErrorName ("ERROR_FILE_NOT_FOUND"), as the system names
 * them. Codes not in the table are operating-system codes passed through
 * from a hook or a replaced file routine.
 */
#define KES_RETURN_CODE_TABLE(X)                                                               \
  X(DBE_OK, "success")                                                                         \
  X(KES_ERROR_INVALID_FUNCTION, "invalid function: an unsupported request or memory class")    \
  X(KES_ERROR_FILE_NOT_FOUND, "file not found")                                                \
  X(KES_ERROR_PATH_NOT_FOUND, "path not found")                                                \
  X(KES_ERROR_TOO_MANY_OPEN_FILES, "too many open files")                                      \
  X(KES_ERROR_ACCESS_DENIED, "access denied")                                                  \
  X(KES_ERROR_INVALID_HANDLE, "invalid handle")                                                \
  X(KES_ERROR_NOT_ENOUGH_MEMORY, "not enough memory")                                          \
  X(KES_ERROR_INVALID_DRIVE, "invalid drive")                                                  \
  X(KES_ERROR_NOT_SAME_DEVICE, "not the same device: a move across file systems")              \
  X(KES_ERROR_WRITE_FAULT, "write fault: the device reported an input/output error")           \
  X(KES_ERROR_SHARING_VIOLATION, "sharing violation: another open of the file denies this")    \
  X(KES_ERROR_LOCK_VIOLATION, "lock violation: another handle holds a conflicting lock")       \
  X(KES_ERROR_SHARING_BUFFER_EXCEEDED, "sharing buffer exceeded: no room for another lock")    \
  X(KES_ERROR_HANDLE_EOF, "end of file: a read returned fewer bytes than asked for")           \
  X(KES_ERROR_HANDLE_DISK_FULL, "disk full: a write stored fewer bytes than asked for")        \
  X(KES_ERROR_FILE_EXISTS, "file exists")                                                      \
  X(KES_ERROR_INVALID_PARAMETER, "invalid parameter")                                          \
  X(KES_ERROR_TOO_MANY_SEM_REQUESTS, "too many nested requests of a semaphore")                \
  X(KES_ERROR_SEM_OWNER_DIED, "the semaphore's owner ended while owning it")                   \
  X(KES_ERROR_DISK_FULL, "disk full")                                                          \
  X(KES_ERROR_INVALID_NAME, "invalid name")                                                    \
  X(KES_ERROR_SEM_NOT_FOUND, "semaphore not found")                                            \
  X(KES_ERROR_FILENAME_EXCED_RANGE, "file name or path too long")                              \
  X(KES_ERROR_DUPLICATE_NAME, "a semaphore of that name exists")                               \
  X(KES_ERROR_NOT_OWNER, "the caller does not own the semaphore")                              \
  X(KES_ERROR_TOO_MANY_HANDLES, "too many semaphore handles")                                  \
  X(KES_ERROR_SEM_BUSY, "the semaphore is owned or waited on")                                 \
  X(KES_ERROR_NO_COUNTRY_OR_CODEPAGE, "country or code page not known")                        \
  X(KES_ERROR_INVALID_ADDRESS, "invalid address: not a block the library handed out")          \
  X(KES_ERROR_TIMEOUT, "timeout")                                                              \
  X(DBE_BAD_BTREE_OPERATION, "the B-tree manager has no such operation")                       \
  X(DBE_BAD_HANDLE, "file handle below 3: the file is not open")                               \
  X(DBE_NOT_OPEN, "the file of the control block is not open")                                 \
  X(DBE_HEADER_UNFLUSHED, "the header image holds changes not yet written")                    \
  X(DBE_NOT_DATA_BLOCK, "the control block given is not a data control block")                 \
  X(DBE_AMBIGUOUS_FILE_NAME, "several files match the name when letter case is ignored")       \
  X(DBE_BAD_VARIABLE, "library variable not known or not settable")                            \
  X(DBE_SIZE_LIMIT, "the file would reach its usable size limit")                              \
  X(DBE_READ_ONLY, "the file is open read-only")                                               \
  X(DBE_UNFINISHED_UPDATE, "the file carries an unfinished-update mark; it is open")           \
  X(DBE_ALREADY_OPEN, "the control block's file is already open")                              \
  X(DBE_NO_DATA_FILE, "the index control block names no data file")                            \
  X(DBE_BAD_ALLOC_SIZE, "allocation of 0 bytes or beyond the allocation limit")                \
  X(DBE_LIST_END_MARK, "an element of the list carries the end mark; the list was undone")     \
  X(DBE_NULL_POINTER, "a required pointer is null")                                            \
  X(DBE_NOT_LOCKED, "unlock of a lock that is not held")                                       \
  X(DBE_FILE_LOCKED, "the whole data file is locked")                                          \
  X(DBE_LOCK_BLOCKED, "the lock is blocked by the header lock or the index's lock block")      \
  X(DBE_LOCK_MODE_CONFLICT, "a nested lock asks for the other mode than the one held")         \
  X(DBE_LOCK_MODE_SAME, "a change of lock mode asks for the mode already held")                \
  X(DBE_KEY_NOT_FOUND, "key not found")                                                        \
  X(DBE_KEY_EXISTS, "the key is already in the index")                                         \
  X(DBE_END_OF_INDEX, "no following key: end of the index")                                    \
  X(DBE_TOP_OF_INDEX, "no preceding key: top of the index")                                    \
  X(DBE_INDEX_EMPTY, "the index holds no keys")                                                \
  X(DBE_PATH_TOO_DEEP, "the B-tree is deeper than 15 nodes")                                   \
  X(DBE_READ_NODE_ZERO, "read of index node 0")                                                \
  X(DBE_WRITE_NODE_ZERO, "write of index node 0")                                              \
  X(DBE_BAD_POSITION, "the index position is not valid")                                       \
  X(DBE_NO_ROOT, "the index header counts keys but names no root node")                        \
  X(DBE_BAD_NODE_COUNT, "an index node's entry count is out of range")                         \
  X(DBE_BAD_FREE_NODE, "a node on the index's free chain lacks its free-node mark")            \
  X(DBE_RECORD_NUMBER_ZERO, "record number 0 where one is required")                           \
  X(DBE_BAD_SIGNATURE, "not an IX4 index file: wrong signature")                               \
  X(DBE_BAD_KEY_LENGTH, "key length outside 1..196")                                           \
  X(DBE_KEY_BEYOND_RECORD, "a key component reaches past the end of the record")               \
  X(DBE_SORT_STACK_FULL, "the rebuild sort has too many pending ranges")                       \
  X(DBE_BAD_NODE_SIZE, "node size not 512, 1024, 1536, 2048 or 2560, or not the file's")       \
  X(DBE_BAD_MEMO_NAME, "the memo file name would be empty or too long")                        \
  X(DBE_NO_KEY_ORDER, "the key type has no order")                                             \
  X(DBE_NO_FLOAT_SUPPORT, "no floating-point support for a numeric key")                       \
  X(DBE_EMPTY_TOKEN, "empty token in the key expression, or a key length of 0")                \
  X(DBE_BAD_EXPRESSION_LENGTH, "key expression empty or longer than 380 characters")           \
  X(DBE_TOKEN_TOO_LONG, "key expression token longer than 10 characters")                      \
  X(DBE_BAD_TOKEN, "key expression token is neither a keyword nor a field name")               \
  X(DBE_TOO_MANY_COMPONENTS, "more than 16 key components")                                    \
  X(DBE_BAD_SUBSTR_FIELD, "SUBSTR( is not allowed on this field under this key type")          \
  X(DBE_BAD_SUBSTR_RANGE, "SUBSTR( start or count out of range")                               \
  X(DBE_SYNTAX, "key expression syntax error")                                                 \
  X(DBE_BAD_CHAR_FIELD, "a character field is not allowed under this key type")                \
  X(DBE_RUN_TOO_SMALL, "a rebuild run cannot hold one batch of keys")                          \
  X(DBE_TOO_MANY_RUNS, "the rebuild would need more than 65535 runs")                          \
  X(DBE_MERGE_BUFFER_TOO_SMALL, "the rebuild merge buffer cannot hold one entry per run")      \
  X(DBE_NOTHING_TO_UPDATE, "the update list needs no record buffer")                           \
  X(DBE_UPDATE_TOO_LARGE, "the update list's record buffers exceed the allocation limit")      \
  X(DBE_FIRST_ELEMENT_NO_RECORD, "the update list's first element does not update the record") \
  X(DBE_STANDALONE_INDEX, "a standalone key index has no data file")                           \
  X(DBE_RECORD_TOO_LONG, "field lengths sum to 65535 or more")                                 \
  X(DBE_BAD_FIELD_COUNT, "field count 0, or above 1024")                                       \
  X(DBE_BAD_RECORD_LENGTH, "record length 0 in the header")                                    \
  X(DBE_BAD_RECORD_NUMBER, "record number 0 or beyond the last record")                        \
  X(DBE_RECORD_FILTERED, "the record is excluded from the index by its filter")                \
  X(DBE_BAD_FIELD_LENGTH, "a field of length 0")                                               \
  X(DBE_NO_RECORDS, "the data file has no records")                                            \
  X(DBE_MEMO_OPEN_FAILED, "the memo file cannot be opened; the data file is open")             \
  X(DBE_BAD_BLOCK_SIZE, "memo block size outside 24..65535")                                   \
  X(DBE_NOT_MEMO_BLOCK, "not a memo value: the block lacks the memo signature")                \
  X(DBE_OFFSET_BEYOND_VALUE, "offset at or beyond the end of the memo value")                  \
  X(DBE_BLOCK_ZERO, "memo block number 0")                                                     \
  X(DBE_FREE_CHAIN_BROKEN, "the memo file's free chain is broken")                             \
  X(DBE_BAD_MEMO_SIZE, "memo size or length 0, or size below length")                          \
  X(DBE_NOT_SHORTER, "the truncation would not shorten the memo value")                        \
  X(DBE_NEGATIVE_LENGTH, "negative clearing length")                                           \
  X(DBE_TOO_MANY_MEMO_FIELDS, "more than 32 memo fields")                                      \
  X(DBE_CHECK_FAILED, "a check found problems in the files")

/*
 * Extension beyond the engine's classic set of functions: the name and a
 * one-line message of a return code, from KES_RETURN_CODE_TABLE, so that
 * applications and the kesdb tool print the same words.
 *
 * KesErrorName(code) gives the constant's name: "DBE_OK", "DBE_KEY_EXISTS",
 * and for the operating-system codes the system's name, "ERROR_FILE_NOT_FOUND"
 * for 2 (the constant KES_ERROR_FILE_NOT_FOUND). KesErrorText(code) gives a
 * lower-case message without a final period, "the key is already in the
 * index". For a code not in the table, KesErrorName gives "unknown" and
 * KesErrorText "unknown return code".
 *
 *   code  in: any 32-bit value.
 *   Returns a static NUL-terminated text, never NULL; the caller must not
 *   change or free it. Both functions always succeed and are safe to call from
 *   any thread.
 */
KES_API const char* KesErrorName(uint32_t code) KES_NOEXCEPT;
KES_API const char* KesErrorText(uint32_t code) KES_NOEXCEPT;

/*
 * The language driver byte of a data file (header offset 29) names the code
 * page its text is stored in. This is the one table of those bytes: the
 * kesdb tool, the Python package and the C++ interface all decode through it.
 * The first entry for a code page is the byte a new file gets.
 *
 *   X(languageByte, codePage)
 */
/* clang-format off */
#define KES_LANGUAGE_DRIVER_TABLE(X)                                                           \
  X(0x01, 437) X(0x02, 850) X(0x03, 1252) X(0x04, 10000) X(0x64, 852) X(0x65, 866)            \
  X(0x66, 865) X(0x67, 861) X(0x6A, 737) X(0x6B, 857) X(0x6C, 863) X(0x24, 860)                \
  X(0xC8, 1250) X(0xC9, 1251) X(0xCA, 1254) X(0xCB, 1253) X(0xCC, 1257) X(0x7D, 1255)         \
  X(0x7E, 1256) X(0x7C, 874) X(0x7B, 932) X(0x7A, 936) X(0x79, 949) X(0x78, 950)              \
  X(0x08, 865) X(0x09, 437) X(0x0A, 850) X(0x0B, 437) X(0x0D, 437) X(0x0E, 850)               \
  X(0x0F, 437) X(0x10, 850) X(0x11, 437) X(0x12, 850) X(0x13, 932) X(0x14, 850)               \
  X(0x15, 437) X(0x16, 850) X(0x17, 865) X(0x18, 437) X(0x19, 437) X(0x1A, 850)               \
  X(0x1B, 437) X(0x1C, 863) X(0x1D, 850) X(0x1F, 852) X(0x22, 852) X(0x23, 852)               \
  X(0x25, 850) X(0x26, 866) X(0x37, 850) X(0x40, 852) X(0x4D, 936) X(0x4E, 949)               \
  X(0x4F, 950) X(0x50, 874) X(0x57, 1252) X(0x58, 1252) X(0x59, 1252) X(0x86, 737)            \
  X(0x87, 852) X(0x88, 857)
/* clang-format on */

/* The offset of the language driver byte in a data file's header. */
#define KES_LANGUAGE_BYTE_OFFSET 29u

/*
 * Extension: look-ups in KES_LANGUAGE_DRIVER_TABLE.
 *
 * KesCodePageOfLanguage(byte) gives the code page a language byte names, or
 * 0 when the byte is 0 or not in the table (the caller then picks its
 * default, 850 for the kesdb tool). KesLanguageOfCodePage(codePage) gives
 * the byte a new file in that code page gets, or 0 when the table has none.
 * Both always succeed and are safe to call from any thread.
 */
KES_API uint32_t KesCodePageOfLanguage(uint32_t languageByte) KES_NOEXCEPT;
KES_API uint32_t KesLanguageOfCodePage(uint32_t codePage) KES_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Library variables (KesGetVar / KesSetVar)                                 */
/* ------------------------------------------------------------------------ */

#define VAR_FILE_ROUTINES (-4)
#define VAR_MODULE_HANDLE (-3)
#define VAR_FREE_COUNT (-2)
#define VAR_ALLOC_COUNT (-1)
#define VAR_BUILD_ID 0
#define VAR_PATH_LIMIT 1
#define VAR_NAME_LIMIT 2
#define VAR_EXTENSION_LIMIT 3
#define VAR_SIZE_RESERVE 4
#define VAR_REINDEX_KEEP_FREE 10
#define VAR_REINDEX_MEMORY_LIMIT 11
#define VAR_ALLOC_LIMIT 12
#define VAR_PACK_CHUNK 13
#define VAR_SORT_MEMORY_CLASS 14
/* Bytes of index nodes the process keeps in memory while a control block is
 * in a scope (its index lock held, or its file opened denying writers);
 * 0 turns the node cache off, and with it the reading of nodes through a
 * mapping of the file. Default KES_CACHE_SIZE_AUTO. */
#define VAR_NODE_CACHE_SIZE 15
/* Bytes of data file pages the process keeps in memory for data files
 * opened denying writers; 0 turns the record cache off, and with it the
 * reading of records through a mapping of the file. Default
 * KES_CACHE_SIZE_AUTO. */
#define VAR_RECORD_CACHE_SIZE 16
/* The default of both cache sizes: the machine's share, a sixteenth of the
 * memory available when the first cache is made, between 4 MiB and
 * 32 MiB; taken only as blocks are kept. */
#define KES_CACHE_SIZE_AUTO 0xFFFFFFFFu
/* 1: inside an exclusive index lock, node writes are held in the node cache
 * and written at the last unlock, flush or close. A process killed inside
 * such a scope leaves an index marked incomplete (8318) that a rebuild
 * mends. 0: every node is written when it changes (write-through). Default
 * 1. */
#define VAR_WRITE_BACK 17
/* 1: the first exclusive lock that finds what a writer killed in its
 * changes left (an index's incomplete-update mark, a data file holding
 * records its header does not count) mends it under that lock and answers
 * 0: the record count is taken from the whole records present; an index is
 * rebuilt from its data file, when this process holds that data file's
 * lock (whole file or header) with a sound count. Only a marked index is
 * rebuilt: after a count is mended, an index a writer never reached may
 * lack the keys of the records taken in, which `kesdb repair` (every
 * index rebuilt) does not leave. Default 0: such a lock answers
 * DBE_UNFINISHED_UPDATE and the files wait for a repair. */
#define VAR_AUTO_REPAIR 18

/* ------------------------------------------------------------------------ */
/* Flag bits and constants                                                   */
/* ------------------------------------------------------------------------ */

/* DataControlBlock.flags */
#define DATA_HEADER_DIRTY 0x01u
#define DATA_FILE_LOCKED 0x02u
#define DATA_FILE_SHARED 0x04u
#define DATA_HALF_LOCK_OFFSET 0x08u
#define DATA_SKIP_DELETED 0x10u
#define DATA_HEADER_LOCKED 0x20u
#define DATA_HEADER_SHARED 0x40u
#define DATA_READ_ONLY 0x80u
/* Bits of the open flags that KesDataOpenFile / KesIx4OpenFile take. */
#define DATA_OPEN_FLAGS_MASK 0x98u
/* Version byte bits that mark a data file owning a memo file. */
#define DATA_HAS_MEMO 0x88u
#define DATA_END_OF_DESCRIPTORS 0x0Du
#define DATA_END_OF_FILE 0x1Au
#define DATA_MAX_FIELDS 1024u
/* DataControlBlock.openMode bit 31: keep field names as stored. */
#define DATA_KEEP_FIELD_NAMES 0x80000000u
/* DataHeader.updateFlags */
#define DATA_UPDATE_UNFINISHED 0x01u
#define DATA_MEMO_UPDATE_UNFINISHED 0x02u
/* Byte 0 of a record: the deletion mark (KesDataMarkRecord). */
#define DATA_MARK_LIVE 0x20u
#define DATA_MARK_DELETED 0x2Au

/* Record hook events. */
#define RECORD_EVENT_READ 1u
#define RECORD_EVENT_BEFORE_ADD 2u
#define RECORD_EVENT_AFTER_ADD 3u
#define RECORD_EVENT_BEFORE_UPDATE 4u
#define RECORD_EVENT_AFTER_UPDATE 5u

/* DataControlBlock.memoFlags */
#define MEMO_HEADER_DIRTY 0x01u
#define MEMO_FREE_SIZE_BYTES 0x02u
/* KesMemoAdd mode: write only the value header. */
#define MEMO_ADD_RESERVE_ONLY 0x55AA55AAu
/* Default memo block signature (bytes FF FF 08 00). */
#define MEMO_DEFAULT_SIGNATURE 0x0008FFFFu
#define MEMO_DEFAULT_BLOCK_SIZE 512u
#define MEMO_CLEAR_NEVER 1u

/* IndexControlBlock.flags */
#define INDEX_HEADER_DIRTY 0x0001u
#define INDEX_LOCKED 0x0002u
#define INDEX_LOCK_SHARED 0x0004u
#define INDEX_HALF_LOCK_OFFSET 0x0008u
#define INDEX_RESEEK 0x0010u
#define INDEX_READ_ONLY 0x0080u
#define INDEX_SORT_PRESORTED 0x2000u
#define INDEX_KEEP_WORK_FILE 0x4000u
#define INDEX_NO_MERGE 0x8000u

/* IndexControlBlock.positionState */
#define POS_GAP 0x01u
#define POS_BEFORE_FIRST 0x02u
#define POS_LAST_IN_NODE 0x04u
#define POS_FREEING 0x08u

/* Lock modes. */
#define LOCK_SHARED 0x01u
#define LOCK_CONVERT 0x02u

/* KeyComponent.componentFlags */
#define KEY_UPPER 0x0001u
#define KEY_DESCEND 0x0002u

/* Key types: the low byte of Ix4Header.keyFlags. */
#define KEYTYPE_BYTES 1u
#define KEYTYPE_COLLATED 2u
#define KEYTYPE_S16 3u
#define KEYTYPE_U16 4u
#define KEYTYPE_S32 5u
#define KEYTYPE_U32 6u
#define KEYTYPE_S64 7u
#define KEYTYPE_U64 8u
#define KEYTYPE_TYPED 9u
#define KEYTYPE_USER 32u
#define KEYTYPE_MASK 0xFFu
/* Bits 8..15 of the key flags given to KesIx4CreateFile: the key length of
 * a standalone key index. Always 0 in the file. */
#define KEYFLAG_KEY_LENGTH_SHIFT 8u
#define KEYFLAG_KEY_LENGTH_MASK 0xFF00u
#define KEYFLAG_RECNO_ORDER 0x10000u
/* Passed as the select argument of the country and collating-table queries
 * at index creation. */
#define KEYFLAG_NLS_SELECT 0x20000u

/* AccessPack.packFlags and AccessPack.status */
#define PACK_SHARES_RECORD 0x01u
#define PACK_WITH_DATA_FILE 0x80u
#define PACK_DATA_LOCKED 0x01u
#define PACK_INDEX_LOCKED 0x02u

/* KesIx4Update status word on entry: update the keys only. */
#define KES_UPDATE_KEYS_ONLY 0xAA55ABCDu

/* What a record-and-key operation left behind: *status of KesIx4Insert and
 * KesIx4Update, AccessPack.status of KesIx4InsertEx and KesIx4UpdateEx (see
 * each function for which values it gives). */
/* Nothing changed, or undone cleanly. */
#define KES_STATUS_NONE 0u
/* Update: record written, key unchanged. */
#define KES_STATUS_RECORD_WRITTEN 1u
/* List: key stored or moved for an element that shares its record. */
#define KES_STATUS_KEY_SHARED 2u
/* Record added (or written) and key stored (or moved). */
#define KES_STATUS_DONE 3u
/* Insert: key not stored and the record not withdrawn. Update: the new key
 * not stored, the old key back. */
#define KES_STATUS_KEY_NOT_STORED 16u
/* Update: record not written, the index as before. Insert list: undoing
 * could not delete the element's key. */
#define KES_STATUS_RECORD_NOT_WRITTEN 17u
/* Update: neither the new nor the old key stored: the record has no key. */
#define KES_STATUS_KEY_LOST 32u
/* Record not written (insert list: not withdrawn) and the key change not
 * undone. */
#define KES_STATUS_UNDO_FAILED 33u
/* Update list: 64 + the status of the KesIx4Update that undid the element. */
#define KES_STATUS_UNDO_OFFSET 64u
/* *failingPosition of KesIx4InsertEx, KesIx4UpdateEx, KesLockEx and
 * KesUnlockEx: no element failed; otherwise the failing element's position,
 * counting from 1. */
#define KES_NO_FAILING_POSITION 0u

/* B-tree manager operations (KesFuncIx4BTM). */
#define BTM_RESET 0u
#define BTM_INSERT 1u
#define BTM_DELETE 2u
#define BTM_FIND 3u
#define BTM_NEXT 4u
#define BTM_PREV 5u
#define BTM_FIND_OR_PREV 6u

/* Key-transform hook operation codes. */
#define KEYTRANSFORM_DECODE 0x10u
#define KEYTRANSFORM_ENCODE 0x20u
#define KEYTRANSFORM_REINDEX_NODES 0xA0u

/* IX4 format constants. */
#define IX4_SIGNATURE 0x68633134u
#define IX4_HEADER_SIZE 1024u
#define IX4_MAX_KEY_LENGTH 196u
#define IX4_MAX_COMPONENTS 16u
#define IX4_MAX_EXPRESSION 380u
#define IX4_MAX_PATH_DEPTH 15u
#define IX4_STATE_UNFINISHED 0x01u

/* Open modes the engine uses for files it creates. */
#define KES_OPEN_CREATED 0x600012u
#define KES_OPEN_WORK_FILE 0x200022u
#define KES_OPEN_SHARED_READ 0x200012u

/* Open-mode bits (the 16-bit form after KesOpenFile's conversion). */
#define KES_OPEN_ACCESS_READ 0x0000u
#define KES_OPEN_ACCESS_WRITE 0x0001u
#define KES_OPEN_ACCESS_READWRITE 0x0002u
#define KES_OPEN_ACCESS_MASK 0x0007u
#define KES_OPEN_SHARE_DENY_BOTH 0x0010u
#define KES_OPEN_SHARE_DENY_WRITE 0x0020u
#define KES_OPEN_SHARE_DENY_READ 0x0030u
#define KES_OPEN_SHARE_DENY_NONE 0x0040u
#define KES_OPEN_SHARE_MASK 0x0070u
#define KES_OPEN_FAIL_ON_ERROR 0x2000u
#define KES_OPEN_WRITE_THROUGH 0x4000u

/* FileOptions.optionFlags */
#define KES_OPTION_SEEK_FLAG 0x01u

/* Lock flags of KesLockFile. */
#define KES_LOCKF_UNLOCK 0x01u
#define KES_LOCKF_SHARED 0x02u
#define KES_LOCKF_ATOMIC 0x04u

/* Seek methods. */
#define KES_SEEK_BEGIN 0u
#define KES_SEEK_CURRENT 1u
#define KES_SEEK_END 2u

/* KesCreateMutexSem attributes. A name starting with "\\SEM32\\" makes a
 * semaphore shared between processes; "" makes an unnamed one, private to
 * the process (KES_SEM_SHARED is accepted and changes nothing). Creating a
 * name that exists gives KES_ERROR_DUPLICATE_NAME; with KES_SEM_OPEN_EXISTING
 * the call opens the existing semaphore instead (KES_ERROR_SEM_NOT_FOUND when
 * there is none) and initialState is not used. */
#define KES_SEM_SHARED 0x01u
#define KES_SEM_OPEN_EXISTING 0x80000000u
/* KesRequestMutexSem timeouts. */
#define KES_SEM_IMMEDIATE_RETURN 0u
#define KES_SEM_INDEFINITE_WAIT 0xFFFFFFFFu

/* Module start-up flags. */
#define KES_MODULE_ATTACH 0u
#define KES_MODULE_DETACH 1u

/* ------------------------------------------------------------------------ */
/* Types                                                                     */
/* ------------------------------------------------------------------------ */

typedef struct DataControlBlock DataControlBlock;
typedef struct IndexControlBlock IndexControlBlock;
typedef struct AccessPack AccessPack;

/* Per-file options record passed to every file service; only optionFlags
 * bit 0 is read. */
typedef struct FileOptions {
  uint32_t optionsReserved;
  uint32_t optionFlags;
} FileOptions;

/* The twelve low-level file routines, as handed out by KesGetVar(-4). */
typedef uint32_t (*KesCloseFileRoutine)(uint32_t handle);
typedef uint32_t (*KesCreateDirRoutine)(const char* path);
typedef uint32_t (*KesCreateFileRoutine)(const char* path);
typedef uint32_t (*KesDeleteFileRoutine)(const char* path);
typedef uint32_t (*KesMoveFileRoutine)(const char* from, const char* to);
typedef uint32_t (*KesOpenFileRoutine)(const char* path, uint32_t mode16, uint32_t* handle);
typedef uint32_t (*KesReadFileRoutine)(uint32_t handle, uint32_t* count, void* buffer);
typedef uint32_t (*KesSeekFileRoutine)(uint32_t handle, uint32_t method, uint32_t* offset);
typedef uint32_t (*KesCommitFileRoutine)(uint32_t handle);
typedef uint32_t (*KesWriteFileRoutine)(uint32_t handle, uint32_t* count, const void* buffer);
typedef uint32_t (*KesLockFileRoutine)(uint32_t handle, uint32_t flags, uint32_t* offset,
                                       uint32_t* length, uint32_t timeout);
typedef uint32_t (*KesIsRemoteRoutine)(uint32_t handle, uint32_t drive, uint32_t* isRemote,
                                       uint32_t* type);

typedef struct FileRoutineTable {
  uint32_t entryCount; /* set by the caller; at least 12 */
  uint32_t tableFlags; /* the caller's; never touched */
  KesCloseFileRoutine closeFile;
  KesCreateDirRoutine createDir;
  KesCreateFileRoutine createFile;
  KesDeleteFileRoutine deleteFile;
  KesMoveFileRoutine moveFile;
  KesOpenFileRoutine openFile;
  KesReadFileRoutine readFile;
  KesSeekFileRoutine seekFile;
  KesCommitFileRoutine commitFile;
  KesWriteFileRoutine writeFile;
  KesLockFileRoutine lockFile;
  KesIsRemoteRoutine isRemote;
} FileRoutineTable;

/* Hooks. */
typedef uint32_t (*RecordHook)(uint32_t event, DataControlBlock* dcb, void* record,
                               uint32_t recordNumber);
typedef uint32_t (*ProgressHook)(void* controlBlock, uint32_t kind);
typedef uint32_t (*KeyTransformHook)(uint32_t op, IndexControlBlock* icb, void* buffer,
                                     uint32_t number);
typedef uint32_t (*ReindexSortHook)(IndexControlBlock* icb, void* entries, uint32_t count);
/* Compare mode (both keys non-null): -1, 0 or +1. High-key mode (a key null):
 * 0, or a return code; the high key is written to highKey. */
typedef int32_t (*SortCompareHook)(IndexControlBlock* icb, const void* key1, const void* key2,
                                   void* highKey, uint32_t recordNumberSwitch);
typedef SortCompareHook UserCompareHook;
typedef uint32_t (*BuildKeyHook)(IndexControlBlock* icb, void* record, void* key);
typedef uint32_t (*ParseExpHook)(IndexControlBlock* icb, uint32_t* keyLength);
typedef uint32_t (*BtmHook)(uint32_t op, IndexControlBlock* icb, const void* key,
                            uint32_t recordNumber);

/*
 * Data file header, 32 bytes at file offset 0.
 * OFFSET SIZE DESCRIPTION
 *      0    1 version byte; (version & 0x88) == 0x88 marks a memo file
 *      1    3 date of the last header write: year - 1900 (mod 256), month, day
 *      4    4 recordCount, deleted-marked records included
 *      8    2 headerLength = 32 * fields + 33 (offset of record 1)
 *     10    2 recordLength = 1 + sum of field lengths
 *     12    2 reserved, left as read
 *     14    1 updateFlags: bit 0 data update unfinished, bit 1 memo update
 *     15   17 reserved, left as read
 */
typedef struct DataHeader {
  uint8_t version;
  uint8_t updateYear;
  uint8_t updateMonth;
  uint8_t updateDay;
  uint32_t recordCount;
  uint16_t headerLength;
  uint16_t recordLength;
  uint8_t reserved12[2];
  uint8_t updateFlags;
  uint8_t reserved15[17];
} DataHeader;

/*
 * Field descriptor, 32 bytes, the same in the file and in the control block.
 * OFFSET SIZE DESCRIPTION
 *      0   11 name, NUL-terminated (byte 10 always 0)
 *     11    1 type letter
 *     12    4 offset of the field in the record (computed on create and open)
 *     16    1 length (for 'C': low byte of the length)
 *     17    1 decimal count (for 'C': high byte of the length)
 *     18    2 'C' only: the length when bytes 16..17 are 0
 *     20   12 kept unchanged
 */
typedef struct FieldDescriptor {
  char name[11];
  uint8_t type;
  uint32_t offset;
  uint8_t length;
  uint8_t decimals;
  uint16_t charLength;
  uint8_t reserved[12];
} FieldDescriptor;

/*
 * The field types whose record width follows from the type letter alone:
 * binary integers ('3'/'4' 16-bit, '5'/'6' 32-bit, '7'/'8' 64-bit) and
 * currency ('Y'). Every other type takes its width from the descriptor.
 * This is the one table of those widths: the engine, the kesdb tool, the
 * Python package and the C++ interface all read it through the functions
 * below.
 *
 *   X(typeLetter, width)
 */
#define KES_FIXED_FIELD_WIDTH_TABLE(X) \
  X('3', 2) X('4', 2) X('5', 4) X('6', 4) X('7', 8) X('8', 8) X('Y', 8)

/*
 * Extension: field widths.
 *
 * KesFieldWidthOfType(type) gives the width of a type letter in
 * KES_FIXED_FIELD_WIDTH_TABLE, or 0 for a type whose width the descriptor
 * gives. KesDataFieldLength(field) gives the width of a field in the record
 * as the engine reads the descriptor: for 'C' the u16 at bytes 16..17, or
 * the one at 18..19 when that is 0; the table's width for the types in it;
 * byte 16 for every other type; 0 for a null pointer. Both always succeed
 * and are safe to call from any thread.
 */
KES_API uint32_t KesFieldWidthOfType(uint32_t type) KES_NOEXCEPT;
KES_API uint32_t KesDataFieldLength(const FieldDescriptor* field) KES_NOEXCEPT;

/*
 * Memo file header, 24 bytes at memo file offset 0.
 * OFFSET SIZE DESCRIPTION
 *      0    4 memoNextBlock: head of the free chain
 *      4    4 reserved, written back unchanged
 *      8    8 memoBaseName: data file name after the last separator
 *     16    4 reserved, written back unchanged
 *     20    4 memoBlockSize: 24..65535
 */
typedef struct MemoHeader {
  uint32_t memoNextBlock;
  uint32_t memoReserved4;
  char memoBaseName[8];
  uint32_t memoReserved16;
  uint32_t memoBlockSize;
} MemoHeader;

/* One compiled key component, 6 bytes. */
typedef struct KeyComponent {
  uint8_t fieldType;
  uint8_t sourceLength;
  uint16_t sourceOffset;
  uint16_t componentFlags;
} KeyComponent;

/*
 * IX4 index header, 1024 bytes at index file offset 0. Bytes not named are 0.
 * OFFSET SIZE DESCRIPTION
 *  0x000    4 signature 0x68633134 ("41ch")
 *  0x004    4 nodeSize: 512, 1024, 1536, 2048 or 2560
 *  0x008    4 rootNode (0 = empty tree)
 *  0x00C    4 keyCount
 *  0x010    4 freeList: first free node (0 = none)
 *  0x014    4 nextNode: number of the next appended node
 *  0x018    4 keyLength: 1..196
 *  0x01C    4 maxKeysPerNode = min(255, (nodeSize - 5) / (keyLength + 8))
 *  0x020    4 codePage
 *  0x024    4 countryCode
 *  0x028    4 keyFlags: bits 0-7 key type, bit 16 KEYFLAG_RECNO_ORDER
 *  0x02C    4 keyComponentCount: 0..16
 *  0x030   96 keyComponents[16]
 *  0x090    1 updateDay
 *  0x091    1 updateMonth
 *  0x092    2 updateYear (full year)
 *  0x094    4 updateCount
 *  0x098    1 stateFlags: bit 0 incomplete-update mark
 *  0x180  380 keyExpression, NUL-terminated when shorter
 *  0x2FC    4 collateTableSize: 256 or 0
 *  0x300  256 collateTable
 * Only the first 512 bytes change after creation.
 */
typedef struct Ix4Header {
  uint32_t signature;
  uint32_t nodeSize;
  uint32_t rootNode;
  uint32_t keyCount;
  uint32_t freeList;
  uint32_t nextNode;
  uint32_t keyLength;
  uint32_t maxKeysPerNode;
  uint32_t codePage;
  uint32_t countryCode;
  uint32_t keyFlags;
  uint32_t keyComponentCount;
  KeyComponent keyComponents[16];
  uint8_t updateDay;
  uint8_t updateMonth;
  uint16_t updateYear;
  uint32_t updateCount;
  uint8_t stateFlags;
  uint8_t reserved099[0x180 - 0x099];
  char keyExpression[380];
  uint32_t collateTableSize;
  uint8_t collateTable[256];
} Ix4Header;

/* Size of the information block KesIx4InfoFile returns. */
#define IX4_INFO_SIZE 44u

/*
 * DataControlBlock: one per open data file, owned by the caller. Allocate
 * KES_DCB_SIZE(n) bytes for room for n field descriptors, clear to zeros, set
 * openMode, fieldCount (= n), fileName and the optional members, then call
 * KesDataOpenFile.
 */
struct DataControlBlock {
  uint32_t kind;     /* bit 0 set: a data control block */
  uint32_t flags;    /* DATA_* */
  uint32_t handle;   /* 0 = not open */
  uint32_t openMode; /* KesOpenFile mode; bit 31 keeps field names */
  uint32_t fieldCount;
  const char* fileName;
  MemoHeader memoHeader;
  uint32_t memoHandle;
  uint32_t memoFlags; /* MEMO_* */
  uint32_t memoCacheBlock;
  uint8_t memoCacheHeader[8];
  uint32_t memoHeaderSize;
  char memoExtension[4];
  uint32_t memoBlockSignature;
  uint32_t fileLockCount;
  uint32_t headerLockCount;
  uint32_t lockOffset;
  uint32_t progress;
  RecordHook recordHook;
  uint32_t pathLimit;
  uint32_t nameLimit;
  uint32_t extensionLimit;
  uint32_t memoryClass;
  uint32_t memoClearMode;
  FileOptions* fileOptions;
  DataHeader header;
  FieldDescriptor fields[]; /* fieldCount entries, right after header */
};

#define KES_DCB_SIZE(fieldCount) \
  (offsetof(DataControlBlock, fields) + (size_t)(fieldCount) * sizeof(FieldDescriptor))

/* One entry of the B-tree descent path. */
typedef struct Ix4PathEntry {
  uint8_t gapFlag;
  uint8_t entryIndex;
  uint8_t reserved[2];
  uint32_t node;
} Ix4PathEntry;

/* Marks a standalone key index in IndexControlBlock.dataFile. */
#define KES_STANDALONE_INDEX ((DataControlBlock*)(uintptr_t)-1)

/*
 * IndexControlBlock: one per open index file, owned by the caller. Allocate
 * KES_ICB_SIZE(nodeSize) bytes, clear to zeros, set dataFile, fileName,
 * openMode, header.nodeSize and the optional members, then KesIx4OpenFile.
 */
struct IndexControlBlock {
  uint32_t kind; /* bit 0 clear: an index control block */
  uint32_t flags;
  uint32_t handle;
  uint32_t openMode;
  DataControlBlock* dataFile; /* KES_STANDALONE_INDEX for a standalone index */
  const char* fileName;
  uint32_t bufferedNode;
  uint32_t currentNode;
  int32_t currentIndex;
  uint32_t positionState;
  uint32_t pathDepth;
  Ix4PathEntry path[15];
  void* workNode;
  uint32_t workFileHandle;
  uint32_t statSearches;
  uint32_t statNodeReads;
  uint32_t statNodeHits;
  uint32_t statDeletes;
  uint32_t statInserts;
  uint32_t statSplits;
  uint32_t statFreedNodes;
  uint32_t recordFilter;
  uint32_t lockCount;
  uint32_t lockBlock;
  uint32_t lockOffset;
  uint32_t reindexProgress;
  ProgressHook progressHook;
  KeyTransformHook keyTransformHook;
  ReindexSortHook reindexSortHook;
  SortCompareHook sortCompareHook;
  UserCompareHook userCompareHook;
  BuildKeyHook buildKeyHook;
  ParseExpHook parseExpHook;
  BtmHook btmHook;
  uint32_t reindexReserve;
  uint32_t reindexMaxMemory;
  uint32_t reindexMaxBuffer;
  uint32_t memoryClass;
  uint32_t reindexMemoryUsed;
  FileOptions* fileOptions;
  uint32_t currentRecord;
  uint8_t currentKey[196];
  uint8_t currentKeyEnd;
  uint8_t reindexMarker;
  Ix4Header header;
  uint8_t nodeBuffer[]; /* header.nodeSize bytes */
};

#define KES_ICB_SIZE(nodeSize) (offsetof(IndexControlBlock, nodeBuffer) + (size_t)(nodeSize))

/* Marks the end of an AccessPack list and makes the operation fail after
 * the element (DBE_LIST_END_MARK). */
#define KES_LIST_END ((AccessPack*)(uintptr_t)-1)

/* Element of the lists of KesIx4InsertEx, KesIx4UpdateEx and KesLockEx. In a
 * lock list, index may be a DataControlBlock, keyBuffer carries the lock
 * mode, recordBuffer the first record and recordNumber the record count (see
 * KesLockEx). */
struct AccessPack {
  void* index;
  void* keyBuffer;
  void* recordBuffer;
  uint32_t recordNumber;
  uint32_t status;
  uint32_t packFlags;
  AccessPack* prev;
  AccessPack* next;
};

/* Layout checks: the images must be the file bytes exactly. */
KES_STATIC_ASSERT(sizeof(DataHeader) == 32, data_header_size);
KES_STATIC_ASSERT(offsetof(DataHeader, updateYear) == 1, data_header_year);
KES_STATIC_ASSERT(offsetof(DataHeader, updateMonth) == 2, data_header_month);
KES_STATIC_ASSERT(offsetof(DataHeader, updateDay) == 3, data_header_day);
KES_STATIC_ASSERT(offsetof(DataHeader, recordCount) == 4, data_header_count);
KES_STATIC_ASSERT(offsetof(DataHeader, headerLength) == 8, data_header_hlen);
KES_STATIC_ASSERT(offsetof(DataHeader, recordLength) == 10, data_header_rlen);
KES_STATIC_ASSERT(offsetof(DataHeader, reserved12) == 12, data_header_res12);
KES_STATIC_ASSERT(offsetof(DataHeader, updateFlags) == 14, data_header_uflags);
KES_STATIC_ASSERT(offsetof(DataHeader, reserved15) == 15, data_header_res15);
KES_STATIC_ASSERT(sizeof(FieldDescriptor) == 32, field_size);
KES_STATIC_ASSERT(offsetof(FieldDescriptor, type) == 11, field_type);
KES_STATIC_ASSERT(offsetof(FieldDescriptor, offset) == 12, field_offset);
KES_STATIC_ASSERT(offsetof(FieldDescriptor, length) == 16, field_length);
KES_STATIC_ASSERT(offsetof(FieldDescriptor, decimals) == 17, field_decimals);
KES_STATIC_ASSERT(offsetof(FieldDescriptor, charLength) == 18, field_charlen);
KES_STATIC_ASSERT(offsetof(FieldDescriptor, reserved) == 20, field_reserved);
KES_STATIC_ASSERT(sizeof(MemoHeader) == 24, memo_header_size);
KES_STATIC_ASSERT(offsetof(MemoHeader, memoReserved4) == 4, memo_header_res4);
KES_STATIC_ASSERT(offsetof(MemoHeader, memoBaseName) == 8, memo_header_name);
KES_STATIC_ASSERT(offsetof(MemoHeader, memoReserved16) == 16, memo_header_res16);
KES_STATIC_ASSERT(offsetof(MemoHeader, memoBlockSize) == 20, memo_header_bsize);
KES_STATIC_ASSERT(sizeof(KeyComponent) == 6, key_component_size);
KES_STATIC_ASSERT(offsetof(KeyComponent, sourceLength) == 1, key_component_len);
KES_STATIC_ASSERT(offsetof(KeyComponent, sourceOffset) == 2, key_component_off);
KES_STATIC_ASSERT(offsetof(KeyComponent, componentFlags) == 4, key_component_flags);
KES_STATIC_ASSERT(sizeof(Ix4Header) == 1024, ix4_header_size);
KES_STATIC_ASSERT(offsetof(Ix4Header, nodeSize) == 0x004, ix4_node_size);
KES_STATIC_ASSERT(offsetof(Ix4Header, rootNode) == 0x008, ix4_root);
KES_STATIC_ASSERT(offsetof(Ix4Header, keyCount) == 0x00C, ix4_key_count);
KES_STATIC_ASSERT(offsetof(Ix4Header, freeList) == 0x010, ix4_free_list);
KES_STATIC_ASSERT(offsetof(Ix4Header, nextNode) == 0x014, ix4_next_node);
KES_STATIC_ASSERT(offsetof(Ix4Header, keyLength) == 0x018, ix4_key_length);
KES_STATIC_ASSERT(offsetof(Ix4Header, maxKeysPerNode) == 0x01C, ix4_max_keys);
KES_STATIC_ASSERT(offsetof(Ix4Header, codePage) == 0x020, ix4_code_page);
KES_STATIC_ASSERT(offsetof(Ix4Header, countryCode) == 0x024, ix4_country);
KES_STATIC_ASSERT(offsetof(Ix4Header, keyFlags) == 0x028, ix4_key_flags);
KES_STATIC_ASSERT(offsetof(Ix4Header, keyComponentCount) == 0x02C, ix4_comp_count);
KES_STATIC_ASSERT(offsetof(Ix4Header, keyComponents) == 0x030, ix4_components);
KES_STATIC_ASSERT(offsetof(Ix4Header, updateDay) == 0x090, ix4_update_day);
KES_STATIC_ASSERT(offsetof(Ix4Header, updateMonth) == 0x091, ix4_update_month);
KES_STATIC_ASSERT(offsetof(Ix4Header, updateYear) == 0x092, ix4_update_year);
KES_STATIC_ASSERT(offsetof(Ix4Header, updateCount) == 0x094, ix4_update_count);
KES_STATIC_ASSERT(offsetof(Ix4Header, stateFlags) == 0x098, ix4_state_flags);
KES_STATIC_ASSERT(offsetof(Ix4Header, keyExpression) == 0x180, ix4_expression);
KES_STATIC_ASSERT(offsetof(Ix4Header, collateTableSize) == 0x2FC, ix4_collate_size);
KES_STATIC_ASSERT(offsetof(Ix4Header, collateTable) == 0x300, ix4_collate_table);
KES_STATIC_ASSERT(offsetof(DataControlBlock, fields) ==
                      offsetof(DataControlBlock, header) + sizeof(DataHeader),
                  dcb_fields_follow_header);
KES_STATIC_ASSERT(offsetof(IndexControlBlock, currentKeyEnd) ==
                      offsetof(IndexControlBlock, currentKey) + 196,
                  icb_key_end);
KES_STATIC_ASSERT(offsetof(IndexControlBlock, nodeBuffer) ==
                      offsetof(IndexControlBlock, header) + sizeof(Ix4Header),
                  icb_node_buffer);
KES_STATIC_ASSERT(sizeof(FileOptions) == 8, file_options_size);

/* ------------------------------------------------------------------------ */
/* Functions                                                                 */
/* ------------------------------------------------------------------------ */

/*
 * KesGetVar - read a library variable (VAR_*).
 *   number  in   the variable's number, VAR_FILE_ROUTINES .. VAR_AUTO_REPAIR
 *   rc      out  the return code (may be NULL); for VAR_FILE_ROUTINES instead:
 *                in/out, a FileRoutineTable* cast to uint32_t* (see below)
 * Returns the variable's value, pointer-wide so that VAR_BUILD_ID can give
 * the address of the build text ("3.00 ..."); every numeric variable holds a
 * 32-bit value. *rc: 0, or DBE_BAD_VARIABLE for an unknown number (the value
 * returned is then 0).
 * VAR_FILE_ROUTINES: fills the table's twelve routine addresses and returns
 * 0 when table->entryCount >= 12; returns KES_ERROR_INVALID_FUNCTION (1) for
 * a NULL table, and for a count below 12 after storing 1 in the count.
 * Variables are per process, shared by its threads without a lock.
 */
KES_API uintptr_t KesGetVar(int32_t number, uint32_t* rc) KES_NOEXCEPT;

/*
 * KesSetVar - change a settable library variable (VAR_PATH_LIMIT ..
 * VAR_SIZE_RESERVE, VAR_REINDEX_KEEP_FREE .. VAR_AUTO_REPAIR).
 *   value   in/out  the new value; receives the previous value
 *   number  in      the variable's number
 * Returns 0; DBE_NULL_POINTER (value NULL); DBE_BAD_VARIABLE for an unknown
 * number or a read-only one (VAR_MODULE_HANDLE .. VAR_BUILD_ID);
 * KES_ERROR_INVALID_FUNCTION for VAR_FILE_ROUTINES. On failure nothing
 * changes.
 */
KES_API uint32_t KesSetVar(uint32_t* value, int32_t number) KES_NOEXCEPT;

/*
 * KesModuleInitTerm - the start-up and termination entry. The shared
 * library's constructor and destructor call it; a program linking the static
 * library may call it itself, else VAR_MODULE_HANDLE reads 0.
 *   moduleHandle  in  the handle to keep in VAR_MODULE_HANDLE
 *   flag          in  KES_MODULE_ATTACH stores the handle, anything else clears it
 * Always returns 1 and does nothing else (no allocation, no file).
 */
KES_API uint32_t KesModuleInitTerm(uint32_t moduleHandle, uint32_t flag) KES_NOEXCEPT;

/* File services. */
/*
 * File services: thin, checked wrappers of the platform's file calls, which
 * the engine itself uses for every byte it moves. Handles are never 0, 1 or 2
 * (a handle of 0 means "not open"). Every FileOptions* may be NULL; only
 * optionFlags bit 0 (KES_OPTION_SEEK_FLAG) is read, and it changes nothing
 * on this platform. A required pointer that is NULL gives DBE_NULL_POINTER
 * and nothing is done. Other failures are operating-system codes (the
 * KES_ERROR_* constants): file not found, access denied, sharing violation,
 * lock violation, disk full, ...
 *
 * KesOpenFile - open an existing file.
 *   path    in   the file's name; an existing file is also found when only
 *                its ASCII letter case differs (DBE_AMBIGUOUS_FILE_NAME when
 *                several such entries match and none exactly)
 *   mode    in   KES_OPEN_ACCESS_* | KES_OPEN_SHARE_* | KES_OPEN_WRITE_THROUGH
 *                ...; the flags byte may be given in bits 8..15 or 16..23
 *                (KES_OPEN_CREATED is 0x600012)
 *   handle  out  the new handle
 *   options in   not consulted
 * Returns 0; KES_ERROR_FILE_NOT_FOUND; KES_ERROR_SHARING_VIOLATION when
 * another open denies this access (or this one denies an existing open);
 * KES_ERROR_INVALID_PARAMETER for a share value other than the four;
 * DBE_BAD_HANDLE if the system gave handle 0..2; other system codes. On
 * failure no file is left open.
 */
KES_API uint32_t KesOpenFile(const char* path, uint32_t mode, uint32_t* handle,
                             FileOptions* options) KES_NOEXCEPT;

/*
 * KesCreateFile - create a new, empty file and close it again; open it with
 * KesOpenFile afterwards.
 *   path     in  the new file's name
 *   options  in  not consulted
 * Returns 0; KES_ERROR_FILE_EXISTS when the name exists (also when a name
 * differing only in letter case exists) - the existing file is not touched;
 * system codes (path not found, access denied, ...).
 */
KES_API uint32_t KesCreateFile(const char* path, FileOptions* options) KES_NOEXCEPT;

/*
 * KesCloseFile - close a handle.
 *   handle   in/out  the handle; set to 0 on success, left as it was on failure
 *   options  in      not consulted
 * Returns 0; DBE_BAD_HANDLE for a handle of 0, 1 or 2 (nothing closed);
 * KES_ERROR_INVALID_HANDLE; other system codes.
 */
KES_API uint32_t KesCloseFile(uint32_t* handle, FileOptions* options) KES_NOEXCEPT;

/*
 * KesReadFile, KesWriteFile - read or write at the file position, which
 * moves on by the bytes moved.
 *   handle  in      an open handle
 *   count   in/out  bytes to move; receives the bytes moved (a failed write
 *                   leaves it)
 *   buffer  in/out  the bytes (out for read, in for write)
 * Returns 0; KES_ERROR_HANDLE_EOF (38) when a read met the end of the file
 * (*count = the bytes read, the rest of the buffer untouched);
 * KES_ERROR_HANDLE_DISK_FULL (39) when a write stored fewer bytes than asked
 * for; KES_ERROR_INVALID_HANDLE (6) for handles 0..2 or a closed handle;
 * other system codes. A write of count 0 cuts (or extends) the file at the
 * current position.
 */
KES_API uint32_t KesReadFile(uint32_t handle, uint32_t* count, void* buffer) KES_NOEXCEPT;
KES_API uint32_t KesWriteFile(uint32_t handle, uint32_t* count, const void* buffer) KES_NOEXCEPT;

/*
 * KesSeekFile - move the file position.
 *   handle   in      an open handle
 *   method   in      KES_SEEK_BEGIN, KES_SEEK_CURRENT or KES_SEEK_END
 *   offset   in/out  the signed distance; receives the new position from the start
 *   options  in      may be NULL
 * Returns 0; KES_ERROR_INVALID_PARAMETER for a target outside 0..2^32-1
 * (the position does not move); system codes.
 */
KES_API uint32_t KesSeekFile(uint32_t handle, uint32_t method, uint32_t* offset,
                             FileOptions* options) KES_NOEXCEPT;

/*
 * KesReadAtFile, KesWriteAtFile - positioned transfers: one pread/pwrite at
 * *offset, neither using nor moving the file position.
 *   handle   in      an open handle
 *   count    in/out  bytes to move; receives the bytes moved
 *   buffer   in/out  the bytes
 *   offset   in      the byte offset from the start of the file
 *   options  in      may be NULL
 * Returns as KesReadFile / KesWriteFile: 0, KES_ERROR_HANDLE_EOF on a short
 * read, KES_ERROR_HANDLE_DISK_FULL on a short write, system codes. A write
 * of *count 0 sets the file's size to *offset (cuts or extends it).
 */
KES_API uint32_t KesReadAtFile(uint32_t handle, uint32_t* count, void* buffer, uint32_t* offset,
                               FileOptions* options) KES_NOEXCEPT;
KES_API uint32_t KesWriteAtFile(uint32_t handle, uint32_t* count, const void* buffer,
                                uint32_t* offset, FileOptions* options) KES_NOEXCEPT;

/*
 * KesLengthFile - the size of an open file.
 *   handle   in   an open handle
 *   length   out  the size in bytes (0 on failure)
 *   options  in   may be NULL
 * Returns 0 or a system code. The file position is not changed.
 */
KES_API uint32_t KesLengthFile(uint32_t handle, uint32_t* length,
                               FileOptions* options) KES_NOEXCEPT;

/*
 * KesLockFile - lock or unlock one byte range of an open file. Locks belong
 * to the handle: two handles, in one process or in two, exclude each other.
 *   handle   in  an open handle (exclusive locks need write access, shared
 *                ones read access, else KES_ERROR_INVALID_HANDLE)
 *   flags    in  KES_LOCKF_UNLOCK, else a lock: exclusive, or shared with
 *                KES_LOCKF_SHARED; KES_LOCKF_ATOMIC changes the mode of a
 *                range this handle holds in one step
 *   offset   in  the range's first byte
 *   length   in  the range's length
 *   timeout  in  milliseconds: 0 tries once, 0xFFFFFFFF waits as long as it takes
 *   options  in  may be NULL
 * Returns 0; KES_ERROR_LOCK_VIOLATION when another handle holds a
 * conflicting lock until the timeout; KES_ERROR_TIMEOUT; system codes. A
 * failed mode change leaves the old lock in place.
 */
KES_API uint32_t KesLockFile(uint32_t handle, uint32_t flags, uint32_t* offset, uint32_t* length,
                             uint32_t timeout, FileOptions* options) KES_NOEXCEPT;

/*
 * KesUpdateDirEntry - the durability point: flush the file's data and size
 * to disk (fdatasync) before returning.
 *   handle   in  an open handle
 *   options  in  may be NULL
 * Returns 0 or a system code.
 */
KES_API uint32_t KesUpdateDirEntry(uint32_t handle, FileOptions* options) KES_NOEXCEPT;

/*
 * KesCreateDir, KesDeleteFile, KesMoveFile - make a directory, delete a
 * file, rename a file.
 *   path, from, to  in  names; an existing name is also found when only its
 *                       letter case differs
 *   options         in  not consulted
 * Return 0; KES_ERROR_FILE_NOT_FOUND / KES_ERROR_PATH_NOT_FOUND;
 * KES_ERROR_FILE_EXISTS (a move never replaces an existing target, and never
 * makes a name that differs from an existing one only in letter case);
 * KES_ERROR_NOT_SAME_DEVICE for a move across file systems;
 * DBE_AMBIGUOUS_FILE_NAME; other system codes. On failure nothing changes.
 */
KES_API uint32_t KesCreateDir(const char* path) KES_NOEXCEPT;
KES_API uint32_t KesDeleteFile(const char* path, FileOptions* options) KES_NOEXCEPT;
KES_API uint32_t KesMoveFile(const char* from, const char* to) KES_NOEXCEPT;

/*
 * KesIsRemote - whether a handle, or a drive, lies on a network file system
 * (NFS, SMB/CIFS, 9P, FUSE, AFS, Ceph, GPFS, Lustre, Coda, NCP).
 *   handle    in   an open handle, or 0 to ask about a drive
 *   drive     in   with handle 0: 0 = the current directory's file system,
 *                  1..26 the root file system
 *   isRemote  out  1 when remote, else 0 (with handle 0: written only when
 *                  remote)
 *   type      out  with a handle: 1 (a disk file), 0x8001 on the network;
 *                  with handle 0: 4 when remote, else not written
 * Returns 0; KES_ERROR_INVALID_DRIVE for a drive above 26; system codes.
 */
KES_API uint32_t KesIsRemote(uint32_t handle, uint32_t drive, uint32_t* isRemote,
                             uint32_t* type) KES_NOEXCEPT;

/* Memory services. */
/*
 * Memory services. The engine takes all its scratch memory through these.
 *
 * KesMemAlloc - allocate a block of whole, zero-filled 4096-byte pages.
 *   memoryClass  in   must be 0
 *   size         in   bytes, 1 .. VAR_ALLOC_LIMIT (131072 by default) after
 *                     rounding up to a multiple of 4096
 *   rc           out  the return code (may be NULL)
 *   flags        in   nonzero asks for a cleared block; every block is cleared
 * Returns the block, or NULL with *rc: DBE_BAD_ALLOC_SIZE (size 0 or above
 * the limit); KES_ERROR_INVALID_FUNCTION (class not 0);
 * KES_ERROR_NOT_ENOUGH_MEMORY (also always for size 0xFFFFFFFF, a query of
 * the available memory). Each success adds 1 to VAR_ALLOC_COUNT.
 */
KES_API void* KesMemAlloc(uint32_t memoryClass, uint32_t size, uint32_t* rc,
                          uint32_t flags) KES_NOEXCEPT;

/*
 * KesMemFree - release a block from KesMemAlloc.
 *   memoryClass  in  must be 0
 *   block        in  the block
 * Returns 0 (VAR_FREE_COUNT grows by 1); KES_ERROR_INVALID_FUNCTION (class
 * not 0); KES_ERROR_INVALID_ADDRESS for an address the library did not hand
 * out or already freed - nothing is touched.
 */
KES_API uint32_t KesMemFree(uint32_t memoryClass, void* block) KES_NOEXCEPT;

/*
 * KesSetHandleCount - raise the process's limit of open handles.
 *   count  in/out  the limit wanted; receives the new limit when raised
 * Returns 0 (a count not above the current limit changes nothing and is
 * left as it was); DBE_NULL_POINTER; system codes.
 */
KES_API uint32_t KesSetHandleCount(uint32_t* count) KES_NOEXCEPT;

/* National-language, semaphore and system queries. */
/*
 * National-language, semaphore and system queries. The engine uses the case
 * mapping, the country and collating-table queries and the memory query
 * itself; the rest are offered to callers.
 *
 * KesGetSortSequenceTable - a 256-byte collating table (entry c = weight of
 * byte c).
 *   codePage  in   the code page, 0 = the current one
 *   country   in   the country, 0 = the current one
 *   table     out  256 bytes
 *   select    in   0x80 with code page 850, or 0x81 with 1252, gives the
 *                  built-in case- and accent-blind table of that code page;
 *                  anything else the locale's table (ICU collator, primary
 *                  strength)
 * Returns 0; DBE_NULL_POINTER; KES_ERROR_NO_COUNTRY_OR_CODEPAGE for a code
 * page or country the platform does not know.
 */
KES_API uint32_t KesGetSortSequenceTable(uint32_t codePage, uint32_t country, uint8_t* table,
                                         uint32_t select) KES_NOEXCEPT;

/*
 * KesGetCountryInfo - the country and code page, from the process locale
 * when 0 is given (LC_ALL, LC_CTYPE, LANG; UTF-8 and C locales give 850).
 *   codePage  in/out  0 = current; receives the code page
 *   country   in/out  0 = current; receives the country (telephone code)
 *   flags     in      not consulted
 * Returns 0; DBE_NULL_POINTER; KES_ERROR_NO_COUNTRY_OR_CODEPAGE.
 */
KES_API uint32_t KesGetCountryInfo(uint32_t* codePage, uint32_t* country,
                                   uint32_t flags) KES_NOEXCEPT;

/*
 * KesUpperCaseO - upper-case a text in place in the current code page.
 *   text       in/out  NUL-terminated text
 *   maxLength  in      at most this many bytes are mapped (0: nothing done)
 *   zeroFill   in      nonzero: bytes from the NUL up to maxLength - 1 are set to 0
 * Returns 0; DBE_NULL_POINTER; the case mapping's code (the zero fill
 * happens regardless).
 */
KES_API uint32_t KesUpperCaseO(char* text, uint32_t maxLength, uint32_t zeroFill) KES_NOEXCEPT;

/*
 * KesGetExtendedError - classify an operating-system code.
 *   code        in   the code; for the engine's own codes (8000..8999)
 *                    nothing is written
 *   errorClass  out  class (e.g. 10 locked, 8 not found, 1 out of resource)
 *   action      out  suggested action (1 retry, 2 delayed retry, 3 user, 4 abort)
 *   locus       out  where (1 unknown, 2 disk, 5 memory)
 * Returns 0, or DBE_NULL_POINTER when a pointer is NULL. See KesErrorText
 * for a message.
 */
KES_API uint32_t KesGetExtendedError(uint32_t* code, uint32_t* errorClass, uint32_t* action,
                                     uint32_t* locus) KES_NOEXCEPT;

/*
 * KesGetMemoryAvail - bytes of memory available (MemAvailable), at least
 * 147456, clipped to 32 bits. A count, not a return code: 0 when
 * memoryClass is not 0 or the query fails.
 */
KES_API uint32_t KesGetMemoryAvail(uint32_t memoryClass) KES_NOEXCEPT;

/*
 * KesGetVersion - the system's version as major * 10 + minor (kernel 6.1
 * gives 601).
 *   version  out  the version; meaningful only when 0 is returned
 * Returns 0, DBE_NULL_POINTER or a system code.
 */
KES_API uint32_t KesGetVersion(uint32_t* version) KES_NOEXCEPT;

/*
 * KesCreateMutexSem - create (or open) a mutex semaphore owned by a thread,
 * nestable up to 65535 deep.
 *   name          in   "" for an unnamed one, private to the process;
 *                      "\\SEM32\\..." (any letter case) for one shared between processes
 *   handle        out  the semaphore's handle
 *   attributes    in   KES_SEM_SHARED (no effect), KES_SEM_OPEN_EXISTING
 *   initialState  in   nonzero: the calling thread owns it at once
 * Returns 0; DBE_NULL_POINTER; KES_ERROR_DUPLICATE_NAME (name exists);
 * KES_ERROR_SEM_NOT_FOUND (KES_SEM_OPEN_EXISTING and none);
 * KES_ERROR_INVALID_NAME; KES_ERROR_TOO_MANY_HANDLES; system codes.
 */
KES_API uint32_t KesCreateMutexSem(const char* name, uint32_t* handle, uint32_t attributes,
                                   uint32_t initialState) KES_NOEXCEPT;

/*
 * KesCloseMutexSem, KesRequestMutexSem, KesReleaseMutexSem - close, own
 * (waiting up to timeout milliseconds: KES_SEM_IMMEDIATE_RETURN tries once,
 * KES_SEM_INDEFINITE_WAIT waits for ever) and release a mutex semaphore.
 *   handle   in  the semaphore
 *   timeout  in  see above
 * Return 0; KES_ERROR_INVALID_HANDLE; close: KES_ERROR_SEM_BUSY while a
 * thread of the process owns or waits on it; request: KES_ERROR_TIMEOUT,
 * KES_ERROR_TOO_MANY_SEM_REQUESTS (nested too deep), KES_ERROR_SEM_OWNER_DIED
 * (the owner ended while owning: the caller now owns it); release:
 * KES_ERROR_NOT_OWNER. The last process to close a named semaphore removes it.
 */
KES_API uint32_t KesCloseMutexSem(uint32_t handle) KES_NOEXCEPT;
KES_API uint32_t KesRequestMutexSem(uint32_t handle, uint32_t timeout) KES_NOEXCEPT;
KES_API uint32_t KesReleaseMutexSem(uint32_t handle) KES_NOEXCEPT;

/* Data files. */
/*
 * KesDataInfoFile - read a data file's 32-byte header and field count
 * without a control block (to size one: KES_DCB_SIZE(*fieldCount)).
 *   fileName    in   the data file
 *   openMode    in   the KesOpenFile mode to open it with
 *   header32    out  32 bytes: the DataHeader
 *   fieldCount  out  (headerLength - 33) / 32, written when the read succeeded
 *   options     in   may be NULL
 * Returns 0; DBE_NULL_POINTER; KES_ERROR_HANDLE_EOF for a file shorter than
 * 32 bytes; the open's codes. The file is closed again in every case.
 */
KES_API uint32_t KesDataInfoFile(const char* fileName, uint32_t openMode, void* header32,
                                 uint32_t* fieldCount, FileOptions* options) KES_NOEXCEPT;

/*
 * KesDataCreateFile - create a data file with no records (and its memo file
 * when the version byte has the DATA_HAS_MEMO bits, 0x88). The new file is
 * closed again; open it with KesDataOpenFile.
 *   versionAndBlockSize  in      bits 0..7 the version byte (0x03 plain, 0x8B
 *                                with memo); bits 16..31 the memo block size
 *                                (0 = MEMO_DEFAULT_BLOCK_SIZE)
 *   fieldCount           in      1..DATA_MAX_FIELDS
 *   fields               in/out  the descriptors: name, type, length (and
 *                                decimals / charLength); byte 10 of each name
 *                                is set to 0 and the offsets are stored; names
 *                                are not upper-cased
 *   fileName             in      the new file; must not exist
 *   memoryClass          in      for the scratch block, 0
 *   options              in      may be NULL; kept for the file services
 * Returns 0; DBE_NULL_POINTER; DBE_BAD_FIELD_COUNT; DBE_BAD_FIELD_LENGTH (a
 * field of length 0: offsets stored up to it); DBE_RECORD_TOO_LONG (lengths
 * summing to 65535 or more); KES_ERROR_FILE_EXISTS (the existing file is not
 * touched); the memo creation's codes (DBE_BAD_BLOCK_SIZE,
 * DBE_BAD_MEMO_NAME, KES_ERROR_FILE_EXISTS for an existing memo file); system
 * codes. A failure after the file was created leaves it on disk, possibly
 * partly written.
 */
KES_API uint32_t KesDataCreateFile(uint32_t versionAndBlockSize, uint32_t fieldCount,
                                   FieldDescriptor* fields, const char* fileName,
                                   uint32_t memoryClass, FileOptions* options) KES_NOEXCEPT;

/*
 * KesDataOpenFile - open the data file named in the control block, load its
 * header and field descriptors, and open its memo file when it has one.
 *   dcb        in/out  cleared block of KES_DCB_SIZE(fieldCount) bytes with
 *                      fileName, openMode (KES_OPEN_ACCESS_* |
 *                      KES_OPEN_SHARE_*, DATA_KEEP_FIELD_NAMES keeps names
 *                      as stored instead of upper-casing them), fieldCount
 *                      (room in fields[]; becomes the file's count) and
 *                      optional members set; handle must be 0
 *   openFlags  in      DATA_HALF_LOCK_OFFSET | DATA_SKIP_DELETED |
 *                      DATA_READ_ONLY (other bits are ignored), added to flags
 * Returns 0; DBE_NULL_POINTER; DBE_ALREADY_OPEN (handle not 0: unchanged);
 * DBE_BAD_FIELD_COUNT (fieldCount 0); DBE_BAD_RECORD_LENGTH and
 * KES_ERROR_HANDLE_EOF (file shorter than the header and descriptors) - the
 * file is closed again; the open's codes (file not found, sharing
 * violation, ...) - nothing open. Two results leave the file OPEN, to be
 * closed with KesDataCloseFile: DBE_MEMO_OPEN_FAILED (the memo file could
 * not be opened) and DBE_UNFINISHED_UPDATE (the header carries an
 * unfinished-update mark; the header is loaded).
 */
KES_API uint32_t KesDataOpenFile(DataControlBlock* dcb, uint32_t openFlags) KES_NOEXCEPT;

/*
 * KesDataCloseFile - write the header back if it changed, close the data
 * file, then its memo file.
 *   dcb  in/out  the open control block; handle (and memoHandle) become 0
 * Returns 0; DBE_NULL_POINTER; the flush's codes (the file stays open and
 * the header dirty, so a later close tries again); the close's codes. Clear
 * flags before opening the block again: open only adds bits.
 */
KES_API uint32_t KesDataCloseFile(DataControlBlock* dcb) KES_NOEXCEPT;

/*
 * KesDataFlushHeader - when DATA_HEADER_DIRTY is set, write the header with
 * today's date, put the end-of-file byte after the last record (the file
 * ends there), flush the memo header if dirty, and make it durable
 * (KesUpdateDirEntry). Nothing is written when the header is clean.
 *   dcb  in/out  the open control block
 * Returns 0; DBE_NULL_POINTER; DBE_BAD_HANDLE (not open); DBE_READ_ONLY;
 * system codes (the header stays dirty); the memo flush's code.
 */
KES_API uint32_t KesDataFlushHeader(DataControlBlock* dcb) KES_NOEXCEPT;

/*
 * KesDataReadHeader - replace the header image (and the memo header) with
 * the file's, to see what another process wrote. The lock functions call it.
 *   dcb  in/out  the open control block
 * Returns 0; DBE_NULL_POINTER; DBE_NOT_OPEN; DBE_NOT_DATA_BLOCK;
 * DBE_HEADER_UNFLUSHED (the image is dirty; nothing read);
 * DBE_UNFINISHED_UPDATE (read, but the header carries an unfinished-update
 * mark); read failures.
 */
KES_API uint32_t KesDataReadHeader(DataControlBlock* dcb) KES_NOEXCEPT;

/*
 * KesDataCopyHeader - create an empty data file (and memo file) with the
 * version byte and fields of an open one, as KesDataCreateFile does.
 *   dcb          in  the open control block
 *   newFileName  in  the new file; must not exist
 * Returns as KesDataCreateFile. The open file and its block are unchanged.
 */
KES_API uint32_t KesDataCopyHeader(DataControlBlock* dcb, const char* newFileName) KES_NOEXCEPT;

/*
 * KesDataZapHeader - remove every record (and every memo value): the header
 * is flushed with a count of 0 and the files are cut.
 *   dcb  in/out  the open control block
 * Returns 0; DBE_NULL_POINTER; DBE_READ_ONLY; system codes (the first
 * failing step ends the call; records are gone once the flush succeeded).
 */
KES_API uint32_t KesDataZapHeader(DataControlBlock* dcb) KES_NOEXCEPT;

/* Records. */
/*
 * Records. A record is recordLength bytes: the deletion mark (' ' live,
 * DATA_MARK_DELETED '*' deleted), then the fields at their offsets. The
 * record hook, when set, is called with RECORD_EVENT_*; a nonzero result
 * before a write refuses it. A record must start below the usable limit of
 * the file (lockOffset, see the locks), else DBE_SIZE_LIMIT.
 *
 * KesDataAddRecord - append a record as number recordCount + 1. It is on
 * disk at return; the header's count reaches the file at the next flush.
 *   dcb           in/out  the open control block (DATA_HEADER_DIRTY is set)
 *   record        in      the record (the hook may change it)
 *   recordNumber  out     its number
 * Returns 0; DBE_NULL_POINTER; DBE_READ_ONLY; DBE_BAD_RECORD_LENGTH;
 * DBE_SIZE_LIMIT; the hook's code; system codes. On failure the count is
 * unchanged.
 */
KES_API uint32_t KesDataAddRecord(DataControlBlock* dcb, void* record,
                                  uint32_t* recordNumber) KES_NOEXCEPT;

/*
 * KesDataGetRecord - read a record.
 *   dcb           in  the open control block
 *   recordNumber  in  1..recordCount
 *   record        out recordLength bytes, as the read hook left them
 * Returns 0; DBE_NULL_POINTER; DBE_BAD_RECORD_NUMBER; DBE_BAD_RECORD_LENGTH;
 * DBE_SIZE_LIMIT; KES_ERROR_HANDLE_EOF (the file is shorter than its header
 * says: the buffer partly filled, no hook call); the hook's code.
 */
KES_API uint32_t KesDataGetRecord(DataControlBlock* dcb, uint32_t recordNumber,
                                  void* record) KES_NOEXCEPT;

/*
 * KesDataUpdateRecord - rewrite a record.
 *   dcb           in  the open control block
 *   recordNumber  in  1..recordCount
 *   record        in  the new record (the hook may change it)
 * Returns 0; DBE_NULL_POINTER; DBE_READ_ONLY; DBE_BAD_RECORD_NUMBER;
 * DBE_BAD_RECORD_LENGTH; DBE_SIZE_LIMIT; the hook's code (nothing written);
 * system codes. No other record is ever touched.
 */
KES_API uint32_t KesDataUpdateRecord(DataControlBlock* dcb, uint32_t recordNumber,
                                     void* record) KES_NOEXCEPT;

/*
 * KesDataMarkRecord - write the deletion mark of a record (one byte).
 *   dcb           in  the open control block
 *   recordNumber  in  1..recordCount
 *   mark          in  low byte: DATA_MARK_DELETED ('*') or DATA_MARK_LIVE (' ')
 * Returns 0; DBE_NULL_POINTER; DBE_READ_ONLY; DBE_BAD_RECORD_NUMBER;
 * DBE_BAD_RECORD_LENGTH; DBE_SIZE_LIMIT; system codes. No hook is called
 * and the header image is not touched.
 */
KES_API uint32_t KesDataMarkRecord(DataControlBlock* dcb, uint32_t recordNumber,
                                   uint32_t mark) KES_NOEXCEPT;

/*
 * KesDataDebumpRecord - withdraw the last record: the header is flushed and
 * re-read (to see records other processes added), then written back with one
 * record fewer and the file cut after the new last record.
 *   dcb           in/out  the open control block
 *   recordNumber  in      must be the file's last record
 * Returns 0; DBE_NULL_POINTER; DBE_READ_ONLY; DBE_BAD_RECORD_NUMBER (0, or
 * not the last record: nothing removed); the flush's and re-read's codes
 * (e.g. DBE_UNFINISHED_UPDATE).
 */
KES_API uint32_t KesDataDebumpRecord(DataControlBlock* dcb, uint32_t recordNumber) KES_NOEXCEPT;

/* Sort and pack. */
/* Sort and pack: write a new data file from an existing one, which is only
 * read. Both open their files themselves (mode KES_OPEN_SHARED_READ), take
 * their storage in memory class VAR_SORT_MEMORY_CLASS, and call `progress`
 * (when not null) with the new file's DataControlBlock and kind 1, its
 * `progress` member holding the percent done: 1 at the start, then every
 * 256 records, and 0 at the end whatever happened (that last result is
 * ignored; any other nonzero result stops the operation with that code).
 * KesDataSort writes every record the index names, in key order, deleted-
 * marked ones included, into a file without a memo file (version & 0x77);
 * memo fields keep the old block numbers. KesDataPack leaves out the records
 * marked '*' and copies each memo value a kept record names ('M', 'B', 'G'
 * fields) into a new memo file in pieces of VAR_PACK_CHUNK bytes; blanks and
 * 0 name no value, a value of size 0 becomes blanks.
 * Codes: DBE_NULL_POINTER; DBE_NO_RECORDS for a data file without records;
 * DBE_TOO_MANY_MEMO_FIELDS (pack, more than 32); KES_ERROR_FILE_EXISTS when
 * the new data or memo file exists (it is not touched); DBE_NOT_MEMO_BLOCK or
 * KES_ERROR_HANDLE_EOF for a memo field naming a block that holds no value;
 * DBE_SIZE_LIMIT when a new block number does not fit a memo field narrower
 * than 10 characters; and the codes of the file, memory, data, memo and
 * index operations. On any failure the new files made so far are removed;
 * every file opened is closed and all storage freed. */
KES_API uint32_t KesDataSort(const char* indexFileName, const char* dataFileName,
                             const char* newDataFileName, ProgressHook progress,
                             FileOptions* options) KES_NOEXCEPT;
KES_API uint32_t KesDataPack(const char* dataFileName, const char* newDataFileName,
                             ProgressHook progress, FileOptions* options) KES_NOEXCEPT;

/* Memo files. */
/*
 * Memo files. A data file with a memo file keeps the memo state in its own
 * control block; KesDataCreateFile / Open / Close / Flush / ReadHeader call
 * these, so applications seldom need them. The memo file's name is the data
 * file's with the extension memoExtension (".DBT" by default).
 *
 * KesMemoCreateFile - create and initialise the memo file of a data file,
 * then close it.
 *   dcb  in  fileName, memoHeader.memoBlockSize (0 = MEMO_DEFAULT_BLOCK_SIZE)
 *            and the optional memo members
 * Returns 0; DBE_NULL_POINTER; DBE_BAD_BLOCK_SIZE (outside 24..65535);
 * DBE_BAD_MEMO_NAME (empty or too long: nothing created);
 * KES_ERROR_FILE_EXISTS (untouched); DBE_NEGATIVE_LENGTH (memoHeaderSize
 * 1..23: the file stays with its header); system codes (a failed header
 * write deletes the new file).
 */
KES_API uint32_t KesMemoCreateFile(DataControlBlock* dcb) KES_NOEXCEPT;

/*
 * KesMemoOpenFile, KesMemoCloseFile - open the memo file of a data control
 * block and load its header; write the header back if changed and close it.
 *   dcb  in/out  the data control block (memoHandle)
 * Return 0; DBE_NULL_POINTER; DBE_ALREADY_OPEN; DBE_BAD_MEMO_NAME;
 * DBE_BAD_BLOCK_SIZE (the header's block size is outside 24..65535); system
 * codes.
 */
KES_API uint32_t KesMemoOpenFile(DataControlBlock* dcb) KES_NOEXCEPT;
KES_API uint32_t KesMemoCloseFile(DataControlBlock* dcb) KES_NOEXCEPT;

/*
 * KesMemoFlushHeader - write the memo header when MEMO_HEADER_DIRTY is set.
 *   dcb  in/out  the data control block
 * Returns 0; DBE_NULL_POINTER; DBE_BAD_HANDLE (no memo file open);
 * DBE_READ_ONLY (the header stays dirty); system codes.
 *
 * KesMemoReadHeader - reload the memo header from the file.
 * Returns 0; DBE_NULL_POINTER; DBE_NOT_OPEN; DBE_NOT_DATA_BLOCK;
 * DBE_HEADER_UNFLUSHED (the image is dirty and kept); DBE_BAD_BLOCK_SIZE;
 * system codes.
 */
KES_API uint32_t KesMemoFlushHeader(DataControlBlock* dcb) KES_NOEXCEPT;
KES_API uint32_t KesMemoReadHeader(DataControlBlock* dcb) KES_NOEXCEPT;

/* Memo values. */
/*
 * Memo values. A value starts at a block (its number is what a record's
 * memo field holds, right-aligned decimal digits) and spans whole blocks.
 * Blocks lie below lockOffset - the block size when lockOffset is set, else
 * DBE_SIZE_LIMIT. Failures of the file services pass through.
 *
 * The memo file of a dBASE III data file (version byte 0x83) whose header
 * holds no valid block size is read in that writer's layout: 512-byte
 * blocks, a value's bytes up to the first 0x1A, no signature (KesMemoGetSize
 * gives 0). The memo file of a FoxPro 2 (version byte 0xF5) or Visual
 * FoxPro (0x30..0x32) data file, opened with memoExtension "FPT", is read in
 * FoxPro's layout when its header holds no valid block size either:
 * big-endian numbers, the block size in the header's bytes 6-7, a value's
 * type (KesMemoGetSize gives it as the signature: 1 for text) and length in
 * its first 8 bytes. Add, update and delete refuse both with DBE_READ_ONLY.
 *
 * KesMemoAdd - store a new value.
 *   dcb     in/out  the data control block with its memo file open
 *   size    in      room to reserve, bytes; length <= size
 *   length  in      bytes of data to write, at least 1
 *   data    in      the bytes (non-NULL even with MEMO_ADD_RESERVE_ONLY)
 *   block   out     the value's first block
 *   mode    in      MEMO_ADD_RESERVE_ONLY writes only the value's header
 * Returns 0; DBE_NULL_POINTER; DBE_READ_ONLY; DBE_UNFINISHED_UPDATE (the
 * block was answered it: its record count disagrees with the data file,
 * nothing is written until a repair); DBE_BAD_MEMO_SIZE;
 * DBE_FREE_CHAIN_BROKEN; DBE_SIZE_LIMIT; system codes. A failure after the
 * area was taken from the free chain leaves it out of the chain (lost
 * space, no damage).
 */
KES_API uint32_t KesMemoAdd(DataControlBlock* dcb, uint32_t size, uint32_t length, const void* data,
                            uint32_t* block, uint32_t mode) KES_NOEXCEPT;

/*
 * KesMemoGet - read part of a value.
 *   dcb     in      the data control block
 *   block   in      the value's first block
 *   offset  in      byte offset in the value
 *   count   in/out  bytes wanted; receives the bytes delivered
 *   buffer  out     the bytes
 * Returns 0; DBE_NULL_POINTER; DBE_BLOCK_ZERO; DBE_OFFSET_BEYOND_VALUE
 * (*count = 0); DBE_NOT_MEMO_BLOCK (the block lacks the signature; the
 * bytes are still delivered); KES_ERROR_HANDLE_EOF; system codes.
 */
KES_API uint32_t KesMemoGet(DataControlBlock* dcb, uint32_t block, uint32_t offset, uint32_t* count,
                            void* buffer) KES_NOEXCEPT;

/*
 * KesMemoGetSize - a value's signature word and size.
 *   dcb        in   the data control block
 *   block      in   the value's first block
 *   signature  out  the block's first 4 bytes (MEMO_DEFAULT_SIGNATURE for a value)
 *   size       out  the value's length in bytes
 * Returns 0; DBE_NULL_POINTER; DBE_BLOCK_ZERO; DBE_NOT_MEMO_BLOCK; system codes.
 */
KES_API uint32_t KesMemoGetSize(DataControlBlock* dcb, uint32_t block, uint32_t* signature,
                                uint32_t* size) KES_NOEXCEPT;

/*
 * KesMemoUpdate - write into a value, moving it when it outgrows its
 * blocks; or, with data NULL, shorten it.
 *   dcb     in/out  the data control block
 *   block   in/out  the value's first block; receives it after a move
 *   offset  in      byte offset of the write
 *   length  in      bytes to write (at least 1), or the new length
 *   data    in      the bytes, or NULL to shorten to length
 * Returns 0; DBE_NULL_POINTER; DBE_READ_ONLY; DBE_UNFINISHED_UPDATE (as
 * KesMemoAdd); DBE_BAD_MEMO_SIZE (length 0); DBE_BLOCK_ZERO; DBE_NOT_MEMO_BLOCK; DBE_NOT_SHORTER;
 * DBE_SIZE_LIMIT; system codes. A failed move leaves the old value in place (and the newly reserved
 * one behind).
 */
KES_API uint32_t KesMemoUpdate(DataControlBlock* dcb, uint32_t* block, uint32_t offset,
                               uint32_t length, const void* data) KES_NOEXCEPT;

/*
 * KesMemoDelete - free a value's blocks for reuse.
 *   dcb    in/out  the data control block
 *   block  in      the value's first block
 * Returns 0; DBE_NULL_POINTER; DBE_READ_ONLY; DBE_UNFINISHED_UPDATE (as
 * KesMemoAdd); DBE_BLOCK_ZERO; DBE_NOT_MEMO_BLOCK; system codes.
 */
KES_API uint32_t KesMemoDelete(DataControlBlock* dcb, uint32_t block) KES_NOEXCEPT;

/* Index files. */
/*
 * Index files (IX4). An index belongs to a data file (its keys are built
 * from the records by the key expression) or stands alone
 * (KES_STANDALONE_INDEX: the caller gives the keys).
 *
 * KesIx4InfoFile - read the first IX4_INFO_SIZE (44) bytes of an index
 * header (signature .. keyComponentCount) without a control block.
 *   fileName  in   the index file
 *   openMode  in   the KesOpenFile mode to open it with
 *   info      out  44 bytes
 *   options   in   may be NULL
 * Returns 0; DBE_NULL_POINTER; KES_ERROR_HANDLE_EOF; the open's codes. The
 * file is closed again.
 */
KES_API uint32_t KesIx4InfoFile(const char* fileName, uint32_t openMode, void* info,
                                FileOptions* options) KES_NOEXCEPT;

/*
 * KesIx4CreateFile - create an empty index file; it is closed again.
 *   nodeSize       in      512, 1024, 1536, 2048 or 2560
 *   keyFlags       in      key type (KEYTYPE_*), KEYFLAG_RECNO_ORDER (equal
 *                          keys allowed, ordered by record number; without it
 *                          keys are unique), KEYFLAG_NLS_SELECT; a standalone
 *                          index gives its key length in bits 8..15
 *   codePage       in      0 = current (both are then taken from the locale)
 *   countryCode    in      0 = current
 *   collateTable   in      256 bytes for KEYTYPE_COLLATED / KEYTYPE_TYPED and
 *                          above, or NULL for the locale's table
 *   keyExpression  in/out  e.g. "UPPER(NAME)+DESCEND(AMT)"; compacted in
 *                          place (bytes 32 and below removed); at most 380
 *   dataFile       in      the open data file, or KES_STANDALONE_INDEX
 *   fileName       in      the new file; must not exist
 *   parseExpHook   in      NULL for KesFuncIx4ParseExp
 *   memoryClass    in      0
 *   options        in      may be NULL
 * Returns 0; DBE_NULL_POINTER; DBE_NOT_OPEN (data file); DBE_NOT_DATA_BLOCK;
 * DBE_BAD_KEY_LENGTH; DBE_BAD_NODE_SIZE; DBE_BAD_EXPRESSION_LENGTH; the
 * parser's codes (DBE_BAD_TOKEN, DBE_SYNTAX, ...); the country and
 * collating-table queries' codes; KES_ERROR_FILE_EXISTS; system codes. A
 * failure after the file was created leaves it on disk.
 */
KES_API uint32_t KesIx4CreateFile(uint32_t nodeSize, uint32_t keyFlags, uint32_t codePage,
                                  uint32_t countryCode, const uint8_t* collateTable,
                                  char* keyExpression, DataControlBlock* dataFile,
                                  const char* fileName, ParseExpHook parseExpHook,
                                  uint32_t memoryClass, FileOptions* options) KES_NOEXCEPT;

/*
 * KesIx4OpenFile - open an index file (always read-write at the system;
 * INDEX_READ_ONLY refuses writes) and load its header.
 *   icb        in/out  cleared block of KES_ICB_SIZE(nodeSize) bytes with
 *                      dataFile (an open data control block, or
 *                      KES_STANDALONE_INDEX), fileName, openMode (share
 *                      bits), header.nodeSize = the file's node size, and
 *                      optional hooks and limits; handle must be 0
 *   openFlags  in      INDEX_HALF_LOCK_OFFSET | INDEX_RESEEK |
 *                      INDEX_READ_ONLY (other bits ignored), added to flags
 * Returns 0; DBE_NULL_POINTER; DBE_ALREADY_OPEN; DBE_BAD_NODE_SIZE (not the
 * file's node size); DBE_BAD_SIGNATURE; DBE_NO_ROOT; the open's codes - on
 * all of these the file is closed and handle is 0. DBE_UNFINISHED_UPDATE
 * leaves the file OPEN and usable (its header carries the incomplete-update
 * mark: consider rebuilding it).
 */
KES_API uint32_t KesIx4OpenFile(IndexControlBlock* icb, uint32_t openFlags) KES_NOEXCEPT;

/*
 * KesIx4ReadHeader - reload the header image from the file (to see another
 * process's changes; the lock functions call it). The position is dropped.
 *   icb  in/out  the open control block
 * Returns 0; DBE_NULL_POINTER; DBE_HEADER_UNFLUSHED (the image is dirty:
 * nothing read); DBE_BAD_NODE_SIZE; DBE_BAD_SIGNATURE; DBE_NO_ROOT; read
 * failures.
 */
KES_API uint32_t KesIx4ReadHeader(IndexControlBlock* icb) KES_NOEXCEPT;

/*
 * KesIx4FlushHeader - release the split buffer and, when INDEX_HEADER_DIRTY
 * is set, write the header (today's date, updateCount + 1) and make it
 * durable.
 *   icb  in/out  the open control block
 * Returns 0; DBE_NULL_POINTER; DBE_BAD_HANDLE (not open); system codes (the
 * header stays dirty, so the next flush or close tries again).
 */
KES_API uint32_t KesIx4FlushHeader(IndexControlBlock* icb) KES_NOEXCEPT;

/*
 * KesIx4CloseFile - write the header back when this control block changed
 * it (as KesIx4FlushHeader does), release the split buffer and close the
 * file. An unchanged header is not written, so closing an index that was
 * only read never overwrites what another process wrote meanwhile.
 *   icb  in/out  the open control block; handle becomes 0
 * Returns 0; DBE_NULL_POINTER; the flush's codes (the file stays open); the
 * close's codes.
 */
KES_API uint32_t KesIx4CloseFile(IndexControlBlock* icb) KES_NOEXCEPT;

/*
 * KesIx4CopyHeader - create an empty index file with the definition of an
 * open one (node size, key flags, code page, country, collating table,
 * expression, data file, parse hook), as KesIx4CreateFile does.
 *   icb          in  the open control block (unchanged)
 *   newFileName  in  the new file; must not exist
 * Returns as KesIx4CreateFile.
 */
KES_API uint32_t KesIx4CopyHeader(IndexControlBlock* icb, const char* newFileName) KES_NOEXCEPT;

/*
 * KesIx4ZapHeader - empty the index: the file is cut to its header and the
 * header flushed with no keys.
 *   icb  in/out  the open control block
 * Returns 0; DBE_NULL_POINTER; DBE_READ_ONLY; system codes (a failed cut
 * changes nothing; a failed flush leaves the header dirty).
 */
KES_API uint32_t KesIx4ZapHeader(IndexControlBlock* icb) KES_NOEXCEPT;

/* Key access. */
/*
 * Key access. A key is header.keyLength bytes; each entry of the tree is a
 * key and a record number. The finding and stepping functions (Equal ..
 * Prev) copy the entry they land on into *key and *recordNumber on success
 * and write neither on failure. Each leaves a position in the control block
 * for the next Next / Prev; with INDEX_RESEEK, Next and Prev instead start
 * from the key and record number the caller passes (so another writer's
 * changes in between are safe). Every tree failure passes through:
 * DBE_PATH_TOO_DEEP, DBE_BAD_NODE_COUNT, DBE_BAD_FREE_NODE, DBE_NO_ROOT,
 * DBE_SIZE_LIMIT, system codes.
 *
 * KesIx4StoreKey - insert a key with its record number; the position is on it.
 *   icb           in/out  the open control block (header marked dirty)
 *   key           in      the key
 *   recordNumber  in      its record number (not 0 in an index of a data file)
 * Returns 0; DBE_NULL_POINTER; DBE_READ_ONLY; DBE_KEY_EXISTS (key, or key
 * and record number under KEYFLAG_RECNO_ORDER, already present);
 * DBE_BAD_RECORD_NUMBER (record number 0). A failure inside a node split
 * leaves the nodes written so far; the header reaches the file at the next
 * flush.
 */
KES_API uint32_t KesIx4StoreKey(IndexControlBlock* icb, const void* key,
                                uint32_t recordNumber) KES_NOEXCEPT;

/*
 * KesIx4DeleteKey - remove a key with its record number; the position is in
 * the gap it leaves.
 *   icb           in/out  the open control block
 *   key           in      the key
 *   recordNumber  in      its record number, not 0
 * Returns 0; DBE_NULL_POINTER; DBE_READ_ONLY; DBE_KEY_NOT_FOUND;
 * DBE_RECORD_NUMBER_ZERO; tree failures (as for KesIx4StoreKey).
 */
KES_API uint32_t KesIx4DeleteKey(IndexControlBlock* icb, const void* key,
                                 uint32_t recordNumber) KES_NOEXCEPT;

/*
 * KesIx4KeyForRecord - build a record's key and, with a nonzero record
 * number, find that entry in the index.
 *   icb           in/out  the open control block of an index of a data file
 *   key           out     the key built
 *   recordNumber  in      0 to build only, else the record's number
 *   record        in      the record
 * Returns 0 (with a record number: the entry exists, also for a record
 * excluded by recordFilter); DBE_RECORD_FILTERED (record number 0 and the
 * record is excluded: the key is still built); DBE_NULL_POINTER;
 * DBE_STANDALONE_INDEX; the key builder's codes; DBE_KEY_NOT_FOUND.
 */
KES_API uint32_t KesIx4KeyForRecord(IndexControlBlock* icb, void* key, uint32_t recordNumber,
                                    void* record) KES_NOEXCEPT;

/*
 * KesIx4EqualKey - find the entry equal to a key (and to a nonzero record
 * number under KEYFLAG_RECNO_ORDER).
 *   icb           in/out  the open control block
 *   key           in/out  the key; receives the entry's key
 *   recordNumber  in/out  a record number or 0; receives the entry's
 * Returns 0; DBE_NULL_POINTER; DBE_KEY_NOT_FOUND; DBE_INDEX_EMPTY; tree failures.
 *
 * KesIx4EqualOrGreaterKey / KesIx4EqualOrLesserKey - as KesIx4EqualKey, else
 * the first entry above / the last entry below the key. Return
 * DBE_END_OF_INDEX / DBE_TOP_OF_INDEX when there is none.
 */
KES_API uint32_t KesIx4EqualKey(IndexControlBlock* icb, void* key,
                                uint32_t* recordNumber) KES_NOEXCEPT;
KES_API uint32_t KesIx4EqualOrGreaterKey(IndexControlBlock* icb, void* key,
                                         uint32_t* recordNumber) KES_NOEXCEPT;
KES_API uint32_t KesIx4EqualOrLesserKey(IndexControlBlock* icb, void* key,
                                        uint32_t* recordNumber) KES_NOEXCEPT;

/*
 * KesIx4FirstKey / KesIx4LastKey - the first / last entry of the index.
 *   icb           in/out  the open control block
 *   key           out     the entry's key
 *   recordNumber  out     the entry's record number
 * Return 0; DBE_NULL_POINTER; DBE_INDEX_EMPTY; DBE_NO_KEY_ORDER (last, under
 * a key type with no high key); tree failures.
 */
KES_API uint32_t KesIx4FirstKey(IndexControlBlock* icb, void* key,
                                uint32_t* recordNumber) KES_NOEXCEPT;
KES_API uint32_t KesIx4LastKey(IndexControlBlock* icb, void* key,
                               uint32_t* recordNumber) KES_NOEXCEPT;

/*
 * KesIx4NextKey / KesIx4PrevKey - the entry after / before the position
 * (with INDEX_RESEEK: after / before the given key and record number).
 *   icb           in/out  the open control block
 *   key           in/out  with INDEX_RESEEK the caller's last key; receives the entry's
 *   recordNumber  in/out  likewise
 * Return 0; DBE_NULL_POINTER; DBE_END_OF_INDEX / DBE_TOP_OF_INDEX;
 * DBE_INDEX_EMPTY; tree failures.
 */
KES_API uint32_t KesIx4NextKey(IndexControlBlock* icb, void* key,
                               uint32_t* recordNumber) KES_NOEXCEPT;
KES_API uint32_t KesIx4PrevKey(IndexControlBlock* icb, void* key,
                               uint32_t* recordNumber) KES_NOEXCEPT;

/* Records and keys together. */
/*
 * Records and keys together: these keep a data file and its index in step.
 * A failure part way is undone as far as it can be, and the status (the
 * KES_STATUS_* values) tells what was left.
 *
 * KesIx4Insert - add a record to the data file and its key to the index.
 *   icb           in/out  the open control block of an index of a data file
 *   key           out     the key built for the record
 *   recordNumber  out     the new record's number (written on success)
 *   record        in      the record
 *   status        out     KES_STATUS_DONE (3) on success; on failure
 *                         KES_STATUS_NONE (0): nothing left changed - the
 *                         record was withdrawn again; or
 *                         KES_STATUS_KEY_NOT_STORED (16): the key was not
 *                         stored AND the added record could not be withdrawn
 * Returns 0; DBE_NULL_POINTER; DBE_NO_DATA_FILE; DBE_STANDALONE_INDEX;
 * DBE_READ_ONLY (index or data file); the record add's codes (status 0);
 * the key builder's codes, DBE_RECORD_FILTERED (the record is excluded from
 * this index: the insert is undone) and the key store's codes
 * (DBE_KEY_EXISTS, ...).
 */
KES_API uint32_t KesIx4Insert(IndexControlBlock* icb, void* key, uint32_t* recordNumber,
                              void* record, uint32_t* status) KES_NOEXCEPT;

/*
 * KesIx4Update - rewrite a record and move its key when the key changed. An
 * unchanged record costs no write.
 *   icb           in/out  the open control block of an index of a data file
 *   key           out     the new key when the key changed
 *   recordNumber  in      the record to rewrite
 *   record        in      the new record
 *   status        in/out  in: KES_UPDATE_KEYS_ONLY moves the key but does not
 *                         write the record (any other value: a full update);
 *                         out:
 *     KES_STATUS_NONE (0)              nothing changed (records equal, or a
 *                                      failure before any change), or a
 *                                      keys-only update done
 *     KES_STATUS_RECORD_WRITTEN (1)    record written; the key did not change
 *     KES_STATUS_DONE (3)              key moved and record written
 *     KES_STATUS_KEY_NOT_STORED (16)   the new key could not be stored; the
 *                                      old key is back; record not written
 *     KES_STATUS_RECORD_NOT_WRITTEN (17)  the record could not be written;
 *                                      the index is as before
 *     KES_STATUS_KEY_LOST (32)         the new key could not be stored and
 *                                      the old one not put back: the record
 *                                      has no key in this index
 *     KES_STATUS_UNDO_FAILED (33)      the record could not be written and
 *                                      the key change could not be undone
 * Returns 0; DBE_NULL_POINTER; DBE_NO_DATA_FILE; DBE_STANDALONE_INDEX;
 * DBE_READ_ONLY; DBE_BAD_RECORD_NUMBER; KES_ERROR_NOT_ENOUGH_MEMORY / the
 * allocation's codes (scratch copy of the old record); the key builder's,
 * the key store's (DBE_KEY_EXISTS) and the record write's codes - the first
 * failure is returned.
 */
KES_API uint32_t KesIx4Update(IndexControlBlock* icb, void* key, uint32_t recordNumber,
                              void* record, uint32_t* status) KES_NOEXCEPT;

/*
 * KesIx4GetFirst, GetNext, GetPrev, GetLast, GetEqual, GetEqualOrGreater,
 * GetEqualOrLesser - position as the key functions of the same name
 * (KesIx4FirstKey, ...) and read the record behind the key. With
 * DATA_SKIP_DELETED on the data file, records marked deleted are passed over
 * (First, Next, EqualOrGreater step forward; Last, Prev, EqualOrLesser step
 * back); GetEqual on a deleted record gives DBE_KEY_NOT_FOUND with the
 * buffers holding that record.
 *   icb           in/out  the open control block of an index of a data file
 *   key           in/out  as for the key functions; receives the entry's key
 *   recordNumber  in/out  as for the key functions; receives the entry's
 *   record        out     the record (recordLength bytes)
 * Return 0; DBE_NULL_POINTER; DBE_NO_DATA_FILE; DBE_STANDALONE_INDEX;
 * DBE_INDEX_EMPTY, DBE_KEY_NOT_FOUND, DBE_END_OF_INDEX, DBE_TOP_OF_INDEX and
 * the other codes of the key step; the record read's codes.
 */
KES_API uint32_t KesIx4GetFirst(IndexControlBlock* icb, void* key, uint32_t* recordNumber,
                                void* record) KES_NOEXCEPT;
KES_API uint32_t KesIx4GetNext(IndexControlBlock* icb, void* key, uint32_t* recordNumber,
                               void* record) KES_NOEXCEPT;
KES_API uint32_t KesIx4GetPrev(IndexControlBlock* icb, void* key, uint32_t* recordNumber,
                               void* record) KES_NOEXCEPT;
KES_API uint32_t KesIx4GetLast(IndexControlBlock* icb, void* key, uint32_t* recordNumber,
                               void* record) KES_NOEXCEPT;
KES_API uint32_t KesIx4GetEqual(IndexControlBlock* icb, void* key, uint32_t* recordNumber,
                                void* record) KES_NOEXCEPT;
KES_API uint32_t KesIx4GetEqualOrGreater(IndexControlBlock* icb, void* key, uint32_t* recordNumber,
                                         void* record) KES_NOEXCEPT;
KES_API uint32_t KesIx4GetEqualOrLesser(IndexControlBlock* icb, void* key, uint32_t* recordNumber,
                                        void* record) KES_NOEXCEPT;

/*
 * The list forms: one operation over a list of AccessPack elements (several
 * indexes, of one or several data files), all or nothing. Elements follow
 * next until NULL or KES_LIST_END; KES_LIST_END also makes the operation
 * fail with DBE_LIST_END_MARK after that element was done (and undo it all).
 * The library sets each prev. An element with PACK_SHARES_RECORD shares the
 * record of the element before it (another index of the same data file).
 * *failingPosition is KES_NO_FAILING_POSITION (0) when no element failed,
 * else the failing element's position counting from 1. The list is checked
 * before anything changes; a failed check changes nothing.
 *
 * KesIx4InsertEx - add each element's record (or share the previous one's)
 * and store its key.
 *   first            in/out  the first element; per element: index, keyBuffer
 *                            (out: the key), recordBuffer (in),
 *                            recordNumber (out; a sharing element must
 *                            arrive with 0), status (out)
 *   failingPosition  out     see above
 * Element status: KES_STATUS_DONE (3) record added and key stored,
 * KES_STATUS_KEY_SHARED (2) key stored for a sharing element, after a
 * failure KES_STATUS_NONE (0) undone cleanly, or 16 (record not withdrawn),
 * 17 (key not deleted), 33 (neither).
 * Returns 0; DBE_NULL_POINTER; DBE_STANDALONE_INDEX; DBE_NOT_OPEN;
 * DBE_READ_ONLY; DBE_RECORD_NUMBER_ZERO (a sharing element with a record
 * number, or no element before it); DBE_LIST_END_MARK; the codes of
 * KesIx4Insert's steps.
 */
KES_API uint32_t KesIx4InsertEx(AccessPack* first, uint32_t* failingPosition) KES_NOEXCEPT;

/*
 * KesIx4UpdateEx - KesIx4Update over a list: each element rewrites its
 * record (or, with PACK_SHARES_RECORD, only moves its key for the record the
 * element before it writes).
 *   first            in/out  per element: index, keyBuffer (out), recordBuffer
 *                            (in: the new record), recordNumber (in, not 0),
 *                            status (out)
 *   failingPosition  out     0, or the failing element's position; 1 when
 *                            the first element shares its record; the
 *                            element count when the scratch allocation failed
 *   memoryClass      in      for the scratch copy of the old records, 0
 * Element status: as KesIx4Update's (0, 1, 3, 16, 17, 32, 33),
 * KES_STATUS_KEY_SHARED (2) key moved for a sharing element, after a failure
 * 0 when undone cleanly, else KES_STATUS_UNDO_OFFSET (64) + the status the
 * undoing KesIx4Update gave.
 * Returns 0; DBE_FIRST_ELEMENT_NO_RECORD; DBE_NULL_POINTER;
 * DBE_STANDALONE_INDEX; DBE_NOT_OPEN; DBE_READ_ONLY; DBE_RECORD_NUMBER_ZERO;
 * DBE_UPDATE_TOO_LARGE (old records together above VAR_ALLOC_LIMIT);
 * DBE_NOTHING_TO_UPDATE; KES_ERROR_NOT_ENOUGH_MEMORY; DBE_LIST_END_MARK; the
 * codes of KesIx4Update's steps.
 */
KES_API uint32_t KesIx4UpdateEx(AccessPack* first, uint32_t* failingPosition,
                                uint32_t memoryClass) KES_NOEXCEPT;

/* Replaceable index functions (the defaults of the control block hooks). */
/*
 * Replaceable index functions: the defaults of the control block's hooks
 * (btmHook, parseExpHook, buildKeyHook, sortCompareHook); a hook of NULL
 * selects them. A replacement takes the same arguments and must keep the
 * same contract.
 *
 * KesFuncIx4BTM - the B-tree manager. Nodes are written as soon as they
 * change; the root, key count and free chain live in the header image.
 *   op            in      BTM_RESET, BTM_INSERT, BTM_DELETE, BTM_FIND,
 *                         BTM_NEXT, BTM_PREV, BTM_FIND_OR_PREV (low 8 bits)
 *   icb           in/out  the open control block; currentKey and
 *                         currentRecord receive the entry landed on
 *   key           in      the key (NULL where not used)
 *   recordNumber  in      its record number, or 0 (find: any)
 * Returns 0; DBE_BAD_BTREE_OPERATION; DBE_KEY_NOT_FOUND; DBE_KEY_EXISTS;
 * DBE_END_OF_INDEX; DBE_TOP_OF_INDEX; DBE_INDEX_EMPTY; DBE_PATH_TOO_DEEP;
 * DBE_READ_NODE_ZERO; DBE_WRITE_NODE_ZERO; DBE_BAD_POSITION; DBE_NO_ROOT;
 * DBE_BAD_NODE_COUNT; DBE_BAD_FREE_NODE; DBE_RECORD_NUMBER_ZERO (delete);
 * DBE_BAD_RECORD_NUMBER (insert of 0 into an index of a data file);
 * DBE_SIZE_LIMIT; the key-transform hook's, allocation and file codes. A
 * failure inside a split or merge leaves the nodes written so far.
 */
KES_API uint32_t KesFuncIx4BTM(uint32_t op, IndexControlBlock* icb, const void* key,
                               uint32_t recordNumber) KES_NOEXCEPT;

/*
 * KesFuncIx4ParseExp - compile header.keyExpression (over the fields of
 * dataFile, under the key type) into header.keyComponents and
 * keyComponentCount. Tokens: field names, "UPPER(", "DESCEND(",
 * "SUBSTR(field,start,count)", "+".
 *   icb        in/out  the control block (expression, key type, dataFile set)
 *   keyLength  out     the key length
 * Returns 0; DBE_NULL_POINTER; DBE_BAD_KEY_LENGTH (above 196);
 * DBE_EMPTY_TOKEN; DBE_TOKEN_TOO_LONG; DBE_BAD_TOKEN;
 * DBE_TOO_MANY_COMPONENTS; DBE_BAD_SUBSTR_FIELD; DBE_BAD_SUBSTR_RANGE;
 * DBE_SYNTAX; DBE_BAD_CHAR_FIELD; DBE_BAD_FIELD_LENGTH. The first error
 * stops the parse.
 */
KES_API uint32_t KesFuncIx4ParseExp(IndexControlBlock* icb, uint32_t* keyLength) KES_NOEXCEPT;

/*
 * KesFuncIx4BuildKey - build a record's key from the compiled expression.
 *   icb     in  the control block of an index of a data file
 *   record  in  the record
 *   key     out keyLength bytes
 * Returns 0; DBE_RECORD_FILTERED (the key is written, but the record is
 * excluded by recordFilter); DBE_NULL_POINTER; DBE_STANDALONE_INDEX;
 * DBE_KEY_BEYOND_RECORD; DBE_BAD_KEY_LENGTH; DBE_NO_FLOAT_SUPPORT; the
 * record hook's and the case mapping's codes. On failure the key may hold
 * the components written before it.
 */
KES_API uint32_t KesFuncIx4BuildKey(IndexControlBlock* icb, void* record, void* key) KES_NOEXCEPT;

/*
 * KesFuncIx4SortCmp - compare two keys under the index's key type and
 * collating table, or give the highest key.
 *   icb                 in   the control block
 *   key1, key2          in   compare mode: both non-NULL; high-key mode:
 *                            either NULL
 *   highKey             out  high-key mode: the highest possible key
 *   recordNumberSwitch  in   nonzero: keys are followed by record numbers,
 *                            compared on ties (high key: the largest appended)
 * Returns, compare mode: -1, 0 or +1 (key1 before, equal to, after key2);
 * high-key mode: 0 or DBE_NO_KEY_ORDER. Key types 32..255 call
 * userCompareHook and return its result (without a hook: DBE_NO_KEY_ORDER
 * in high-key mode, 0 otherwise).
 */
KES_API int32_t KesFuncIx4SortCmp(IndexControlBlock* icb, const void* key1, const void* key2,
                                  void* highKey, uint32_t recordNumberSwitch) KES_NOEXCEPT;

/*
 * KesFuncIx4Reindex - rebuild an index from its data file by sorting runs
 * in a work file and merging them into a new tree. Takes no lock: lock the
 * index and the data file first.
 *   icb           in/out  the open control block of an index of a data
 *                         file; reindex* members tune memory, progressHook
 *                         sees the progress
 *   workFileName  in      the work file (an existing one is deleted; it is
 *                         deleted at the end unless INDEX_KEEP_WORK_FILE)
 *   fillPercent   in      how full nodes are made: 0 = 100, below 50 = 50
 *   keyOut        out     keyLength + 1 bytes: "" or, after DBE_KEY_EXISTS,
 *                         the duplicate key
 *   recordOut     out     0, or the duplicate key's record number
 * Returns 0; DBE_NULL_POINTER; DBE_NO_DATA_FILE; DBE_STANDALONE_INDEX;
 * DBE_BAD_HANDLE (a file not open); KES_ERROR_NOT_ENOUGH_MEMORY
 * (reindexMemoryUsed holds what was needed); DBE_RUN_TOO_SMALL,
 * DBE_TOO_MANY_RUNS, DBE_MERGE_BUFFER_TOO_SMALL (raise reindexMaxBuffer or
 * reindexMaxMemory); DBE_SIZE_LIMIT; DBE_KEY_EXISTS (a unique index met two
 * equal keys); DBE_SORT_STACK_FULL; any hook's or file service's code. In
 * every case the work file is closed (and deleted) and memory freed. A
 * failure once the merge has begun leaves the index's nodes partly
 * rewritten: rebuild again before using the index.
 */
KES_API uint32_t KesFuncIx4Reindex(IndexControlBlock* icb, const char* workFileName,
                                   uint32_t fillPercent, char* keyOut,
                                   uint32_t* recordOut) KES_NOEXCEPT;

/* Locking. */
/*
 * Locking between processes (byte-range locks; see the caveats). Locks of a
 * control block nest: only the first lock and the last unlock reach the
 * system. Taking a file or header lock re-reads the header image; releasing
 * the last one writes a changed header back. Modes: 0 exclusive,
 * LOCK_SHARED, and LOCK_CONVERT to change the mode of a lock held (no
 * nesting; going to shared writes the header first). Timeouts are
 * milliseconds (0 = one try, 0xFFFFFFFF = wait as long as it takes). With
 * lockOffset set, the locks lie in their own region (DATA_HALF_LOCK_OFFSET /
 * INDEX_HALF_LOCK_OFFSET: above the data) and data must stay below the usable
 * limit (DBE_SIZE_LIMIT).
 *
 * KesLockIx4File / KesUnlockIx4File - lock / unlock a whole index file.
 * KesLockDataHeader / KesUnlockDataHeader - lock / unlock a data file's
 * header (which also guards its memo header).
 *   icb, dcb  in/out  the open control block (lockCount / headerLockCount,
 *                     INDEX_LOCKED, DATA_HEADER_LOCKED and their _SHARED bits)
 *   mode      in      see above
 *   timeout   in      see above
 * Return 0; DBE_NULL_POINTER; DBE_LOCK_BLOCKED (index: lockBlock is set);
 * DBE_FILE_LOCKED (header: the whole data file is locked);
 * DBE_LOCK_MODE_CONFLICT (nested lock of the other mode);
 * DBE_LOCK_MODE_SAME (convert to the mode held); KES_ERROR_LOCK_VIOLATION /
 * KES_ERROR_TIMEOUT (held elsewhere); the re-read's codes (the range is
 * released again; e.g. DBE_HEADER_UNFLUSHED); unlock: DBE_NOT_LOCKED, the
 * write-back's codes for an exclusive lock (the lock stays held). A failed
 * lock changes nothing.
 */
KES_API uint32_t KesLockIx4File(IndexControlBlock* icb, uint32_t mode,
                                uint32_t timeout) KES_NOEXCEPT;
KES_API uint32_t KesUnlockIx4File(IndexControlBlock* icb) KES_NOEXCEPT;
KES_API uint32_t KesLockDataHeader(DataControlBlock* dcb, uint32_t mode,
                                   uint32_t timeout) KES_NOEXCEPT;
KES_API uint32_t KesUnlockDataHeader(DataControlBlock* dcb) KES_NOEXCEPT;

/*
 * KesLockDataRecord / KesUnlockDataRecord - lock / unlock records
 * firstRecord .. firstRecord + recordCount - 1, or with firstRecord 0 the
 * whole data file (then counted, re-read and written back like the header
 * lock; DATA_FILE_LOCKED, fileLockCount).
 *   dcb          in/out  the open control block
 *   mode         in      as above
 *   firstRecord  in      1.., or 0 for the whole file
 *   recordCount  in      records in the range
 *   timeout      in      as above
 * Return as the header lock, and: whole file: DBE_LOCK_BLOCKED while the
 * header is locked; a range: DBE_FILE_LOCKED while the whole file is locked
 * (a lock with LOCK_CONVERT excepted). Record ranges keep no count: release
 * exactly the ranges taken.
 */
KES_API uint32_t KesLockDataRecord(DataControlBlock* dcb, uint32_t mode, uint32_t firstRecord,
                                   uint32_t recordCount, uint32_t timeout) KES_NOEXCEPT;
KES_API uint32_t KesUnlockDataRecord(DataControlBlock* dcb, uint32_t firstRecord,
                                     uint32_t recordCount) KES_NOEXCEPT;

/*
 * KesLockEx / KesUnlockEx - lock / unlock a list of AccessPack elements in
 * one call. In a lock list: index is an IndexControlBlock or a
 * DataControlBlock; keyBuffer carries the mode ((void*)(uintptr_t)mode);
 * recordBuffer the first record (0 = whole data file) and recordNumber the
 * count of the data range; PACK_WITH_DATA_FILE on an index element also
 * locks its data file's range; status receives PACK_INDEX_LOCKED |
 * PACK_DATA_LOCKED; next and prev as for the list operations.
 *   first            in/out  the first element
 *   failingPosition  out     KES_NO_FAILING_POSITION, or the failing
 *                            element's position counting from 1
 *   timeout          in      for each lock
 * Return 0; DBE_NULL_POINTER; DBE_STANDALONE_INDEX; DBE_NOT_OPEN;
 * DBE_NOT_DATA_BLOCK (PACK_WITH_DATA_FILE on a data element) - these from
 * the check pass, before anything is locked; DBE_LIST_END_MARK; the lock
 * functions' codes. A failed lock list unlocks what it took, last first; a
 * failed unlock list stops, the elements after the failing one stay locked.
 */
KES_API uint32_t KesLockEx(AccessPack* first, uint32_t* failingPosition,
                           uint32_t timeout) KES_NOEXCEPT;
KES_API uint32_t KesUnlockEx(AccessPack* first, uint32_t* failingPosition) KES_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* Checks and repairs                                                        */
/* ------------------------------------------------------------------------ */

/*
 * These functions go beyond the engine's classic set: they let an
 * application examine its files the way SQLite users run
 * "PRAGMA integrity_check", and undo the states a crash can leave. The
 * `kesdb check` and `kesdb repair` commands are built on them.
 *
 * A check opens the files itself, by name: read access, denying writers
 * (KES_OPEN_SHARE_DENY_WRITE), so that nothing changes under it; a file
 * another handle has open for writing gives KES_ERROR_SHARING_VIOLATION.
 * A check never writes: every file is byte-identical afterwards (an index
 * is closed without the header write-back KesIx4CloseFile does).
 *
 * Every problem found is handed to the caller's KesCheckHook as it is
 * found, with what it concerns (kind), where (file, location kind and
 * number) and a sentence saying what is wrong. The hook's result: 0 goes on;
 * any other value stops the check, which then returns that value.
 *
 * Results of the checks: 0 when the files are sound; DBE_CHECK_FAILED when
 * the check ran to the end and reported at least one problem; any other code
 * when the check could not run to the end (a file that cannot be opened, a
 * read error, no memory), after reporting what it had found so far.
 */

/* A check found at least one problem (each one went to the check hook). */
#define DBE_CHECK_FAILED 8900u

/* KesCheckProblem.kind: what a problem concerns. */
#define KES_CHECK_DATA_HEADER 1u    /* header values that contradict each other */
#define KES_CHECK_DATA_FIELD 2u     /* a field descriptor (length, type, name) */
#define KES_CHECK_DATA_SIZE 3u      /* record count against the file's size */
#define KES_CHECK_DATA_END 4u       /* the end-of-file byte after the last record */
#define KES_CHECK_UNFINISHED 5u     /* a file carries an unfinished-update mark */
#define KES_CHECK_DATA_RECORD 6u    /* a record's deletion mark is neither ' ' nor '*' */
#define KES_CHECK_MEMO_HEADER 10u   /* memo header: block size, free-chain head */
#define KES_CHECK_MEMO_CHAIN 11u    /* the memo free chain */
#define KES_CHECK_MEMO_VALUE 12u    /* a value a record refers to */
#define KES_CHECK_MEMO_SHARED 13u   /* a memo block claimed twice */
#define KES_CHECK_INDEX_HEADER 20u  /* index header */
#define KES_CHECK_INDEX_TREE 21u    /* a B-tree node breaks the tree's rules */
#define KES_CHECK_INDEX_MISSING 22u /* a record the index should hold has no key */
#define KES_CHECK_INDEX_EXTRA 23u   /* a key no record accounts for */
#define KES_CHECK_INDEX_WRONG 24u   /* a record's key differs from what it builds */
#define KES_CHECK_REPAIRED 40u      /* a change a repair made (repairs only) */

/* KesCheckProblem.where: what KesCheckProblem.location counts. */
#define KES_AT_FILE 0u   /* the file as a whole; location 0 */
#define KES_AT_OFFSET 1u /* a byte offset in the file */
#define KES_AT_FIELD 2u  /* a field number, from 1 */
#define KES_AT_RECORD 3u /* a record number, from 1 */
#define KES_AT_BLOCK 4u  /* a memo block number */
#define KES_AT_NODE 5u   /* an index node number (0: the header) */

/* One problem, valid for the duration of the hook call. */
typedef struct KesCheckProblem {
  uint32_t kind;        /* KES_CHECK_* */
  uint32_t code;        /* the engine's code that names the fault, 0 if none does */
  const char* fileName; /* the file the problem is in, as the caller named it */
  uint32_t where;       /* KES_AT_* */
  uint32_t location;
  const char* message; /* one sentence, no trailing newline */
} KesCheckProblem;

typedef uint32_t (*KesCheckHook)(void* context, const KesCheckProblem* problem);

/*
 * KesCheckDataFile: checks a data file's structure.
 *  dataFileName  in   the data file
 *  hook          in   receives every problem; may be null (count only)
 *  context       in   passed to hook unchanged
 *  problemCount  out  problems reported; may be null
 *  options       in   FileOptions for the file services; may be null
 * Checks: header length against the field count (1..1024 fields, each
 * descriptor whole, 0x0D after the last), every field's length (at least
 * 1), type letter and name (NUL-terminated, not empty, unique), the record
 * length against the sum of the field lengths, the record count against the
 * file's size (every counted record whole; whole records beyond the count,
 * the state a crash between append and header flush leaves), the
 * end-of-file byte after the last record, the unfinished-update marks, and
 * every record's deletion mark (' ' or '*').
 * Returns 0, DBE_CHECK_FAILED, DBE_NULL_POINTER (no file name) or the code
 * of the open or read that failed. Writes nothing.
 */
KES_API uint32_t KesCheckDataFile(const char* dataFileName, KesCheckHook hook, void* context,
                                  uint32_t* problemCount, FileOptions* options) KES_NOEXCEPT;

/*
 * KesCheckMemoFile: checks the memo file of a data file, and the memo
 * references of its records.
 *  dataFileName, hook, context, problemCount, options: as KesCheckDataFile.
 *  The memo file is found as KesDataOpenFile finds it (extension DBT).
 * Checks: the block size (24..65535); the free chain from the header's
 * memoNextBlock, each area inside the file, the walk ending at the block
 * past the end of the file, no loop; every memo field ('M', 'B', 'G') of
 * every record, deleted records included: the reference is blanks or
 * decimal digits, names a block inside the file, the block starts with the
 * value signature (FF FF 08 00) and its length field (at least 8) keeps the
 * value inside the file; and every block counted once: no block belongs to
 * two values, or to a value and a free area. A data file without a memo
 * file is sound here (0); a memo file that cannot be opened is a problem
 * (KES_CHECK_MEMO_HEADER, code DBE_MEMO_OPEN_FAILED). Returns as
 * KesCheckDataFile. Writes nothing.
 */
KES_API uint32_t KesCheckMemoFile(const char* dataFileName, KesCheckHook hook, void* context,
                                  uint32_t* problemCount, FileOptions* options) KES_NOEXCEPT;

/*
 * KesCheckIx4File: checks an index, and that it holds exactly the keys of
 * its data file.
 *  dataFileName   in  the indexed data file; null checks a standalone key
 *                     index (the tree only)
 *  indexFileName  in  the index
 *  recordFilter   in  the record filter the application sets in
 *                     IndexControlBlock.recordFilter (it is not stored in
 *                     the file); 0 = every record has a key
 *  hook, context, problemCount, options: as KesCheckDataFile.
 * Checks: the header and every node against the B-tree's rules (signature,
 * geometry, key count, entries in order within and between nodes, each node
 * reached once, the free chain, nodes that belong nowhere), the
 * incomplete-update mark; then, with a data file and a sound tree, that
 * every record the filter admits has exactly one key, equal byte for byte
 * to the key it builds, and that no other key exists (a key for a record
 * number beyond the file, for a filtered record, a second key for one
 * record). Returns as KesCheckDataFile. Writes nothing.
 */
KES_API uint32_t KesCheckIx4File(const char* dataFileName, const char* indexFileName,
                                 uint32_t recordFilter, KesCheckHook hook, void* context,
                                 uint32_t* problemCount, FileOptions* options) KES_NOEXCEPT;

/*
 * KesRepairDataFile: brings a data file's header in line with the records
 * present, the state a crash leaves (records appended after the last header
 * flush, a count ahead of the file, an unfinished-update mark that makes
 * open answer DBE_UNFINISHED_UPDATE).
 *  dataFileName  in   the data file; opened read-write sharing with every
 *                     other program, which the repair excludes by taking
 *                     an exclusive lock over every lock range (normal and
 *                     half-lock placement), waiting up to 30 s: 33 when
 *                     it cannot, 32 when another open denies writing;
 *                     nothing is changed then. The others see the mended
 *                     header at their next lock.
 *  hook          in   receives one KES_CHECK_REPAIRED report per change made,
 *                     one report (kind KES_CHECK_DATA_SIZE, where
 *                     KES_AT_OFFSET) for a trailing partial record and one
 *                     (KES_CHECK_DATA_SIZE, KES_AT_RECORD) for records cut
 *                     off behind the count; may be null
 *  context       in   passed to hook
 *  changeCount   out  changes made; may be null
 *  options       in   FileOptions; may be null
 * The record count becomes the number of whole records in the file, up to
 * the first record behind the old count that is no record (its deletion
 * mark neither ' ' nor '*': a hole a power cut left) or names a memo value
 * the memo file does not hold; the records from there on are cut off. A
 * memo free chain that runs into a value, block 0, a block it passed
 * before or an area past the end of the file is cut there (the free space
 * after it is lost; no value is touched). The unfinished-update marks are
 * cleared; the header is written and the
 * end-of-file byte put after the last whole record. A trailing partial
 * record (fewer than recordLength bytes after the last whole one, other
 * than a lone end-of-file byte) is reported with its offset and length
 * before it is cut off; callers that want its bytes read them first. A
 * header whose field layout is broken is not guessed at: the repair
 * refuses with the open's code and changes nothing. A sound file is left
 * untouched. Returns 0 or the first failure; on failure after the header
 * write began, the header on disk is either the old or the new one.
 */
KES_API uint32_t KesRepairDataFile(const char* dataFileName, KesCheckHook hook, void* context,
                                   uint32_t* changeCount, FileOptions* options) KES_NOEXCEPT;

/*
 * KesRepairIx4File: rebuilds an index from its data file, also one that
 * carries the incomplete-update mark or whose tree is damaged.
 *  dataFileName   in  the indexed data file (opened read-only, sharing;
 *                     a shared lock over every lock range keeps its
 *                     writers waiting during the rebuild)
 *  indexFileName  in  the index (opened read-write, sharing; an exclusive
 *                     lock over every lock range, waiting up to 30 s, keeps
 *                     the others out: 33 when it cannot be had, 32 when
 *                     another open denies writing, nothing changed); its
 *                     header must be sound enough to name its key
 *                     expression and node size. Its data file must have a
 *                     count that agrees with its length (else 8318:
 *                     repair the data file first).
 *  recordFilter   in  as KesCheckIx4File
 *  fillPercent    in  as KesFuncIx4Reindex (0 = full nodes)
 *  progress       in  set as the index's progressHook during the rebuild
 *                     (called with the IndexControlBlock, whose
 *                     reindexProgress holds the percent done); may be null
 *  hook, context  in  one KES_CHECK_REPAIRED report when done; may be null
 *  options        in  FileOptions; may be null
 * The work file is the index's name with ".tmp" appended, removed at the
 * end. A duplicate key in an index without KEYFLAG_RECNO_ORDER ends the
 * rebuild with DBE_KEY_EXISTS (reported with the record number). Returns 0
 * or the first failure; after a failure the index must be rebuilt again
 * before use.
 */
KES_API uint32_t KesRepairIx4File(const char* dataFileName, const char* indexFileName,
                                  uint32_t recordFilter, uint32_t fillPercent,
                                  ProgressHook progress, KesCheckHook hook, void* context,
                                  FileOptions* options) KES_NOEXCEPT;

/* ------------------------------------------------------------------------ */
/* File system call counters                                                 */
/* ------------------------------------------------------------------------ */

/*
 * Beyond the engine's classic set: how many file system calls the process
 * has made through the library, by kind, so that an application or a
 * benchmark can see what an operation costs (the engine's speed mostly
 * follows the number of calls). The counters are process-wide, shared by
 * every thread and control block, start at 0, and count each system call
 * made, so one transfer the kernel splits into two parts counts twice and
 * each try of a timed lock wait counts once. Counting costs one relaxed
 * atomic add per call. Calls made by a replacement file routine table
 * (VAR_FILE_ROUTINES) or by semaphores are not counted.
 */
typedef struct KesIoStats {
  uint64_t reads;  /* read, pread */
  uint64_t writes; /* write, pwrite */
  uint64_t locks;  /* byte-range lock, unlock and test calls, share-mode marks included */
  uint64_t syncs;  /* fdatasync */
  uint64_t sizes;  /* size and file system queries (fstat, fstatfs, statfs) */
  uint64_t seeks;  /* lseek */
  uint64_t opens;  /* open, the second descriptor a lock may need included */
  uint64_t closes; /* close */
  uint64_t other;  /* truncate, make directory, delete, rename, directory reads */
} KesIoStats;

/* KesGetIoStats flags: clear the counters after reading them. */
#define KES_IO_STATS_RESET 0x01u

/*
 * KesGetIoStats: reads the counters.
 *  stats  out  the counters; may be null with KES_IO_STATS_RESET (clear only)
 *  flags  in   0 or KES_IO_STATS_RESET
 * Each counter is read (and cleared) on its own: calls made by other threads
 * meanwhile land in this reading or the next, never in neither.
 * Returns 0, DBE_NULL_POINTER (stats null without the reset flag) or
 * KES_ERROR_INVALID_PARAMETER (another flag bit).
 */
KES_API uint32_t KesGetIoStats(KesIoStats* stats, uint32_t flags) KES_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KESDB32_H_ */
