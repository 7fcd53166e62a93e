// The one switch for the x86 fast paths of every kernel. On by default
// where the compiler targets x86; -DPLANESTORE_X86=0 (CMake option
// PLANESTORE_PORTABLE) keeps every kernel to its portable path and builds
// without the x86 intrinsic headers, as on any other CPU.
#pragma once

#ifndef PLANESTORE_X86
#if defined(__x86_64__) || defined(__i386__)
#define PLANESTORE_X86 1
#else
#define PLANESTORE_X86 0
#endif
#endif
