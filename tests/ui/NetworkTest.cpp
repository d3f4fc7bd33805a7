// The window's local-network settings, its network MIDI panel and its update check on Xvfb, driven through the
// page: the switches against the shell's own state and the ports they close, network MIDI against zeroconf and
// a Python UDP peer across a private network (in_namespaces.sh), the check against python3's HTTPS server.
#include <glib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "PanelPage.h"
#include "ZeroconfPeer.h"
#include "support/Peers.h"
#include "webview/Updater.h"

namespace tavrin::uiconn_test {
namespace {

using namespace std::chrono_literals;
using mdns_test::ZeroconfPeer;
using shell_test::Json;

// Whether nothing holds the UDP port on any address: the shell's sockets bind the wildcard address.
bool udpPortFree(int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

struct Switch {
  const char* id;       // the page's name for it: <id>-switch, <id>-switch-state
  const char* feature;  // the shell's
};
constexpr Switch kSwitches[] = {{"osc", "osc"}, {"link", "link"}, {"ndi", "ndi"}, {"network-midi", "networkMidi"}};

class UiNetwork : public ui_test::PanelPage {
 protected:
  // Which switches the shell holds on, by its feature names.
  Json shellSwitches() {
    return page(*main_, R"(
      const { invoke } = await import('./ipc.js');
      const state = await invoke('network_state');
      return Object.fromEntries(Object.entries(state).map(([feature, s]) => [feature, s.enabled]));)");
  }

  void turn(const std::string& id, bool on) {
    choose(id + "-switch", on);
    const std::string words = on ? "on" : "off";
    ASSERT_EQ(shows(id + "-switch-state", words), words) << id;
  }

  // Opens a network MIDI session on a port of the system's choice; that port.
  int openSession(const std::string& name = "") {
    choose("netmidi-name", name);
    click("netmidi-open");
    const std::string state = showing("netmidi-open-state", "open on port");
    EXPECT_EQ(state.rfind("open on port ", 0), 0u) << state;
    return page(*main_, "return Number(document.getElementById('netmidi-open-state').dataset.port);").get<int>();
  }

  // The lines of a list, without the text of their buttons.
  Json listed(const std::string& list) {
    return page(*main_, "return [...document.querySelectorAll('#" + list + " li')].map((li) => li.firstChild.textContent);");
  }
};

TEST_F(UiNetwork, TheFourSwitchesShowTheShellsStateAndEachTurnsOnlyItself) {
  openShell();
  for (const Switch& s : kSwitches) EXPECT_EQ(shows(std::string(s.id) + "-switch-state", "off"), "off") << s.id;
  EXPECT_EQ(shellSwitches(), Json::parse(R"({"osc": false, "link": false, "ndi": false, "networkMidi": false})"));
  for (const Switch& s : kSwitches) {
    SCOPED_TRACE(s.id);
    turn(s.id, true);
    Json wanted = Json::parse(R"({"osc": false, "link": false, "ndi": false, "networkMidi": false})");
    wanted[s.feature] = true;
    EXPECT_EQ(shellSwitches(), wanted);
    EXPECT_EQ(page(*main_, "return document.getElementById('" + std::string(s.id) + "-switch').checked;"), Json(true));
    turn(s.id, false);
    EXPECT_EQ(shellSwitches()[s.feature], Json(false));
  }

  // A reload turns every switch off in the shell, and the page says so.
  for (const Switch& s : kSwitches) turn(s.id, true);
  webkit_web_view_reload(main_->webview->view);
  waitForLoads("main", 2);
  waitForPanels();
  for (const Switch& s : kSwitches) EXPECT_EQ(shows(std::string(s.id) + "-switch-state", "off"), "off") << s.id;
  EXPECT_EQ(shellSwitches(), Json::parse(R"({"osc": false, "link": false, "ndi": false, "networkMidi": false})"));
}

TEST_F(UiNetwork, ASwitchTurnedOffClosesItsOwnPortsAndOffRefusalsAreShownInWords) {
  openShell();
  // Off, network MIDI opens nothing and the page says why.
  const std::string off = "networkMidi is off: turn it on in Settings to use the local network";
  click("netmidi-open");
  EXPECT_EQ(showing("netmidi-open-state", "could not"), "could not open: " + off);
  choose("netmidi-browse", true);
  EXPECT_EQ(showing("netmidi-browse-state", "could not"), "could not start looking: " + off);
  EXPECT_EQ(page(*main_, "return document.getElementById('netmidi-browse').checked;"), Json(false));
  click("netmidi-send");
  EXPECT_EQ(showing("netmidi-send-state", "open"), "open a session to send from");

  turn("osc", true);
  click("osc-recv-open");
  showing("osc-recv-state", "listening");
  const int oscPort = page(*main_, "return Number(document.getElementById('osc-recv-state').dataset.port);").get<int>();
  turn("network-midi", true);
  const int midiPort = openSession();
  ASSERT_GT(oscPort, 0);
  ASSERT_GT(midiPort, 0);
  EXPECT_FALSE(udpPortFree(oscPort));
  EXPECT_FALSE(udpPortFree(midiPort));

  // OSC off closes the OSC port and leaves the network MIDI session open.
  turn("osc", false);
  EXPECT_EQ(shows("osc-recv-state", "closed (OSC is off)"), "closed (OSC is off)");
  EXPECT_TRUE(udpPortFree(oscPort));
  EXPECT_FALSE(udpPortFree(midiPort));
  EXPECT_EQ(listed("netmidi-sessions"), Json::array({"port " + std::to_string(midiPort)}));

  turn("network-midi", false);
  EXPECT_EQ(shows("netmidi-open-state", "closed (Network MIDI is off)"), "closed (Network MIDI is off)");
  EXPECT_EQ(listed("netmidi-sessions"), Json::array());
  EXPECT_TRUE(udpPortFree(midiPort));

  // Bad send rows are refused by the page before anything is sent.
  turn("network-midi", true);
  openSession();
  struct Case {
    const char* port;
    const char* bytes;
    const char* says;
  };
  for (const Case& bad : {Case{"0", "90", "a peer needs an address and a port from 1 to 65535"},
                          Case{"9", "9g 10", "bytes are 2 hex digits each"},
                          Case{"9", "", "bytes are 2 hex digits each"}}) {
    clear("netmidi-send-state");
    choose("netmidi-send-port", bad.port);
    choose("netmidi-send-bytes", bad.bytes);
    click("netmidi-send");
    EXPECT_EQ(shows("netmidi-send-state", bad.says), bad.says) << bad.bytes;
  }
  // The shell refuses a peer it cannot send to, in its own words.
  choose("netmidi-send-host", "224.0.0.251");
  choose("netmidi-send-port", "5004");
  choose("netmidi-send-bytes", "90 3c 64");
  click("netmidi-send");
  EXPECT_EQ(showing("netmidi-send-state", "not sent"),
            "not sent: a Network MIDI peer is an IPv4 unicast address and a port from 1 to 65535");
}

// Inside in_namespaces.sh: this side holds md0 (192.168.77.1), zeroconf and the UDP peer the other side
// (192.168.77.2), with multicast between them.
TEST_F(UiNetwork, InAPrivateNetworkZeroconfsServiceIsListedAndThePagesPacketsReachItsUdpPeer) {
  if (std::getenv("TAVRIN_TEST_PRIVATE_NETWORK") == nullptr) {
    GTEST_SKIP() << "runs as uiconn.namespace.NetworkMidiPanel inside a private network namespace";
  }
  openShell();
  turn("network-midi", true);
  choose("netmidi-browse", true);
  EXPECT_EQ(shows("netmidi-browse-state", "looking: no service found"), "looking: no service found");

  ZeroconfPeer synth({"serve", "192.168.77.2", "Studio Synth", "5004", "studio-synth.local.", "model=X1"});
  ASSERT_TRUE(synth.waitFor("registered"));
  EXPECT_EQ(when("document.querySelectorAll('#netmidi-services li').length > 0",
                 "[...document.querySelectorAll('#netmidi-services li')].map((li) => li.firstChild.textContent)"),
            Json::array({"Studio Synth at 192.168.77.2:5004 (model=X1)"}));
  EXPECT_EQ(shows("netmidi-browse-state", "looking: 1 service found"), "looking: 1 service found");

  // The page's session, advertised under a name, is what zeroconf resolves.
  ZeroconfPeer watcher({"resolve", "192.168.77.2"});
  const int port = openSession("Tavrin Page");
  EXPECT_EQ(listed("netmidi-sessions"), Json::array({"port " + std::to_string(port) + ", advertised as \"Tavrin Page\""}));
  Json advert = Json::object();
  for (int lines = 0; lines < 50 && advert.value("name", "") != "Tavrin Page._midi2._udp.local."; ++lines) {
    auto line = watcher.waitFor("{\"addresses\"");
    ASSERT_TRUE(line) << "zeroconf did not resolve the page's advert";
    advert = Json::parse(*line);
  }
  EXPECT_EQ(advert["port"], port);
  EXPECT_EQ(advert["addresses"], Json::array({"192.168.77.1"}));

  // The service's own address fills the send row; the peer gets the bytes and sends them back.
  page(*main_, "[...document.querySelectorAll('#netmidi-services li')].find((li) => li.textContent.startsWith('Studio'))"
               ".querySelector('.netmidi-use').click(); return null;");
  EXPECT_EQ(page(*main_, "return [document.getElementById('netmidi-send-host').value, "
                         "document.getElementById('netmidi-send-port').value];"),
            Json::array({"192.168.77.2", "5004"}));
  choose("netmidi-send-bytes", "90 3c 64");
  click("netmidi-send");
  EXPECT_EQ(showing("netmidi-send-state", "sent"), "sent to 192.168.77.2:5004: 90 3c 64");
  const std::string from = "datagram 192.168.77.1:" + std::to_string(port) + " ";
  EXPECT_EQ(synth.waitFor("datagram"), from + "90 3c 64");
  EXPECT_NE(showing("netmidi-log", "from 192.168.77.2:5004: 90 3c 64").find("from 192.168.77.2:5004: 90 3c 64"),
            std::string::npos);

  // A send 2.5 s ahead does not leave before its time.
  choose("netmidi-send-bytes", "f0 7e 7f 06 01 f7");
  choose("netmidi-send-delay", "2500");
  click("netmidi-send");
  EXPECT_EQ(showing("netmidi-send-state", "queued"), "queued for 2500 ms from now to 192.168.77.2:5004: f0 7e 7f 06 01 f7");
  EXPECT_EQ(synth.waitFor("datagram", 1000ms), std::nullopt);
  EXPECT_EQ(synth.waitFor("datagram"), from + "f0 7e 7f 06 01 f7");

  // The page's browse finds its own advert too. The synth goes: the page's list follows.
  const std::string own = "Tavrin Page at 192.168.77.1:" + std::to_string(port);
  synth.say("quit");
  ASSERT_TRUE(synth.waitFor("unregistered"));
  const std::string lines = "[...document.querySelectorAll('#netmidi-services li')].map((li) => li.firstChild.textContent)";
  EXPECT_EQ(when(lines + ".join() === " + Json(own).dump(), lines), Json::array({own}))
      << page(*main_, "return " + textOf("netmidi-log") + ";").get<std::string>();
  EXPECT_EQ(page(*main_, "return " + textOf("netmidi-browse-state") + ";"), Json("looking: 1 service found"));
  EXPECT_NE(showing("netmidi-log", "lost Studio Synth").find("lost Studio Synth._midi2._udp.local."), std::string::npos);

  // The switch off withdraws the page's advert as well.
  turn("network-midi", false);
  EXPECT_TRUE(watcher.waitFor("removed Tavrin Page._midi2._udp.local.")) << "the advert was not withdrawn";
  watcher.say("quit");
}

TEST_F(UiNetwork, TheUpdateCheckShowsWhatTheEndpointOffersAndItsFailuresInWords) {
  std::optional<updates_test::Peers> peers;
  try {
    peers.emplace();
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  const auto keys = updates_test::makeKeys(peers->bench(), "release");
  updates_test::writeFile(peers->served("package"), "the next program");
  const std::string signature = updates_test::base64(updates_test::signFile(keys, peers->served("package")));
  const std::string endpoint = peers->url("latest.json");
  openShell([&](webview::Builder& builder, webview::Context& context) {
    context.config.plugins["updater"]["endpoints"] = Json::array({endpoint});
    // The shell's own updater, trusting the test's CA; it reads the same configuration entry as the shipped
    // one, which then finds its place taken.
    webview::UpdaterOverrides overrides;
    overrides.https.caFile = peers->caFile();
    builder.plugin(webview::updaterPlugin(overrides));
  });
  const std::string running = app_->package().version;
  EXPECT_EQ(shows("updates-running", running), running);
  EXPECT_EQ(shows("updates-configured", "an update address is configured."), "an update address is configured.");

  const auto manifest = [&](const std::string& version) {
    return Json{{"version", version}, {"notes", "Starts faster"}, {"date", "2026-12-01T06:00:00Z"},
                {"url", peers->url("package")}, {"signature", signature}}.dump();
  };
  Json missingVersion = Json::parse(manifest("99.1.0"));
  missingVersion.erase("version");
  struct Case {
    const char* what;
    std::optional<std::string> served;  // nothing: no manifest at the address
    std::string says;
    Json offer;
  };
  const Case cases[] = {
      {"a newer version", manifest("99.1.0"), "version 99.1.0 is offered",
       {{"version", "99.1.0"}, {"replaces", running}, {"published", "2026-12-01T06:00:00Z"}, {"notes", "Starts faster"}}},
      {"the running version", manifest(running), "no newer version is offered: this one is up to date", Json::object()},
      {"an older version", manifest("0.0.1"), "no newer version is offered: this one is up to date", Json::object()},
      {"no JSON", "<html>not a manifest</html>",
       "the check failed: the update manifest is not valid: it is not a JSON object", Json::object()},
      {"no version", missingVersion.dump(), "the check failed: the update manifest is not valid: \"version\" is missing",
       Json::object()},
      {"no manifest", std::nullopt, "the check failed: the server answered 404 for " + endpoint, Json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.served) {
      updates_test::writeFile(peers->served("latest.json"), *c.served);
    } else {
      std::filesystem::remove(peers->served("latest.json"));
    }
    clear("updates-state");
    click("updates-check");
    EXPECT_EQ(when(textOf("updates-state") + " !== '' && " + textOf("updates-state") + " !== 'checking…'",
                   textOf("updates-state")),
              Json(c.says));
    EXPECT_EQ(page(*main_, "return Object.fromEntries([...document.querySelectorAll('#updates-offer dd')]"
                           ".map((dd) => [dd.dataset.field, dd.textContent]));"),
              c.offer);
  }
}

}  // namespace
}  // namespace tavrin::uiconn_test
