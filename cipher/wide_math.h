#pragma once
// The 128-bit unsigned integer of GCC and Clang, for products of two 64-bit
// numbers. Every compiler this program is built with has it.

#ifndef __SIZEOF_INT128__
#error "kvt needs a compiler with unsigned __int128"
#endif

__extension__ typedef unsigned __int128 u128;
