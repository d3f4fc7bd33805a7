/*
 * Answers the web page's now-playing calls: the on_ handlers read the arguments, call the plain
 * functions and reply with the outcome. Where an optional string is returned, empty means success
 * and a value is the error text. Update, clear and the self-test run on a separate thread that is
 * waited for, so their replies go out only once the work is over.
 */
#include "now_playing/now_playing.h"

#include <cmath>

#include "now_playing/artwork.h"
#include "self_test/request.h"

namespace tavrin::shell::now_playing {

namespace {

constexpr std::string_view kNotRequested = "the self-test was not requested";
constexpr std::string_view kNoAction = "the now-playing self-test has no action ";

void answer(webview::Invoke& call, const std::optional<std::string>& error) {
  if (error) {
    call.reply.error(*error);
  } else {
    call.reply.ok();
  }
}

}  // namespace

// With a limit of 3, "añbc" is cut at byte 4, where "c" starts, leaving "añb"; no multi-byte
// character is split.
std::string cut_title(std::string title) {
  size_t characters = 0;
  for (size_t i = 0; i < title.size(); ++i) {
    // Every character starts with a byte that is not a continuation byte.
    if ((static_cast<unsigned char>(title[i]) & 0xC0) != 0x80 && characters++ == kMaxTitleCharacters) {
      title.resize(i);
      break;
    }
  }
  return title;
}

// NaN, infinities and negatives become 0, so later positions are extrapolated from a finite start.
double clean_seconds(double seconds) { return std::isfinite(seconds) && seconds > 0 ? seconds : 0.0; }

std::optional<std::string> now_playing_update(webview::App* app, std::string title, bool playing, double seconds) {
  return mpris::update(app, cut_title(std::move(title)), playing, clean_seconds(seconds));
}

std::optional<std::string> now_playing_clear() {
  return mpris::off_runtime([] { mpris::clear_now(); });
}

std::variant<mpris::SelfTestReport, std::string> now_playing_self_test(bool requested, const std::string& action) {
  if (!requested) return std::string(kNotRequested);
  // The lambdas write here by reference, which holds because off_runtime returns only after its
  // thread is done.
  std::variant<mpris::SelfTestReport, std::string> result;
  std::optional<std::string> failure;
  if (action == "read") {
    failure = mpris::off_runtime([&] { result = mpris::read_now(); });
  } else if (action == "press") {
    failure = mpris::off_runtime([&] {
      if (auto error = mpris::press_previous_now()) {
        result = *error;
      } else {
        // A press reads nothing back, so success is a report with default fields.
        result = mpris::SelfTestReport{};
      }
    });
  } else {
    return std::string(kNoAction) + action;
  }
  // Checked before the result, which may still be the default report if the thread failed and
  // would then pass for success.
  if (failure) return *failure;
  return result;
}

std::optional<std::string> now_playing_set_artwork(webview::App* app, const std::optional<std::string>& png,
                                                   const std::string& color) {
  auto resolved = artwork::resolve(png, color);
  // An image or color that does not resolve ends the call here, before set_artwork is reached.
  if (auto* error = std::get_if<std::string>(&resolved)) return *error;
  // Handed to the operation thread by reference count, not copied.
  auto bytes = std::make_shared<const artwork::Bytes>(std::move(std::get<artwork::Bytes>(resolved)));
  return artwork::set_artwork(app, std::move(bytes));
}

// Waits for the clear like any other caller, but drops the error text, as there is no call to
// answer.
void shut_down() { (void)now_playing_clear(); }

void on_update(webview::Invoke& call) {
  answer(call, now_playing_update(call.app, call.arg<std::string>("title"), call.arg<bool>("isPlaying"),
                                  call.arg<double>("seconds")));
}

void on_clear(webview::Invoke& call) { answer(call, now_playing_clear()); }

void on_self_test(webview::Invoke& call) {
  // Only the presence of a self-test request counts here; without one, the action is refused
  // before it is looked at.
  auto report = now_playing_self_test(self_test::request().has_value(), call.arg<std::string>("action"));
  if (auto* error = std::get_if<std::string>(&report)) {
    call.reply.error(*error);
    return;
  }
  call.reply.ok(std::get<mpris::SelfTestReport>(report).toJson());
}

void on_set_artwork(webview::Invoke& call) {
  answer(call, now_playing_set_artwork(call.app, call.arg<std::optional<std::string>>("png"),
                                       call.arg<std::string>("color")));
}

}  // namespace tavrin::shell::now_playing
