// Library variables: the numbered per-process settings and counters that
// callers read with KesGetVar and change with KesSetVar, and that the engine
// consults as tuning values (path limits, size reserve, rebuild budget, ...).
// Engine code reads values through Var() and bumps the allocation counters
// through the two Count* calls. The exported KesGetVar / KesSetVar shells
// live in the platform layer (os/var_services.cc), because variable -4
// hands out the platform's file routines.
#ifndef KESDB_SRC_FRAME_VARS_H_
#define KESDB_SRC_FRAME_VARS_H_

#include <cstdint>

#include "frame/rc.h"

namespace kes {

// The current value of a numeric variable (numbers 1..4 and 10..18, and the
// counters -3..-1). Unknown numbers read as 0.
uint32_t Var(int32_t number);

// The build identification text, beginning with the version "3.00".
const char* BuildId();

void CountAlloc();
void CountFree();

// Restores every settable variable and both counters to their start values
// (tests only; a process normally never needs it).
void ResetVarsForTesting();
// Makes the settable variables' current values the ones ResetVarsForTesting
// restores (a test run with other cache settings).
void KeepVarsAsStartValuesForTesting();

// Module handle (variable -3), written by the start-up entry.
void SetModuleHandle(uint32_t handle);

// The numeric variables as KesGetVar reports them: the value of a known
// number (the build identification's address for VAR_BUILD_ID), or
// DBE_BAD_VARIABLE. Variable -4 is not handled here.
Rc GetVar(int32_t number, uintptr_t* value);

// Stores *value into settable variable `number` and returns the previous
// value there; DBE_BAD_VARIABLE for a number that is not settable.
Rc SetVar(int32_t number, uint32_t* value);

}  // namespace kes

#endif  // KESDB_SRC_FRAME_VARS_H_
