// The key-value store's file as anything may have left it: opening it never crashes, what it holds is
// within the JSON bound below each key (so copying and writing it is safe), and what it writes back
// opens again to the same values.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "input_limits.h"
#include "webview/Store.h"
#include "webview/WholeFile.h"

namespace webview = tavrin::webview;

namespace {

size_t storeFuzzDepth(const webview::Json& value) {
  // Iterative: the value under test may be as deep as the bound allows.
  size_t deepest = 0;
  std::vector<std::pair<const webview::Json*, size_t>> open{{&value, 0}};
  while (!open.empty()) {
    auto [at, depth] = open.back();
    open.pop_back();
    if (!at->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& item : *at) open.emplace_back(&item, depth + 1);
  }
  return deepest;
}

const std::string& storeFuzzFile() {
  static const std::string file = [] {
    char pattern[] = "/tmp/tavrin-fuzz-store-XXXXXX";
    return std::string(mkdtemp(pattern)) + "/state.json";
  }();
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& file = storeFuzzFile();
  if (webview::writeWholeFile(file, std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
  auto opened = webview::Store::open(file, std::chrono::hours(1));
  auto* store = std::get_if<std::shared_ptr<webview::Store>>(&opened);
  if (store == nullptr) return 0;
  auto entries = (*store)->entries();
  for (const auto& [key, value] : entries) {
    if (storeFuzzDepth(*value) > tavrin::limits::kMaxJsonDepth) __builtin_trap();
    if ((*store)->get(key) != value) __builtin_trap();
  }
  if ((*store)->save()) return 0;
  store->reset();
  auto again = webview::Store::open(file, std::chrono::hours(1));
  auto* reopened = std::get_if<std::shared_ptr<webview::Store>>(&again);
  if (reopened == nullptr) __builtin_trap();
  auto reread = (*reopened)->entries();
  if (reread.size() != entries.size()) __builtin_trap();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (reread[i].first != entries[i].first || *reread[i].second != *entries[i].second) __builtin_trap();
  }
  return 0;
}
