// Opens real web views on the framework and runs scripts in their pages.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "webview/App.h"

namespace tavrin::shell_test {

using webview::Json;

// What the test commands saw, shared with the test through managed state.
struct TestState {
  std::mutex mutex;
  std::map<std::string, int> calls;
  std::optional<webview::Channel> held;

  int callsOf(const std::string& command) {
    std::lock_guard lock(mutex);
    return calls[command];
  }
};

class WebviewFixture : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The framework with the test commands, the test asset table and test permission tables; `pageLoad` hears
  // every page event besides the fixture's own count.
  void buildTestApp(webview::SetupHook setup = nullptr, webview::PageLoadHook pageLoad = nullptr);
  // The framework with the application's own context (configuration, tables, web UI).
  void buildProductApp();
  // `builder` on the application's own configuration and tables, serving the test pages instead of the web UI.
  void buildOnTestPages(webview::Builder builder);

  // Opens a window and waits until its first page finished loading.
  webview::Window& open(const std::string& label, const std::string& url, int width = 640, int height = 400);
  // Runs the body of an async function in the window's page and returns its result as JSON.
  Json page(webview::Window& window, const std::string& body);
  void waitForLoads(const std::string& label, int count);
  // Iterates the main loop until done; fails the test instead of hanging.
  void runUntil(const std::function<bool()>& done);
  // Counts each window's finished page loads into finishedLoads_.
  void countLoads(webview::Builder& builder);
  // Lets the shell finish what a test set off and hand freed memory back, then reads the process's size.
  size_t settledResident();

  std::filesystem::path temp_;
  std::unique_ptr<webview::App> app_;
  std::shared_ptr<TestState> state_ = std::make_shared<TestState>();
  std::map<std::string, int> finishedLoads_;
};

}  // namespace tavrin::shell_test
