// Sample times that come from hosts and programs are arbitrary int64 values. The clocks keep them within
// ±2^62 and every difference saturates, so no position a host hands in can overflow the arithmetic.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

namespace tavrin::host {

inline constexpr std::int64_t kSampleTimeLimit = std::int64_t{1} << 62;

inline constexpr std::int64_t clampSampleTime(std::int64_t t) noexcept
{
    return std::clamp(t, -kSampleTimeLimit, kSampleTimeLimit);
}

inline constexpr std::int64_t saturatingSub(std::int64_t a, std::int64_t b) noexcept
{
    std::int64_t r = 0;
    if (__builtin_sub_overflow(a, b, &r))
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return r;
}

inline constexpr std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) noexcept
{
    std::int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return r;
}

// Clock arithmetic: the result stays within ±2^62.
inline constexpr std::int64_t advanceSampleTime(std::int64_t t, std::int64_t frames) noexcept
{
    return clampSampleTime(saturatingAdd(t, frames));
}

} // namespace tavrin::host
