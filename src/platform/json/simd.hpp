#pragma once
// Which vector instructions the JSON layer uses: SSE2 where the compiler targets it, unless the
// build asks for the scalar code everywhere (CMake -DMIRABELT_SIMD=OFF defines
// MIRABELT_SCALAR). Every vector path in this layer has a scalar twin that is built on every
// target, so that the twins can be compared, and that alone is used without SSE2 (arm64).
//
// No state.

#if defined(__SSE2__) && !defined(MIRABELT_SCALAR)
#define MIRABELT_JSON_SSE2 1
#include <emmintrin.h>
#else
#define MIRABELT_JSON_SSE2 0
#endif
