// What the media-player entry sends is read alike by sd-bus (busctl) and by GDBus clients (playerctl): the
// characters one of them would refuse or cut at reach both as U+FFFD.
#include <gtest/gtest.h>

#include <string>

#include "now_playing/mpris.h"
#include "now_playing/mpris_state.h"
#include "support/SessionBus.h"

namespace tavrin::trust_test {
namespace {

namespace mpris = shell::now_playing::mpris;
using session_test::SessionBus;

// The command's standard output and error, with its exit status as the last line.
std::string ran(const std::string& command) {
  std::string out = session_test::commandOutput(command + " 2>&1; echo \"status $?\"");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

const std::string kBusctl = "busctl --address=\"$DBUS_SESSION_BUS_ADDRESS\" get-property org.mpris.MediaPlayer2.tavrin "
                            "/org/mpris/MediaPlayer2 org.mpris.MediaPlayer2.Player ";
const std::string kPlayerctl = "playerctl --player=tavrin ";

TEST(NowPlayingText, TitlesEveryClientWouldRefuseOrCutReachBusctlAndPlayerctlWithAReplacement) {
  SessionBus bus;
  mpris::Controller controller;
  struct Case {
    const char* name;
    std::string title;
    std::string read;  // as both clients read it
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"U+FFFF", "a\uFFFF" "b", "a\uFFFD" "b"},
      {"U+FDD0", "a\uFDD0" "b", "a\uFFFD" "b"},
      {"NUL", "a\0b"s, "a\uFFFD" "b"},
      {"U+FFFE and the last two of plane 16, and U+FDEF", "\uFFFE" "x\U0010FFFE\U0010FFFF\uFDEF",
       "\uFFFD" "x\uFFFD\uFFFD\uFFFD"},
      {"characters beside the noncharacters stay", "\uFDCF\uFDF0\uFFFD\U0001FFFD", "\uFDCF\uFDF0\uFFFD\U0001FFFD"},
  };
  double seconds = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mpris::update_now(controller, nullptr, {c.title, seconds++, true});
    EXPECT_EQ(ran(kPlayerctl + "metadata title"), c.read + "\nstatus 0");
    // busctl writes every byte past ASCII in octal.
    std::string octal;
    for (unsigned char byte : c.read) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\%03o", byte);
      octal += byte < 0x80 ? std::string(1, static_cast<char>(byte)) : std::string(escaped);
    }
    const std::string metadata = ran(kBusctl + "Metadata");
    EXPECT_NE(metadata.find("\"xesam:title\" s \"" + octal + "\""), std::string::npos) << metadata;
    EXPECT_NE(metadata.find("status 0"), std::string::npos) << metadata;
  }
  mpris::clear_now(controller);
}

TEST(NowPlayingText, BusTextKeepsValidTextAndReplacesEachBadCharacterOnce) {
  using shell::now_playing::mpris_state::bus_text;
  using namespace std::string_literals;
  EXPECT_EQ(bus_text("plain \u00e9\u4e2d\U0001F600"), "plain \u00e9\u4e2d\U0001F600");
  EXPECT_EQ(bus_text("\0\0"s), "\uFFFD\uFFFD");
  EXPECT_EQ(bus_text("\xFF\uFFFF"), "\uFFFD\uFFFD") << "invalid UTF-8 and a noncharacter side by side";
  EXPECT_EQ(bus_text("\U0008FFFE"), "\uFFFD");
  EXPECT_EQ(bus_text(""), "");
}

}  // namespace
}  // namespace tavrin::trust_test
