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

// A boolean; programs often pass 0 and 1 for flags, so numbers count as well (non-zero is true).
inline int readFlag(js::Value const& value, bool& out) noexcept
{
    if (value.isBool()) {
        out = value.getBool();
        return ReturnCode::Ok;
    }
    if (value.isNumber()) {
        out = value.getNumber() != 0.0;
        return ReturnCode::Ok;
    }
    return ReturnCode::InvalidPropertyType;
}

inline int readText(js::Value const& value, std::string& out)
{
    if (!value.isString())
        return ReturnCode::InvalidPropertyType;
    out = value.getString();
    return ReturnCode::Ok;
}

// The "name" property that becomes the "source" of a node's events; a node without one sends events
// without that member. Control thread only.
class EventSource {
public:
    int read(js::Value const& value)
    {
        std::string text;
        if (int const rc = readText(value, text); rc != ReturnCode::Ok)
            return rc;
        name = std::move(text);
        return ReturnCode::Ok;
    }

    // A payload object with "source" when the node has a name.
    js::Object payload() const
    {
        js::Object object;
        if (name)
            object.emplace("source", *name);
        return object;
    }

private:
    std::optional<std::string> name;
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
