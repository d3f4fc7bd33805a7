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

// Readers of the media kinds' properties. Each returns a runtime return code and writes its result only
// on success, so a refused value leaves the node's settings as they were. Control thread only.
namespace elem::nodes::media {

inline int readString(js::Value const& value, std::string& out)
{
    if (!value.isString())
        return ReturnCode::InvalidPropertyType;
    out = value.getString();
    return ReturnCode::Ok;
}

// A finite number within [lo, hi].
inline int readNumber(js::Value const& value, double lo, double hi, double& out)
{
    if (!value.isNumber())
        return ReturnCode::InvalidPropertyType;
    double const n = value.getNumber();
    if (!std::isfinite(n) || n < lo || n > hi)
        return ReturnCode::InvalidPropertyValue;
    out = n;
    return ReturnCode::Ok;
}

// A whole number within [lo, hi].
inline int readCount(js::Value const& value, std::size_t lo, std::size_t hi, std::size_t& out)
{
    double n = 0.0;
    if (int const rc = readNumber(value, static_cast<double>(lo), static_cast<double>(hi), n); rc != ReturnCode::Ok)
        return rc;
    if (n != std::floor(n))
        return ReturnCode::InvalidPropertyValue;
    out = static_cast<std::size_t>(n);
    return ReturnCode::Ok;
}

inline bool isPowerOfTwo(std::size_t n) noexcept { return n != 0 && (n & (n - 1)) == 0; }

// The buffer named by a "path" property. An empty name clears the buffer; a name with no resource
// behind it is refused.
inline int readBuffer(js::Value const& value, SharedResourceMap const& resources, std::string& name,
                      std::shared_ptr<SharedResource>& buffer)
{
    std::string wanted;
    if (int const rc = readString(value, wanted); rc != ReturnCode::Ok)
        return rc;
    std::shared_ptr<SharedResource> found;
    if (!wanted.empty()) {
        found = resources.get(wanted);
        if (!found)
            return ReturnCode::InvalidPropertyValue;
    }
    name = std::move(wanted);
    buffer = std::move(found);
    return ReturnCode::Ok;
}

// One step of a sparse sequence: from `time` on, the sequence holds `value`.
struct SequenceStep {
    double time = 0.0;
    double value = 0.0;
};

// An array of {time, value} objects with finite numbers, kept sorted by time (steps of equal time keep
// their order, the later one wins).
inline int readSequence(js::Value const& value, std::vector<SequenceStep>& out)
{
    if (!value.isArray())
        return ReturnCode::InvalidPropertyType;
    std::vector<SequenceStep> steps;
    steps.reserve(value.getArray().size());
    for (auto const& entry : value.getArray()) {
        if (!entry.isObject())
            return ReturnCode::InvalidPropertyValue;
        auto const& object = entry.getObject();
        auto const time = object.find("time");
        auto const held = object.find("value");
        if (time == object.end() || held == object.end() || !time->second.isNumber() || !held->second.isNumber())
            return ReturnCode::InvalidPropertyValue;
        SequenceStep step{time->second.getNumber(), held->second.getNumber()};
        if (!std::isfinite(step.time) || !std::isfinite(step.value))
            return ReturnCode::InvalidPropertyValue;
        steps.push_back(step);
    }
    std::stable_sort(steps.begin(), steps.end(),
                     [](SequenceStep const& a, SequenceStep const& b) { return a.time < b.time; });
    out = std::move(steps);
    return ReturnCode::Ok;
}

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
