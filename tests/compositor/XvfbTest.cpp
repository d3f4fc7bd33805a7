// The compositor in a real window under Xvfb: its widget tree, realizing its GL area (on the machine's
// GLX, or on the fake table where a test needs what llvmpipe lacks), and the sink events of a scripted
// player as the main thread applies them.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "CompositorFixture.h"

namespace tavrin::compositor_test {
namespace {

using CompositorXvfb = CompositorFixture;

// The one placement these tests hand to attached(); no test compares its numbers.
const shell::player::view::Frame kFrame{10, 20, 320, 180, 1};

TEST_F(CompositorXvfb, InstallPutsTheFirstWebviewOverTheGlAreaAndLeavesEarlierChildren) {
  auto& window = openWindow();
  GtkWidget* label = gtk_label_new("before");
  gtk_box_pack_start(GTK_BOX(window.content), label, FALSE, FALSE, 0);
  // gtk_box_pack_start puts the label after what the box already holds, so it is moved to the
  // front. That gives install() an earlier child to leave alone while it takes the web view out
  // from behind it.
  gtk_box_reorder_child(GTK_BOX(window.content), label, 0);
  GtkWidget* webview = GTK_WIDGET(window.webview->view);
  install(window);

  // The list is a fresh copy but its widgets stay the box's, so only the list is freed. Two
  // children, the label and an overlay, show that the overlay took the web view's place in the
  // box.
  GList* children = gtk_container_get_children(GTK_CONTAINER(window.content));
  ASSERT_EQ(g_list_length(children), 2u);
  EXPECT_EQ(children->data, label);
  GtkWidget* overlay = GTK_WIDGET(children->next->data);
  g_list_free(children);
  ASSERT_TRUE(GTK_IS_OVERLAY(overlay));
  // For an overlay, gtk_bin_get_child answers the main child, which is drawn beneath the others.
  // The web view, being inside the overlay but not this child, therefore lies over the GL area.
  GtkWidget* area = gtk_bin_get_child(GTK_BIN(overlay));
  ASSERT_TRUE(GTK_IS_GL_AREA(area));
  EXPECT_FALSE(gtk_gl_area_get_has_alpha(GTK_GL_AREA(area)));
  // Rendered on every draw, so that a new frame can ask for a draw of its own region only.
  EXPECT_TRUE(gtk_gl_area_get_auto_render(GTK_GL_AREA(area)));
  EXPECT_EQ(gtk_widget_get_parent(webview), overlay);
  // With pass-through on, input over the web view would go to the GL area beneath it and the page
  // would stop answering.
  EXPECT_FALSE(gtk_overlay_get_overlay_pass_through(GTK_OVERLAY(overlay), webview));
  EXPECT_EQ(compositor::webview_widget(), webview);
  EXPECT_EQ(inspect().area, area);

  // The box holds no web view of its own any more.
  EXPECT_EQ(compositor::install(*app_, window), std::string("the window's box holds no webview"));
}

TEST_F(CompositorXvfb, TheMachinesGlxLoadsAndOffersWhatItFound) {
  // Null selects the machine's own loader instead of the fake table. It is set before install(),
  // so that the area is realized with it.
  compositor::use_gl_loader(nullptr);
  auto& window = openWindow();
  install(window);
  auto context = compositor::context();
  ASSERT_TRUE(context.has_value());
  // The context holds either the caps or the text of a failure. The message after << is evaluated
  // only when the assertion fails, so std::get<std::string> is not reached while the caps are
  // held, where it would throw.
  ASSERT_TRUE(std::holds_alternative<compositor::Caps>(*context)) << std::get<std::string>(*context);
  const auto caps = std::get<compositor::Caps>(*context);
  std::printf("GLX under Xvfb: memory objects %d, semaphores %d, modifiers %zu, device UUID %d\n", caps.memory_fd,
              caps.semaphore_fd, caps.modifiers.size(), caps.device_uuid.has_value());
  // What the driver offers differs between machines, so these two go into the test report and are
  // not asserted; the checks below follow from whichever values were found.
  RecordProperty("memory_fd", caps.memory_fd);
  RecordProperty("semaphore_fd", caps.semaphore_fd);
  // GLX has no EGL: dma-bufs are never offered there.
  EXPECT_TRUE(caps.modifiers.empty());
  EXPECT_EQ(caps.device_uuid.has_value(), caps.memory_fd);
  const auto in = inspect();
  EXPECT_TRUE(in.has_gl);
  EXPECT_EQ(in.caps, caps);
  EXPECT_NE(in.read_framebuffer, 0u);
  EXPECT_NE(in.draw_framebuffer, 0u);
  EXPECT_NE(in.readback_buffer, 0u);

  auto sink = compositor::sink_target();
  ASSERT_TRUE(sink.ok()) << sink.error();
  // The copy route is present in both cases and comes last. With memory objects there are two
  // routes and copy is at index 1; without them it stands alone at index 0.
  EXPECT_EQ((*sink)->routeCount, caps.memory_fd ? 2u : 1u);
  EXPECT_EQ((*sink)->routes[(*sink)->routeCount - 1], TAVRIN_PLAYER_ROUTE_COPY);
  // The user pointer is no address: it carries the generation as a number. Callbacks hand it back,
  // which is how a later drain can tell events of an earlier generation from current ones.
  EXPECT_EQ(reinterpret_cast<uintptr_t>((*sink)->user), sink::generation());
  EXPECT_EQ((*sink)->hostFlag, caps.memory_fd && caps.semaphore_fd ? 1u : 0u);
}

TEST_F(CompositorXvfb, AFailedRealizeAnswersItsTextAndMakesNoGlObjects) {
  compositor::use_gl_loader([](bool) -> player::Result<compositor::gl::Gl> { return player::Error{"glFlush is missing"}; });
  auto& window = openWindow();
  install(window);
  EXPECT_EQ(compositor::context(), compositor::Context(std::string("glFlush is missing")));
  auto sink = compositor::sink_target();
  ASSERT_FALSE(sink.ok());
  EXPECT_EQ(sink.error(), "glFlush is missing");
  const auto in = inspect();
  EXPECT_FALSE(in.has_gl);
  EXPECT_EQ(in.read_framebuffer, 0u);
  EXPECT_EQ(in.readback_buffer, 0u);
  // An empty list shows that no object was generated at all, rather than generated and then
  // cleaned up.
  EXPECT_TRUE(fake().generated.empty());
}

TEST_F(CompositorXvfb, WithoutTheCompositorEveryCallerHearsSo) {
  auto sink = compositor::sink_target();
  ASSERT_FALSE(sink.ok());
  EXPECT_EQ(sink.error(), "the preview's GL area is not in the window");
  // The qualified call answers an optional, empty while nothing is installed. The fixture's own
  // inspect() gives the value itself, so it is of no use here.
  EXPECT_FALSE(compositor::inspect().has_value());
  // Nothing happens, but the generations still move on.
  const uint64_t before = compositor::generation();
  compositor::reset();
  compositor::shut_down();
  EXPECT_EQ(compositor::generation(), before + 2);
}

TEST_F(CompositorXvfb, AttachingTwiceTicksOnceAndTheTickStopsOnceDetached) {
  auto& window = openWindow();
  install(window);
  startPlayer();
  compositor::attached(kFrame);
  const auto first = inspect();
  ASSERT_TRUE(first.tick.has_value());
  EXPECT_TRUE(first.visible);
  // The value is 2 from attaching until the tick has reported a screen, and returns to 2 on
  // detaching.
  EXPECT_EQ(first.screen_active, 2);
  // The id has to stay the same: a second tick callback would do the work twice per frame.
  compositor::attached(kFrame);
  EXPECT_EQ(inspect().tick, first.tick);
  // The tick hands the frame clock to the player and tells it where the view is on the screen.
  runUntil([] {
    std::lock_guard lock(script().mutex);
    return !script().screens.empty();
  });
  EXPECT_NE(inspect().screen_active, 2);

  compositor::detached();
  EXPECT_EQ(inspect().screen_active, 2);
  // Detaching resets screen_active at once, but the tick goes away only as the main loop runs, so
  // this waits where the line above can check directly.
  runUntil([this] { return !inspect().tick.has_value(); });
  compositor::attached(kFrame);
  EXPECT_TRUE(inspect().tick.has_value());
}

TEST_F(CompositorXvfb, UnrealizeShutsThePlayerDownAndARealizeStartsAfresh) {
  // Naming the opaque route here makes it count as failed from the start, which gives the test a
  // failed route and a report to look for after the second realize.
  setenv(sink::kRouteVariable, "opaque", 1);
  auto& window = openWindow();
  install(window);
  startPlayer();
  ASSERT_TRUE(compositor::sink_target().ok());
  const auto before = inspect();
  ASSERT_TRUE(before.has_gl);
  EXPECT_EQ(before.failed_routes, std::vector<Route>{Route::Opaque});
  const std::vector<uint32_t> objects = {before.read_framebuffer, before.draw_framebuffer, before.readback_buffer};
  // Empties the log of start-up calls, so that the front and back checked below belong to the
  // unrealize alone.
  script().takeCalls();

  GtkWidget* area = before.area;
  gtk_widget_unrealize(area);
  const auto gone = inspect();
  EXPECT_FALSE(gone.has_gl);
  EXPECT_EQ(gone.read_framebuffer, 0u);
  EXPECT_EQ(gone.readback_buffer, 0u);
  std::vector<uint32_t> deleted;
  for (const auto& [call, name] : fake().deleted) deleted.push_back(name);
  // The order of deletion is free, so both lists are sorted. Comparing whole lists still catches
  // an object left behind, one deleted twice, or a foreign name.
  std::sort(deleted.begin(), deleted.end());
  auto sorted = objects;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(deleted, sorted);
  // The player host's shut-down ran: the view detached, the player taken out and destroyed.
  auto calls = script().takeCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "view_detach");
  EXPECT_EQ(calls.back(), "destroy");
  EXPECT_EQ(state_->running().ok(), false);

  gtk_widget_realize(area);
  const auto again = inspect();
  ASSERT_TRUE(again.has_gl);
  // New names prove that new objects were made and the old numbers were not kept. This relies on
  // the fake table not handing out a deleted name again, which a real GL may do.
  for (uint32_t name : {again.read_framebuffer, again.draw_framebuffer, again.readback_buffer}) {
    EXPECT_EQ(std::find(objects.begin(), objects.end(), name), objects.end()) << name;
    EXPECT_NE(name, 0u);
  }
  // A failed route outlives the GL context: the new realize must not offer it again or lose the
  // report of the fallback.
  EXPECT_EQ(again.failed_routes, std::vector<Route>{Route::Opaque});
  EXPECT_EQ(again.report, before.report);
  EXPECT_EQ(again.report.fallback_from, Route::Opaque);
}

TEST_F(CompositorXvfb, EventsPushedBeforeInstallRunAtTheFirstDrainUnlessStale) {
  const uint64_t current = sink::generation();
  announce(1, current);
  announce(2, current - 1);
  // The fence is followed by its file's identity, because a descriptor number can be reused as
  // soon as it is closed.
  const FileId staleFence = ready(2, current - 1);
  auto& window = openWindow();
  install(window);
  compositor::drain();
  EXPECT_EQ(inspect().buffers, std::vector<uint32_t>{1});
  EXPECT_EQ(openCopiesOf(staleFence), 0);
}

TEST_F(CompositorXvfb, StaleEventsAreDroppedWithTheirDescriptors) {
  auto& window = openWindow();
  install(window);
  startPlayer();
  const uint64_t stale = sink::generation() - 1;
  announce(7, stale);
  const FileId fence = ready(7, stale);
  sink::buffer_removed(generationData(stale), 7);
  compositor::drain();
  EXPECT_TRUE(inspect().buffers.empty());
  EXPECT_EQ(openCopiesOf(fence), 0);
  EXPECT_EQ(openCopiesOf(fileOf(owned_.back())), 1);  // only the test's own plane descriptor
  // The running player did not announce buffer 7 in this generation, so a stale frame is dropped
  // without a release call.
  EXPECT_TRUE(releases().empty());
}

TEST_F(CompositorXvfb, NewestWinsAndHidingReleasesExactlyThePendingFrame) {
  auto& window = openWindow();
  install(window);
  startPlayer();
  announce(1);
  announce(2);
  compositor::attached(kFrame);
  const FileId first = ready(1);
  const FileId second = ready(2);
  // No drain() is needed: the wake applies events as they are pushed. Frame 2 replaces frame 1,
  // which goes back unshown with its fence closed, while the fence of frame 2 stays open.
  EXPECT_EQ(inspect().pending_frame, 2u);
  EXPECT_EQ(releases(), (std::vector<std::pair<uint32_t, bool>>{{1, false}}));
  EXPECT_EQ(openCopiesOf(first), 0);
  EXPECT_EQ(openCopiesOf(second), 1);

  // The view is already visible, so this must change nothing; only the hiding below gives frame 2
  // back.
  compositor::set_visible(true);
  EXPECT_EQ(releases().size(), 1u);
  EXPECT_EQ(inspect().pending_frame, 2u);
  compositor::set_visible(false);
  EXPECT_EQ(releases(), (std::vector<std::pair<uint32_t, bool>>{{1, false}, {2, false}}));
  EXPECT_EQ(openCopiesOf(second), 0);
  EXPECT_FALSE(inspect().pending_frame.has_value());
  EXPECT_FALSE(inspect().visible);
}

TEST_F(CompositorXvfb, ReadyFramesOfUnknownOrWithdrawnBuffersGoBackAtOnce) {
  auto& window = openWindow();
  install(window);
  startPlayer();
  const FileId unknown = ready(99);
  EXPECT_EQ(openCopiesOf(unknown), 0);
  // Buffer 4 is announced and withdrawn before its frame arrives. The frame is returned like that
  // of the unknown buffer 99, but the buffer itself waits in the retired list.
  announce(4);
  sink::buffer_removed(generationData(sink::generation()), 4);
  const FileId withdrawn = ready(4);
  EXPECT_EQ(releases(), (std::vector<std::pair<uint32_t, bool>>{{99, false}, {4, false}}));
  EXPECT_EQ(openCopiesOf(withdrawn), 0);
  EXPECT_EQ(inspect().retired, std::vector<uint32_t>{4});
  // Once nothing names it, the next render frees the withdrawn buffer.
  gtk_gl_area_queue_render(GTK_GL_AREA(inspect().area));
  // Queueing a render only asks for a draw, so the main loop has to run before the buffer is gone.
  runUntil([this] { return inspect().buffers.empty(); });
}

TEST_F(CompositorXvfb, ResetNeverReleasesThePendingFrame) {
  auto& window = openWindow();
  install(window);
  startPlayer();
  announce(5);
  compositor::attached(kFrame);
  const FileId fence = ready(5);
  const uint64_t before = compositor::generation();
  compositor::reset();
  EXPECT_EQ(compositor::generation(), before + 1);
  // Unlike hiding, a reset makes no release call for the pending frame. It still closes the fence,
  // and it retires the buffer instead of freeing it on the spot.
  EXPECT_TRUE(releases().empty());
  EXPECT_EQ(openCopiesOf(fence), 0);
  const auto in = inspect();
  EXPECT_FALSE(in.pending_frame.has_value());
  EXPECT_EQ(in.retired, std::vector<uint32_t>{5});
  EXPECT_FALSE(compositor::placement().has_value());
}

TEST_F(CompositorXvfb, DetachingWithNothingAttachedReleasesNothingAndDrains) {
  auto& window = openWindow();
  install(window);
  startPlayer();
  // Without a wake the announcement stays in the queue, so the buffer that appears after
  // detached() can only come from the drain inside it.
  sink::set_wake(nullptr);
  announce(3);
  EXPECT_TRUE(inspect().buffers.empty());
  compositor::detached();
  EXPECT_EQ(inspect().buffers, std::vector<uint32_t>{3});
  EXPECT_TRUE(releases().empty());
  EXPECT_EQ(inspect().screen_active, 2);
}

TEST_F(CompositorXvfb, ABufferAnnouncedAgainReplacesTheOldOneAndClosesItsDescriptors) {
  auto& window = openWindow();
  install(window);
  startPlayer();
  announce(6);
  compositor::attached(kFrame);
  const FileId fence = ready(6);
  // The same id comes again with no removal between, while its frame is pending. The old buffer is
  // replaced directly and does not pass through the retired list.
  announce(6);
  // The test's new plane and its duplicate are open; the old duplicate and the pending frame's fence closed.
  EXPECT_EQ(openCopiesOf(fileOf(owned_[0])), 1);
  EXPECT_EQ(openCopiesOf(fileOf(owned_[1])), 2);
  EXPECT_EQ(openCopiesOf(fence), 0);
  EXPECT_EQ(inspect().buffers, std::vector<uint32_t>{6});
  EXPECT_TRUE(inspect().retired.empty());
  // The old buffer's pending frame went back with it.
  EXPECT_EQ(releases(), (std::vector<std::pair<uint32_t, bool>>{{6, false}}));
}

TEST_F(CompositorXvfb, AWakeInsideAPlayerCallFindsTheCompositorBusyAndLeavesTheEventQueued) {
  auto& window = openWindow();
  install(window);
  startPlayer();
  announce(1);
  compositor::attached(kFrame);
  ready(1);
  // The hook runs inside the release call that set_visible(false) makes, so the removal arrives
  // while the compositor is in the middle of its own change. Applying it there would alter the
  // buffers under the caller; it waits for the next drain instead.
  script().duringRelease = [] { sink::buffer_removed(generationData(sink::generation()), 1); };
  compositor::set_visible(false);
  script().duringRelease = nullptr;
  EXPECT_TRUE(inspect().retired.empty());
  compositor::drain();
  EXPECT_EQ(inspect().retired, std::vector<uint32_t>{1});
}

TEST_F(CompositorXvfb, ShutDownDetachesTheRunningPlayersViewAndMovesTheGenerationOn) {
  auto& window = openWindow();
  install(window);
  compositor::attached(kFrame);
  uint64_t before = compositor::generation();
  compositor::shut_down();
  EXPECT_EQ(compositor::generation(), before + 1);
  EXPECT_FALSE(compositor::placement().has_value());
  // No player was started, so there is nobody to call, yet the placement is cleared and the
  // generation moves on.
  EXPECT_TRUE(script().takeCalls().empty());

  startPlayer();
  script().takeCalls();
  compositor::attached(kFrame);
  // The detach is scripted to answer status 7. Shutting down must carry on regardless, clearing
  // the placement and advancing the generation.
  script().statusesOf["view_detach"] = {7};
  before = compositor::generation();
  compositor::shut_down();
  // Detaching is the only call made: unlike the unrealize path, this one does not destroy the
  // player.
  EXPECT_EQ(script().takeCalls(), std::vector<std::string>{"view_detach"});
  EXPECT_EQ(compositor::generation(), before + 1);
  EXPECT_FALSE(compositor::placement().has_value());
}

}  // namespace
}  // namespace tavrin::compositor_test
