// What the web UI learns about the build it runs (host information) and the machine (device information).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "webview/App.h"

namespace tavrin::shell {

namespace host {

inline constexpr std::string_view kArch = "x64";
inline constexpr std::string_view kChannel = "nightly";
inline constexpr std::string_view kOs = "linux";

// {"appVersion","arch","channel","os","updatesConfigured","variant"} in this order.
webview::OrderedJson host_info(std::string_view version, const webview::Json& plugins);
webview::OrderedJson host_info(const webview::App& app);

}  // namespace host

namespace device {

inline constexpr size_t kModelCharacters = 128;

// Where the machine is read from; tests point these at fixtures.
struct Sources {
  std::string meminfo = "/proc/meminfo";
  std::string productName = "/sys/class/dmi/id/product_name";
  std::function<std::optional<uint64_t>()> processors;  // none: the processors this process may use
};

// The processors in this process's affinity mask; nothing when it cannot be had.
std::optional<uint64_t> available_processors();
// The first qualifying "MemTotal:" line of a meminfo text, in bytes; nothing when none qualifies or it is 0.
std::optional<uint64_t> memory_bytes(std::string_view meminfo);
// The firmware's product name cleaned of NULs, surrounding white space and placeholders, at most 128
// characters; nothing when nothing useful is left or the text is not UTF-8.
std::optional<std::string> clean_model(std::string_view productName);

// {"logicalCoreCount","memoryBytes","model"} in this order, each only when known. Never fails.
webview::OrderedJson read_device_info(const Sources& sources = {});

}  // namespace device

}  // namespace tavrin::shell
