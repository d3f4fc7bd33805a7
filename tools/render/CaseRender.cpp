/*
 * Plays a JSON case through an offline engine and prints samples and events as text, times a
 * synthetic chain of nodes, and lists kind names. Both engine commands make a binding, send it a
 * batch through `applyBatch`, and drive the offline renderer one block at a time only if that
 * batch was accepted. In a case the resources go in before the first batch, and later batches go
 * in between blocks. Each block's frames are printed before the events drained after it, so the
 * output reads in the order of rendering.
 */
#include "CaseRender.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include <elem/ReturnCode.h>
#include <elem/nodes/core/CoreNode.h>
#include <nlohmann/json.hpp>

#include "JsonAccessor.h"
#include "binding/BindingError.h"
#include "binding/EngineBinding.h"
#include "engine/LibraryKinds.h"

namespace tavrin::render {

namespace {

using nlohmann::json;
// The length of each channel buffer handed to the renderer; the frame loop and the bench's block
// duration rest on the same figure.
constexpr std::uint64_t kBlock = host::EngineHost::kBlockFrames;

// The code a program reads back from the result's message. A batch the binding's own checks refuse never
// reaches the engine; it counts as a malformed batch, which is what the library answers to one.
int applyBatch(binding::EngineBinding& engine, const json& batch) {
  try {
    const binding::EngineResult result = engine.applyInstructions(JsonAccessor(batch));
    if (result.success) return elem::ReturnCode::Ok;
    // The result carries a text and no code, so the code is found by comparing the whole message
    // with each code's description.
    for (int code = 1; code <= elem::ReturnCode::InvalidInstructionFormat; ++code)
      if (elem::ReturnCode::describe(code) == result.message) return code;
    std::fprintf(stderr, "batch answered \"%s\"\n", result.message.c_str());
    // A failure whose text matches no code still has to differ from Ok, the one value the callers
    // test for.
    return -1;
  } catch (const binding::BindingError& e) {
    std::fprintf(stderr, "the binding refused the batch: %s\n", e.what());
    return elem::ReturnCode::InvalidInstructionFormat;
  }
}

// A resource that cannot be read or is refused is reported and passed over; the others still go in
// and the case still runs.
void addResources(binding::EngineBinding& engine, const json& resources) {
  if (!resources.is_object()) return;
  for (const auto& [name, data] : resources.items()) {
    std::vector<std::vector<float>> channels;
    bool oneChannel = true;
    if (!readChannels(data, channels, oneChannel)) {
      std::fprintf(stderr, "resource %s: not a list of samples or of channels\n", name.c_str());
      continue;
    }
    const json key = name;
    // `channels[0]` exists even for an empty list, which `readChannels` turns into one channel of
    // no samples. The accessors only point into `channels`, which lives until the end of this
    // iteration.
    const binding::EngineResult result = oneChannel
                                             ? engine.addSharedResource(JsonAccessor(key), SamplesAccessor(channels[0]))
                                             : engine.addSharedResource(JsonAccessor(key), SamplesAccessor(channels));
    if (!result.success) std::fprintf(stderr, "resource %s refused: %s\n", name.c_str(), result.message.c_str());
  }
}

// Nine significant digits tell any two floats apart, while a double may be rounded: a third prints
// as 0.333333333. The longest text, such as -1.23456789e-308, takes 16 characters of the 32.
void appendNumber(std::string& out, double x) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", x);
  out += text;
}

void appendString(std::string& out, const std::string& s) {
  out += '"';
  for (const unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// Appends the value depth first, calling itself for members and elements. The text does not keep
// every difference of type: a Float32Array looks like an array of numbers, and a function like
// undefined.
void appendValue(std::string& out, const elem::js::Value& value) {
  switch (value.tag()) {
    case elem::js::Tag::Undefined: out += "undefined"; break;
    case elem::js::Tag::Null: out += "null"; break;
    case elem::js::Tag::Boolean: out += value.getBool() ? "true" : "false"; break;
    case elem::js::Tag::Number: appendNumber(out, value.getNumber()); break;
    case elem::js::Tag::String: appendString(out, value.getString()); break;
    case elem::js::Tag::Object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.getObject()) {
        if (!first) out += ',';
        first = false;
        appendString(out, key);
        out += ':';
        appendValue(out, member);
      }
      out += '}';
      break;
    }
    case elem::js::Tag::Array: {
      out += '[';
      const auto& items = value.getArray();
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        appendValue(out, items[i]);
      }
      out += ']';
      break;
    }
    case elem::js::Tag::Float32Array: {
      out += '[';
      const auto& samples = value.getFloat32Array();
      for (std::size_t i = 0; i < samples.size(); ++i) {
        if (i) out += ',';
        appendNumber(out, samples[i]);
      }
      out += ']';
      break;
    }
    case elem::js::Tag::Uint8Array: {
      out += '[';
      const auto& bytes = value.getUint8Array();
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(bytes[i]);
      }
      out += ']';
      break;
    }
    case elem::js::Tag::Function: out += "undefined"; break;
  }
}

// Writes one line for each drained event, so that type "meter" with payload {"min":0} gives
// `#event meter {"min":0}`. The leading # sets these lines apart from rows of samples. A missing
// or non-string type prints as ?, a missing payload as undefined.
void printEvents(binding::EngineBinding& engine, std::FILE* out) {
  const elem::js::Value drained = engine.drainEvents();
  for (const auto& entry : drained.getArray()) {
    const auto& event = entry.getObject();
    const auto type = event.find("type");
    const auto payload = event.find("event");
    std::string line = "#event ";
    line += type != event.end() && type->second.isString() ? type->second.getString() : std::string("?");
    line += ' ';
    line += payload != event.end() ? formatPayload(payload->second) : std::string("undefined");
    line += '\n';
    std::fputs(line.c_str(), out);
  }
}

bool readCase(const std::string& path, json& parsed) {
  std::ifstream file(path);
  if (!file) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  // With exceptions turned off by the last argument, a syntax error comes back as a discarded
  // value, tested next.
  parsed = json::parse(file, nullptr, false);
  if (parsed.is_discarded()) {
    std::fprintf(stderr, "%s is not JSON\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::string formatPayload(const elem::js::Value& value) {
  std::string out;
  appendValue(out, value);
  return out;
}

// Returns 2 when the case cannot be read or parsed. Only the first batch can end the run with 1; a
// later one that is refused leaves a line in the output and rendering goes on.
int renderCase(const std::string& path, std::uint64_t blocks, std::uint64_t outputs, std::FILE* out,
               bool reportNonFinite) {
  json parsed;
  if (!readCase(path, parsed)) return 2;
  // A case that is not an object is itself the batch. In an object, a missing "batch" or a "later"
  // that is not an array is replaced by the empty array `none`.
  const json* batch = &parsed;
  static const json none = json::array();
  const json* later = &none;
  std::shared_ptr<binding::EngineBinding> engine = binding::EngineBinding::makeOffline(kSampleRate, outputs);
  if (parsed.is_object()) {
    if (const auto it = parsed.find("resources"); it != parsed.end()) addResources(*engine, *it);
    const auto b = parsed.find("batch");
    batch = b != parsed.end() ? &*b : &none;
    if (const auto l = parsed.find("later"); l != parsed.end() && l->is_array()) later = &*l;
  }

  const int first = applyBatch(*engine, *batch);
  if (first != elem::ReturnCode::Ok) {
    std::fprintf(stderr, "batch refused: %d\n", first);
    return 1;
  }

  host::OfflineRender& renderer = engine->offlineRenderer();
  // The buffers follow the host's own channel count, which need not equal `outputs`; the printing
  // loop below fills the difference with zeros.
  const std::uint64_t channels = renderer.host.outputCount();
  std::vector<std::vector<double>> buffers(channels, std::vector<double>(kBlock));
  std::vector<double*> pointers;
  for (auto& buffer : buffers) pointers.push_back(buffer.data());

  std::string frames;
  // The counter is shared by the whole process and not reset here, so only its growth from this
  // point counts. `firstFlushed` equal to `blocks` means that none was seen.
  const std::uint64_t flushedBefore = elem::nodes::core::nonFiniteFlushes.load(std::memory_order_relaxed);
  std::uint64_t firstFlushed = blocks;
  for (std::uint64_t block = 0; block < blocks; ++block) {
    // Each entry is [block, batch] and goes in just before that block is rendered: [3, batch]
    // takes effect after block 2 is printed. Entries for the same block apply in list order, and
    // malformed ones or a block such as 2.5 are skipped silently.
    for (const auto& entry : *later) {
      if (!entry.is_array() || entry.size() != 2 || !entry[0].is_number() || entry[0].get<double>() != double(block))
        continue;
      const int code = applyBatch(*engine, entry[1]);
      if (code != elem::ReturnCode::Ok) std::fprintf(out, "#refused %d at block %llu\n", code, (unsigned long long)block);
    }
    renderer.render(1, pointers.data(), channels);
    frames.clear();
    char text[32];
    for (std::uint64_t i = 0; i < kBlock; ++i) {
      for (std::uint64_t c = 0; c < outputs; ++c) {
        if (c) frames += ' ';
        // Seventeen significant digits let a double be read back exactly, so two outputs can be
        // compared to the last bit.
        std::snprintf(text, sizeof text, "%.17g", c < channels ? buffers[c][i] : 0.0);
        frames += text;
      }
      frames += '\n';
    }
    std::fputs(frames.c_str(), out);
    printEvents(*engine, out);
    if (firstFlushed == blocks &&
        elem::nodes::core::nonFiniteFlushes.load(std::memory_order_relaxed) != flushedBefore)
      firstFlushed = block;
  }
  // The count covers the whole run, not just the block named.
  if (reportNonFinite && firstFlushed < blocks)
    std::fprintf(stderr, "#non-finite state from block %llu: %llu values flushed\n", (unsigned long long)firstFlushed,
                 (unsigned long long)(elem::nodes::core::nonFiniteFlushes.load(std::memory_order_relaxed) -
                                      flushedBefore));
  return 0;
}

// Builds the graph as raw instructions: 0 creates a node, 3 sets a property, 2 appends a child, 4
// activates the roots and 5 commits. Node 1 is the root, 3 the phasor, and 2, 4 and 5 are
// constants; "mul" leaves 5 unconnected.
int benchChain(const std::string& kind, std::uint64_t stages, std::uint64_t blocks, std::FILE* out) {
  if (kind != "mul" && kind != "svf") {
    std::fprintf(stderr, "bench takes mul or svf, not %s\n", kind.c_str());
    return 2;
  }
  // A 110 Hz phasor through the chain to one root; the stages share their constant children, as keyed
  // constants do: "mul" by 0.999, "svf" a 1 kHz lowpass of Q 0.707.
  json batch = json::array();
  batch.push_back({0, 1, "root"});
  batch.push_back({3, 1, "channel", 0});
  batch.push_back({0, 2, "const"});
  batch.push_back({3, 2, "value", 110.0});
  batch.push_back({0, 3, "phasor"});
  batch.push_back({2, 3, 2, 0});
  batch.push_back({0, 4, "const"});
  batch.push_back({3, 4, "value", kind == "mul" ? 0.999 : 1000.0});
  batch.push_back({0, 5, "const"});
  batch.push_back({3, 5, "value", 0.707});
  // Each stage takes the one before as input. Two stages get ids 10 and 11: 10 reads the phasor 3,
  // 11 reads 10, and the root reads 11. With no stages the root reads the phasor directly.
  // Starting at 10 keeps clear of the fixed ids 1 to 5.
  std::uint64_t previous = 3;
  for (std::uint64_t s = 0; s < stages; ++s) {
    const std::uint64_t id = 10 + s;
    batch.push_back({0, id, kind});
    if (kind == "mul") {
      batch.push_back({2, id, previous, 0});
      batch.push_back({2, id, 4, 0});
    } else {
      // Children count by the order they are appended: cutoff, Q, then the signal. Swapping them
      // would feed the signal in as a parameter.
      batch.push_back({3, id, "mode", "lowpass"});
      batch.push_back({2, id, 4, 0});
      batch.push_back({2, id, 5, 0});
      batch.push_back({2, id, previous, 0});
    }
    previous = id;
  }
  batch.push_back({2, 1, previous, 0});
  batch.push_back({4, json::array({1})});
  batch.push_back({5});

  std::shared_ptr<binding::EngineBinding> engine = binding::EngineBinding::makeOffline(kSampleRate, 1);
  const int code = applyBatch(*engine, batch);
  if (code != elem::ReturnCode::Ok) {
    std::fprintf(stderr, "batch refused: %d\n", code);
    return 1;
  }
  host::OfflineRender& renderer = engine->offlineRenderer();
  std::vector<double> buffer(kBlock);
  double* pointer = buffer.data();
  // These 64 blocks run before the clock starts, keeping the cost of the first renders out of the
  // figure.
  for (int i = 0; i < 64; ++i) renderer.render(1, &pointer, 1);
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t b = 0; b < blocks; ++b) renderer.render(1, &pointer, 1);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // With no blocks the figure is 0 rather than a division by zero.
  const double perBlock = blocks ? seconds * 1e6 / double(blocks) : 0.0;
  // The time one block lasts when played. Were a block 512 frames, it would last about 10,667 µs,
  // and 1,067 µs of work would print as 0.1000.
  const double blockMicros = double(kBlock) / kSampleRate * 1e6;
  std::fprintf(out, "%s stages=%llu us_per_block=%.2f realtime_fraction=%.4f\n", kind.c_str(),
               (unsigned long long)stages, perBlock, perBlock / blockMicros);
  return 0;
}

int listKinds(std::FILE* out) {
  // The names are printed by their length, so they need no terminating null.
  for (const auto name : elem::kLibraryDefaultKinds) std::fprintf(out, "%.*s\n", int(name.size()), name.data());
  for (const auto name : elem::kPreparedLibraryKinds) std::fprintf(out, "%.*s\n", int(name.size()), name.data());
  return 0;
}

}  // namespace tavrin::render
