/*
 * Carries event texts from the player's threads to the page. EventQueue::push cleans a text, acts
 * on the few kinds the shell handles itself, and puts it in a bounded TextChannel that refuses
 * texts when full. The detached dispatcher thread takes them out, shows them to the audio and MIDI
 * observers and passes them to the page through PageFeed, which counts what the page was too slow
 * to get and reports it later. The dispatcher ends when the last Sender is gone and the queue is
 * empty.
 */
#include "player/events.h"

#include <system_error>
#include <thread>

#include "player/audio.h"
#include "player/midi.h"
#include "player/player.h"
#include "player/text.h"
#include "webview/Panic.h"
#include "webview/StrictJson.h"

namespace tavrin::shell::player::events {

namespace {

constexpr std::string_view kDispatcherName = "tavrin-player-events";
// Linux keeps at most 15 bytes of a thread's name and refuses a longer one.
constexpr std::string_view kQuotedFrameTime = "\"frameTime\"";
constexpr std::string_view kQuotedWindowClosed = "\"windowClosed\"";
constexpr std::string_view kQuotedFrameRoute = "\"frameRoute\"";

using webview::Json;

// The three totals of a "frameTime" event: each an unsigned 64-bit JSON integer, all required.
std::optional<FrameCounts> readFrameTime(const Json& event) {
  FrameCounts counts;
  for (auto [key, field] : {std::pair{"frames", &counts.frames}, std::pair{"presented", &counts.presented},
                            std::pair{"skipped", &counts.skipped}}) {
    auto found = event.find(key);
    // A negative or fractional number, such as -1 or 5.0, is refused too; totals already read are
    // then thrown away with counts.
    if (found == event.end() || !found->is_number_unsigned()) return std::nullopt;
    *field = found->get<uint64_t>();
  }
  return counts;
}

}  // namespace

// One state shared by both ends. A senders count of 0 ends the channel for the receiver, and
// receiverAlive false ends it for the senders; refused is atomic so it can be read without the
// lock.
struct TextChannel::Shared {
  explicit Shared(size_t capacity) : capacity(capacity) {}
  const size_t capacity;
  std::mutex mutex;
  std::condition_variable ready;
  // Guarded by mutex.
  std::deque<std::string> texts;
  size_t senders = 0;
  bool receiverAlive = true;
  std::atomic<uint64_t> refused{0};
};

TextChannel::Sender::Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
  std::lock_guard lock(shared_->mutex);
  shared_->senders++;
}

// Goes through the counting constructor, so a copy keeps the channel open like its source, which
// must still hold its channel.
TextChannel::Sender::Sender(const Sender& other) : Sender(other.shared_) {}

TextChannel::Sender::~Sender() {
  if (!shared_) return;  // moved from
  bool last = false;
  {
    // The count drops under the mutex, so a receiver cannot test its wait condition and then miss
    // the wake-up that follows.
    std::lock_guard lock(shared_->mutex);
    last = --shared_->senders == 0;
  }
  if (last) shared_->ready.notify_all();
}

// Does not wait for room: a full queue refuses the new text and keeps the older ones. Only that
// case counts in refused; a receiver that is gone gives false without counting.
bool TextChannel::Sender::try_send(std::string text) {
  if (!shared_) return false;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->receiverAlive) return false;
    if (shared_->texts.size() >= shared_->capacity) {
      shared_->refused.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    shared_->texts.push_back(std::move(text));
  }
  shared_->ready.notify_one();
  return true;
}

TextChannel::Receiver::Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

TextChannel::Receiver::~Receiver() {
  if (!shared_) return;  // moved from
  std::lock_guard lock(shared_->mutex);
  shared_->receiverAlive = false;
  shared_->texts.clear();
}

std::optional<std::string> TextChannel::Receiver::recv() {
  std::unique_lock lock(shared_->mutex);
  // The last sender leaving does not discard texts: those queued are handed out first, and nothing
  // is returned once the queue is empty.
  shared_->ready.wait(lock, [&] { return !shared_->texts.empty() || shared_->senders == 0; });
  if (shared_->texts.empty()) return std::nullopt;
  std::string text = std::move(shared_->texts.front());
  shared_->texts.pop_front();
  return text;
}

std::optional<std::string> TextChannel::Receiver::recv_for(std::chrono::milliseconds timeout, bool& ended) {
  std::unique_lock lock(shared_->mutex);
  shared_->ready.wait_for(lock, timeout, [&] { return !shared_->texts.empty() || shared_->senders == 0; });
  ended = shared_->texts.empty() && shared_->senders == 0;
  if (shared_->texts.empty()) return std::nullopt;
  std::string text = std::move(shared_->texts.front());
  shared_->texts.pop_front();
  return text;
}

uint64_t TextChannel::Receiver::refused() const { return shared_->refused.load(std::memory_order_relaxed); }

std::pair<TextChannel::Sender, TextChannel::Receiver> TextChannel::bounded(size_t capacity) {
  auto shared = std::make_shared<Shared>(capacity);
  return {Sender(shared), Receiver(shared)};
}

EventQueue::EventQueue(Sender sender, WindowClosed on_window_closed, FrameRoute on_frame_route)
    : sender_(std::move(sender)),
      on_window_closed_(std::move(on_window_closed)),
      on_frame_route_(std::move(on_frame_route)) {}

// Acting comes before sending, so the frame totals and callbacks do not depend on room in the
// channel. A text that fails to parse is still forwarded.
void EventQueue::push(std::string_view bytes) noexcept {
  try {
    std::string text = text::lossy_utf8(bytes);
    // Only texts that name one of the three kinds in quotes are worth parsing.
    if (text.find(kQuotedFrameTime) != std::string::npos || text.find(kQuotedWindowClosed) != std::string::npos ||
        text.find(kQuotedFrameRoute) != std::string::npos) {
      auto event = webview::parseRefusingRepeatedKeys(text);
      if (event && event->is_object()) {
        auto kind = event->find("kind");
        if (kind != event->end() && kind->is_string()) act(kind->get_ref<const std::string&>(), *event, text);
      }
    }
    if (!sender_.try_send(std::move(text))) dropped_.fetch_add(1, std::memory_order_relaxed);
  } catch (...) {
    // Nothing may reach the player's thread; a text that could not be handled counts as dropped.
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
}

// Runs on the thread that called push, so the callbacks do too; an exception from one is caught
// there and the text counts as dropped.
void EventQueue::act(const std::string& kind, const webview::Json& event, const std::string& text) {
  if (kind == "frameTime") {
    if (auto counts = readFrameTime(event)) {
      frames_.fetch_add(counts->frames, std::memory_order_relaxed);
      presented_.fetch_add(counts->presented, std::memory_order_relaxed);
      skipped_.fetch_add(counts->skipped, std::memory_order_relaxed);
    }
  } else if (kind == "windowClosed") {
    if (on_window_closed_) on_window_closed_();
  } else if (kind == "frameRoute") {
    if (on_frame_route_) on_frame_route_(text);
  }
}

void EventQueue::push_diagnostic(std::string_view level, std::string_view message) noexcept {
  try {
    push(diagnostic_text(level, message));
  } catch (...) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
}

FrameCounts EventQueue::frame_counts() const {
  // Three separate loads: a reader may see one event's frames before its presented and skipped are
  // added.
  return {frames_.load(std::memory_order_relaxed), presented_.load(std::memory_order_relaxed),
          skipped_.load(std::memory_order_relaxed)};
}

void on_event(void* user, const char* text, size_t length) noexcept {
  if (user == nullptr || text == nullptr) return;
  static_cast<EventQueue*>(user)->push(std::string_view(text, length));
}

std::string diagnostic_text(std::string_view level, std::string_view message) {
  // nlohmann keeps object keys sorted, which is the order the event's keys take.
  Json event = {{"kind", "diagnostic"}, {"level", std::string(level)}, {"message", std::string(message)}, {"version", 1}};
  // The replace handler swaps invalid UTF-8 for a replacement character, where the default would
  // throw.
  return event.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string missed_message(uint64_t count) {
  return "the page fell behind and missed " + std::to_string(count) + (count == 1 ? " player event" : " player events");
}

void observe(const Observer& observer, std::string_view text) {
  auto state = observer.state.lock();
  if (!state) return;
  audio::observe(state, text);
  auto service = observer.midi.lock();
  midi::observe(state->midi, service.get(), text);
}

namespace {

// Hands texts to the page's channel without letting a page that does not run them pile them up.
class PageFeed {
 public:
  PageFeed(Receiver& receiver, std::shared_ptr<PageChannel> page) : receiver_(receiver), page_(std::move(page)) {}

  void forward(std::string text) {
    auto channel = current();
    if (!channel) return;
    if (channel->backlog() >= kPageBacklog) {
      missed_++;
      return;
    }
    // Reported before the text, so the page hears of a gap ahead of what follows it.
    report(*channel);
    // A failed send is ignored: the next text goes as usual.
    channel->send(Json(std::move(text)));
  }

  // Tells the page what it missed once it has caught up.
  void report() {
    if (auto channel = current()) return report(*channel);
    reported_ = missed_ + receiver_.refused();  // without a page there is nobody to tell
  }

  bool owesReport() const { return missed_ + receiver_.refused() > reported_; }

 private:
  std::optional<webview::Channel> current() {
    // The channel is copied out under the lock, so this lock is not held while sending.
    std::lock_guard lock(page_->mutex);
    return page_->channel;
  }

  void report(webview::Channel& channel) {
    if (!owesReport() || channel.backlog() > kPageBacklog / 4) return;
    // Refusals can go on while this runs, so the total is read once. With 5 missed, 2 refused and
    // 4 reported, the page is told of 3, and reported_ becomes 7 only if the send worked;
    // otherwise the report stays owed.
    const uint64_t total = missed_ + receiver_.refused();
    if (channel.send(Json(diagnostic_text("warn", missed_message(total - reported_))))) reported_ = total;
  }

  Receiver& receiver_;
  std::shared_ptr<PageChannel> page_;
  uint64_t missed_ = 0;
  uint64_t reported_ = 0;
};

constexpr std::chrono::milliseconds kCatchUpPoll{100};

}  // namespace

Status spawn_dispatcher(Receiver receiver, std::shared_ptr<PageChannel> page, Observer observer) {
  try {
    std::thread thread([receiver = std::move(receiver), page = std::move(page), observer = std::move(observer)]() mutable {
      webview::nameThisThread(kDispatcherName);
      PageFeed feed(receiver, std::move(page));
      for (;;) {
        std::optional<std::string> text;
        // While a report is owed the wait is cut to 100 ms so it can be retried; otherwise the
        // thread sleeps until a text or the end comes.
        if (feed.owesReport()) {
          // Nothing may come for a while: the report must not wait for the next event.
          bool ended = false;
          text = receiver.recv_for(kCatchUpPoll, ended);
          if (ended) break;
          if (!text) {
            feed.report();
            continue;
          }
        } else {
          text = receiver.recv();
          if (!text) break;
        }
        // Observed first because forward takes the text away; the observers thus also see texts
        // the page misses.
        observe(observer, *text);
        feed.forward(std::move(*text));
      }
    });
    // Nobody joins the thread, so the receiver, page and observer were moved into the lambda to
    // live as long as it runs.
    thread.detach();
  } catch (const std::system_error& e) {
    return Error{text::os_error(e.code().value())};
  }
  return done();
}

}  // namespace tavrin::shell::player::events
