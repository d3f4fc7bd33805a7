#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "elem/ReturnCode.h"
#include "elem/Value.h"

// Readers of node properties shared by the built-in families. Each checks one value, yields the runtime's
// return code and writes its result only on success, so a refused value leaves a node's settings as they
// were. Control thread only.
namespace elem::nodes {

// Any number, NaN and infinities included.
inline int readNumber(js::Value const& value, double& out) noexcept
{
    if (!value.isNumber())
        return ReturnCode::InvalidPropertyType;
    out = value.getNumber();
    return ReturnCode::Ok;
}

// A number that is neither NaN nor infinite.
inline int readFinite(js::Value const& value, double& out) noexcept
{
    double n = 0.0;
    if (int rc = readNumber(value, n); rc != ReturnCode::Ok)
        return rc;
    if (!std::isfinite(n))
        return ReturnCode::InvalidPropertyValue;
    out = n;
    return ReturnCode::Ok;
}

// A finite number within [lo, hi].
inline int readNumber(js::Value const& value, double lo, double hi, double& out) noexcept
{
    double n = 0.0;
    if (int rc = readFinite(value, n); rc != ReturnCode::Ok)
        return rc;
    if (n < lo || n > hi)
        return ReturnCode::InvalidPropertyValue;
    out = n;
    return ReturnCode::Ok;
}

// A whole number within [lo, hi].
inline int readCount(js::Value const& value, std::size_t lo, std::size_t hi, std::size_t& out) noexcept
{
    double n = 0.0;
    if (int const rc = readNumber(value, static_cast<double>(lo), static_cast<double>(hi), n); rc != ReturnCode::Ok)
        return rc;
    if (n != std::floor(n))
        return ReturnCode::InvalidPropertyValue;
    out = static_cast<std::size_t>(n);
    return ReturnCode::Ok;
}

// "channels" of the multichannel kinds, which the library takes whatever its value: one that is not a
// whole count in [lo, hi] leaves the count as it was.
inline int readChannels(js::Value const& value, std::size_t lo, std::size_t hi, std::size_t& out) noexcept
{
    std::size_t wanted = 0;
    if (readCount(value, lo, hi, wanted) == ReturnCode::Ok)
        out = wanted;
    return ReturnCode::Ok;
}

// A flag the library reads as a boolean only ("hold", "loop", "arm"): a number is the wrong type.
inline int readBool(js::Value const& value, bool& out) noexcept
{
    if (!value.isBool())
        return ReturnCode::InvalidPropertyType;
    out = value.getBool();
    return ReturnCode::Ok;
}

// A flag the library reads as a number ("interpolate"): non-zero is on, and a boolean is the wrong type.
inline int readNumericFlag(js::Value const& value, bool& out) noexcept
{
    if (!value.isNumber())
        return ReturnCode::InvalidPropertyType;
    out = value.getNumber() != 0.0;
    return ReturnCode::Ok;
}

inline int readText(js::Value const& value, std::string& out)
{
    if (!value.isString())
        return ReturnCode::InvalidPropertyType;
    out = value.getString();
    return ReturnCode::Ok;
}

// The "name" property that becomes the "source" of a node's events, as given. Most kinds take any value
// for a name, as the library does; the ones made `stringsOnly` take strings alone. A node without one
// sends events without that member, or with it undefined. Control thread only.
class EventSource {
public:
    explicit EventSource(bool stringsOnlyIn = false) : stringsOnly(stringsOnlyIn) {}

    int read(js::Value const& value)
    {
        if (stringsOnly && !value.isString())
            return ReturnCode::InvalidPropertyType;
        name = value;
        return ReturnCode::Ok;
    }

    // A payload object with "source" when the node has a name; with `undefinedWhenUnnamed` an unnamed
    // node's "source" is undefined rather than absent.
    js::Object payload(bool undefinedWhenUnnamed = false) const
    {
        js::Object object;
        if (name)
            object.emplace("source", *name);
        else if (undefinedWhenUnnamed)
            object.emplace("source", js::Value(js::Undefined{}));
        return object;
    }

private:
    bool stringsOnly;
    std::optional<js::Value> name;
};

// From `time` on, a sequence holds `value`.
struct TimedValue {
    double time = 0.0;
    double value = 0.0;
};

// How strict a family is with the entries of a timed sequence.
struct TimedValueRules {
    char const* timeKey = "time";
    int badEntry = ReturnCode::InvalidPropertyValue;  // an entry that is not an object with two numbers
    bool finiteOnly = true;                            // refuse infinities too, not only a NaN time
};

// An array of objects each holding the numbers rules.timeKey and "value", kept sorted by time (entries of
// equal time keep their order, the later one wins).
inline int readTimedValues(js::Value const& value, TimedValueRules const& rules, std::vector<TimedValue>& out)
{
    if (!value.isArray())
        return ReturnCode::InvalidPropertyType;
    std::vector<TimedValue> steps;
    steps.reserve(value.getArray().size());
    for (auto const& entry : value.getArray()) {
        if (!entry.isObject())
            return rules.badEntry;
        auto const& object = entry.getObject();
        auto const time = object.find(rules.timeKey);
        auto const held = object.find("value");
        if (time == object.end() || held == object.end() || !time->second.isNumber() || !held->second.isNumber())
            return rules.badEntry;
        TimedValue const step{time->second.getNumber(), held->second.getNumber()};
        if (std::isnan(step.time) || (rules.finiteOnly && (!std::isfinite(step.time) || !std::isfinite(step.value))))
            return ReturnCode::InvalidPropertyValue;
        steps.push_back(step);
    }
    std::stable_sort(steps.begin(), steps.end(), [](TimedValue const& a, TimedValue const& b) { return a.time < b.time; });
    out = std::move(steps);
    return ReturnCode::Ok;
}

} // namespace elem::nodes
