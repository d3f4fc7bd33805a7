// The MIDI port library on the fake sequencer: what RtMidi does on ALSA, with the library's texts.
#pragma once

#include <memory>

#include "FakeSequencer.h"
#include "midi/port_library.h"

namespace tavrin::test::midiseq {

std::shared_ptr<shell::midi::PortLibrary> fake_library(std::shared_ptr<FakeSequencer> sequencer);

}  // namespace tavrin::test::midiseq
