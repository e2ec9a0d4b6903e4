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

/* Library variables and start-up. KesGetVar returns the variable's value
 * (pointer-wide so that VAR_BUILD_ID can return the build text's address;
 * every numeric variable holds a 32-bit value) and stores its code in *rc
 * when rc is not null. For VAR_FILE_ROUTINES, pass a FileRoutineTable* cast
 * to uint32_t*; the return value is then the code. */
KES_API uintptr_t KesGetVar(int32_t number, uint32_t* rc) KES_NOEXCEPT;
KES_API uint32_t KesSetVar(uint32_t* value, int32_t number) KES_NOEXCEPT;
/* Start-up and termination entry: flag KES_MODULE_ATTACH stores the module
 * handle, any other flag clears it. Always returns 1. Called by the shared
 * library's constructor and destructor. */
KES_API uint32_t KesModuleInitTerm(uint32_t moduleHandle, uint32_t flag) KES_NOEXCEPT;

/* File services. */
KES_API uint32_t KesOpenFile(const char* path, uint32_t mode, uint32_t* handle,
                             FileOptions* options) KES_NOEXCEPT;
KES_API uint32_t KesCreateFile(const char* path, FileOptions* options) KES_NOEXCEPT;
KES_API uint32_t KesCloseFile(uint32_t* handle, FileOptions* options) KES_NOEXCEPT;
KES_API uint32_t KesReadFile(uint32_t handle, uint32_t* count, void* buffer) KES_NOEXCEPT;
KES_API uint32_t KesWriteFile(uint32_t handle, uint32_t* count, const void* buffer) KES_NOEXCEPT;
KES_API uint32_t KesSeekFile(uint32_t handle, uint32_t method, uint32_t* offset,
                             FileOptions* options) KES_NOEXCEPT;
KES_API uint32_t KesReadAtFile(uint32_t handle, uint32_t* count, void* buffer, uint32_t* offset,
                               FileOptions* options) KES_NOEXCEPT;
KES_API uint32_t KesWriteAtFile(uint32_t handle, uint32_t* count, const void* buffer,
                                uint32_t* offset, FileOptions* options) KES_NOEXCEPT;
KES_API uint32_t KesLengthFile(uint32_t handle, uint32_t* length,
                               FileOptions* options) KES_NOEXCEPT;
KES_API uint32_t KesLockFile(uint32_t handle, uint32_t flags, uint32_t* offset, uint32_t* length,
                             uint32_t timeout, FileOptions* options) KES_NOEXCEPT;
KES_API uint32_t KesUpdateDirEntry(uint32_t handle, FileOptions* options) KES_NOEXCEPT;
KES_API uint32_t KesCreateDir(const char* path) KES_NOEXCEPT;
KES_API uint32_t KesDeleteFile(const char* path, FileOptions* options) KES_NOEXCEPT;
KES_API uint32_t KesMoveFile(const char* from, const char* to) KES_NOEXCEPT;
KES_API uint32_t KesIsRemote(uint32_t handle, uint32_t drive, uint32_t* isRemote,
                             uint32_t* type) KES_NOEXCEPT;

/* Memory services. */
KES_API void* KesMemAlloc(uint32_t memoryClass, uint32_t size, uint32_t* rc,
                          uint32_t flags) KES_NOEXCEPT;
KES_API uint32_t KesMemFree(uint32_t memoryClass, void* block) KES_NOEXCEPT;
KES_API uint32_t KesSetHandleCount(uint32_t* count) KES_NOEXCEPT;

/* National-language, semaphore and system queries. */
KES_API uint32_t KesGetSortSequenceTable(uint32_t codePage, uint32_t country, uint8_t* table,
                                         uint32_t select) KES_NOEXCEPT;
KES_API uint32_t KesGetCountryInfo(uint32_t* codePage, uint32_t* country,
                                   uint32_t flags) KES_NOEXCEPT;
KES_API uint32_t KesUpperCaseO(char* text, uint32_t maxLength, uint32_t zeroFill) KES_NOEXCEPT;
KES_API uint32_t KesGetExtendedError(uint32_t* code, uint32_t* errorClass, uint32_t* action,
                                     uint32_t* locus) KES_NOEXCEPT;
KES_API uint32_t KesGetMemoryAvail(uint32_t memoryClass) KES_NOEXCEPT;
KES_API uint32_t KesGetVersion(uint32_t* version) KES_NOEXCEPT;
KES_API uint32_t KesCreateMutexSem(const char* name, uint32_t* handle, uint32_t attributes,
                                   uint32_t initialState) KES_NOEXCEPT;
KES_API uint32_t KesCloseMutexSem(uint32_t handle) KES_NOEXCEPT;
KES_API uint32_t KesRequestMutexSem(uint32_t handle, uint32_t timeout) KES_NOEXCEPT;
KES_API uint32_t KesReleaseMutexSem(uint32_t handle) KES_NOEXCEPT;

/* Data files. */
KES_API uint32_t KesDataInfoFile(const char* fileName, uint32_t openMode, void* header32,
                                 uint32_t* fieldCount, FileOptions* options) KES_NOEXCEPT;
KES_API uint32_t KesDataCreateFile(uint32_t versionAndBlockSize, uint32_t fieldCount,
                                   FieldDescriptor* fields, const char* fileName,
                                   uint32_t memoryClass, FileOptions* options) KES_NOEXCEPT;
KES_API uint32_t KesDataOpenFile(DataControlBlock* dcb, uint32_t openFlags) KES_NOEXCEPT;
KES_API uint32_t KesDataCloseFile(DataControlBlock* dcb) KES_NOEXCEPT;
KES_API uint32_t KesDataFlushHeader(DataControlBlock* dcb) KES_NOEXCEPT;
KES_API uint32_t KesDataReadHeader(DataControlBlock* dcb) KES_NOEXCEPT;
KES_API uint32_t KesDataCopyHeader(DataControlBlock* dcb, const char* newFileName) KES_NOEXCEPT;
KES_API uint32_t KesDataZapHeader(DataControlBlock* dcb) KES_NOEXCEPT;

/* Records. */
KES_API uint32_t KesDataAddRecord(DataControlBlock* dcb, void* record,
                                  uint32_t* recordNumber) KES_NOEXCEPT;
KES_API uint32_t KesDataGetRecord(DataControlBlock* dcb, uint32_t recordNumber,
                                  void* record) KES_NOEXCEPT;
KES_API uint32_t KesDataUpdateRecord(DataControlBlock* dcb, uint32_t recordNumber,
                                     void* record) KES_NOEXCEPT;
KES_API uint32_t KesDataMarkRecord(DataControlBlock* dcb, uint32_t recordNumber,
                                   uint32_t mark) KES_NOEXCEPT;
KES_API uint32_t KesDataDebumpRecord(DataControlBlock* dcb, uint32_t recordNumber) KES_NOEXCEPT;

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
KES_API uint32_t KesMemoCreateFile(DataControlBlock* dcb) KES_NOEXCEPT;
KES_API uint32_t KesMemoOpenFile(DataControlBlock* dcb) KES_NOEXCEPT;
KES_API uint32_t KesMemoCloseFile(DataControlBlock* dcb) KES_NOEXCEPT;
KES_API uint32_t KesMemoFlushHeader(DataControlBlock* dcb) KES_NOEXCEPT;
KES_API uint32_t KesMemoReadHeader(DataControlBlock* dcb) KES_NOEXCEPT;

/* Memo values. */
KES_API uint32_t KesMemoAdd(DataControlBlock* dcb, uint32_t size, uint32_t length, const void* data,
                            uint32_t* block, uint32_t mode) KES_NOEXCEPT;
KES_API uint32_t KesMemoGet(DataControlBlock* dcb, uint32_t block, uint32_t offset, uint32_t* count,
                            void* buffer) KES_NOEXCEPT;
KES_API uint32_t KesMemoGetSize(DataControlBlock* dcb, uint32_t block, uint32_t* signature,
                                uint32_t* size) KES_NOEXCEPT;
KES_API uint32_t KesMemoUpdate(DataControlBlock* dcb, uint32_t* block, uint32_t offset,
                               uint32_t length, const void* data) KES_NOEXCEPT;
KES_API uint32_t KesMemoDelete(DataControlBlock* dcb, uint32_t block) KES_NOEXCEPT;

/* Index files. */
KES_API uint32_t KesIx4InfoFile(const char* fileName, uint32_t openMode, void* info,
                                FileOptions* options) KES_NOEXCEPT;
KES_API uint32_t KesIx4CreateFile(uint32_t nodeSize, uint32_t keyFlags, uint32_t codePage,
                                  uint32_t countryCode, const uint8_t* collateTable,
                                  char* keyExpression, DataControlBlock* dataFile,
                                  const char* fileName, ParseExpHook parseExpHook,
                                  uint32_t memoryClass, FileOptions* options) KES_NOEXCEPT;
KES_API uint32_t KesIx4OpenFile(IndexControlBlock* icb, uint32_t openFlags) KES_NOEXCEPT;
KES_API uint32_t KesIx4ReadHeader(IndexControlBlock* icb) KES_NOEXCEPT;
KES_API uint32_t KesIx4FlushHeader(IndexControlBlock* icb) KES_NOEXCEPT;
KES_API uint32_t KesIx4CloseFile(IndexControlBlock* icb) KES_NOEXCEPT;
KES_API uint32_t KesIx4CopyHeader(IndexControlBlock* icb, const char* newFileName) KES_NOEXCEPT;
KES_API uint32_t KesIx4ZapHeader(IndexControlBlock* icb) KES_NOEXCEPT;

/* Key access. */
KES_API uint32_t KesIx4StoreKey(IndexControlBlock* icb, const void* key,
                                uint32_t recordNumber) KES_NOEXCEPT;
KES_API uint32_t KesIx4DeleteKey(IndexControlBlock* icb, const void* key,
                                 uint32_t recordNumber) KES_NOEXCEPT;
KES_API uint32_t KesIx4KeyForRecord(IndexControlBlock* icb, void* key, uint32_t recordNumber,
                                    void* record) KES_NOEXCEPT;
KES_API uint32_t KesIx4EqualKey(IndexControlBlock* icb, void* key,
                                uint32_t* recordNumber) KES_NOEXCEPT;
KES_API uint32_t KesIx4EqualOrGreaterKey(IndexControlBlock* icb, void* key,
                                         uint32_t* recordNumber) KES_NOEXCEPT;
KES_API uint32_t KesIx4EqualOrLesserKey(IndexControlBlock* icb, void* key,
                                        uint32_t* recordNumber) KES_NOEXCEPT;
KES_API uint32_t KesIx4FirstKey(IndexControlBlock* icb, void* key,
                                uint32_t* recordNumber) KES_NOEXCEPT;
KES_API uint32_t KesIx4LastKey(IndexControlBlock* icb, void* key,
                               uint32_t* recordNumber) KES_NOEXCEPT;
KES_API uint32_t KesIx4NextKey(IndexControlBlock* icb, void* key,
                               uint32_t* recordNumber) KES_NOEXCEPT;
KES_API uint32_t KesIx4PrevKey(IndexControlBlock* icb, void* key,
                               uint32_t* recordNumber) KES_NOEXCEPT;

/* Records and keys together. */
KES_API uint32_t KesIx4Insert(IndexControlBlock* icb, void* key, uint32_t* recordNumber,
                              void* record, uint32_t* status) KES_NOEXCEPT;
KES_API uint32_t KesIx4Update(IndexControlBlock* icb, void* key, uint32_t recordNumber,
                              void* record, uint32_t* status) KES_NOEXCEPT;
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
KES_API uint32_t KesIx4InsertEx(AccessPack* first, uint32_t* failingPosition) KES_NOEXCEPT;
KES_API uint32_t KesIx4UpdateEx(AccessPack* first, uint32_t* failingPosition,
                                uint32_t memoryClass) KES_NOEXCEPT;

/* Replaceable index functions (the defaults of the control block hooks). */
KES_API uint32_t KesFuncIx4BTM(uint32_t op, IndexControlBlock* icb, const void* key,
                               uint32_t recordNumber) KES_NOEXCEPT;
KES_API uint32_t KesFuncIx4ParseExp(IndexControlBlock* icb, uint32_t* keyLength) KES_NOEXCEPT;
KES_API uint32_t KesFuncIx4BuildKey(IndexControlBlock* icb, void* record, void* key) KES_NOEXCEPT;
KES_API int32_t KesFuncIx4SortCmp(IndexControlBlock* icb, const void* key1, const void* key2,
                                  void* highKey, uint32_t recordNumberSwitch) KES_NOEXCEPT;
KES_API uint32_t KesFuncIx4Reindex(IndexControlBlock* icb, const char* workFileName,
                                   uint32_t fillPercent, char* keyOut,
                                   uint32_t* recordOut) KES_NOEXCEPT;

/* Locking. */
KES_API uint32_t KesLockIx4File(IndexControlBlock* icb, uint32_t mode,
                                uint32_t timeout) KES_NOEXCEPT;
KES_API uint32_t KesUnlockIx4File(IndexControlBlock* icb) KES_NOEXCEPT;
KES_API uint32_t KesLockDataHeader(DataControlBlock* dcb, uint32_t mode,
                                   uint32_t timeout) KES_NOEXCEPT;
KES_API uint32_t KesUnlockDataHeader(DataControlBlock* dcb) KES_NOEXCEPT;
KES_API uint32_t KesLockDataRecord(DataControlBlock* dcb, uint32_t mode, uint32_t firstRecord,
                                   uint32_t recordCount, uint32_t timeout) KES_NOEXCEPT;
KES_API uint32_t KesUnlockDataRecord(DataControlBlock* dcb, uint32_t firstRecord,
                                     uint32_t recordCount) KES_NOEXCEPT;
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
#define KES_CHECK_DATA_HEADER 1u     /* header values that contradict each other */
#define KES_CHECK_DATA_FIELD 2u      /* a field descriptor (length, type, name) */
#define KES_CHECK_DATA_SIZE 3u       /* record count against the file's size */
#define KES_CHECK_DATA_END 4u        /* the end-of-file byte after the last record */
#define KES_CHECK_UNFINISHED 5u      /* a file carries an unfinished-update mark */
#define KES_CHECK_DATA_RECORD 6u     /* a record's deletion mark is neither ' ' nor '*' */
#define KES_CHECK_MEMO_HEADER 10u    /* memo header: block size, free-chain head */
#define KES_CHECK_MEMO_CHAIN 11u     /* the memo free chain */
#define KES_CHECK_MEMO_VALUE 12u     /* a value a record refers to */
#define KES_CHECK_MEMO_SHARED 13u    /* a memo block claimed twice */
#define KES_CHECK_INDEX_HEADER 20u   /* index header */
#define KES_CHECK_INDEX_TREE 21u     /* a B-tree node breaks the tree's rules */
#define KES_CHECK_INDEX_MISSING 22u  /* a record the index should hold has no key */
#define KES_CHECK_INDEX_EXTRA 23u    /* a key no record accounts for */
#define KES_CHECK_INDEX_WRONG 24u    /* a record's key differs from what it builds */
#define KES_CHECK_REPAIRED 40u       /* a change a repair made (repairs only) */

/* KesCheckProblem.where: what KesCheckProblem.location counts. */
#define KES_AT_FILE 0u    /* the file as a whole; location 0 */
#define KES_AT_OFFSET 1u  /* a byte offset in the file */
#define KES_AT_FIELD 2u   /* a field number, from 1 */
#define KES_AT_RECORD 3u  /* a record number, from 1 */
#define KES_AT_BLOCK 4u   /* a memo block number */
#define KES_AT_NODE 5u    /* an index node number (0: the header) */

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
 *  dataFileName  in   the data file; opened read-write, denying all others
 *  hook          in   receives one KES_CHECK_REPAIRED report per change made
 *                     and one report (kind KES_CHECK_DATA_SIZE, where
 *                     KES_AT_OFFSET) for a trailing partial record; may be
 *                     null
 *  context       in   passed to hook
 *  changeCount   out  changes made; may be null
 *  options       in   FileOptions; may be null
 * The record count becomes the number of whole records in the file; the
 * unfinished-update marks are cleared; the header is written and the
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
 *  dataFileName   in  the indexed data file (opened read-only, denying
 *                     writers)
 *  indexFileName  in  the index (opened read-write, denying all others);
 *                     its header must be sound enough to name its key
 *                     expression and node size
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
