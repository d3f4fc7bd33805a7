// The relay between the player's sink callbacks and a publication: the sink records, the callbacks the
// player calls on its own threads, and the thread that hands the newest frame to the send function.
#include <cstdio>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "player/media.h"
#include "player/publish.h"
#include "player/text.h"

namespace tavrin::shell::player::publish {

namespace {

std::mutex starterMutex;
std::function<void(std::function<void()>)> replacedStarter;  // guarded by starterMutex

void startThread(std::function<void()> body) {
  std::function<void(std::function<void()>)> starter;
  {
    std::lock_guard lock(starterMutex);
    // Copied out so that the starter runs without the lock.
    starter = replacedStarter;
  }
  if (starter) return starter(std::move(body));
  // Nobody joins the thread; the body has to own all it uses.
  std::thread(std::move(body)).detach();
}

// Relay thread: runs until the mailbox is closed and empty.
void relayLoop(const std::shared_ptr<Relay::Mailbox>& latest, const Send& send, Tally& tally, SpareBuffer& spare) {
  for (;;) {
    std::optional<frames::Frame> frame = latest->take(kRelayWake);
    // Closing is checked only when no frame came, so a frame already waiting at the close is still
    // sent.
    if (!frame) {
      if (latest->closed()) return;
      continue;
    }
    // Read now, because the frame is moved away in the next statement.
    const size_t length = frame->pixels.size();
    auto answer = (*send)(std::move(*frame));
    // Frees whatever the send left behind before a spare of the same length is allocated.
    frame.reset();
    // After the close no callback is left to take a spare.
    if (!latest->closed()) spare.prepare(length);
    // A failed send leaves the tally at its last values.
    if (!answer) {
      std::fprintf(stderr, "%s%s\n", kNotPublished, answer.error().c_str());
      continue;
    }
    const frames::PublishState& state = *answer;
    // Relaxed stores are enough: the two numbers guard no other data, though a reader may briefly
    // see a new `program` beside an old `preview`.
    if (!state.tally) {
      tally.program.store(-1, std::memory_order_relaxed);
      tally.preview.store(-1, std::memory_order_relaxed);
    } else {
      tally.program.store(state.tally->program ? 1 : 0, std::memory_order_relaxed);
      tally.preview.store(state.tally->preview ? 1 : 0, std::memory_order_relaxed);
    }
  }
}

// Zero becomes 1 and not the maximum: with `most` 30, 0 gives 1, 24 stays 24 and 60 gives 30.
uint32_t clamp(uint32_t value, uint32_t most) { return value == 0 ? 1 : std::min(value, most); }

TavrinPlayerPublishSink emptySink() {
  TavrinPlayerPublishSink sink;
  // Callbacks that a sink does not set stay null. The sizes must be written after this, or they
  // would be wiped.
  std::memset(&sink, 0, sizeof sink);
  sink.size = sizeof sink;
  sink.texture.size = sizeof sink.texture;
  return sink;
}

}  // namespace

void use_thread_starter_for_tests(std::function<void(std::function<void()> body)> starter) {
  std::lock_guard lock(starterMutex);
  replacedStarter = std::move(starter);
}

Result<std::unique_ptr<Relay>> Relay::start(Send send) {
  std::unique_ptr<Relay> relay(new Relay());
  relay->latest_ = std::make_shared<Mailbox>();
  relay->tally_ = std::make_shared<Tally>();
  relay->spare_ = std::make_shared<SpareBuffer>();
  try {
    // The thread shares the parts and not the `Relay` itself, so the relay can be destroyed while
    // a send is still under way.
    startThread([latest = relay->latest_, send = std::move(send), tally = relay->tally_, spare = relay->spare_] {
      relayLoop(latest, send, *tally, *spare);
    });
  } catch (const std::system_error& e) {
    // Returning destroys the relay, which closes a mailbox that no thread reads.
    return Error{std::string(kSpawnFailed) + text::os_error(e.code().value())};
  }
  return relay;
}

// Does not wait for the thread, so a player thread that releases a sink is not held up by a slow
// send.
Relay::~Relay() {
  // Null only if `start` threw before the mailbox was made.
  if (latest_) latest_->close();
}

std::optional<std::vector<uint8_t>> SpareBuffer::take(size_t length) {
  std::lock_guard lock(mutex_);
  // An empty buffer means that none waits, so length 0 must not count as a match. A buffer of
  // another length stays until `prepare` replaces it.
  if (length == 0 || buffer_.size() != length) return std::nullopt;
  return std::exchange(buffer_, {});
}

void SpareBuffer::prepare(size_t length) {
  {
    std::lock_guard lock(mutex_);
    if (length == 0 || buffer_.size() == length) return;
  }
  // Zero-filled, so that every page is mapped here rather than on the player's thread.
  std::vector<uint8_t> made(length);
  std::lock_guard lock(mutex_);
  std::swap(buffer_, made);
}

void offer_frame(Relay& relay, const TavrinPlayerFrame& frame) {
  // Compared in 64 bits, since a large width times 4 could wrap in 32 and pass as packed. A packed
  // frame of 960 by 540 has rows of 3840 bytes and a length of 2073600.
  if (frame.pixels == nullptr || uint64_t{frame.bytesPerRow} != uint64_t{frame.width} * 4) return;
  const size_t length = size_t{frame.bytesPerRow} * frame.height;
  frames::Frame copy;
  // A miss, as on the first frame or after a size change, costs an allocation on the player's
  // thread.
  if (auto spare = relay.spare()->take(length)) {
    copy.pixels = std::move(*spare);
    std::memcpy(copy.pixels.data(), frame.pixels, length);
  } else {
    copy.pixels.assign(frame.pixels, frame.pixels + length);
  }
  copy.width = frame.width;
  copy.height = frame.height;
  copy.source_width = frame.sourceWidth;
  copy.source_height = frame.sourceHeight;
  relay.latest()->offer(std::move(copy));
}

// An exception leaving a `noexcept` callback would end the process, so whatever the copy throws is
// caught here.
void on_frame(void* user, const TavrinPlayerFrame* frame, uint64_t) noexcept {
  if (user == nullptr || frame == nullptr) return;
  try {
    offer_frame(*static_cast<Relay*>(user), *frame);
  } catch (...) {
    // Out of memory for the copy: this frame is dropped, the next may fit.
  }
}

void on_hybrid_frame(void* user, const TavrinPlayerFrame* frame, uint64_t) noexcept {
  if (user == nullptr || frame == nullptr) return;
  try {
    offer_frame(*static_cast<Hybrid*>(user)->relay, *frame);
  } catch (...) {
  }
}

void on_copied(void* user, uint64_t time_stamp) noexcept {
  if (user == nullptr) return;
  try {
    static_cast<Hybrid*>(user)->target->copied(time_stamp);
  } catch (...) {
    // The publication's failure stays on this side of the player.
  }
}

// Expects a `Relay` as user data, so it fits copy sinks only; a shared sink carries a `Hybrid`.
void on_tally(void* user, int32_t* program, int32_t* preview) noexcept {
  if (user == nullptr || program == nullptr || preview == nullptr) return;
  const Tally& tally = *static_cast<Relay*>(user)->tally();
  *program = tally.program.load(std::memory_order_relaxed);
  *preview = tally.preview.load(std::memory_order_relaxed);
}

void on_release(void* user) noexcept { delete static_cast<Relay*>(user); }

// Also destroys the relay inside and drops one reference to the target; a `ViewShare` may still
// hold another.
void on_shared_release(void* user) noexcept { delete static_cast<Hybrid*>(user); }

TavrinPlayerPublishSink copy_sink(Relay* relay, int32_t target, uint32_t frames_per_second, uint32_t max_side) {
  TavrinPlayerPublishSink sink = emptySink();
  sink.user = relay;
  sink.mode = 0;
  sink.framesPerSecond = clamp(frames_per_second, kCopyRate);
  sink.maxSide = clamp(max_side, kLargestSide);
  sink.frame = &on_frame;
  // For the other targets the callback stays null and the stored tally is not read.
  if (target == TAVRIN_PLAYER_PUBLISH_NDI) sink.state = &on_tally;
  sink.released = &on_release;
  return sink;
}

TavrinPlayerPublishSink shared_sink(Hybrid* hybrid, const frames::SharedTexture& texture, uint32_t frames_per_second,
                                    uint32_t max_side) {
  TavrinPlayerPublishSink sink = emptySink();
  sink.user = hybrid;
  sink.mode = 1;
  sink.framesPerSecond = clamp(frames_per_second, kSharedRate);
  // Both limits are clamped here and not in the share: 1920 asked for becomes 960 in the sink.
  sink.maxSide = clamp(max_side, kLargestSide);
  sink.frame = &on_hybrid_frame;
  sink.texture = media::shared_record(texture);
  sink.copied = &on_copied;
  sink.released = &on_shared_release;
  return sink;
}

}  // namespace tavrin::shell::player::publish
