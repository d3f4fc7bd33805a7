#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

// The engine's value type: what node properties and instruction batches are made of.
namespace elem::js {

class Value;

struct Undefined {
    bool operator==(Undefined const&) const = default;
};
struct Null {
    bool operator==(Null const&) const = default;
};
using Boolean = bool;
using Number = double;
using String = std::string;
// Ordered by the keys' bytes, so objects built from values list their keys in byte order.
using Object = std::map<String, Value>;
using Array = std::vector<Value>;
using Float32Array = std::vector<float>;
using Uint8Array = std::vector<std::uint8_t>;
using Function = std::function<Value(Array const&)>;

// Alternatives in tag order; the binding compares these numbers.
enum class Tag : std::size_t {
    Undefined = 0,
    Null,
    Boolean,
    Number,
    String,
    Object,
    Array,
    Float32Array,
    Uint8Array,
    Function,
};

class Value {
public:
    using Variant = std::variant<Undefined, Null, Boolean, Number, String, Object, Array, Float32Array,
                                 Uint8Array, Function>;

    Value() = default;
    Value(Undefined) {}
    Value(Null n) : v(n) {}
    Value(bool b) : v(Boolean{b}) {}
    // Every other arithmetic type is a number; a plain `int` literal must not pick the bool form.
    template <typename T>
        requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
    Value(T n) : v(static_cast<Number>(n)) {}
    Value(char const* s) : v(String{s}) {}
    Value(String s) : v(std::move(s)) {}
    Value(Object o) : v(std::move(o)) {}
    Value(Array a) : v(std::move(a)) {}
    Value(Float32Array a) : v(std::move(a)) {}
    Value(Uint8Array a) : v(std::move(a)) {}
    Value(Function f) : v(std::move(f)) {}

    Tag tag() const noexcept { return static_cast<Tag>(v.index()); }

    bool isUndefined() const noexcept { return std::holds_alternative<Undefined>(v); }
    bool isNull() const noexcept { return std::holds_alternative<Null>(v); }
    bool isBool() const noexcept { return std::holds_alternative<Boolean>(v); }
    bool isNumber() const noexcept { return std::holds_alternative<Number>(v); }
    bool isString() const noexcept { return std::holds_alternative<String>(v); }
    bool isObject() const noexcept { return std::holds_alternative<Object>(v); }
    bool isArray() const noexcept { return std::holds_alternative<Array>(v); }
    bool isFloat32Array() const noexcept { return std::holds_alternative<Float32Array>(v); }
    bool isUint8Array() const noexcept { return std::holds_alternative<Uint8Array>(v); }
    bool isFunction() const noexcept { return std::holds_alternative<Function>(v); }

    // Readers of one alternative; the wrong alternative throws std::bad_variant_access.
    template <typename T>
    T const& get() const { return std::get<T>(v); }
    template <typename T>
    T& get() { return std::get<T>(v); }

    Boolean getBool() const { return std::get<Boolean>(v); }
    Number getNumber() const { return std::get<Number>(v); }
    String const& getString() const { return std::get<String>(v); }
    Object const& getObject() const { return std::get<Object>(v); }
    Array const& getArray() const { return std::get<Array>(v); }
    Float32Array const& getFloat32Array() const { return std::get<Float32Array>(v); }
    Uint8Array const& getUint8Array() const { return std::get<Uint8Array>(v); }
    Function const& getFunction() const { return std::get<Function>(v); }

    explicit operator Boolean() const { return getBool(); }
    explicit operator Number() const { return getNumber(); }
    explicit operator String() const { return getString(); }

    Variant const& variant() const noexcept { return v; }
    Variant& variant() noexcept { return v; }

    // Functions never compare equal; every other alternative compares by content.
    bool operator==(Value const& other) const;

private:
    Variant v;
};

inline bool operator==(Function const&, Function const&) { return false; }

inline bool Value::operator==(Value const& other) const
{
    if (v.index() != other.v.index())
        return false;
    return std::visit(
        [&](auto const& a) -> bool {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, Function>)
                return false;
            else
                return a == std::get<T>(other.v);
        },
        v);
}

// Name of an alternative as the binding's messages print it.
inline char const* tagName(Tag t) noexcept
{
    switch (t) {
    case Tag::Undefined: return "undefined";
    case Tag::Null: return "null";
    case Tag::Boolean: return "boolean";
    case Tag::Number: return "number";
    case Tag::String: return "string";
    case Tag::Object: return "object";
    case Tag::Array: return "array";
    case Tag::Float32Array: return "Float32Array";
    case Tag::Uint8Array: return "Uint8Array";
    case Tag::Function: return "function";
    }
    return "unknown";
}

// Numbers become integers by truncation toward zero, saturating at the target's limits, NaN as 0.
template <typename Int>
Int toIntegerSaturating(double n) noexcept
{
    static_assert(std::is_integral_v<Int> && !std::is_same_v<Int, bool>);
    if (std::isnan(n))
        return 0;
    constexpr auto lo = std::numeric_limits<Int>::min();
    constexpr auto hi = std::numeric_limits<Int>::max();
    // The limits as doubles: hi + 1 is exact for every width (a power of two).
    constexpr double hiBound = static_cast<double>(hi / 2 + 1) * 2.0;
    if (n >= hiBound)
        return hi;
    if (n <= static_cast<double>(lo))
        return lo;
    return static_cast<Int>(n);
}

} // namespace elem::js
