// The NDI runtime's operations as the shell uses them: one interface over the runtime's function table, with
// what each operation answers when the runtime leaves its entry empty, and the texts at the boundary.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ndi/sdk.h"

namespace tavrin::shell::ndi {

struct FindSettings {
  std::optional<std::string> groups;
  std::optional<std::string> extra_ips;
};

struct SendSettings {
  std::string name;
  std::optional<std::string> groups;
};

struct RecvSettings {
  std::string name;
  std::string url;
  int32_t bandwidth = ffi::kBandwidthHighest;
};

struct Found {
  std::string name;
  std::string url;
  bool operator==(const Found&) const = default;
};

struct Listed {
  std::string name;
  std::string address;
  std::vector<std::string> groups;
  int32_t port = 0;
  bool operator==(const Listed&) const = default;
};

// The outcome of one receive call. A frame belongs to the runtime until it is given back with the matching
// free operation.
struct Captured {
  enum class Kind { Nothing, Video, Audio, Metadata, Error };
  Kind kind = Kind::Nothing;
  ffi::VideoFrameV2 video{};
  ffi::AudioFrameV3 audio{};
  ffi::MetadataFrame metadata{};
};

// Runtime objects; null is "none". Never passed back when null.
using Handle = void*;

// The loaded runtime. Every operation may run on any thread at once; the object keeps no changing state.
class NdiApi {
 public:
  virtual ~NdiApi() = default;
  virtual bool initialize() const = 0;
  virtual void destroy() const = 0;
  virtual std::string version() const = 0;
  virtual bool is_supported_cpu() const = 0;
  virtual Handle find_create(const FindSettings& settings) const = 0;
  virtual void find_destroy(Handle finder) const = 0;
  virtual std::vector<Found> find_sources(Handle finder) const = 0;
  virtual bool has_listener() const = 0;
  virtual Handle listener_create(const std::string& server) const = 0;
  virtual void listener_destroy(Handle listener) const = 0;
  virtual std::vector<Listed> listener_senders(Handle listener) const = 0;
  virtual Handle recv_create(const RecvSettings& settings) const = 0;
  virtual void recv_destroy(Handle receiver) const = 0;
  virtual Captured recv_capture(Handle receiver, uint32_t timeout_ms) const = 0;
  virtual void recv_free_video(Handle receiver, const ffi::VideoFrameV2& frame) const = 0;
  virtual void recv_free_audio(Handle receiver, const ffi::AudioFrameV3& frame) const = 0;
  virtual void recv_free_metadata(Handle receiver, const ffi::MetadataFrame& frame) const = 0;
  virtual bool recv_set_tally(Handle receiver, bool on_program, bool on_preview) const = 0;
  virtual int32_t recv_no_connections(Handle receiver) const = 0;
  virtual Handle send_create(const SendSettings& settings) const = 0;
  virtual void send_destroy(Handle sender) const = 0;
  virtual void send_video_async(Handle sender, const ffi::VideoFrameV2* frame) const = 0;
  virtual void send_audio(Handle sender, const ffi::AudioFrameV3& frame) const = 0;
  virtual void send_add_connection_metadata(Handle sender, const std::string& text) const = 0;
  virtual void send_clear_connection_metadata(Handle sender) const = 0;
  virtual std::pair<bool, bool> send_tally(Handle sender) const = 0;  // (on program, on preview)
  virtual int32_t send_no_connections(Handle sender) const = 0;
  virtual std::optional<std::pair<std::string, std::string>> send_source(Handle sender) const = 0;
  virtual Handle advertiser_create(const std::string& server) const = 0;
  virtual void advertiser_destroy(Handle advertiser) const = 0;
  virtual bool advertiser_add(Handle advertiser, Handle sender) const = 0;
  virtual bool advertiser_remove(Handle advertiser, Handle sender) const = 0;
};

using ApiHandle = std::shared_ptr<const NdiApi>;

// Why a runtime could not be loaded: `found` when some candidate file opened as a library.
struct LoadFailure {
  bool found = false;
};

class LoadedApi final : public NdiApi {
 public:
  // Opens one candidate file; the library closes again on every failure after it opened.
  static std::variant<std::shared_ptr<LoadedApi>, LoadFailure> open(const std::string& path);
  ~LoadedApi() override;
  LoadedApi(const LoadedApi&) = delete;
  LoadedApi& operator=(const LoadedApi&) = delete;

  bool initialize() const override;
  void destroy() const override;
  std::string version() const override;
  bool is_supported_cpu() const override;
  Handle find_create(const FindSettings& settings) const override;
  void find_destroy(Handle finder) const override;
  std::vector<Found> find_sources(Handle finder) const override;
  bool has_listener() const override { return extended_; }
  Handle listener_create(const std::string& server) const override;
  void listener_destroy(Handle listener) const override;
  std::vector<Listed> listener_senders(Handle listener) const override;
  Handle recv_create(const RecvSettings& settings) const override;
  void recv_destroy(Handle receiver) const override;
  Captured recv_capture(Handle receiver, uint32_t timeout_ms) const override;
  void recv_free_video(Handle receiver, const ffi::VideoFrameV2& frame) const override;
  void recv_free_audio(Handle receiver, const ffi::AudioFrameV3& frame) const override;
  void recv_free_metadata(Handle receiver, const ffi::MetadataFrame& frame) const override;
  bool recv_set_tally(Handle receiver, bool on_program, bool on_preview) const override;
  int32_t recv_no_connections(Handle receiver) const override;
  Handle send_create(const SendSettings& settings) const override;
  void send_destroy(Handle sender) const override;
  void send_video_async(Handle sender, const ffi::VideoFrameV2* frame) const override;
  void send_audio(Handle sender, const ffi::AudioFrameV3& frame) const override;
  void send_add_connection_metadata(Handle sender, const std::string& text) const override;
  void send_clear_connection_metadata(Handle sender) const override;
  std::pair<bool, bool> send_tally(Handle sender) const override;
  int32_t send_no_connections(Handle sender) const override;
  std::optional<std::pair<std::string, std::string>> send_source(Handle sender) const override;
  Handle advertiser_create(const std::string& server) const override;
  void advertiser_destroy(Handle advertiser) const override;
  bool advertiser_add(Handle advertiser, Handle sender) const override;
  bool advertiser_remove(Handle advertiser, Handle sender) const override;

  bool extended() const { return extended_; }

 private:
  LoadedApi(ffi::Table table, void* library, bool extended) : table_(table), library_(library), extended_(extended) {}
  // The entry as a function of type F, or null; entries of the extended part only on an extended table.
  template <class F>
  F entry(ffi::Entry index) const;

  ffi::Table table_;
  void* library_;
  bool extended_;
};

namespace api {
// An owned NUL-terminated copy with every NUL removed; never fails, never truncates.
std::string to_c(std::string_view text);
// The runtime's text: null is empty; invalid UTF-8 becomes U+FFFD.
std::string from_c(const char* text);
}  // namespace api

}  // namespace tavrin::shell::ndi
