// The NDI runtime's records and function table as this program calls them: fields in the runtime's order with
// natural alignment on x86-64, every offset pinned. Shared with the fake runtime of the tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrin::shell::ndi::ffi {

// Four-character codes: the first character in the lowest byte.
constexpr uint32_t fourcc(char a, char b, char c, char d) {
  // Each character goes through uint8_t first, so a char with its top bit set does not spread ones
  // over the higher bytes, and is then widened to unsigned, so the shift by 24 cannot reach a sign
  // bit. Example: 'R', 'G', 'B', 'X' are 0x52, 0x47, 0x42, 0x58 and give 0x58424752, which lies in
  // little-endian memory as the letters in reading order.
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) | (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}
inline constexpr uint32_t kRgbx = fourcc('R', 'G', 'B', 'X');
inline constexpr uint32_t kRgba = fourcc('R', 'G', 'B', 'A');
// Planar 32-bit float sound. The last letter is a lower-case p (0x70); with a capital (0x50) the
// code would be a different number and match no frame.
inline constexpr uint32_t kFltp = fourcc('F', 'L', 'T', 'p');

// Asks for RGBX when the video has no alpha and RGBA when it has, so both codes above must be
// handled by whoever reads the frames.
inline constexpr int32_t kColorRgbxRgba = 2;
inline constexpr int32_t kBandwidthHighest = 100;
inline constexpr int32_t kBandwidthAudioOnly = 10;
inline constexpr int32_t kFormatProgressive = 1;
// The time code the runtime makes itself.
inline constexpr int64_t kSynthesizeTimecode = INT64_MAX;

// The underlying type is fixed to int32_t because RecvCaptureFn returns these values as a plain
// int32_t.
enum FrameType : int32_t { kFrameNone = 0, kFrameVideo = 1, kFrameAudio = 2, kFrameMetadata = 3, kFrameError = 4 };

// The lone bool is followed by seven bytes of padding, because a pointer must start at a multiple
// of 8: 1 + 7 + 8 + 8 = 24.
struct FindCreate {
  bool show_local_sources;
  const char* groups;
  const char* extra_ips;
};
// The runtime's entries arrive as untyped pointers, so no compiler compares these records with the
// library's own. A field added, dropped or reordered here would make the runtime read the wrong
// bytes; the asserts turn that into a build error.
static_assert(sizeof(FindCreate) == 24);
static_assert(offsetof(FindCreate, show_local_sources) == 0);
static_assert(offsetof(FindCreate, groups) == 8);
static_assert(offsetof(FindCreate, extra_ips) == 16);

struct Source {
  const char* name;
  const char* url;
};
static_assert(sizeof(Source) == 16);
static_assert(offsetof(Source, name) == 0);
static_assert(offsetof(Source, url) == 8);

// The source is embedded by value, not pointed to, and takes bytes 0 to 15; that is why
// color_format starts at 16. Seven bytes of padding after the bool put recv_name at 32.
struct RecvCreateV3 {
  Source source;
  int32_t color_format;
  int32_t bandwidth;
  bool allow_video_fields;
  const char* recv_name;
};
static_assert(sizeof(RecvCreateV3) == 40);
static_assert(offsetof(RecvCreateV3, source) == 0);
static_assert(offsetof(RecvCreateV3, color_format) == 16);
static_assert(offsetof(RecvCreateV3, bandwidth) == 20);
static_assert(offsetof(RecvCreateV3, allow_video_fields) == 24);
static_assert(offsetof(RecvCreateV3, recv_name) == 32);

struct SendCreate {
  const char* name;
  const char* groups;
  // The two flags sit side by side at 16 and 17, and six bytes of tail padding round the record up
  // to 24.
  bool clock_video;
  bool clock_audio;
};
static_assert(sizeof(SendCreate) == 24);
static_assert(offsetof(SendCreate, name) == 0);
static_assert(offsetof(SendCreate, groups) == 8);
static_assert(offsetof(SendCreate, clock_video) == 16);
static_assert(offsetof(SendCreate, clock_audio) == 17);

// Used in both directions: RecvSetTallyFn reads it from the receiving side, SendGetTallyFn fills
// it on the sending side.
struct Tally {
  bool on_program;
  bool on_preview;
};
static_assert(sizeof(Tally) == 2);
static_assert(offsetof(Tally, on_program) == 0);
static_assert(offsetof(Tally, on_preview) == 1);

struct MetadataFrame {
  int32_t length;
  int64_t timecode;
  // May be null, so test it before making a string of it.
  const char* data;
};
static_assert(sizeof(MetadataFrame) == 24);
static_assert(offsetof(MetadataFrame, length) == 0);
static_assert(offsetof(MetadataFrame, timecode) == 8);
static_assert(offsetof(MetadataFrame, data) == 16);

// Seven four-byte fields end at 28, so four bytes stay empty before timecode at 32; four more
// follow the stride, from 52 to 55.
struct VideoFrameV2 {
  int32_t xres;
  int32_t yres;
  uint32_t fourcc;
  // The rate is a fraction, numerator then denominator: 30000 over 1001 is about 29.97 frames per
  // second.
  int32_t frame_rate_n;
  int32_t frame_rate_d;
  float picture_aspect_ratio;
  int32_t frame_format_type;
  int64_t timecode;
  uint8_t* data;
  // Bytes from one row to the next, which may exceed the visible row: 1920 RGBA pixels fill 7680
  // bytes, and anything beyond that is to be skipped, not shown.
  int32_t line_stride_in_bytes;
  const char* metadata;
  int64_t timestamp;
};
static_assert(sizeof(VideoFrameV2) == 72);
static_assert(offsetof(VideoFrameV2, xres) == 0);
static_assert(offsetof(VideoFrameV2, yres) == 4);
static_assert(offsetof(VideoFrameV2, fourcc) == 8);
static_assert(offsetof(VideoFrameV2, frame_rate_n) == 12);
static_assert(offsetof(VideoFrameV2, frame_rate_d) == 16);
static_assert(offsetof(VideoFrameV2, picture_aspect_ratio) == 20);
static_assert(offsetof(VideoFrameV2, frame_format_type) == 24);
static_assert(offsetof(VideoFrameV2, timecode) == 32);
static_assert(offsetof(VideoFrameV2, data) == 40);
static_assert(offsetof(VideoFrameV2, line_stride_in_bytes) == 48);
static_assert(offsetof(VideoFrameV2, metadata) == 56);
static_assert(offsetof(VideoFrameV2, timestamp) == 64);

struct AudioFrameV3 {
  int32_t sample_rate;
  int32_t no_channels;
  int32_t no_samples;
  int64_t timecode;
  uint32_t fourcc;
  uint8_t* data;
  // Bytes from the start of one channel to the start of the next: 480 tightly packed float samples
  // give 1920.
  int32_t channel_stride_in_bytes;
  const char* metadata;
  int64_t timestamp;
};
static_assert(sizeof(AudioFrameV3) == 64);
static_assert(offsetof(AudioFrameV3, sample_rate) == 0);
static_assert(offsetof(AudioFrameV3, no_channels) == 4);
static_assert(offsetof(AudioFrameV3, no_samples) == 8);
static_assert(offsetof(AudioFrameV3, timecode) == 16);
static_assert(offsetof(AudioFrameV3, fourcc) == 24);
static_assert(offsetof(AudioFrameV3, data) == 32);
static_assert(offsetof(AudioFrameV3, channel_stride_in_bytes) == 40);
static_assert(offsetof(AudioFrameV3, metadata) == 48);
static_assert(offsetof(AudioFrameV3, timestamp) == 56);

// One sender as a discovery server lists it; the unnamed words are not read.
struct ListedSender {
  // The unread members hold places. Without this pointer, name would move from 8 to 0 and every
  // later field would shift with it.
  const void* unread0;
  const char* name;
  const void* unread1;
  const char* address;
  int32_t port;
  int32_t unread2;
  // Points to group_count string pointers, so the count must be read along with it.
  const char* const* groups;
  uint32_t group_count;
  uint32_t unread3;
};
// The senders come as one array, so the size is also the step between entries. With a wrong size
// the first sender would still read correctly and the second would not.
static_assert(sizeof(ListedSender) == 56);
static_assert(offsetof(ListedSender, name) == 8);
static_assert(offsetof(ListedSender, address) == 24);
static_assert(offsetof(ListedSender, port) == 32);
static_assert(offsetof(ListedSender, groups) == 40);
static_assert(offsetof(ListedSender, group_count) == 48);

// The advertiser- and listener-create records: the discovery server's URL.
struct ServerCreate {
  const char* url;
};
static_assert(sizeof(ServerCreate) == 8);

// Entries of the function table that are read, by their number.
enum Entry : size_t {
  // The values are indexes into Table, not an ordinary enumeration: renumbering one calls a
  // different function with the wrong signature. Gaps are entries this program does not use.
  kInitialize = 0,
  kDestroy = 1,
  kVersion = 2,
  kIsSupportedCpu = 3,
  kFindCreateV2 = 5,
  kFindDestroy = 6,
  kSendCreate = 8,
  kSendDestroy = 9,
  kSendGetTally = 16,
  kSendGetNoConnections = 17,
  kSendClearConnectionMetadata = 18,
  kSendAddConnectionMetadata = 19,
  kRecvDestroy = 23,
  kRecvFreeMetadata = 27,
  kRecvSetTally = 29,
  kRecvGetNoConnections = 34,
  kFindGetCurrentSources = 43,
  kRecvFreeVideoV2 = 47,
  // The runtime may go on reading the pixels after this call returns, so the buffer must stay
  // unchanged until a later send call or the sender's destruction releases it.
  kSendVideoAsyncV2 = 51,
  kRecvCreateV3 = 84,
  kSendGetSourceName = 95,
  kSendAudioV3 = 96,
  // What a capture hands over must go back through the entry for its kind: video to 47, sound to
  // 102, metadata to 27.
  kRecvCaptureV3 = 101,
  kRecvFreeAudioV3 = 102,
  // Extended (v6.3) tables only.
  kAdvertiserCreate = 124,
  kAdvertiserDestroy = 125,
  kAdvertiserAddSender = 126,
  kAdvertiserDelSender = 127,
  kListenerCreate = 128,
  kListenerDestroy = 129,
  kListenerGetSenders = 132,
};
// Entries the table holds at least; an extended one reaches past the listener.
inline constexpr size_t kTableEntries = 124;
// The highest entry read is 132, so the table needs 133. Likewise 124 above covers entries 0 to
// 123 and stops just before the advertiser's; those must not be looked up in a basic table.
inline constexpr size_t kExtendedTableEntries = 133;

using Table = void* const*;

// The entries' signatures.
using InitializeFn = bool (*)();
using DestroyFn = void (*)();
using VersionFn = const char* (*)();
using IsSupportedCpuFn = bool (*)();
using FindCreateFn = void* (*)(const FindCreate*);
using FindDestroyFn = void (*)(void*);
using FindGetCurrentSourcesFn = const Source* (*)(void*, uint32_t*);
using ServerCreateFn = void* (*)(const ServerCreate*);
using HandleDestroyFn = void (*)(void*);
using ListenerGetSendersFn = const ListedSender* (*)(void*, uint32_t*);
using RecvCreateFn = void* (*)(const RecvCreateV3*);
using RecvDestroyFn = void (*)(void*);
using RecvCaptureFn = int32_t (*)(void*, VideoFrameV2*, AudioFrameV3*, MetadataFrame*, uint32_t);
using RecvFreeVideoFn = void (*)(void*, const VideoFrameV2*);
using RecvFreeAudioFn = void (*)(void*, const AudioFrameV3*);
using RecvFreeMetadataFn = void (*)(void*, const MetadataFrame*);
using RecvSetTallyFn = bool (*)(void*, const Tally*);
using RecvGetNoConnectionsFn = int32_t (*)(void*);
using SendCreateFn = void* (*)(const SendCreate*);
using SendDestroyFn = void (*)(void*);
using SendVideoAsyncFn = void (*)(void*, const VideoFrameV2*);
using SendAudioFn = void (*)(void*, const AudioFrameV3*);
using SendAddConnectionMetadataFn = void (*)(void*, const MetadataFrame*);
using SendClearConnectionMetadataFn = void (*)(void*);
using SendGetTallyFn = bool (*)(void*, Tally*, uint32_t);
using SendGetNoConnectionsFn = int32_t (*)(void*, uint32_t);
using SendGetSourceNameFn = const Source* (*)(void*);
using AdvertiserAddSenderFn = bool (*)(void*, void*, bool);
using AdvertiserDelSenderFn = bool (*)(void*, void*);

using LoadFn = const void* (*)();

}  // namespace tavrin::shell::ndi::ffi
