#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "elem/ReturnCode.h"
#include "elem/SharedResource.h"
#include "elem/Value.h"
#include "elem/nodes/PropertyReaders.h"

// Readers of the media kinds' own properties, beside the shared ones (PropertyReaders.h). Control thread
// only, except stepAt.
namespace elem::nodes::media {

inline bool isPowerOfTwo(std::size_t n) noexcept { return n != 0 && (n & (n - 1)) == 0; }

// The buffer named by a "path" property. A name with no resource behind it is refused, an empty one
// too, as the library refuses it.
inline int readBuffer(js::Value const& value, SharedResourceMap const& resources, std::string& name,
                      std::shared_ptr<SharedResource>& buffer)
{
    std::string wanted;
    if (int const rc = readText(value, wanted); rc != ReturnCode::Ok)
        return rc;
    auto found = wanted.empty() ? nullptr : resources.get(wanted);
    if (!found)
        return ReturnCode::InvalidPropertyValue;
    name = std::move(wanted);
    buffer = std::move(found);
    return ReturnCode::Ok;
}

using SequenceStep = TimedValue;

// Index of the last step at or before t, or -1. Rendering thread safe: no allocation.
inline std::ptrdiff_t stepAt(std::vector<SequenceStep> const& steps, double t) noexcept
{
    if (std::isnan(t))
        return -1;
    auto const it = std::upper_bound(steps.begin(), steps.end(), t,
                                     [](double x, SequenceStep const& s) { return x < s.time; });
    return static_cast<std::ptrdiff_t>(it - steps.begin()) - 1;
}

// Triggers and gates are high above one half.
inline bool isHigh(double x) noexcept { return x > 0.5; }

}  // namespace elem::nodes::media
