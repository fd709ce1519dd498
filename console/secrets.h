#pragma once
// Memory that holds secrets (a typed key and what is made from it), named
// once so that it can be cleared however the process ends. The console
// clears it at exit (a normal end or a fatal error, both through std::exit)
// and in its handler of every ending signal, before the signal takes effect.

#include <cstddef>

inline constexpr std::size_t max_secret_regions = 8;

// Adds size bytes from start to the regions to clear. The memory must live
// until the process ends. The table holds max_secret_regions regions; one
// more is a fault of the program and aborts it.
void register_secret(void* start, std::size_t size);

// Overwrites every registered region with zeros. Async-signal-safe.
void clear_secrets();
