/*
 * Answers the web UI's self-test calls, gated on the process-wide request: without one, the query
 * commands answer false or null and the others an error. During a run the page can ask for the
 * check names, log its progress and have a page script evaluated; self_test_report then writes the
 * results and ends the process with the verdict as its exit code. Text is walked character by
 * character, so trimming, cutting and blanking work on whole characters.
 */
#include "self_test/commands.h"

#include <cstdlib>

#include "context/Config.h"
#include "host_info.h"
#include "now_playing/now_playing.h"
#include "player/player.h"
#include "player/text.h"
#include "self_test/log.h"
#include "self_test/report.h"
#include "self_test/request.h"
#include "self_test/watchdog.h"

namespace tavrin::shell::self_test {

namespace {

constexpr const char* kChecksVariable = "TAVRIN_DESKTOP_SELF_TEST_CHECKS";
constexpr std::string_view kStepPrefix = "self-test: ";
constexpr std::string_view kTapScript = "window.__tavrinSelfTestTap?.()";
constexpr std::string_view kNoFakeDevices = "no fake devices";
constexpr std::string_view kWebviewGone = "the web view is gone";
constexpr std::string_view kSpoutRefusal = "Spout runs on Windows only";
constexpr std::string_view kSyphonRefusal = "Syphon runs on macOS only";

// Decodes one scalar value of valid UTF-8 at `at`; returns it and advances `at`.
char32_t nextScalar(std::string_view text, size_t& at) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) return text[at++];
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for two, three or four bytes. For
  // C2 A0 the lead gives 2, and 2 << 6 | 0x20 is U+00A0.
  char32_t value = lead & (0x3F >> (length - 1));
  for (size_t i = 1; i < length && at + i < text.size(); ++i) value = (value << 6) | (byte(at + i) & 0x3F);
  at += length;
  return value;
}

// The White_Space property of Unicode.
bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trimWhiteSpace(std::string_view text) {
  size_t begin = 0;
  size_t end = 0;
  bool seen = false;
  for (size_t at = 0; at < text.size();) {
    size_t start = at;
    char32_t c = nextScalar(text, at);
    if (isWhiteSpace(c)) continue;
    if (!seen) begin = start;
    seen = true;
    // The end moves only past non-blank characters, so trailing blanks fall outside while inner
    // ones stay: " a b " gives begin 1 and end 4.
    end = at;
  }
  return seen ? text.substr(begin, end - begin) : std::string_view();
}

bool requested() { return request().has_value(); }

}  // namespace

std::optional<std::vector<std::string>> checks_from(std::string_view value) {
  std::vector<std::string> checks;
  while (true) {
    size_t comma = value.find(',');
    std::string_view piece = trimWhiteSpace(value.substr(0, comma));
    if (!piece.empty()) checks.emplace_back(piece);
    // The piece after the last comma is taken before this break, so "a, ,b" yields a and b, and an
    // empty value yields nothing.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  if (checks.empty()) return std::nullopt;
  return checks;
}

std::string clean_step(std::string_view step) {
  std::string cleaned;
  size_t count = 0;
  for (size_t at = 0; at < step.size() && count < kStepCharacters; ++count) {
    size_t start = at;
    char32_t c = nextScalar(step, at);
    // Tested on the decoded value, since the byte 0x82 inside the euro sign would look like a
    // control; U+0085, two bytes long, becomes one blank.
    bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    if (control) {
      cleaned += ' ';
    } else {
      cleaned.append(step.substr(start, at - start));
    }
  }
  return cleaned;
}

void self_test_requested(webview::Invoke& call) { call.reply.ok(requested()); }

void self_test_update_requested(webview::Invoke& call) {
  const auto& current = request();
  call.reply.ok(current.has_value() && current->update);
}

void self_test_checks(webview::Invoke& call) {
  const char* value = std::getenv(kChecksVariable);
  // The decoder in checks_from relies on valid UTF-8, so a value that is not valid answers null,
  // like an unset one.
  if (!requested() || value == nullptr || !player::text::valid_utf8(value)) return void(call.reply.ok(nullptr));
  auto checks = checks_from(value);
  call.reply.ok(checks ? webview::Json(*checks) : webview::Json(nullptr));
}

void self_test_progress(webview::Invoke& call) {
  if (!requested()) return void(call.reply.error(kNotRequested));
  // A line break in the step is a blank by now, so each step makes one log line.
  log(std::string(kStepPrefix) + clean_step(call.arg<std::string_view>("step")));
  call.reply.ok();
}

void self_test_media_tap(webview::Invoke& call) {
  if (!requested()) return void(call.reply.error(kNotRequested));
  if (!call.webview || call.webview->view == nullptr) return void(call.reply.error(kWebviewGone));
  // The script's own value is not waited for.
  webview::evaluateInPage(*call.webview, call.webview->page.load(), std::string(kTapScript));
  call.reply.ok(std::string(kNoFakeDevices));
}

void self_test_report(webview::Invoke& call) {
  const auto& current = request();
  if (!current) return void(call.reply.error(kNotRequested));
  auto results = call.arg<std::vector<CheckResult>>("results");
  std::string version = call.app ? host::host_info(*call.app)["appVersion"].get<std::string>()
                                 : std::string(context::kVersion);
  int code = write_report(*current, version, results);
  // exit_process runs no destructors, so both shut-downs are called by hand, after the report was
  // written or its failure logged. The call gets no reply on this path.
  now_playing::shut_down();
  if (call.app) player::shut_down(*call.app);
  exit_process(code);
}

void spout_self_test(webview::Invoke& call) {
  call.reply.error(requested() ? kSpoutRefusal : kNotRequested);
}

void syphon_self_test(webview::Invoke& call) {
  call.reply.error(requested() ? kSyphonRefusal : kNotRequested);
}

}  // namespace tavrin::shell::self_test
