/*
 * Converts values both ways between JavaScript and the engine. On the way in, toEngineValue walks
 * the value recursively, with one Conversion per call carrying the running byte total, and throws
 * a BindingError naming the offending spot when depth, budget or kind is refused. On the way out,
 * toJavaScriptValue builds the children first and hands their handles to the builder for the
 * parent. The byte total is a figure for the budget, not the memory actually used.
 */
#include "binding/EngineValues.h"

#include <utility>
#include <vector>

#include "binding/BindingError.h"

namespace tavrin::binding {

namespace {

namespace js = elem::js;

constexpr const char* kNestsDeeper = " nests deeper than ";
constexpr const char* kLevels = " levels";
constexpr const char* kPastBudget = " takes the value past ";
constexpr const char* kBytes = " bytes";
constexpr const char* kNotTaken =
    " is not a value the engine takes: an engine value is undefined, null, a boolean, a number, a string, a "
    "Float32Array, an array or a plain object";

// The path of a value inside the argument, as a chain of links on the stack; text is made only for a
// message, so a conversion that succeeds builds none.
struct PathLink {
  // Points at a link in a caller's stack frame, so a link is valid only while the conversion of
  // its parent is still running.
  const PathLink* parent = nullptr;
  std::string_view name;   // the root's name, or a property key
  std::uint64_t index = 0;  // an element index when isIndex
  bool isIndex = false;

  // Recurses to the root and appends on the way back: root batch, then index 2, then key gain
  // gives batch[2].gain.
  std::string text() const {
    std::string out = parent ? parent->text() : std::string();
    if (!parent) {
      out.append(name);
    } else if (isIndex) {
      out += '[';
      out += std::to_string(index);
      out += ']';
    } else {
      out += '.';
      out.append(name);
    }
    return out;
  }
};

class Conversion {
 public:
  // The root is level 1, and level kMaxValueLevels itself is still accepted. Charges add up over
  // the whole value: the string abc costs 8 + 3 = 11 bytes, and a Float32Array of ten elements
  // costs 8 + 40 = 48.
  js::Value convert(const ValueAccessor& value, const PathLink& path, int level) {
    if (level > kMaxValueLevels) {
      throw BindingError(path.text() + kNestsDeeper + std::to_string(kMaxValueLevels) + kLevels);
    }
    charge(1, 8, path);
    switch (value.getKind()) {
      case ValueKind::Undefined: return js::Value();
      case ValueKind::Null: return js::Value(js::Null{});
      case ValueKind::Boolean: return js::Value(value.getBoolean());
      case ValueKind::Number: return js::Value(value.getNumber());
      case ValueKind::String: {
        std::string text = value.getString();
        charge(text.size(), 1, path);
        return js::Value(std::move(text));
      }
      case ValueKind::Array: return convertArray(value, path, level);
      case ValueKind::Float32Array: {
        const std::uint64_t length = value.getLength();
        charge(length, 4, path);
        js::Float32Array elements(length);
        value.copyFloat32(elements.data(), length);
        return js::Value(std::move(elements));
      }
      case ValueKind::Object: return convertObject(value, path, level);
      case ValueKind::Float64Array:
      case ValueKind::Bytes:
      case ValueKind::Other: break;
    }
    throw BindingError(path.text() + kNotTaken);
  }

  // Accepts count items of size bytes when they fit in what remains; a value may use the last byte.
  void charge(std::uint64_t count, std::uint64_t size, const PathLink& path) {
    if (!fits(count, size)) {
      throw BindingError(path.text() + kPastBudget + std::to_string(kValueBudgetBytes) + kBytes);
    }
    total_ += count * size;
  }

 private:
  // Divides instead of multiplying, so a huge count cannot overflow. With 20 bytes left and size
  // 8, 20 / 8 gives 2: two items fit, three do not. total_ never passes the budget, so the
  // subtraction cannot wrap.
  bool fits(std::uint64_t count, std::uint64_t size) const { return count <= (kValueBudgetBytes - total_) / size; }

  js::Value convertArray(const ValueAccessor& value, const PathLink& path, int level) {
    const std::uint64_t length = value.getLength();
    // Every element costs at least 8 bytes: a length past that fails before any element is read.
    if (!fits(length, 8)) {
      throw BindingError(path.text() + kPastBudget + std::to_string(kValueBudgetBytes) + kBytes);
    }
    js::Array elements;
    // The test above bounds this allocation. It charged nothing, since convert charges 8 bytes for
    // each element itself.
    elements.reserve(length);
    for (std::uint64_t i = 0; i < length; ++i) {
      const PathLink element{&path, {}, i, true};
      value.readElement(i, [&](const ValueAccessor& item) { elements.push_back(convert(item, element, level + 1)); });
    }
    return js::Value(std::move(elements));
  }

  js::Value convertObject(const ValueAccessor& value, const PathLink& path, int level) {
    js::Object members;
    for (const std::string& key : value.getKeys()) {
      const PathLink member{&path, key, 0, false};
      // The key is paid for before its member is read: an object with the one key ab and a number
      // costs 8 + 2 + 8 = 18 bytes.
      charge(key.size(), 1, member);
      value.readProperty(key, [&](const ValueAccessor& item) {
        members.insert_or_assign(key, convert(item, member, level + 1));
      });
    }
    return js::Value(std::move(members));
  }

  std::uint64_t total_ = 0;
};

}  // namespace

elem::js::Value toEngineValue(const ValueAccessor& value, std::string_view path) {
  Conversion conversion;
  const PathLink root{nullptr, path, 0, false};
  return conversion.convert(value, root, 1);
}

ValueBuilder::Handle toJavaScriptValue(ValueBuilder& builder, const elem::js::Value& value) {
  using elem::js::Tag;
  switch (value.tag()) {
    case Tag::Undefined:
    // A function is not refused on the way out; it becomes undefined.
    case Tag::Function: return builder.makeUndefined();
    case Tag::Null: return builder.makeNull();
    case Tag::Boolean: return builder.makeBoolean(value.getBool());
    case Tag::Number: return builder.makeNumber(value.getNumber());
    case Tag::String: return builder.makeString(value.getString());
    case Tag::Object: {
      std::vector<std::pair<std::string, ValueBuilder::Handle>> members;
      members.reserve(value.getObject().size());
      for (const auto& [key, member] : value.getObject()) members.emplace_back(key, toJavaScriptValue(builder, member));
      return builder.makeObject(members);
    }
    case Tag::Array: {
      std::vector<ValueBuilder::Handle> elements;
      elements.reserve(value.getArray().size());
      for (const auto& element : value.getArray()) elements.push_back(toJavaScriptValue(builder, element));
      return builder.makeArray(elements);
    }
    case Tag::Float32Array: return builder.makeFloat32Array(value.getFloat32Array());
    case Tag::Uint8Array: return builder.makeUint8Array(value.getUint8Array());
  }
  // Reached only by a tag outside the cases above.
  return builder.makeUndefined();
}

}  // namespace tavrin::binding
