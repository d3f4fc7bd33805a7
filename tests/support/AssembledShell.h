// The assembled shell for tests that drive its commands through the dispatcher: private XDG folders, no
// session bus, and calls answered as the page reads them.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "context/Context.h"
#include "context/WebAssets.h"
#include "dispatcher.h"
#include "lib.h"

namespace tavrin::test {

struct ShellAnswer {
  bool ok = false;
  std::string json;  // as the page receives it
};

class AssembledShell : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tavrin-shell-XXXXXX";
    temp_ = mkdtemp(pattern);
    setenv("XDG_DATA_HOME", (temp_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (temp_ / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (temp_ / "cache").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "", 1);
    app_ = shell::assemble(webview::Builder()).build(context::build(context::webAssets()));
  }
  void TearDown() override {
    app_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(temp_, ignored);
  }

  // Dispatches one call as the framework would, running an asynchronous task at once.
  ShellAnswer call(const std::string& command, webview::InvokeBody body,
                   std::map<std::string, std::string> headers = {}) {
    auto answer = std::make_shared<std::optional<ShellAnswer>>();
    auto link = std::make_shared<webview::WebviewLink>();
    link->label = "main";
    // Numbers as the page sends them.
    if (auto* json = std::get_if<webview::Json>(&body)) *json = webview::Json::parse(json->dump());
    webview::Invoke invoke{command, std::move(body), std::move(headers), link, app_.get(),
                           webview::Reply([answer](webview::ReplyKind kind, std::string json) {
                             *answer = ShellAnswer{kind == webview::ReplyKind::Ok, std::move(json)};
                           }),
                           {}};
    std::vector<webview::Task> tasks;
    EXPECT_TRUE(shell::dispatcher::dispatch(invoke, [&](webview::Task task) { tasks.push_back(std::move(task)); }));
    for (auto& task : tasks) task();
    EXPECT_TRUE(answer->has_value()) << command;
    return answer->value_or(ShellAnswer{});
  }

  std::filesystem::path temp_;
  std::unique_ptr<webview::App> app_;
};

}  // namespace tavrin::test
