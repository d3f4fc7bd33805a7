// A WebviewFixture that opens the shell's main window as the application assembles it, on the web UI the
// application ships, and waits for the page's first load.
#pragma once

#include <optional>

#include "WebviewFixture.h"
#include "context/Context.h"
#include "context/WebAssets.h"
#include "lib.h"
#include "window.h"

namespace tavrin::shell_test {

class ShellFixture : public WebviewFixture {
 protected:
  webview::Window& openShell() {
    webview::Builder builder;
    builder.onPageLoad([this](webview::App&, const webview::WebviewLink& link, webview::PageLoadEvent event) {
      if (event == webview::PageLoadEvent::Finished) finishedLoads_[link.label]++;
    });
    app_ = shell::assemble(std::move(builder)).build(context::build(context::webAssets()));
    EXPECT_EQ(shell::window::create_main_window(*app_), std::nullopt);
    waitForLoads("main", 1);
    return *app_->window("main");
  }
};

}  // namespace tavrin::shell_test
