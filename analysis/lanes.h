// Eight floats side by side for the analysis' inner loops (one AVX register,
// or two SSE / NEON ones): GCC's and Clang's vector extension, which the
// compilers keep in vector registers without options or intrinsics.
#pragma once

#include <cstddef>
#include <cstring>

// A loop so marked is built twice on x86-64 Linux: for any processor, and
// for those with AVX2 and FMA (x86-64-v3), picked when the program loads.
#if defined(__x86_64__) && defined(__ELF__) && defined(__GNUC__)
#define QUENVAR_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define QUENVAR_VECTOR_CLONES
#endif

namespace quenvar::analysis::lanes {

using Float8 = float __attribute__((vector_size(32)));
// Four floats: one SSE / NEON register, for loops built for any processor.
using Float4 = float __attribute__((vector_size(16)));
using Double4 = double __attribute__((vector_size(32)));
inline constexpr std::size_t kWidth = sizeof(Float8) / sizeof(float);

// Always inlined: how a Float8 is passed (which GCC warns changes with AVX,
// hence -Wno-psabi for the analysis) never matters.
[[gnu::always_inline]] inline Float8 load(const float* p) {
    Float8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
[[gnu::always_inline]] inline void store(float* p, Float8 v) { std::memcpy(p, &v, sizeof v); }
template <class Vector>
[[gnu::always_inline]] inline Vector magnitude(Vector v) {
    return v < 0 ? -v : v;
}
template <class Vector>
[[gnu::always_inline]] inline Vector highest(Vector a, Vector b) {
    return a > b ? a : b;
}
template <class Vector>
[[gnu::always_inline]] inline float highestLane(Vector v) {
    float top = v[0];
    for (std::size_t k = 1; k < sizeof v / sizeof v[0]; ++k) top = top > v[k] ? top : v[k];
    return top;
}
[[gnu::always_inline]] inline Float4 load4(const float* p) {
    Float4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
[[gnu::always_inline]] inline void store4(float* p, Float4 v) { std::memcpy(p, &v, sizeof v); }
[[gnu::always_inline]] inline Double4 widen(Float4 v) { return __builtin_convertvector(v, Double4); }
template <class Vector>
[[gnu::always_inline]] inline double sumOfLanes(Vector v) {
    double sum = 0;
    for (std::size_t k = 0; k < sizeof v / sizeof v[0]; ++k) sum += v[k];
    return sum;
}

// Σ x[i]², i in [0, n): in float lanes (a few thousand terms lose nothing a
// level in dB shows), the total in double.
inline double sumOfSquares(const float* x, std::size_t n) {
    Float8 a{}, b{};
    std::size_t i = 0;
    for (; i + 2 * kWidth <= n; i += 2 * kWidth) {
        const Float8 u = load(x + i), v = load(x + i + kWidth);
        a += u * u;
        b += v * v;
    }
    double sum = sumOfLanes(a) + sumOfLanes(b);
    for (; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
    return sum;
}

// Σ x[i], i in [0, n), in double lanes.
inline double sum(const float* x, std::size_t n) {
    Double4 a{}, b{};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        a += widen(load4(x + i));
        b += widen(load4(x + i + 4));
    }
    double total = sumOfLanes(a) + sumOfLanes(b);
    for (; i < n; ++i) total += x[i];
    return total;
}

}  // namespace quenvar::analysis::lanes
