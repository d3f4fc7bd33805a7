/*
 * Measures WGSL source text and returns a sentence of refusal when the text is too long, when a
 * function grows too large with its calls inlined, or when its calls nest too deep. A small
 * tokenizer finds each function with its token count and the names it calls. The names are then
 * turned into indices and the call graph is walked callees first, so that a function's totals are
 * built from finished ones. A reason can also travel inside a one-line module that does not
 * compile, and is cut out again from a compiler message that quotes that line.
 */
#include "webgpu/WgslBounds.h"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

namespace wgpu {

namespace {

// Setting bit 0x20 folds upper case onto lower, and the unsigned subtraction wraps what lies below
// 'a' to a large value, so one comparison covers both letter ranges: 'Q' (0x51) becomes 0x71,
// which is 16 past 'a'. Bytes from 0x80 up count as letters, which keeps a UTF-8 name in one
// token.
bool identifierStart(unsigned char c) { return c == '_' || static_cast<unsigned char>((c | 0x20) - 'a') < 26u || c >= 0x80; }
bool identifierPart(unsigned char c) { return identifierStart(c) || static_cast<unsigned char>(c - '0') < 10u; }

std::string grouped(uint64_t n) {
  std::string digits = std::to_string(n);
  // Works from the right, so an insertion does not move the positions still to come: 1234567 gets
  // a comma at 4, then at 1. Stopping at 3 keeps 123456 from starting with a comma.
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

struct Function {
  std::string_view name;
  uint64_t tokens = 0;
  std::vector<std::string_view> calls;  // by name: a function may be declared after its callers
};

// The functions of a module, their tokens and the calls in their bodies.
class Scanner {
 public:
  explicit Scanner(std::string_view source) : s_(source) {}

  std::vector<Function> functions() {
    std::vector<Function> found;
    enum { outside, named, signature, body } where = outside;
    int depth = 0;
    std::string_view previous;
    for (std::string_view token = next(); token.data(); token = next()) {
      // Counts from the parameter list to the closing brace; the name is the 1 the entry starts
      // with, and `fn` is not counted. `fn f() {}` comes to 5.
      if (where == body || where == signature) ++found.back().tokens;
      if (where == outside) {
        if (depth == 0 && token == "fn") where = named;
      } else if (where == named) {
        if (identifierStart(token[0])) found.push_back({token, 1, {}});
        where = identifierStart(token[0]) ? signature : outside;
      } else if (where == body && token == "(" && identifierStart(static_cast<unsigned char>(previous.empty() ? 0 : previous[0]))) {
        // Any name directly before "(" lands here, so built-ins and keywords such as `if (` do
        // too; they drop out later, when no function has that name.
        found.back().calls.push_back(previous);
      }
      if (token == "{" || token == "(" || token == "[") ++depth;
      // Held at 0, since a stray closing bracket would otherwise leave every later `fn` at the
      // wrong depth to be noticed.
      if (token == "}" || token == ")" || token == "]") depth = std::max(0, depth - 1);
      if (where == signature && token == "{" && depth == 1) where = body;
      if (where == body && token == "}" && depth == 0) where = outside;
      previous = token;
    }
    return found;
  }

 private:
  // The next token, skipping spaces and comments (block comments nest); a null view at the end.
  std::string_view next() {
    for (;;) {
      while (at_ < s_.size() && static_cast<unsigned char>(s_[at_]) <= ' ') ++at_;
      // At the end of the source `compare` sees an empty piece and the loop breaks. Steps of 2
      // follow only a match of two characters, so at_ never passes the end, where `compare` would
      // throw.
      if (s_.compare(at_, 2, "//") == 0) {
        while (at_ < s_.size() && s_[at_] != '\n') ++at_;
      } else if (s_.compare(at_, 2, "/*") == 0) {
        at_ += 2;
        for (int open = 1; at_ < s_.size() && open > 0;) {
          if (s_.compare(at_, 2, "/*") == 0) ++open, at_ += 2;
          else if (s_.compare(at_, 2, "*/") == 0) --open, at_ += 2;
          else ++at_;
        }
      } else {
        break;
      }
    }
    if (at_ >= s_.size()) return {};
    const size_t from = at_;
    if (identifierPart(static_cast<unsigned char>(s_[at_]))) {
      while (at_ < s_.size() && (identifierPart(static_cast<unsigned char>(s_[at_])) || s_[at_] == '.')) {
        // A number may hold a point; a name may not (`a.b` is three tokens).
        if (s_[at_] == '.' && static_cast<unsigned char>(s_[from] - '0') >= 10u) break;
        ++at_;
      }
    } else {
      // Any other character is a token by itself, so `->` counts as two.
      ++at_;
    }
    return s_.substr(from, at_ - from);
  }

  std::string_view s_;
  size_t at_ = 0;
};

}  // namespace

std::optional<std::string> wgslPastBounds(std::string_view source, const WgslBounds& bounds) {
  const std::string refused = "the shader module is refused: ";
  if (source.size() > bounds.sourceBytes)
    return refused + "its source of " + grouped(source.size()) + " bytes is more than " +
           grouped(bounds.sourceBytes);
  std::vector<Function> functions = Scanner(source).functions();
  std::unordered_map<std::string_view, size_t> byName;
  for (size_t i = 0; i < functions.size(); ++i) byName.emplace(functions[i].name, i);
  std::vector<std::vector<size_t>> callees(functions.size());
  // A callee called twice is listed twice, because inlining copies its body once for each call.
  for (size_t i = 0; i < functions.size(); ++i)
    for (std::string_view call : functions[i].calls)
      if (auto found = byName.find(call); found != byName.end()) callees[i].push_back(found->second);

  // Each function's inlined tokens and call depth, callees first, without recursion on the native stack.
  // A call back into a function still being walked is recursion, which the compiler refuses itself.
  const uint64_t cap = bounds.inlinedTokens + 1;
  std::vector<uint64_t> inlined(functions.size());
  std::vector<uint32_t> depth(functions.size());
  std::vector<uint8_t> state(functions.size());  // 0 not seen, 1 being walked, 2 done
  std::vector<std::pair<size_t, size_t>> stack;  // function, its next call
  for (size_t root = 0; root < functions.size(); ++root) {
    if (state[root]) continue;
    state[root] = 1;
    stack.emplace_back(root, 0);
    while (!stack.empty()) {
      auto& [f, k] = stack.back();
      if (k < callees[f].size()) {
        // The next-call index moves on before the push, because growing the stack may invalidate
        // the references f and k.
        const size_t callee = callees[f][k++];
        if (state[callee] == 0) {
          state[callee] = 1;
          stack.emplace_back(callee, 0);
        }
        continue;
      }
      uint64_t total = functions[f].tokens;
      uint32_t deepest = 0;
      for (size_t callee : callees[f]) {
        if (state[callee] != 2) continue;
        // Capped at one past the limit, which is enough to fail the test below and keeps the sum
        // from wrapping however many calls there are. A function of 10 tokens that calls one of 20
        // twice comes to 50.
        total = std::min(cap, total + inlined[callee]);
        deepest = std::max(deepest, depth[callee]);
      }
      inlined[f] = total;
      // A function that calls no other has depth 1, so a chain of three functions gives 3.
      depth[f] = deepest + 1;
      state[f] = 2;
      if (total > bounds.inlinedTokens)
        return refused + "its function '" + std::string(functions[f].name) +
               "' with every call inlined comes to more than " + grouped(bounds.inlinedTokens) + " tokens";
      if (depth[f] > bounds.callDepth)
        return refused + "its calls nest more than " + grouped(bounds.callDepth) + " deep (from '" +
               std::string(functions[f].name) + "')";
      stack.pop_back();
    }
  }
  return std::nullopt;
}

namespace {
constexpr std::string_view kRefusedLine = "const refused = module_past_the_players_compile_bounds; // ";
}

// The declaration names an identifier that the module does not declare, so compiling it fails, and
// the reason rides in the line comment behind it. The reason must hold no newline, or its rest
// would fall outside the comment.
std::string refusedModuleSource(std::string_view reason) { return std::string(kRefusedLine) + std::string(reason); }

// Without the marker line the message is returned whole. Otherwise the text after the marker is
// kept up to the end of that line, or to the end of the message if no newline follows.
std::string programErrorMessage(std::string_view dawnMessage) {
  const size_t line = dawnMessage.find(kRefusedLine);
  if (line == std::string_view::npos) return std::string(dawnMessage);
  const std::string_view reason = dawnMessage.substr(line + kRefusedLine.size());
  return std::string(reason.substr(0, reason.find('\n')));
}

}  // namespace wgpu
