// The reader of display descriptions (paragraphs, path styles, filters): one text in, a tree of nodes or
// one message naming the first fault and its byte offset out. It never throws for bad input.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/CostMeter.h"

namespace tavrin::player::display::json {

struct Node;
using Array = std::vector<Node>;
// Keys in byte order; lookups take a string view.
using Object = std::map<std::string, Node, std::less<>>;

// The alternative's index is the node's kind: 0 null, 1 boolean, 2 number, 3 string, 4 array, 5 object.
// Arrays and objects are shared, so copying a node never copies its children.
struct Node {
  enum Kind : std::size_t { Null = 0, Boolean, Number, String, ArrayKind, ObjectKind };
  std::variant<std::monostate, bool, double, std::string, std::shared_ptr<const Array>,
               std::shared_ptr<const Object>>
      value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
};

// The root value, or nothing with the message ("bad value at 12") in error. error is untouched on success.
// The bytes read and the values made are charged to `meter` (may be null); once its time is up the parse
// fails with kJsonStopped.
std::optional<Node> parse(std::string_view text, std::string& error, CostMeter* meter = nullptr);
inline constexpr const char* kJsonStopped = "stopped at the time limit";

const Node* field(const Object& object, std::string_view name);
const std::string* asString(const Node* node);
std::optional<double> asNumber(const Node* node);
std::optional<bool> asBool(const Node* node);
const Array* asArray(const Node* node);
const Object* asObject(const Node& node);

// An array of exactly four elements writes each into out as a float (0 for a non-number); anything else
// leaves out as it was, so the caller's default stands. No clamping.
void readColor(const Node* node, std::array<float, 4>& out);

}  // namespace tavrin::player::display::json
