// An application whose managed MIDI state and virtual ports stand on the fake sequencer, and calls through
// the shell's dispatcher as the page makes them.
#pragma once

#include <gtest/gtest.h>

#include "CommandWorld.h"
#include "WebviewFixture.h"
#include "context/Context.h"
#include "context/WebAssets.h"
#include "dispatcher.h"

namespace tavrin::test::midicmd {

using shell_test::Json;

struct ScriptAnswer {
  bool ok = false;
  std::string text;
  Json value() const { return Json::parse(text); }
};

class MidiScript : public shell_test::WebviewFixture {
 protected:
  void SetUp() override {
    WebviewFixture::SetUp();
    world_ = std::make_unique<CommandWorld>();
    webview::Builder builder;
    // The watcher thread would outlive this test's application and fake sequencer, so its start is used up
    // here; the bodies' suite shows the first listing starting it once.
    std::call_once(world_->midi->polling, [] {});
    builder.manage(world_->midi);
    builder.manage(world_->ports);
    builder.invokeHandler(shell::dispatcher::handle);
    app_ = builder.build(context::build(context::webAssets()));
  }
  void TearDown() override {
    app_.reset();
    world_.reset();
    WebviewFixture::TearDown();
  }

  ScriptAnswer call(const std::string& command, Json args = Json::object()) {
    auto answer = std::make_shared<std::optional<ScriptAnswer>>();
    auto link = std::make_shared<webview::WebviewLink>();
    link->label = "main";
    webview::Invoke invoke{command, Json::parse(args.dump()), {}, link, app_.get(),
                           webview::Reply([answer](webview::ReplyKind kind, std::string json) {
                             *answer = ScriptAnswer{kind == webview::ReplyKind::Ok, std::move(json)};
                           }),
                           {}};
    EXPECT_TRUE(shell::dispatcher::dispatch(invoke, [](webview::Task) { ADD_FAILURE() << "MIDI commands are synchronous"; }));
    EXPECT_TRUE(answer->has_value()) << command;
    return answer->value_or(ScriptAnswer{});
  }
  // The answer's value when the command succeeded.
  Json ok(const std::string& command, Json args = Json::object()) {
    auto answer = call(command, std::move(args));
    EXPECT_TRUE(answer.ok) << command << ": " << answer.text;
    return answer.ok ? answer.value() : Json();
  }
  // The failure text.
  std::string fails(const std::string& command, Json args = Json::object()) {
    auto answer = call(command, std::move(args));
    EXPECT_FALSE(answer.ok) << command << ": " << answer.text;
    return answer.value().is_string() ? answer.value().get<std::string>() : answer.text;
  }

  Json channel() { return Json{{"__channel", nextChannel_++}}; }
  Json openInput(const std::string& id, bool sysex = false) {
    return Json{{"id", id}, {"sysex", sysex}, {"channel", channel()}};
  }
  Json openUmpInput(const std::string& id) { return Json{{"id", id}, {"channel", channel()}}; }
  static Json sendUmp(uint64_t connection, const std::vector<uint32_t>& words, uint64_t at) {
    return Json{{"connection", connection}, {"words", words}, {"atMicros", at}};
  }
  static Json sendBytes(uint64_t connection, const std::vector<uint8_t>& bytes, uint64_t at) {
    return Json{{"connection", connection}, {"bytes", bytes}, {"atMicros", at}};
  }

  std::unique_ptr<CommandWorld> world_;
  uint64_t nextChannel_ = 4096;
};

}  // namespace tavrin::test::midicmd
