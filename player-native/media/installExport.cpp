// `__tavrinExport`: the program writes PNG images it hands over as RGBA, byte files it composes itself (WAV)
// and, where the platform has an encoder, videos into the export folder. Every export is written under its
// partial name and moved into place only when complete; a failed or abandoned one leaves no file behind.
// Every method runs on the JS thread.
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/BindingGlobal.h"
#include "host/ByteArguments.h"
#include "host/PlayerInstallers.h"
#include "host/TypedError.h"
#include "media/ExportBinding.h"
#include "media/ExportFile.h"
#include "media/PlayerExports.h"
#include "media/PngEncoder.h"

namespace tavrin::player {
namespace exports {
namespace {

constexpr const char* kGlobal = "__tavrinExport";
// The text of kTooMany spells this number out, so the two have to change together.
constexpr size_t kMaxOpen = 8;
constexpr double kMaxSide = 7680;
constexpr double kMaxSampleRate = 192000;

constexpr const char* kNoFolder = "Error: the host named no export folder";
constexpr const char* kPixelsSize = "RangeError: the pixels are width * height * 4 bytes";
// The kPng and kClose messages carry no error type because they are thrown as plain
// std::runtime_error and not through typedError.
constexpr const char* kPngNotWritten = "the file could not be written";
constexpr const char* kPngNotMoved = "the file could not be moved into place";
constexpr const char* kNotCreated = "Error: the export file could not be created";
constexpr const char* kTooMany = "RangeError: at most 8 exports are open at once";
constexpr const char* kNotOpen = "TypeError: the handle is not an open export";
constexpr const char* kNotAFile = "TypeError: the handle is not a file";
constexpr const char* kWriteFailed = "Error: the export file could not be written";
constexpr const char* kOptionsNotObject = "TypeError: the video options must be an object";
constexpr const char* kAddAudioArguments = "TypeError: addAudio takes a video's handle and a list of channels";
constexpr const char* kNotAVideo = "TypeError: the handle is not a video";
constexpr const char* kFrameSize = "RangeError: a frame is width * height * 4 bytes";
constexpr const char* kCloseNotWritten = "the export file could not be written";
constexpr const char* kCloseNotMoved = "the export file could not be moved into place";

// One open export. Destroying it discards it: encoder, then file, then the partial file unless it landed.
struct Entry {
  // final is declared before partial, so it is already initialised when partialOf derives the
  // partial path from it; swapping the two fields would read an unconstructed path.
  explicit Entry(std::filesystem::path finalPath) : final(std::move(finalPath)), partial(partialOf(final)) {}
  ~Entry() {
    // Both writers are released first, so neither can touch the partial file after it is deleted.
    video.reset();
    file.reset();
    if (ownsPartial && !landed) removePartial(partial);
  }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  const std::filesystem::path final;
  const std::filesystem::path partial;
  std::unique_ptr<ExportFile> file;
  std::unique_ptr<VideoEncoder> video;
  // The byte length a frame must have, set by openVideo; it stays 0 for a file export.
  uint64_t frameBytes = 0;
  // Turned on once this entry may delete the partial path. An entry refused because its name is
  // already open keeps it false, so its destructor leaves the other export's file alone.
  bool ownsPartial = false;
  bool landed = false;
};

struct ExportBinding {
  std::shared_ptr<PlayerExports> exports;
  // Handles are script numbers; entries live behind pointers so a lookup stays valid while the map grows.
  std::map<double, std::unique_ptr<Entry>> open;
  // Only counts up, so the handle of a closed export does not come to mean a later one.
  double nextHandle = 1;
  ExportVideoSeam video;
};

// ---- argument readers ----

const jsi::Value& argument(const jsi::Value* args, size_t count, size_t index) {
  // The function returns a reference, so the undefined value that stands for an absent argument
  // has to outlive the call.
  static const jsi::Value missing;
  return index < count ? args[index] : missing;
}

// Six decimals whatever the process locale says.
std::string fixed(double value) {
  // The largest bound printed is 1e9, which gives 1000000000.000000, 17 characters, so the buffer
  // has ample room.
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6).ptr;
  return std::string(text, end);
}

// Both bounds are inclusive and nothing is coerced: NaN, infinities and numeric strings are
// refused. A width of 0 in writePng gives "RangeError: the width must be a number from 1.000000 to
// 7680.000000".
double toNumber(jsi::Runtime& runtime, const jsi::Value& value, std::string_view what, double min, double max) {
  if (!value.isNumber() || !std::isfinite(value.getNumber()) || value.getNumber() < min || value.getNumber() > max)
    throw typedError(runtime, "RangeError: " + std::string(what) + " must be a number from " + fixed(min) + " to " +
                                  fixed(max));
  return value.getNumber();
}

double toInteger(jsi::Runtime& runtime, const jsi::Value& value, std::string_view what, double min, double max) {
  const double number = toNumber(runtime, value, what, min, max);
  if (number != std::floor(number)) throw typedError(runtime, "RangeError: " + std::string(what) + " must be an integer");
  return number;
}

std::string toText(jsi::Runtime& runtime, const jsi::Value& value, std::string_view what) {
  if (!value.isString()) throw typedError(runtime, "TypeError: " + std::string(what) + " must be a string");
  return value.getString(runtime).utf8(runtime);
}

// A value that is not a string is reported as such even when there is no export folder.
// PlayerExports then judges the path, and the reason it puts into refusal becomes the TypeError's
// message.
std::filesystem::path resolve(jsi::Runtime& runtime, const ExportBinding& binding, const jsi::Value& value,
                              std::string_view extension) {
  const std::string text = toText(runtime, value, "an export path");
  if (!binding.exports) throw typedError(runtime, kNoFolder);
  std::string refusal;
  auto path = binding.exports->resolve(text, extension, refusal);
  if (!path) throw typedError(runtime, "TypeError: " + refusal);
  return std::move(*path);
}

// ---- entries ----

Entry* findEntry(ExportBinding& binding, const jsi::Value& handle) {
  // NaN would compare equivalent to every key of the map.
  if (!handle.isNumber() || std::isnan(handle.getNumber())) return nullptr;
  const auto found = binding.open.find(handle.getNumber());
  return found == binding.open.end() ? nullptr : found->second.get();
}

// The reference is good only until the entry is erased from the map, so it must not be kept across
// anything that can run script.
Entry& openEntry(jsi::Runtime& runtime, ExportBinding& binding, const jsi::Value& handle) {
  if (Entry* entry = findEntry(binding, handle)) return *entry;
  throw typedError(runtime, kNotOpen);
}

// Reading typed arrays may run the program's getters, which may close or abandon the export meanwhile.
Entry& stillOpen(jsi::Runtime& runtime, ExportBinding& binding, const jsi::Value& handle) {
  // Looks the handle up afresh, because an Entry reference taken before the read would dangle
  // after such a close.
  return openEntry(runtime, binding, handle);
}

// Two open exports under one name would write into one partial file.
bool nameOpen(const ExportBinding& binding, const std::filesystem::path& final) {
  for (const auto& [handle, entry] : binding.open)
    if (entry->final == final) return true;
  return false;
}

// The limit is checked here, after the caller has created its partial file. A ninth entry is
// therefore destroyed before the throw, and its destructor deletes that file.
double add(jsi::Runtime& runtime, ExportBinding& binding, std::unique_ptr<Entry> entry) {
  if (binding.open.size() >= kMaxOpen) {
    entry.reset();
    throw typedError(runtime, kTooMany);
  }
  const double handle = binding.nextHandle;
  binding.nextHandle += 1;
  binding.open.emplace(handle, std::move(entry));
  return handle;
}

// ---- methods ----

using Handler = jsi::Value (*)(jsi::Runtime&, ExportBinding&, const jsi::Value*, size_t);

jsi::Value maxAudioBitrate(jsi::Runtime& runtime, ExportBinding& binding, const jsi::Value* args, size_t count) {
  const double rate = toNumber(runtime, argument(args, count, 0), "the sample rate", 1, kMaxSampleRate);
  const double channels = toInteger(runtime, argument(args, count, 1), "the channels", 1, 2);
  // A seam without this function counts as having no encoder and gives 0.
  return jsi::Value(double(binding.video.maxAacBitrate ? binding.video.maxAacBitrate(rate, uint32_t(channels)) : 0));
}

jsi::Value isCancelled(jsi::Runtime& runtime, ExportBinding& binding, const jsi::Value* args, size_t count) {
  const std::string id = toText(runtime, argument(args, count, 0), "an export id");
  return jsi::Value(binding.exports && binding.exports->isCancelled(id));
}

// Works in one call without an Entry, so no destructor cleans up: each failure after the file is
// created has to remove the partial file itself.
jsi::Value writePng(jsi::Runtime& runtime, ExportBinding& binding, const jsi::Value* args, size_t count) {
  const std::filesystem::path final = resolve(runtime, binding, argument(args, count, 0), "png");
  const auto width = uint32_t(toInteger(runtime, argument(args, count, 1), "the width", 1, kMaxSide));
  const auto height = uint32_t(toInteger(runtime, argument(args, count, 2), "the height", 1, kMaxSide));
  const ByteView pixels = readBytes(runtime, argument(args, count, 3), BytesArgument::pngPixels);
  // An image of 2 by 3 pixels needs exactly 24 bytes. The cast makes the whole product 64-bit.
  if (uint64_t(width) * height * 4 != pixels.size) throw typedError(runtime, kPixelsSize);
  const std::vector<uint8_t> png = encodePng(width, height, pixels.data, pixels.size);
  const std::filesystem::path partial = partialOf(final);
  {
    // The inner block destroys the ExportFile before the move below, so the file is not held open
    // while it is renamed.
    ExportFile file(partial);
    file.write(png.data(), png.size());
    file.close();
    if (file.failed()) {
      // A partial file this call did not create is not its own to delete.
      if (file.created()) removePartial(partial);
      throw std::runtime_error(kPngNotWritten);
    }
  }
  if (!moveIntoPlace(partial, final)) {
    removePartial(partial);
    throw std::runtime_error(kPngNotMoved);
  }
  return jsi::Value::undefined();
}

jsi::Value openFile(jsi::Runtime& runtime, ExportBinding& binding, const jsi::Value* args, size_t count) {
  auto entry = std::make_unique<Entry>(resolve(runtime, binding, argument(args, count, 0), "wav"));
  // Has to come before the ExportFile is made, which would open the partial path that another
  // export is still writing.
  if (nameOpen(binding, entry->final)) throw typedError(runtime, kNotCreated);
  entry->file = std::make_unique<ExportFile>(entry->partial);
  if (!entry->file->created()) throw typedError(runtime, kNotCreated);
  // From here on a throw, such as the one for the open limit in add, also deletes the file just
  // created.
  entry->ownsPartial = true;
  return jsi::Value(add(runtime, binding, std::move(entry)));
}

jsi::Value write(jsi::Runtime& runtime, ExportBinding& binding, const jsi::Value* args, size_t count) {
  const jsi::Value& handle = argument(args, count, 0);
  if (!openEntry(runtime, binding, handle).file) throw typedError(runtime, kNotAFile);
  const ByteView bytes = readBytes(runtime, argument(args, count, 1), BytesArgument::exportFileBytes);
  Entry& entry = stillOpen(runtime, binding, handle);
  // file needs no second check: handles are not reused, and only close resets it, erasing the
  // entry in the same call.
  entry.file->write(bytes.data, bytes.size);
  // The entry stays open after this error and keeps counting toward the limit until the program
  // closes or abandons it.
  if (entry.file->failed()) throw typedError(runtime, kWriteFailed);
  return jsi::Value::undefined();
}

jsi::Value openVideo(jsi::Runtime& runtime, ExportBinding& binding, const jsi::Value* args, size_t count) {
  const std::filesystem::path final = resolve(runtime, binding, argument(args, count, 0), "mp4");
  const jsi::Value& value = argument(args, count, 1);
  if (!value.isObject()) throw typedError(runtime, kOptionsNotObject);
  const jsi::Object options = value.getObject(runtime);
  // The property's key doubles as its name in the error message. A missing property reads as
  // undefined and is refused, so none of the options has a default.
  const auto integer = [&](const char* key, double min, double max) {
    return uint32_t(toInteger(runtime, options.getProperty(runtime, key), key, min, max));
  };
  const auto number = [&](const char* key, double min, double max) {
    return toNumber(runtime, options.getProperty(runtime, key), key, min, max);
  };
  VideoEncoderOptions video;
  video.width = integer("width", 1, kMaxSide);
  video.height = integer("height", 1, kMaxSide);
  video.frameRate = number("frameRate", 1, 240);
  video.bitrate = integer("bitrate", 1, 1e9);
  video.audioBitrate = integer("audioBitrate", 1, 1e9);
  video.sampleRate = number("sampleRate", 1, kMaxSampleRate);
  video.audioChannels = integer("audioChannels", 0, 2);
  // Comes after the options are read, so a bad option is reported as such even where there is no
  // encoder.
  if (!binding.video.hasEncoder || !binding.video.create)
    throw typedError(runtime, std::string("Error: ") + kNoVideoEncoder);
  auto entry = std::make_unique<Entry>(final);
  // Has to come before removePartial, which would otherwise delete the file of the export already
  // open under this name.
  if (nameOpen(binding, entry->final)) throw typedError(runtime, kNotCreated);
  // A video of 1920 by 1080 gives 8294400 bytes; addFrame holds each frame to this.
  entry->frameBytes = uint64_t(video.width) * video.height * 4;
  removePartial(entry->partial);
  // Set before create, so that if the encoder throws after starting its file, the entry's
  // destructor removes it.
  entry->ownsPartial = true;
  entry->video = binding.video.create(entry->partial, video);
  return jsi::Value(add(runtime, binding, std::move(entry)));
}

jsi::Value addAudio(jsi::Runtime& runtime, ExportBinding& binding, const jsi::Value* args, size_t count) {
  const jsi::Value& handle = argument(args, count, 0);
  const jsi::Value& channels = argument(args, count, 1);
  if (!openEntry(runtime, binding, handle).video || !channels.isObject() || !channels.getObject(runtime).isArray(runtime))
    throw typedError(runtime, kAddAudioArguments);
  const jsi::Array list = channels.getObject(runtime).getArray(runtime);
  std::vector<std::vector<float>> copied;
  const size_t size = list.size(runtime);
  for (size_t i = 0; i < size; ++i) {
    const ByteView channel = readBytes(runtime, list.getValueAtIndex(runtime, i), BytesArgument::videoChannel);
    // The bytes are taken as raw floats, so 4096 bytes become 1024 samples. They are copied at
    // once because reading the next channel may run script, which could change or release the
    // bytes behind this view.
    std::vector<float> samples(channel.size / sizeof(float));
    // An empty vector may have a null data pointer, which memcpy must not be given even for a
    // length of 0.
    if (!samples.empty()) std::memcpy(samples.data(), channel.data, samples.size() * sizeof(float));
    copied.push_back(std::move(samples));
  }
  // Looked up only after the last channel has been read, since each read may have closed the
  // export.
  Entry& entry = stillOpen(runtime, binding, handle);
  entry.video->addAudio(std::move(copied));
  return jsi::Value::undefined();
}

jsi::Value addFrame(jsi::Runtime& runtime, ExportBinding& binding, const jsi::Value* args, size_t count) {
  const jsi::Value& handle = argument(args, count, 0);
  if (!openEntry(runtime, binding, handle).video) throw typedError(runtime, kNotAVideo);
  const double time = toNumber(runtime, argument(args, count, 1), "the frame's time", 0, 86400);
  const ByteView pixels = readBytes(runtime, argument(args, count, 2), BytesArgument::videoFramePixels);
  Entry& entry = stillOpen(runtime, binding, handle);
  // The expected size lives in the entry, so it is compared only after the fresh lookup. A frame
  // of 640 by 360 needs 921600 bytes.
  if (pixels.size != entry.frameBytes) throw typedError(runtime, kFrameSize);
  entry.video->addFrame(pixels.data, pixels.size, time);
  return jsi::Value::undefined();
}

// Completes the writer, releases it and only then moves the file into place. The handle is spent
// either way, because success and failure both erase the entry.
jsi::Value close(jsi::Runtime& runtime, ExportBinding& binding, const jsi::Value* args, size_t count) {
  const jsi::Value& handle = argument(args, count, 0);
  Entry& entry = openEntry(runtime, binding, handle);
  const auto found = binding.open.find(handle.getNumber());
  try {
    if (entry.video) {
      entry.video->finish();
      entry.video.reset();
    }
    if (entry.file) {
      entry.file->close();
      // Read before the reset, which destroys the object that holds the answer.
      const bool failed = entry.file->failed();
      entry.file.reset();
      if (failed) throw std::runtime_error(kCloseNotWritten);
    }
    if (!moveIntoPlace(entry.partial, entry.final)) throw std::runtime_error(kCloseNotMoved);
    // Has to be set before the entry is erased, since the destructor removes the partial path of
    // an entry that has not landed.
    entry.landed = true;
  } catch (...) {
    // A failed close discards the export: nothing stays open and no partial file stays behind.
    binding.open.erase(found);
    throw;
  }
  binding.open.erase(found);
  return jsi::Value::undefined();
}

// An unknown or already closed handle is ignored, so the program may call this during cleanup
// without tracking what is open. Erasing the entry runs its destructor, which discards the
// unfinished file.
jsi::Value abandon(jsi::Runtime&, ExportBinding& binding, const jsi::Value* args, size_t count) {
  const jsi::Value& handle = argument(args, count, 0);
  if (findEntry(binding, handle)) binding.open.erase(handle.getNumber());
  return jsi::Value::undefined();
}

struct Method {
  const char* name;
  unsigned params;
  Handler handler;
};

// installExportWith turns each row into one script function. A call with fewer arguments than
// listed still reaches the handler, where argument supplies undefined.
constexpr Method kMethods[] = {
    {"maxAudioBitrate", 2, &maxAudioBitrate}, {"isCancelled", 1, &isCancelled}, {"writePng", 4, &writePng},
    {"openFile", 1, &openFile},               {"write", 2, &write},             {"openVideo", 2, &openVideo},
    {"addAudio", 2, &addAudio},               {"addFrame", 3, &addFrame},       {"close", 1, &close},
    {"abandon", 1, &abandon},
};

}  // namespace
}  // namespace exports

// On Linux the flag is false although both functions are set, so the flag alone is what makes
// openVideo refuse there.
ExportVideoSeam platformVideoSeam() {
  return ExportVideoSeam{hasVideoEncoder(), &maxAacBitrate, &createVideoEncoder};
}

// Takes the seam as a parameter, so a caller can supply another encoder than the platform's.
std::shared_ptr<void> installExportWith(jsi::Runtime& runtime, const PlayerBindingContext& context,
                                        ExportVideoSeam video) {
  auto binding = std::make_shared<exports::ExportBinding>();
  binding->exports = context.exports;
  binding->video = std::move(video);
  jsi::Object object(runtime);
  // Worked out once at install: true only with an encoder, an exports object and exporting
  // enabled. A later change to any of them does not show here.
  object.setProperty(runtime, "videoSupported",
                     binding->video.hasEncoder && binding->exports && binding->exports->enabled());
  for (const exports::Method& method : exports::kMethods) {
    object.setProperty(runtime, method.name,
                       bindingMethod(runtime, exports::kGlobal, method.name, method.params, binding,
                                     [handler = method.handler](jsi::Runtime& rt, exports::ExportBinding& held,
                                                                const jsi::Value&, const jsi::Value* args,
                                                                size_t count) { return handler(rt, held, args, count); }));
  }
  defineBindingGlobal(runtime, exports::kGlobal, jsi::Value(runtime, object));
  // Returned as shared_ptr<void> so the caller can hold the state without knowing its type. When
  // the last owner lets go, the exports still open are discarded by their destructors.
  return binding;
}

std::shared_ptr<void> installExport(jsi::Runtime& runtime, const PlayerBindingContext& context) {
  return installExportWith(runtime, context, platformVideoSeam());
}

}  // namespace tavrin::player
