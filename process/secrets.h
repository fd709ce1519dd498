#pragma once
// Memory that holds secrets (a typed key and what is made from it), named
// so that it can be cleared however the process ends. The process guard
// (console/process_guard.h) clears it at exit (a normal end or a fatal error,
// both through std::exit) and in its handler of every ending signal, before
// the signal takes effect.

#include <cstddef>

inline constexpr std::size_t max_secret_regions = 8;

// Adds size bytes from start to the regions to clear. The memory must live
// until the process ends or the region is forgotten. The table holds
// max_secret_regions regions at a time; one more is a fault of the program
// and aborts it. A region of no bytes takes no place.
void register_secret(void* start, std::size_t size);

// Overwrites the region registered at start with zeros and takes it out of
// the table, so that its place can be used again; nothing when no region
// starts there. Safe to interrupt with clear_secrets (a signal handler's).
void forget_secret(void* start);

// Overwrites every registered region with zeros, and what the work on them
// left in the registers and below on the stack (process/register_traces.h).
// Async-signal-safe.
void clear_secrets();
