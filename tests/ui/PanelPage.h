// The application's own window on Xvfb, driven through its page as a person would: fields set with their
// change events, buttons clicked, and the words the page shows waited for.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "WebviewFixture.h"
#include "context/Context.h"
#include "context/WebAssets.h"
#include "lib.h"
#include "support/WindowPixels.h"
#include "window.h"

namespace tavrin::ui_test {

using shell_test::Json;

class PanelPage : public shell_test::WebviewFixture {
 protected:
  // What a test changes before the shell is built: plugins ahead of the shell's own, the configuration.
  using Prepare = std::function<void(webview::Builder&, webview::Context&)>;

  void openShell(const Prepare& prepare = nullptr) {
    webview::Builder builder;
    builder.onPageLoad([this](webview::App&, const webview::WebviewLink& link, webview::PageLoadEvent event) {
      if (event == webview::PageLoadEvent::Finished) finishedLoads_[link.label]++;
    });
    webview::Context context = context::build(context::webAssets());
    if (prepare) prepare(builder, context);
    app_ = shell::assemble(std::move(builder)).build(std::move(context));
    ASSERT_EQ(shell::window::create_main_window(*app_), std::nullopt);
    waitForLoads("main", 1);
    main_ = app_->window("main");
    waitForPanels();
  }

  // The panels mount once their modules have loaded, which may be after the load event.
  void waitForPanels() {
    ASSERT_EQ(when("[...document.querySelectorAll('main > section[id$=\"-panel\"]')].every((s) => s.childElementCount > 0)",
                   "true"),
              Json(true));
  }

  // What the page says once the condition holds (or after 20 s).
  Json when(const std::string& condition, const std::string& result) {
    return page(*main_, "const until = Date.now() + 20000;\n"
                        "while (!(" + condition + ") && Date.now() < until) await new Promise((r) => setTimeout(r, 20));\n"
                        "return " + result + ";");
  }
  static std::string textOf(const std::string& id) { return "document.getElementById('" + id + "').textContent"; }
  // Waits until the element's text holds `part`; its whole text.
  std::string showing(const std::string& id, const std::string& part) {
    return when(textOf(id) + ".includes(" + Json(part).dump() + ")", textOf(id)).get<std::string>();
  }
  // Waits until the element's text is `text` exactly; its text then.
  std::string shows(const std::string& id, const std::string& text) {
    return when(textOf(id) + " === " + Json(text).dump(), textOf(id)).get<std::string>();
  }
  void click(const std::string& id) { page(*main_, "document.getElementById('" + id + "').click(); return null;"); }
  // Sets a field or box as a person's choice does, change event included.
  void choose(const std::string& id, const Json& value) {
    page(*main_, "const e = document.getElementById('" + id + "'); const v = " + value.dump() + ";\n"
                 "if (e.type === 'checkbox') e.checked = v; else e.value = v;\n"
                 "e.dispatchEvent(new Event('change')); return null;");
  }
  // Empties an element's text, so that the next words it shows can be waited for.
  void clear(const std::string& id) {
    page(*main_, "document.getElementById('" + id + "').textContent = ''; return null;");
  }

  // Waits until the player's picture in the window shows every spot; "" then, else what it showed.
  std::string showsSpots(const std::vector<shell_test::Spot>& spots) {
    const Json box = page(*main_, "const r = document.getElementById('picture').getBoundingClientRect();"
                                  "return [r.left * devicePixelRatio, r.top * devicePixelRatio];");
    return shell_test::spotsShown(shell_test::xWindowOf(main_->window), static_cast<int>(box[0].get<double>()),
                                  static_cast<int>(box[1].get<double>()), spots);
  }

  // A running player is stopped and its stop waited for, so that it ends before the app goes.
  void stopThePlayer() {
    if (main_ == nullptr || page(*main_, "return " + textOf("player-state") + ";") == Json("stopped")) return;
    click("stop");
    when(textOf("player-state") + " === 'stopped'", "null");
  }

  webview::Window* main_ = nullptr;
};

}  // namespace tavrin::ui_test
