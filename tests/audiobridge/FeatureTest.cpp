// What the page sees of the bridge's answers: errors as {"code", "message"} objects with the codes' own names,
// opened sources and listed sources with camelCase keys.
#include <gtest/gtest.h>

#include "audio_bridge/audio_bridge.h"

namespace tavrin::shell::audio_bridge {
namespace {

TEST(BridgeJson, ErrorsAreObjectsNamingTheirCode) {
  const std::pair<ErrorCode, const char*> codes[] = {
      {ErrorCode::Closed, "closed"}, {ErrorCode::Invalid, "invalid"}, {ErrorCode::Limit, "limit"},
      {ErrorCode::Unknown, "unknown"}};
  for (const auto& [code, name] : codes) {
    const webview::Json json = BridgeError{code, "at most 4 taps may be open"};
    EXPECT_EQ(json, (webview::Json{{"code", name}, {"message", "at most 4 taps may be open"}})) << name;
  }
}

TEST(BridgeJson, AnswersUseThePagesKeys) {
  EXPECT_EQ(webview::Json(Opened{7, 2}).dump(), R"({"channels":2,"sampleRate":48000,"source":7})");
  EXPECT_EQ(webview::Json(SourceInfo{"ndi:1", "Studio"}).dump(), R"({"id":"ndi:1","label":"Studio"})");
  const webview::Json list = std::vector<SourceInfo>{{"a", "A"}, {"b", "B"}};
  EXPECT_EQ(list.dump(), R"([{"id":"a","label":"A"},{"id":"b","label":"B"}])");
}

TEST(ChannelSink, FramesThePageCannotReceiveAreDroppedWithOneLineAndCountedAtTheEnd) {
  auto link = std::make_shared<webview::WebviewLink>();
  Sink sink = channel_sink(webview::Channel(link, 3));
  link->page.fetch_add(1);  // the page that opened the channel reloaded
  ::testing::internal::CaptureStderr();
  // A second of a source's batches after its page went.
  for (int i = 0; i < 100; ++i) (*sink)(std::vector<uint8_t>(20, 0));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "a shell audio batch could not reach the webview: the page that opened its channel is gone\n");
  ::testing::internal::CaptureStderr();
  sink.reset();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "a shell audio batch could not reach the webview: the page that opened its channel is gone (100 times "
            "in all)\n");
}

}  // namespace
}  // namespace tavrin::shell::audio_bridge
