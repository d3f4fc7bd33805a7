#pragma once
// Every argument through which a program hands a binding bytes in place, in one table, and the reader that
// turns such an argument into bytes or into the binding's typed error. A binding that reads bytes names its
// row here; the table is what the tests walk, so a new row is attacked the day it is added. JS thread only.

#include <jsi/jsi.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "binding/BindingError.h"
#include "runtime/ByteViews.h"

namespace tavrin::player {

namespace jsi = facebook::jsi;

// What the argument must be.
enum class ByteForm : std::uint8_t {
  bufferOrView,  // an ArrayBuffer, or any object taken as a view of one
  uint8Array,    // an instance of Uint8Array
  float32Array,  // an instance of Float32Array
};

// Each byte argument of every binding; the number picks its row of kByteArguments.
enum class BytesArgument : std::uint8_t {
  displayList,
  font,
  image,
  pngPixels,
  exportFileBytes,
  videoChannel,
  videoFramePixels,
  videoSource,
  encodeInto,
  engineSamples,
};

struct ByteArgument {
  BytesArgument id;
  // The name that the argument's messages quote ("a font" is outside its buffer).
  const char* name;
  ByteForm form;
  ByteCounts counts;
  // The TypeError when the value is no buffer or view of the form; empty for the form's own text.
  const char* notBytes;
  // A program's call that reaches this read, `$` standing for the argument and `exportFolder` for the export
  // folder's path; empty where this platform never reaches the read (it has no video encoder or decoder).
  const char* call;
  // The text a range outside the buffer gives, when the binding throws it itself rather than readBytes.
  const char* outside = "";
};

// The prelude's text codecs hand their views' (buffer, byteOffset, byteLength) to native helpers. TextDecoder
// makes a fresh Uint8Array of its input first, which the engine itself checks; encodeInto passes the program's.
inline constexpr const char* kTextViewNotOverBuffer = "The view is not over an ArrayBuffer";
inline constexpr const char* kTextViewOutside = "The view lies outside its buffer";

inline constexpr std::array<ByteArgument, 10> kByteArguments = {{
    {BytesArgument::displayList, "a display list", ByteForm::bufferOrView, ByteCounts::zeroUnlessNumber, "",
     "__tavrinSkia.replay($, [], [], null)"},
    {BytesArgument::font, "a font", ByteForm::bufferOrView, ByteCounts::zeroUnlessNumber, "",
     "__tavrinSkia.addFont($)"},
    {BytesArgument::image, "an image", ByteForm::bufferOrView, ByteCounts::zeroUnlessNumber, "",
     "__tavrinSkia.addImage('bytes', $)"},
    {BytesArgument::pngPixels, "the pixels", ByteForm::uint8Array, ByteCounts::wholeNumbers, "",
     "__tavrinExport.writePng(exportFolder + '/bytes.png', 1, 1, $)"},
    {BytesArgument::exportFileBytes, "the bytes", ByteForm::uint8Array, ByteCounts::wholeNumbers, "",
     "(() => { const h = __tavrinExport.openFile(exportFolder + '/bytes.wav'); try { __tavrinExport.write(h, $); } "
     "finally { __tavrinExport.abandon(h); } })()"},
    {BytesArgument::videoChannel, "a channel", ByteForm::float32Array, ByteCounts::wholeNumbers, "", ""},
    {BytesArgument::videoFramePixels, "the pixels", ByteForm::uint8Array, ByteCounts::wholeNumbers, "", ""},
    {BytesArgument::videoSource, "the video's view", ByteForm::bufferOrView, ByteCounts::wholeNumbers,
     "TypeError: a video is a path or an ArrayBuffer or a view of one", ""},
    {BytesArgument::encodeInto, "the destination", ByteForm::uint8Array, ByteCounts::truncated, kTextViewNotOverBuffer,
     "new TextEncoder().encodeInto('bytes', $)", kTextViewOutside},
    // The audio engine reads typed arrays anywhere in its values, by their element count.
    {BytesArgument::engineSamples, "a typed array's view", ByteForm::float32Array, ByteCounts::clamped,
     binding::kViewPastBuffer,
     "(() => { const e = __tavrinAudioNative.createEngine({sampleRate: 48000, outputChannels: 2, inputChannels: 0, "
     "mode: 'offline'}); try { const r = e.addSharedResource('bytes', $); if (!r.success) throw new Error(r.message); "
     "} finally { e.dispose(); } })()",
     binding::kViewPastBuffer},
}};

constexpr bool byteArgumentsInOrder() {
  for (std::size_t i = 0; i < kByteArguments.size(); ++i)
    if (std::size_t(kByteArguments[i].id) != i) return false;
  return true;
}
static_assert(byteArgumentsInOrder(), "each row of kByteArguments sits at its number");

constexpr const ByteArgument& byteArgument(BytesArgument id) { return kByteArguments[std::size_t(id)]; }

// The bytes of the argument, or its typed error: "TypeError: " + name + " must be an ArrayBuffer or a view of
// one" (or " must be a Uint8Array" …) when it is no buffer or view of the form, "RangeError: " + name + " is
// outside its buffer" when the range leaves the buffer as it is after every getter ran.
ByteView readBytes(jsi::Runtime& runtime, const jsi::Value& value, BytesArgument argument);
// The same for a row of its own (a test's).
ByteView readBytes(jsi::Runtime& runtime, const jsi::Value& value, const ByteArgument& argument);

// The texts readBytes throws.
std::string notBytesText(const ByteArgument& argument);
std::string outsideText(const ByteArgument& argument);

}  // namespace tavrin::player
