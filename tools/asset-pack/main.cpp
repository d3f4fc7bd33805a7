// asset-pack <out.cpp> <symbol> [<key>=<file>]...
// Compresses each file into one brotli stream, stores identical streams once, and writes a C++ source
// that defines `tavrin::context::generated::<symbol>`, a perfect-hash map from key to stream.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "context/AssetHash.h"

namespace {

using tavrin::context::AssetHashes;
using tavrin::context::Displacement;

constexpr uint64_t kFirstHashKey = 0x74617672696e2121ull;  // tried first, so the output is reproducible
constexpr size_t kKeysPerBucket = 5;

struct Input {
  std::string key;
  size_t stream = 0;  // index into the distinct streams
};

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<uint8_t> compress(const std::vector<uint8_t>& data) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::vector<uint8_t> out(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             data.data(), &size, out.data())) {
    throw std::runtime_error("brotli could not compress");
  }
  out.resize(size);
  return out;
}

// Places every key in its own slot; nothing when this hash key does not give a perfect placement.
std::optional<std::vector<Displacement>> place(const std::vector<Input>& inputs, uint64_t hashKey,
                                               std::vector<size_t>& slotOf) {
  size_t n = inputs.size();
  size_t buckets = (n + kKeysPerBucket - 1) / kKeysPerBucket;
  std::vector<AssetHashes> hashes;
  for (const auto& input : inputs) hashes.push_back(tavrin::context::assetHashes(input.key, hashKey));
  std::vector<std::vector<size_t>> members(buckets);
  for (size_t i = 0; i < n; ++i) members[hashes[i].g % buckets].push_back(i);
  std::vector<size_t> order(buckets);
  for (size_t b = 0; b < buckets; ++b) order[b] = b;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return members[a].size() > members[b].size(); });

  std::vector<Displacement> displacements(buckets, Displacement{0, 0});
  std::vector<bool> taken(n, false);
  slotOf.assign(n, 0);
  for (size_t b : order) {
    bool placed = members[b].empty();
    for (uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        std::vector<size_t> slots;
        bool ok = true;
        for (size_t i : members[b]) {
          size_t slot = tavrin::context::assetSlot(hashes[i], {d1, d2}, n);
          if (taken[slot] || std::find(slots.begin(), slots.end(), slot) != slots.end()) {
            ok = false;
            break;
          }
          slots.push_back(slot);
        }
        if (!ok) continue;
        for (size_t k = 0; k < slots.size(); ++k) {
          taken[slots[k]] = true;
          slotOf[members[b][k]] = slots[k];
        }
        displacements[b] = {d1, d2};
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  return displacements;
}

std::string cString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc < 3) {
      std::cerr << "usage: asset-pack <out.cpp> <symbol> [<key>=<file>]...\n";
      return 2;
    }
    std::string outPath = argv[1];
    std::string symbol = argv[2];
    std::vector<Input> inputs;
    std::vector<std::vector<uint8_t>> streams;
    std::map<std::vector<uint8_t>, size_t> byContent;
    for (int i = 3; i < argc; ++i) {
      std::string arg = argv[i];
      size_t eq = arg.find('=');
      if (eq == std::string::npos || arg.empty() || arg[0] != '/') throw std::runtime_error("bad entry " + arg);
      std::string key = arg.substr(0, eq);
      for (const auto& input : inputs) {
        if (input.key == key) throw std::runtime_error("duplicate key " + key);
      }
      auto content = readFile(arg.substr(eq + 1));
      auto found = byContent.find(content);
      size_t stream;
      if (found == byContent.end()) {
        stream = streams.size();
        streams.push_back(compress(content));
        byContent.emplace(std::move(content), stream);
      } else {
        stream = found->second;
      }
      inputs.push_back({key, stream});
    }

    uint64_t hashKey = kFirstHashKey;
    std::vector<size_t> slotOf;
    std::optional<std::vector<Displacement>> displacements;
    for (int attempt = 0; attempt < 10000 && !(displacements = place(inputs, hashKey, slotOf)); ++attempt) ++hashKey;
    if (!displacements) throw std::runtime_error("no perfect hash found");

    std::ostringstream out;
    out << "// Generated by tools/asset-pack; do not edit.\n#include \"context/AssetTable.h\"\n\n"
        << "namespace tavrin::context::generated {\n\nnamespace {\n\n";
    for (size_t s = 0; s < streams.size(); ++s) {
      out << "const uint8_t kStream" << s << "[] = {";
      for (size_t b = 0; b < streams[s].size(); ++b) out << (b % 24 == 0 ? "\n    " : "") << int(streams[s][b]) << ",";
      out << "\n};\n\n";
    }
    std::vector<const Input*> bySlot(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) bySlot[slotOf[i]] = &inputs[i];
    if (!inputs.empty()) {
      out << "const AssetEntry kEntries[] = {\n";
      for (const Input* input : bySlot) {
        out << "    {" << cString(input->key) << ", kStream" << input->stream << ", sizeof(kStream" << input->stream
            << ")},\n";
      }
      out << "};\n\nconst Displacement kDisplacements[] = {\n";
      for (const auto& d : *displacements) out << "    {" << d.d1 << "u, " << d.d2 << "u},\n";
      out << "};\n\n";
    }
    out << "}  // namespace\n\nextern const AssetMap " << symbol << ";\nconst AssetMap " << symbol << "{"
        << hashKey << "ull, " << (inputs.empty() ? "nullptr" : "kDisplacements") << ", " << displacements->size()
        << ", " << (inputs.empty() ? "nullptr" : "kEntries") << ", " << inputs.size() << "};\n\n"
        << "}  // namespace tavrin::context::generated\n";

    // Only rewrite when the text changed, so that an unchanged table does not rebuild its users.
    std::string text = out.str();
    std::ifstream existing(outPath, std::ios::binary);
    std::string old((std::istreambuf_iterator<char>(existing)), {});
    if (old != text) {
      std::ofstream file(outPath, std::ios::binary | std::ios::trunc);
      file << text;
      if (!file) throw std::runtime_error("cannot write " + outPath);
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "asset-pack: " << e.what() << "\n";
    return 1;
  }
}
