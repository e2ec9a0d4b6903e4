// Library variables: their values, defaults and the two counters.
//
// Each process has its own copy of these words; they start at their defaults
// when the library is loaded and are never stored anywhere. A caller may
// change one while other threads are inside the library, which then see
// either value: the words are relaxed atomics, which on the processors we
// build for are the plain loads and stores they were, only without the
// undefined behaviour of a data race. No lock, no ordering between words.
#include "frame/vars.h"

#include <atomic>
#include <iterator>

namespace kes {
namespace {

constexpr char kBuildId[] = "3.00 kesdb32 for Linux (C++20)";

struct Settable {
  int32_t number;
  uint32_t initial;
};
constexpr Settable kDefaults[] = {
    {VAR_PATH_LIMIT, 260},
    {VAR_NAME_LIMIT, 255},
    {VAR_EXTENSION_LIMIT, 255},
    {VAR_SIZE_RESERVE, 131072},
    {VAR_REINDEX_KEEP_FREE, 65536},
    {VAR_REINDEX_MEMORY_LIMIT, 294912},
    {VAR_ALLOC_LIMIT, 131072},
    {VAR_PACK_CHUNK, 4096},
    {VAR_SORT_MEMORY_CLASS, 0},
    {VAR_NODE_CACHE_SIZE, KES_CACHE_SIZE_AUTO},
    {VAR_RECORD_CACHE_SIZE, KES_CACHE_SIZE_AUTO},
    {VAR_WRITE_BACK, 1},
    {VAR_AUTO_REPAIR, 0},
};

// Index of numbers 1..4 and 10..18 in `g_settable`; -1 for any other.
int SettableSlot(int32_t number) {
  if (number >= 1 && number <= 4) return number - 1;
  if (number >= 10 && number <= 18) return number - 10 + 4;
  return -1;
}

std::atomic<uint32_t> g_settable[13] = {
    260, 255, 255, 131072, 65536, 294912, 131072, 4096, 0, KES_CACHE_SIZE_AUTO, KES_CACHE_SIZE_AUTO,
    1,   0};
std::atomic<uint32_t> g_alloc_count{0};
std::atomic<uint32_t> g_free_count{0};
std::atomic<uint32_t> g_module_handle{0};

}  // namespace

uint32_t Var(int32_t number) {
  int slot = SettableSlot(number);
  if (slot >= 0) return g_settable[slot].load(std::memory_order_relaxed);
  switch (number) {
    case VAR_MODULE_HANDLE:
      return g_module_handle.load(std::memory_order_relaxed);
    case VAR_FREE_COUNT:
      return g_free_count.load(std::memory_order_relaxed);
    case VAR_ALLOC_COUNT:
      return g_alloc_count.load(std::memory_order_relaxed);
    default:
      return 0;
  }
}

const char* BuildId() { return kBuildId; }

void CountAlloc() { g_alloc_count.fetch_add(1, std::memory_order_relaxed); }
void CountFree() { g_free_count.fetch_add(1, std::memory_order_relaxed); }

// What ResetVarsForTesting restores, once a test binary has chosen.
static uint32_t g_start_values[std::size(g_settable)] = {};
static bool g_start_values_kept = false;

void ResetVarsForTesting() {
  for (const Settable& s : kDefaults) {
    const int slot = SettableSlot(s.number);
    g_settable[slot].store(g_start_values_kept ? g_start_values[slot] : s.initial,
                           std::memory_order_relaxed);
  }
  g_alloc_count = 0;
  g_free_count = 0;
}

void KeepVarsAsStartValuesForTesting() {
  for (size_t i = 0; i < std::size(g_settable); ++i) {
    g_start_values[i] = g_settable[i].load(std::memory_order_relaxed);
  }
  g_start_values_kept = true;
}

void SetModuleHandle(uint32_t handle) { g_module_handle.store(handle, std::memory_order_relaxed); }

Rc GetVar(int32_t number, uintptr_t* value) {
  if (number == VAR_BUILD_ID) {
    *value = reinterpret_cast<uintptr_t>(BuildId());
    return 0;
  }
  if (SettableSlot(number) >= 0 || (number >= VAR_MODULE_HANDLE && number <= VAR_ALLOC_COUNT)) {
    *value = Var(number);
    return 0;
  }
  return DBE_BAD_VARIABLE;
}

Rc SetVar(int32_t number, uint32_t* value) {
  uintptr_t ignored = 0;
  KES_RETURN_IF_ERROR(GetVar(number, &ignored));
  const int slot = SettableSlot(number);
  if (slot < 0) return DBE_BAD_VARIABLE;
  *value = g_settable[slot].exchange(*value, std::memory_order_relaxed);
  return 0;
}

}  // namespace kes
