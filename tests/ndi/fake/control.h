// The fake NDI runtime's control door for tests: reached with dlsym("fake_ndi_control") on the same library the
// shell loads. Senders and receivers of one process meet in it; tests inject sources, frames, errors and
// disconnects, and read a log of every call with the bytes of each record passed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fake_ndi {

struct Call {
  std::string name;                               // the runtime's function name
  std::vector<uint8_t> bytes;                     // the record passed, as it was
  std::vector<std::optional<std::string>> texts;  // the record's text fields in order; null is none
  uint64_t handle = 0;                            // the object the call was about, when it has one
};

struct VideoSpec {
  uint32_t fourcc = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;
  std::vector<uint8_t> data;  // copied; the frame's data pointer is null when `null_data`
  bool null_data = false;
};

struct AudioSpec {
  uint32_t fourcc = 0;
  int32_t sample_rate = 0;
  int32_t channels = 0;
  int32_t samples = 0;
  int32_t stride = 0;  // bytes between channels
  std::vector<float> data;
  bool null_data = false;
};

struct ListedSpec {
  std::string name;
  std::string address;
  int32_t port = 0;
  std::vector<std::string> groups;
  bool null_groups = false;
};

struct Control {
  void (*reset)();
  std::vector<Call> (*calls)();
  void (*set_version)(const std::string& version, bool null_version);
  void (*set_supported)(bool cpu, bool initialize);
  // A source the finder lists without a sender behind it; a null name or URL when absent.
  void (*add_source)(const std::optional<std::string>& name, const std::optional<std::string>& url);
  void (*set_listed)(const std::vector<ListedSpec>& senders);
  // Whether receivers of the source see a connection (every source starts connected).
  void (*set_connected)(const std::string& source, bool connected);
  // To every receiver of the source; false when it has none.
  bool (*push_video)(const std::string& source, const VideoSpec& frame);
  bool (*push_audio)(const std::string& source, const AudioSpec& frame);
  bool (*push_metadata)(const std::string& source, const std::string& text);
  bool (*push_error)(const std::string& source);
  // Frames handed to the caller and not yet given back.
  int64_t (*outstanding)();
  // Receivers that exist, in all or for one source name.
  size_t (*receivers)(const std::optional<std::string>& source);
  // Tally last set by a receiver of the source (on program, on preview).
  std::pair<bool, bool> (*receiver_tally)(const std::string& source);
  // The machine name senders appear under: "HOST (name)".
  std::string (*host)();
  // Captures answered so far by receivers of the source.
  uint64_t (*captures)(const std::string& source);
};

using ControlFn = const Control* (*)();

}  // namespace fake_ndi
