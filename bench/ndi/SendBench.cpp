// `take` of a 1920×1080 frame into a running NDI publication (whose sender thread hands it to a runtime that
// does nothing), beside a memcpy of the frame into one of four buffers in turn measured first in the same
// process: a take is one copy of the frame, and "over_memcpy" says what the rest costs.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ndi_send/send.h"

namespace {

double memcpySeconds = 0;

// Asks for the buffer's whole 2 MiB pages in huge pages, as take's own buffers are: a baseline on small
// pages pays TLB misses the take does not, and would make the take look cheaper than its one copy.
void adviseHuge(std::vector<uint8_t>& buffer) {
  constexpr uintptr_t kHuge = uintptr_t(2) << 20;
  const auto start = reinterpret_cast<uintptr_t>(buffer.data());
  const uintptr_t from = (start + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t to = (start + buffer.capacity()) & ~(kHuge - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

// The baseline: the copy into one of four buffers in turn, the hand-over's working set, beyond what the caches
// keep.
void memcpyHdRotating(benchmark::State& state) {
  std::vector<uint8_t> pixels(size_t(1920) * 1080 * 4);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 31);
  std::vector<std::vector<uint8_t>> targets(4);
  for (auto& target : targets) {
    target.reserve(pixels.size());
    adviseHuge(target);
    target.resize(pixels.size());
  }
  size_t next = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::memcpy(targets[next].data(), pixels.data(), pixels.size());
    benchmark::DoNotOptimize(targets[next].data());
    next = (next + 1) % targets.size();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  memcpySeconds = seconds / double(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pixels.size()));
}
BENCHMARK(memcpyHdRotating)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

namespace ndi = tavrin::shell::ndi;
namespace ndi_send = tavrin::shell::ndi_send;

class QuietApi final : public ndi::NdiApi {
 public:
  bool initialize() const override { return true; }
  void destroy() const override {}
  std::string version() const override { return "bench"; }
  bool is_supported_cpu() const override { return true; }
  ndi::Handle find_create(const ndi::FindSettings&) const override { return nullptr; }
  void find_destroy(ndi::Handle) const override {}
  std::vector<ndi::Found> find_sources(ndi::Handle) const override { return {}; }
  bool has_listener() const override { return false; }
  ndi::Handle listener_create(const std::string&) const override { return nullptr; }
  void listener_destroy(ndi::Handle) const override {}
  std::vector<ndi::Listed> listener_senders(ndi::Handle) const override { return {}; }
  ndi::Handle recv_create(const ndi::RecvSettings&) const override { return nullptr; }
  void recv_destroy(ndi::Handle) const override {}
  ndi::Captured recv_capture(ndi::Handle, uint32_t) const override { return {}; }
  void recv_free_video(ndi::Handle, const ndi::ffi::VideoFrameV2&) const override {}
  void recv_free_audio(ndi::Handle, const ndi::ffi::AudioFrameV3&) const override {}
  void recv_free_metadata(ndi::Handle, const ndi::ffi::MetadataFrame&) const override {}
  bool recv_set_tally(ndi::Handle, bool, bool) const override { return true; }
  int32_t recv_no_connections(ndi::Handle) const override { return 0; }
  ndi::Handle send_create(const ndi::SendSettings&) const override { return const_cast<QuietApi*>(this); }
  void send_destroy(ndi::Handle) const override {}
  void send_video_async(ndi::Handle, const ndi::ffi::VideoFrameV2*) const override {}
  void send_audio(ndi::Handle, const ndi::ffi::AudioFrameV3&) const override {}
  void send_add_connection_metadata(ndi::Handle, const std::string&) const override {}
  void send_clear_connection_metadata(ndi::Handle) const override {}
  std::pair<bool, bool> send_tally(ndi::Handle) const override { return {false, false}; }
  int32_t send_no_connections(ndi::Handle) const override { return 0; }
  std::optional<std::pair<std::string, std::string>> send_source(ndi::Handle) const override { return std::nullopt; }
  ndi::Handle advertiser_create(const std::string&) const override { return nullptr; }
  void advertiser_destroy(ndi::Handle) const override {}
  bool advertiser_add(ndi::Handle, ndi::Handle) const override { return true; }
  bool advertiser_remove(ndi::Handle, ndi::Handle) const override { return true; }
};

void takeHd(benchmark::State& state) {
  auto state_ = std::make_shared<ndi::Ndi>([] { return std::optional<std::string>(); },
                                           [] { return ndi::runtime::LoadResult(ndi::ApiHandle(std::make_shared<QuietApi>())); },
                                           true);
  auto send = std::make_shared<ndi_send::NdiSend>("bench", state_);
  auto started = send->start("bench", 1920, 1080, 60, {});
  if (!started) return void(state.SkipWithError(started.error().c_str()));
  auto& publication = *started.value();
  std::vector<uint8_t> pixels(size_t(1920) * 1080 * 4);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 31);
  tavrin::shell::frames::FrameHeader header;
  header.width = 1920;
  header.height = 1080;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto taken = publication.take(header, pixels);
    benchmark::DoNotOptimize(taken);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pixels.size()));
  if (memcpySeconds > 0) state.counters["over_memcpy"] = seconds / double(state.iterations()) / memcpySeconds;
  publication.stop();
  state_->close_all();
}
BENCHMARK(takeHd)->Unit(benchmark::kMicrosecond);

}  // namespace


namespace {

// The same takes with no sender thread to hand frames to: each replaces the unread one.
void takeHdUnsent(benchmark::State& state) {
  auto state_ = std::make_shared<ndi::Ndi>([] { return std::optional<std::string>(); },
                                           [] { return ndi::runtime::LoadResult(ndi::ApiHandle(std::make_shared<QuietApi>())); },
                                           true);
  auto send = std::make_shared<ndi_send::NdiSend>("bench", state_, [](std::function<void()>) { return std::thread(); });
  auto started = send->start("bench", 1920, 1080, 60, {});
  if (!started) return void(state.SkipWithError(started.error().c_str()));
  auto& publication = *started.value();
  std::vector<uint8_t> pixels(size_t(1920) * 1080 * 4);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 31);
  tavrin::shell::frames::FrameHeader header;
  header.width = 1920;
  header.height = 1080;
  for (auto _ : state) benchmark::DoNotOptimize(publication.take(header, pixels));
  publication.stop();
}
BENCHMARK(takeHdUnsent)->Unit(benchmark::kMicrosecond);

}  // namespace
