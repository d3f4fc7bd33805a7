// The one reader of JSON from outside. Every text is read to a bounded depth (nothing deeper than
// limits::kMaxJsonDepth ever reaches the copies, comparisons and writes that recurse once per level), in
// time and memory linear in the text and without recursion. Objects that repeat a key keep the last
// value (as nlohmann does), remember which keys were repeated, or refuse the text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "input_limits.h"
#include "webview/Json.h"

namespace tavrin::webview {

// Nothing when the text is not one JSON value (white space around it allowed), nests deeper than
// limits::kMaxJsonDepth or an object in it repeats a key.
std::optional<Json> parseRefusingRepeatedKeys(std::string_view text);

// The keys that the objects of one text repeated, each named once. They are kept by position (the
// object's place in the text's tree, and the key), not as JSON pointers, so that a text with many
// repeats deep down costs no more than its own size; a pointer is built only when asked for.
class RepeatedKeys {
 public:
  RepeatedKeys() = default;
  // From JSON pointers ("/frame/x"), as readers' tests name them.
  RepeatedKeys(std::initializer_list<std::string_view> pointers);
  RepeatedKeys(const std::vector<std::string>& pointers);  // NOLINT: implicit, as the list above

  bool empty() const { return order_.empty(); }
  size_t size() const { return order_.size(); }

  // Whether the object at `object` (a JSON pointer, "" for the root) repeated `key` (the key itself, not
  // escaped). Costs the pointer's length.
  bool contains(std::string_view object, std::string_view key) const;
  // Whether the object at `object` repeated any key.
  bool anyIn(std::string_view object) const;
  // Every repeated key as a JSON pointer, in the order their first repeat was met.
  std::vector<std::string> pointers() const;

  // Building, for the parser: the node of a container inside `parent` under `token` (an object key or an
  // array index in decimal); node 0 is the root.
  uint32_t node(uint32_t parent, std::string_view token);
  void add(uint32_t node, std::string_view key);

 private:
  struct Node {
    uint32_t parent;
    std::string token;
  };
  static std::string joint(uint32_t node, std::string_view name);
  std::optional<uint32_t> find(std::string_view pointer) const;
  void addPointer(std::string_view pointer);

  std::vector<Node> nodes_{Node{0, {}}};
  std::unordered_map<std::string, uint32_t> children_;  // joint(parent, token) → node
  std::unordered_set<std::string> keys_;                // joint(node, key)
  std::unordered_set<uint32_t> holders_;                // nodes that repeated a key
  std::vector<std::pair<uint32_t, std::string>> order_;
};

struct RememberedJson {
  Json value;  // the last of repeated keys stands, as with nlohmann
  RepeatedKeys repeatedKeys;
};

// Nothing when the text is not one JSON value or nests deeper than limits::kMaxJsonDepth. Time and
// memory grow linearly with the text.
std::optional<RememberedJson> parseRememberingRepeatedKeys(std::string_view text);

enum class JsonRefusal { NotJson, TooDeep, TooManyValues, RepeatedKey };

struct JsonReading {
  enum class Repeats { KeepLast, Remember, Refuse };
  Repeats repeats = Repeats::KeepLast;
  // Containers within containers: "1" is 0 deep, "[1]" 1, "{"a":[1]}" 2.
  size_t maxDepth = limits::kMaxJsonDepth;
  // Scalars, containers and keys together.
  size_t maxValues = SIZE_MAX;
  // For a text whose root is an object: a member whose value would go past maxDepth is left out (and
  // named in `dropped`) instead of refusing the whole text.
  bool dropDeepMembers = false;
};

struct ReadJson {
  Json value;
  RepeatedKeys repeatedKeys;          // with Repeats::Remember
  std::vector<std::string> dropped;   // with dropDeepMembers: the root's keys left out, in text order
};

std::variant<ReadJson, JsonRefusal> readJson(std::string_view text, const JsonReading& how = {});

}  // namespace tavrin::webview
