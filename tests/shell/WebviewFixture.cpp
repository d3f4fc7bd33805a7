/*
 * Builds an application around test commands or the product's context, opens windows in it and
 * runs scripts in their pages. A test first calls one of the build functions, which create app_
 * and hook in the load counter, then open, which waits on that counter, and then page. The waits
 * go through runUntil, which iterates the default main loop on the test's thread, so page
 * callbacks arrive inside those calls. The test commands share state_ with the test and guard it
 * with its mutex.
 */
#include "WebviewFixture.h"

#include <glib.h>
#include <jsc/jsc.h>
#include <malloc.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <thread>

#include "Resident.h"
#include "context/AssetTable.h"
#include "context/Context.h"
#include "context/WebAssets.h"

namespace tavrin::context::generated {
extern const AssetMap kTestAssets;
}

namespace tavrin::shell_test {

namespace {

using webview::Invoke;

constexpr gint64 kGiveUpAfterMicros = 60 * G_USEC_PER_SEC;
constexpr std::string_view kTestBodyRefusal = "a test body carries raw bytes";

void count(Invoke& call, const std::string& name) {
  auto state = call.state<TestState>("state");
  std::lock_guard lock(state->mutex);
  state->calls[name]++;
}

// Ownership belongs to the thread that is iterating the default context, so this is true in a
// callback dispatched by runUntil and false on a pool thread at that time.
bool onMainThread() { return g_main_context_is_owner(g_main_context_default()); }

// The test commands: synchronous ones answer in the handler, asynchronous ones from the pool.
bool testCommands(Invoke& call) {
  const std::string name = call.command;
  if (name == "echo_sync") {
    count(call, name);
    call.reply.ok({{"text", call.arg<std::string>("text")}, {"window", call.webview->label}, {"onMain", onMainThread()}});
    return true;
  }
  if (name == "sum_async") {
    count(call, name);
    // The work outlives this handler, so the call moves to the heap and the lambda shares it.
    // After the move `call` must not be read, which is why the counting comes first.
    auto task = std::make_shared<Invoke>(std::move(call));
    task->app->spawn([task] {
      // An exception here is raised away from the handler's caller, so it becomes an error reply
      // and the page gets an answer.
      try {
        uint64_t sum = 0;
        for (auto value : task->arg<std::vector<uint64_t>>("values")) sum += value;
        task->reply.ok({{"sum", sum}, {"onMain", onMainThread()}});
      } catch (const std::exception& e) {
        task->reply.error(e.what());
      }
    });
    return true;
  }
  if (name == "body_digest") {
    count(call, name);
    auto task = std::make_shared<Invoke>(std::move(call));
    task->app->spawn([task] {
      auto bytes = webview::bodyBytes(task->body);
      if (!bytes) return void(task->reply.error(kTestBodyRefusal));
      auto tag = task->header("x-test-tag");
      // Sixteen bytes come back in full with the tag; seventeen come back as size and sum, without
      // the tag.
      if (bytes->size() > 16) {
        // Large bodies answer with their size and a checksum instead of every byte.
        uint64_t sum = 0;
        for (uint8_t b : *bytes) sum += b;
        return void(task->reply.ok({{"size", bytes->size()}, {"sum", sum}}));
      }
      task->reply.ok({{"bytes", *bytes}, {"tag", tag ? Json(*tag) : Json(nullptr)}});
    });
    return true;
  }
  if (name == "stream") {
    count(call, name);
    auto channel = call.channel("onMessage");
    auto total = call.arg<uint32_t>("count");
    auto task = std::make_shared<Invoke>(std::move(call));
    task->app->spawn([task, channel, total]() mutable {
      for (uint32_t i = 0; i < total; ++i) {
        if (i % 2 == 0) {
          channel.send({{"index", i}});
        } else {
          // Odd messages carry the index and its complement to 255: index 1 gives 1 and 254, index
          // 3 gives 3 and 252. The casts keep the low byte, so index 257 repeats 1 and 254.
          uint8_t bytes[] = {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i)};
          channel.sendBytes(bytes);
        }
      }
      task->reply.ok(total);
    });
    return true;
  }
  if (name == "emit_event") {
    count(call, name);
    call.app->emit("test://event", call.arg<Json>("payload"));
    call.reply.ok();
    return true;
  }
  if (name == "fail_record") {
    count(call, name);
    call.reply.errorRecord({{"code", "closed"}, {"message", "no socket 4"}});
    return true;
  }
  if (name == "hold_channel") {
    count(call, name);
    auto state = call.state<TestState>("state");
    // Taken after count has released the same mutex, since one thread must not lock a std::mutex
    // twice. Storing the channel in `held` keeps it past the end of this call for the test to use.
    std::lock_guard lock(state->mutex);
    state->held = call.channel("onMessage");
    call.reply.ok();
    return true;
  }
  // Known in testTables but granted to nobody, so a count or the answer "ran" shows that a call
  // got past the permission check.
  if (name == "forbidden") {
    count(call, name);
    call.reply.ok("ran");
    return true;
  }
  return false;
}

webview::ResolvedAcl testTables() {
  webview::ResolvedAcl acl;
  webview::CommandGrant grant{webview::ExecutionContext::Local, {"main"}, {}, {}};
  for (const char* name : {"echo_sync", "sum_async", "body_digest", "stream", "emit_event", "fail_record",
                           "hold_channel", "plugin:probe|ping"}) {
    acl.allowed[name] = {grant};
    acl.knownCommands.insert(name);
  }
  acl.knownCommands.insert("forbidden");
  return acl;
}

}  // namespace

void WebviewFixture::SetUp() {
  char pattern[] = "/tmp/tavrin-webview-XXXXXX";
  temp_ = mkdtemp(pattern);
  // The framework names its folders under these, and WebKit keeps its data there.
  setenv("XDG_DATA_HOME", (temp_ / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (temp_ / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (temp_ / "cache").c_str(), 1);
  // With the machine's own session bus the single-instance rule would hand this test's launch to
  // another test process and end this one; the tests that need a bus start their own.
  setenv("DBUS_SESSION_BUS_ADDRESS", "", 1);
}

void WebviewFixture::TearDown() {
  app_.reset();
  // The overload with an error code reports failure there instead of throwing, so leftovers that
  // cannot be removed do not fail the test.
  std::error_code ignored;
  std::filesystem::remove_all(temp_, ignored);
}

void WebviewFixture::buildTestApp(webview::SetupHook setup, webview::PageLoadHook pageLoad) {
  webview::Context context;
  context.config.productName = "Framework test";
  context.config.version = "0.0.1";
  context.config.identifier = "app.tavrin.test";
  context.config.security.csp = "frame-ancestors 'none'; form-action 'self'";
  context.config.security.assetProtocol = true;
  context.config.security.assetScope = {"$APPCACHE/player-exports/*"};
  context.assets = std::make_shared<context::EmbeddedAssets>(context::generated::kTestAssets);
  context.acl = testTables();

  webview::Builder builder;
  builder.manage(state_);
  builder.invokeHandler(testCommands);
  builder.setup(std::move(setup));
  builder.plugin({"probe", nullptr, [](Invoke& call) {
                    if (call.command != "ping") return false;
                    call.reply.ok("pong");
                    return true;
                  }});
  countLoads(builder);
  if (pageLoad) builder.onPageLoad(std::move(pageLoad));
  app_ = builder.build(std::move(context));
}

void WebviewFixture::buildProductApp() {
  webview::Builder builder;
  countLoads(builder);
  app_ = builder.build(context::build(context::webAssets()));
}

void WebviewFixture::buildOnTestPages(webview::Builder builder) {
  // Without the counter, open would wait out the whole limit and fail.
  countLoads(builder);
  auto context = context::build(context::webAssets());
  context.assets = std::make_shared<context::EmbeddedAssets>(context::generated::kTestAssets);
  app_ = builder.build(std::move(context));
}

void WebviewFixture::countLoads(webview::Builder& builder) {
  builder.onPageLoad([this](webview::App&, const webview::WebviewLink& link, webview::PageLoadEvent event) {
    // Counts add up per label over the test, so after open has waited for 1, a reload in the same
    // window is awaited with 2.
    if (event == webview::PageLoadEvent::Finished) finishedLoads_[link.label]++;
  });
}

webview::Window& WebviewFixture::open(const std::string& label, const std::string& url, int width, int height) {
  webview::WindowConfig config;
  if (!app_->config().windows.empty()) config = app_->config().windows.front();
  config.label = label;
  config.url = url;
  config.width = width;
  config.height = height;
  config.center = false;
  auto created = app_->createWindow(config);
  if (auto* error = std::get_if<std::string>(&created)) {
    ADD_FAILURE() << *error;
    // The function has to return a reference and has no window to refer to, so the exception ends
    // the test body once the failure is recorded.
    throw std::runtime_error(*error);
  }
  waitForLoads(label, 1);
  return *std::get<webview::Window*>(created);
}

size_t WebviewFixture::settledResident() {
  // Ten rounds of 50 ms iterating and 50 ms sleeping, about a second in all; the sleep leaves time
  // for other threads and processes, whose results the next round dispatches.
  for (int i = 0; i < 10; ++i) {
    gint64 until = g_get_monotonic_time() + 50 * 1000;
    while (g_get_monotonic_time() < until) g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::malloc_trim(0);
  return test::residentBytes();
}

void WebviewFixture::waitForLoads(const std::string& label, int count) {
  runUntil([&] { return finishedLoads_[label] >= count; });
}

void WebviewFixture::runUntil(const std::function<bool()>& done) {
  gint64 giveUp = g_get_monotonic_time() + kGiveUpAfterMicros;
  // A ticking source so that the blocking iteration wakes up to look at the clock.
  guint tick = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done()) {
    if (g_get_monotonic_time() > giveUp) {
      g_source_remove(tick);
      // FAIL records the failure and returns from this function alone, so callers go on and must
      // check for themselves whether their condition came true, as page does.
      FAIL() << "the page did not get there";
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
}

Json WebviewFixture::page(webview::Window& window, const std::string& body) {
  struct Pending {
    bool done = false;
    std::string json;
    std::string error;
  };
  // Left alive when the page never answers, since the callback may still come.
  auto* pending = new Pending;
  webkit_web_view_call_async_javascript_function(
      window.webview->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        auto* pending = static_cast<Pending*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error);
        if (value == nullptr) {
          pending->error = error ? error->message : "no value";
          g_clear_error(&error);
        } else {
          // An undefined value has no JSON text, so a script that returns nothing answers null.
          if (jsc_value_is_undefined(value)) {
            pending->json = "null";
          } else {
            char* json = jsc_value_to_json(value, 0);
            pending->json = json ? json : "null";
            g_free(json);
          }
          g_object_unref(value);
        }
        pending->done = true;
      },
      pending);
  runUntil([&] { return pending->done; });
  // The time ran out: runUntil has already recorded the failure, and the callback still holds the
  // pointer, so nothing is freed.
  if (!pending->done) return Json();
  // The callback has run and will not come again, so the record can be owned here and is freed on
  // both returns.
  std::unique_ptr<Pending> owned(pending);
  if (!owned->error.empty()) {
    ADD_FAILURE() << "the page script failed: " << owned->error;
    return Json();
  }
  return Json::parse(owned->json);
}

}  // namespace tavrin::shell_test
