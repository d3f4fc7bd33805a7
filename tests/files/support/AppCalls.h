// A real application with the file-access plugins, called as the main window's own page calls it.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "context/Context.h"
#include "context/WebAssets.h"
#include "files/access.h"
#include "support/TempDir.h"

namespace tavrin::files_test {

struct Answer {
  std::mutex mutex;
  bool answered = false;
  bool ok = false;
  std::string body;  // JSON text, or the raw bytes
};

// GLib reads the home and data folders once per process, so every test of a process shares one home, in a
// fresh temporary folder beside which a test may keep folders that lie outside it.
class FilesHome : public testing::Environment {
 public:
  void SetUp() override {
    root_ = std::make_unique<TempDir>();
    std::string home = root_->make("home");
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "", 1);
    setenv("GTK_USE_PORTAL", "0", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
  }
  void TearDown() override { root_.reset(); }
  static std::string root() { return root_->dir(); }
  static std::string home() { return root_->path("home"); }

 private:
  static inline std::unique_ptr<TempDir> root_;
};

inline const testing::Environment* const kFilesHome = testing::AddGlobalTestEnvironment(new FilesHome);

class AppCalls {
 protected:
  static constexpr gint64 kGiveUpMicros = 60 * G_USEC_PER_SEC;

  // Starts the application, or starts it again as a restart does.
  void build() {
    app_.reset();
    webview::Builder builder;
    builder = shell::files::register_(std::move(builder));
    app_ = builder.build(context::build(context::webAssets()));
  }

  // Calls a command as the main window's own page does.
  std::shared_ptr<Answer> call(const std::string& key, webview::Json args, std::map<std::string, std::string> headers = {},
                               std::optional<webview::Bytes> raw = std::nullopt) {
    auto answer = std::make_shared<Answer>();
    auto link = std::make_shared<webview::WebviewLink>();
    link->label = "main";
    webview::InvokeBody body = raw ? webview::InvokeBody(*raw) : webview::InvokeBody(webview::Json::parse(args.dump()));
    webview::Invoke invoke{key, std::move(body), std::move(headers), link, app_.get(),
                           webview::Reply([answer](webview::ReplyKind kind, std::string text) {
                             std::lock_guard lock(answer->mutex);
                             answer->answered = true;
                             answer->ok = kind != webview::ReplyKind::Error;
                             answer->body = std::move(text);
                           }),
                           {}};
    app_->dispatch(std::move(invoke), {"main", "main", webview::ExecutionContext::Local});
    return answer;
  }

  void runUntil(const std::function<bool()>& done) {
    gint64 end = g_get_monotonic_time() + kGiveUpMicros;
    while (!done()) {
      ASSERT_LT(g_get_monotonic_time(), end) << "gave up waiting";
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(200);
    }
  }

  // The answer once it came: ok with its JSON value, or the error text.
  std::pair<bool, webview::Json> wait(const std::shared_ptr<Answer>& answer) {
    runUntil([&] {
      std::lock_guard lock(answer->mutex);
      return answer->answered;
    });
    std::lock_guard lock(answer->mutex);
    webview::Json value = webview::Json::parse(answer->body, nullptr, false);
    return {answer->ok, value.is_discarded() ? webview::Json(answer->body) : value};
  }

  std::pair<bool, webview::Json> run(const std::string& key, webview::Json args) { return wait(call(key, std::move(args))); }

  std::unique_ptr<webview::App> app_;
};

}  // namespace tavrin::files_test
