// The player's side of the audio binding: the "audio" installer, which gives the runtime its audio global
// and the player its audio over the runtime's mixer, and the scheduler that carries the binding's calls
// back to the JS thread.
#include <memory>
#include <utility>

#include "jsaudio/AudioNative.h"
#include "jsaudio/PlayerEngineScheduler.h"
#include "host/BindingGlobal.h"
#include "host/PlayerInstallers.h"
#include "media/MixerPlayerAudio.h"

namespace tavrin::player {

namespace {

// What the script host keeps for the runtime: the player's audio, and the audio global's state, which the
// global's functions hold only weakly.
struct AudioBindingHandle {
  std::shared_ptr<PlayerAudio> audio;
  std::shared_ptr<void> globalState;
};

}  // namespace

std::shared_ptr<void> installEngineBinding(jsi::Runtime& runtime, const PlayerBindingContext& context) {
  auto scheduler = std::make_shared<PlayerEngineScheduler>(context.scheduler, context.diagnostic);
  const std::weak_ptr<PlayerEngineScheduler> weakScheduler = scheduler;
  std::shared_ptr<void> globalState;
  std::shared_ptr<host::HostMixer> mixer = binding::installAudioNative(runtime, std::move(scheduler), &globalState);
  auto audio = std::make_shared<MixerPlayerAudio>(std::move(mixer));

  // Readable, writable and deletable, but not listed with the global object's keys.
  const jsi::Value current = runtime.global().getProperty(runtime, "__tavrinAudioNative");
  defineBindingGlobal(runtime, "__tavrinAudioNative", current);

  if (context.addAfterTask) {
    // Engines the program disposed or dropped leave their slots once the audio thread has moved past them.
    context.addAfterTask([weak = std::weak_ptr<PlayerAudio>(audio)] {
      if (const std::shared_ptr<PlayerAudio> held = weak.lock()) held->collect();
    });
    context.addAfterTask([weakScheduler] {
      if (const std::shared_ptr<PlayerEngineScheduler> held = weakScheduler.lock()) held->handOverParked();
    });
  }
  registerPlayerAudio(runtime, audio);
  return std::make_shared<AudioBindingHandle>(AudioBindingHandle{std::move(audio), std::move(globalState)});
}

}  // namespace tavrin::player
