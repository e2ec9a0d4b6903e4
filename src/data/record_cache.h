// The record cache: pages of a data file kept in memory while the file is
// open with a share mode that denies writing to every other handle
// (deny-write or deny-both). Then no other process or handle can change the
// file, and this handle's own writes all pass through here, so a cached page
// stays equal to the file for as long as the open lasts. Record reads are
// served from the pages, and a scan reads the file in pieces of a page. In a
// scope (that open, or any open holding the data file's lock) records are
// read through a shared mapping of the file where the platform allows one.
//
// Every transfer of the data layer on an open data file goes through the
// functions below. Outside such a scope (any other share mode, no budget in
// VAR_RECORD_CACHE_SIZE) they are exactly the one read or write they wrap.
//
// Invariants, for a page held for an open file:
// - its first `tag` bytes are the file's bytes at the page's offset;
// - the cache knows the file's length (taken once, then followed through
//   its own writes and cuts);
// - a failed read or write forgets every page and the length.
// A header re-read that finds the header changed forgets every page too;
// close gives the memory back.
//
// The cache for a file is kept per handle (frame/handle_slots.h) together
// with the control block that opened it, and found only by that block. A
// write through the exported file services on a cached data file's handle
// bypasses the cache: callers must not write a data file they hold open
// through the control block behind its back.
#ifndef KESDB_SRC_DATA_RECORD_CACHE_H_
#define KESDB_SRC_DATA_RECORD_CACHE_H_

#include <cstdint>

#include "frame/rc.h"
#include "kesdb32.h"

namespace kes {

// Bytes per cached page; pages start at multiples of it in the file.
inline constexpr uint32_t kRecordPageSize = 32 * 1024;

// Called by the open once the file is open: forgets what a closed file of
// the same handle left behind, and gives the open a cache when its share
// mode denies writing to others.
void AttachRecordCache(const DataControlBlock* dcb);
// Called before the handle is closed: the cache and its memory go.
void DetachRecordCache(const DataControlBlock* dcb);
// Forgets every page (the file may have changed behind the cache).
void DropRecordCache(const DataControlBlock* dcb);
// After every header re-read: the next read in a scope measures the file
// and maps it to that length (see record_cache.cc).
void NoteDataHeaderRead(const DataControlBlock* dcb);

// Reads `count` bytes at `offset`: from cached pages when the file has a
// cache, else with one read of the file. The result, the bytes and the
// zero-filled tail of a short read are the file read's in either case.
Rc ReadData(const DataControlBlock* dcb, uint32_t offset, void* buffer, uint32_t count);
// One read of the file, never from the cache (header images, batch reads).
Rc ReadDataDirect(const DataControlBlock* dcb, uint32_t offset, void* buffer, uint32_t count);
// One write of the file; cached pages follow it.
Rc WriteData(const DataControlBlock* dcb, uint32_t offset, const void* buffer, uint32_t count);
// Sets the file's size (a zero-length write there); cached pages follow it.
Rc SetDataSize(const DataControlBlock* dcb, uint32_t size);

}  // namespace kes

#endif  // KESDB_SRC_DATA_RECORD_CACHE_H_
