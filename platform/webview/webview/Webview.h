// The link between a window's web view and everything that answers or streams to its page.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace tavrin::webview {

// Name of the page-side object through which channel messages and app events arrive.
inline constexpr const char* kPageReceiver = "window.__tavrinIpc";

// The next message number of each channel id of one page, shared by every `Channel` made for that id: a
// channel the page hands to a second command goes on counting where the first left off.
struct ChannelNumbers {
  std::mutex mutex;
  uint64_t page = 0;  // the page the entries belong to; guarded by mutex
  std::map<uint64_t, std::shared_ptr<std::atomic<uint64_t>>> next;  // guarded by mutex
};

struct WebviewLink {
  std::string label;
  // Main thread only; null once the web view is gone.
  WebKitWebView* view = nullptr;
  // Bumped when a page load starts, so that channels of an earlier page fall silent. Any thread.
  std::atomic<uint64_t> page{0};
  ChannelNumbers channels;
};

// Runs a script in the page of the link's web view when it still shows the given page. Main thread only.
void evaluateInPage(const WebviewLink& link, uint64_t page, const std::string& script);

}  // namespace tavrin::webview
