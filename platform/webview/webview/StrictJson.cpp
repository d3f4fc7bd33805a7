#include "webview/StrictJson.h"

#include <cstring>

namespace tavrin::webview {

namespace {

std::string pointerToken(std::string_view raw) {
  std::string token;
  for (char c : raw) {
    if (c == '~') {
      token += "~0";
    } else if (c == '/') {
      token += "~1";
    } else {
      token += c;
    }
  }
  return token;
}

// The tokens of a JSON pointer, unescaped; nothing when it is not one ("" is the root).
std::optional<std::vector<std::string>> pointerTokens(std::string_view pointer) {
  std::vector<std::string> tokens;
  if (pointer.empty()) return tokens;
  if (pointer.front() != '/') return std::nullopt;
  size_t at = 1;
  for (;;) {
    const size_t end = std::min(pointer.find('/', at), pointer.size());
    std::string token;
    for (size_t i = at; i < end; ++i) {
      if (pointer[i] != '~') {
        token += pointer[i];
      } else if (i + 1 < end && (pointer[i + 1] == '0' || pointer[i + 1] == '1')) {
        token += pointer[++i] == '0' ? '~' : '/';
      } else {
        return std::nullopt;
      }
    }
    tokens.push_back(std::move(token));
    if (end == pointer.size()) return tokens;
    at = end + 1;
  }
}

// Builds the value through nlohmann's event interface (whose parser keeps its own nesting on the heap),
// so that each key is seen before it lands and no container deeper than the bound is ever made.
class DomBuilder {
 public:
  explicit DomBuilder(const JsonReading& how) : how_(how) {}

  bool null() { return counted() && put(Json(nullptr)); }
  bool boolean(bool value) { return counted() && put(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return counted() && put(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return counted() && put(Json(value)); }
  bool number_float(Json::number_float_t value, const std::string&) { return counted() && put(Json(value)); }
  bool string(Json::string_t& value) { return counted() && (skipping_ > 0 || put(Json(std::move(value)))); }
  bool binary(Json::binary_t& value) { return counted() && (skipping_ > 0 || put(Json::binary(std::move(value)))); }
  bool start_object(std::size_t) { return counted() && open(Json::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return counted() && open(Json::array()); }
  bool end_array() { return close(); }
  bool key(Json::string_t& name) {
    if (!counted()) return false;
    if (skipping_ > 0) return true;
    auto [at, added] = stack_.back().json->get_ref<Json::object_t&>().try_emplace(std::move(name));
    if (!added) {
      if (how_.repeats == JsonReading::Repeats::Refuse) {
        refusal = JsonRefusal::RepeatedKey;
        return false;
      }
      if (how_.repeats == JsonReading::Repeats::Remember) repeated.add(nodeOfTop(), at->first);
    }
    slot_ = &*at;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  Json root;
  RepeatedKeys repeated;
  std::vector<std::string> dropped;
  JsonRefusal refusal = JsonRefusal::NotJson;

 private:
  static constexpr int64_t kNoNode = -1;
  struct Level {
    Json* json;
    std::string token;  // its key or index in its parent
    int64_t node;       // its node in `repeated` once one of its keys repeated, or one below it did
  };

  // Makes the nodes of the open containers that have none yet, walking down only as far as the first
  // that has one, so that every container is made a node at most once.
  uint32_t nodeOfTop() {
    size_t known = stack_.size() - 1;
    while (stack_[known].node == kNoNode) --known;
    for (size_t i = known + 1; i < stack_.size(); ++i) {
      stack_[i].node = repeated.node(static_cast<uint32_t>(stack_[i - 1].node), stack_[i].token);
    }
    return static_cast<uint32_t>(stack_.back().node);
  }

  Json* place(Json value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    Json& parent = *stack_.back().json;
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    slot_->second = std::move(value);
    return &slot_->second;
  }

  bool counted() {
    if (++values_ <= how_.maxValues) return true;
    refusal = JsonRefusal::TooManyValues;
    return false;
  }

  bool put(Json value) {
    if (skipping_ == 0) place(std::move(value));
    return true;
  }

  bool open(Json container) {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    if (stack_.size() >= how_.maxDepth) {
      // Only a member of the root can be left out; anything else refuses the text.
      if (!how_.dropDeepMembers || stack_.empty() || !stack_.front().json->is_object()) {
        refusal = JsonRefusal::TooDeep;
        return false;
      }
      if (stack_.size() == 1) {
        std::string key = slot_->first;
        root.erase(key);
        dropped.push_back(std::move(key));
      } else {
        dropTop_ = true;
      }
      skipping_ = 1;
      return true;
    }
    if (stack_.empty()) {
      stack_.push_back(Level{place(std::move(container)), {}, 0});
      return true;
    }
    std::string token = stack_.back().json->is_array() ? std::to_string(stack_.back().json->size()) : slot_->first;
    Json* placed = place(std::move(container));
    stack_.push_back(Level{placed, std::move(token), kNoNode});
    return true;
  }

  bool close() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    if (stack_.size() == 2 && dropTop_) {
      // The member is erased whole now that nothing points into it; a later repeat of its key stands.
      std::string key = std::move(stack_.back().token);
      stack_.pop_back();
      stack_.back().json->erase(key);
      dropped.push_back(std::move(key));
      dropTop_ = false;
      return true;
    }
    stack_.pop_back();
    return true;
  }

  const JsonReading& how_;
  size_t values_ = 0;
  size_t skipping_ = 0;   // the levels of a too-deep value being passed over
  bool dropTop_ = false;  // the root's member being read goes past the bound
  std::vector<Level> stack_;
  Json::object_t::value_type* slot_ = nullptr;  // the member that the last key named
};

}  // namespace

RepeatedKeys::RepeatedKeys(std::initializer_list<std::string_view> pointers) {
  for (auto pointer : pointers) addPointer(pointer);
}

RepeatedKeys::RepeatedKeys(const std::vector<std::string>& pointers) {
  for (const auto& pointer : pointers) addPointer(pointer);
}

void RepeatedKeys::addPointer(std::string_view pointer) {
  auto tokens = pointerTokens(pointer);
  if (!tokens || tokens->empty()) return;
  uint32_t at = 0;
  for (size_t i = 0; i + 1 < tokens->size(); ++i) at = node(at, (*tokens)[i]);
  add(at, tokens->back());
}

std::string RepeatedKeys::joint(uint32_t node, std::string_view name) {
  std::string out(sizeof node, '\0');
  std::memcpy(out.data(), &node, sizeof node);
  out.append(name);
  return out;
}

uint32_t RepeatedKeys::node(uint32_t parent, std::string_view token) {
  auto [found, made] = children_.try_emplace(joint(parent, token), static_cast<uint32_t>(nodes_.size()));
  if (made) nodes_.push_back(Node{parent, std::string(token)});
  return found->second;
}

void RepeatedKeys::add(uint32_t node, std::string_view key) {
  if (!order_.empty() && order_.back().first == node && order_.back().second == key) return;  // the usual run
  if (!keys_.insert(joint(node, key)).second) return;
  holders_.insert(node);
  order_.emplace_back(node, std::string(key));
}

std::optional<uint32_t> RepeatedKeys::find(std::string_view pointer) const {
  auto tokens = pointerTokens(pointer);
  if (!tokens) return std::nullopt;
  uint32_t at = 0;
  for (const auto& token : *tokens) {
    auto found = children_.find(joint(at, token));
    if (found == children_.end()) return std::nullopt;
    at = found->second;
  }
  return at;
}

bool RepeatedKeys::contains(std::string_view object, std::string_view key) const {
  if (order_.empty()) return false;
  auto at = find(object);
  return at && keys_.count(joint(*at, key)) != 0;
}

bool RepeatedKeys::anyIn(std::string_view object) const {
  if (order_.empty()) return false;
  auto at = find(object);
  return at && holders_.count(*at) != 0;
}

std::vector<std::string> RepeatedKeys::pointers() const {
  std::vector<std::string> out;
  for (const auto& [at, key] : order_) {
    std::vector<const std::string*> path;
    for (uint32_t n = at; n != 0; n = nodes_[n].parent) path.push_back(&nodes_[n].token);
    std::string pointer;
    for (auto step = path.rbegin(); step != path.rend(); ++step) pointer += "/" + pointerToken(**step);
    out.push_back(pointer + "/" + pointerToken(key));
  }
  return out;
}

std::variant<ReadJson, JsonRefusal> readJson(std::string_view text, const JsonReading& how) {
  DomBuilder builder(how);
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) return builder.refusal;
  return ReadJson{std::move(builder.root), std::move(builder.repeated), std::move(builder.dropped)};
}

std::optional<Json> parseRefusingRepeatedKeys(std::string_view text) {
  auto read = readJson(text, {JsonReading::Repeats::Refuse});
  if (auto* json = std::get_if<ReadJson>(&read)) return std::move(json->value);
  return std::nullopt;
}

std::optional<RememberedJson> parseRememberingRepeatedKeys(std::string_view text) {
  auto read = readJson(text, {JsonReading::Repeats::Remember});
  auto* json = std::get_if<ReadJson>(&read);
  if (json == nullptr) return std::nullopt;
  return RememberedJson{std::move(json->value), std::move(json->repeatedKeys)};
}

}  // namespace tavrin::webview
