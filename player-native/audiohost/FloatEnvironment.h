// The floating-point environment audio renders under: round to nearest, no flush-to-zero, no
// denormals-are-zero. A renderer that finds the calling thread otherwise fixes it for the call and puts
// the caller's setting back, so offline and realtime renders give the same samples on every thread.
#pragma once

#include <cstdint>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#define TAVRIN_HAS_MXCSR 1
#else
#define TAVRIN_HAS_MXCSR 0
#endif

namespace tavrin::host {

// MXCSR bits: flush-to-zero (15), rounding control (13, 14), denormals-are-zero (6).
inline constexpr std::uint32_t kFloatEnvironmentMask = 0xE040;

inline std::uint32_t readFloatControl() noexcept
{
#if TAVRIN_HAS_MXCSR
    return _mm_getcsr();
#else
    return 0;
#endif
}

inline void writeFloatControl(std::uint32_t value) noexcept
{
#if TAVRIN_HAS_MXCSR
    _mm_setcsr(value);
#else
    (void)value;
#endif
}

// Rendering thread, one per render call. Only the masked bits are put back on exit, so exception flags
// raised while rendering stay visible to the caller as they would without the guard.
class FloatEnvironmentGuard {
public:
    FloatEnvironmentGuard() noexcept : saved(readFloatControl() & kFloatEnvironmentMask)
    {
        if (saved != 0)
            writeFloatControl(readFloatControl() & ~kFloatEnvironmentMask);
    }
    ~FloatEnvironmentGuard()
    {
        if (saved != 0)
            writeFloatControl((readFloatControl() & ~kFloatEnvironmentMask) | saved);
    }
    FloatEnvironmentGuard(FloatEnvironmentGuard const&) = delete;
    FloatEnvironmentGuard& operator=(FloatEnvironmentGuard const&) = delete;

    // True when the caller's environment had to be changed for this call.
    bool corrected() const noexcept { return saved != 0; }

private:
    std::uint32_t saved;
};

} // namespace tavrin::host
