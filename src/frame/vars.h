// Library variables: the numbered per-process settings and counters that
// callers read with KesGetVar and change with KesSetVar, and that the engine
// consults as tuning values (path limits, size reserve, rebuild budget, ...).
// The exported shells live in vars.cc; engine code reads values through
// Var() and bumps the allocation counters through the two Count* calls.
#ifndef KESDB_SRC_FRAME_VARS_H_
#define KESDB_SRC_FRAME_VARS_H_

#include <cstdint>

#include "frame/rc.h"

namespace kes {

// The current value of a numeric variable (numbers 1..4 and 10..14, and the
// counters -3..-1). Unknown numbers read as 0.
uint32_t Var(int32_t number);

// The build identification text, beginning with the version "3.00".
const char* BuildId();

void CountAlloc();
void CountFree();

// Restores every settable variable and both counters to their start values
// (tests only; a process normally never needs it).
void ResetVarsForTesting();

// Module handle (variable -3), written by the start-up entry.
void SetModuleHandle(uint32_t handle);

// Stores the addresses of the twelve low-level file routines (defined by the
// platform layer, which owns them).
void FillFileRoutineTable(FileRoutineTable* table);

}  // namespace kes

#endif  // KESDB_SRC_FRAME_VARS_H_
