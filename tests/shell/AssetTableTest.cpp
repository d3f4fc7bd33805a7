/*
 * Checks the embedded asset tables against the files they were made from. The test table mixes
 * four data files with the web UI's files and /test.html, and each stream is decompressed and
 * compared with what fileOf() reads from disk. The web UI's own table is compared with its folder
 * in both directions, and damaged streams must make the decompressor throw.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include "context/AssetTable.h"
#include "context/WebAssets.h"
#include "TestPaths.h"

namespace tavrin::context {

namespace generated {
// Without extern this would define a new constant private to this unit instead of naming the
// generated table.
extern const AssetMap kTestAssets;
}

namespace {

using webview::Bytes;
using webview::decompressBrotli;

// An unreadable file is reported but still gives empty bytes, because gtest's ASSERT macros work
// only in functions returning void.
Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A key such as "/copies/same.txt" is mapped to its data file; one not listed, such as "/ipc.js",
// is appended to the web folder's path. std::less<> lets the map be searched with a string_view
// directly.
Bytes fileOf(std::string_view key) {
  static const std::map<std::string, std::string, std::less<>> sources = {
      {"/hello.txt", TAVRIN_TEST_DATA "/hello.txt"},     {"/copies/same.txt", TAVRIN_TEST_DATA "/same.txt"},
      {"/empty.txt", TAVRIN_TEST_DATA "/empty.txt"},     {"/noise.bin", TAVRIN_TEST_DATA "/noise.bin"},
  };
  const auto source = sources.find(key);
  // The rest are the web UI's own files.
  if (source == sources.end()) return readFile(tavrin::test::testPath(TAVRIN_WEB_DIR) + std::string(key));
  return readFile(tavrin::test::testPath(source->second.c_str()));
}

TEST(AssetTable, EveryEntryDecompressesToItsFile) {
  EmbeddedAssets table(generated::kTestAssets);
  size_t count = 0;
  table.forEach([&](std::string_view key, std::span<const uint8_t> stream) {
    ++count;
    // Counted but not compared, since fileOf() has no source for it.
    if (key == "/test.html") return;
    EXPECT_EQ(decompressBrotli(stream), fileOf(key)) << key;
  });
  // Without the count, a table that lost entries or was empty would pass, as only entries present
  // are compared.
  EXPECT_EQ(count, 10u);
}

TEST(AssetTable, LookupIsExact) {
  for (const char* key : {"/hello.txt", "/copies/same.txt", "/empty.txt", "/noise.bin", "/index.html"}) {
    EXPECT_TRUE(lookupAsset(generated::kTestAssets, key).has_value()) << key;
  }
  // The lookup does no tidying: case, a missing or doubled slash, a trailing blank and a cut-off
  // name all miss, and "/" is not turned into the index page here as assetKeyForPath does.
  for (const char* key : {"/INDEX.HTML", "/Index.html", "index.html", "/index.html/", "/", "", "/copies/",
                          "/copies", "/hello.tx", "/hello.txt ", "//hello.txt"}) {
    EXPECT_FALSE(lookupAsset(generated::kTestAssets, key).has_value()) << key;
  }
}

TEST(AssetTable, IdenticalFilesShareOneStream) {
  auto a = lookupAsset(generated::kTestAssets, "/hello.txt");
  auto b = lookupAsset(generated::kTestAssets, "/copies/same.txt");
  ASSERT_TRUE(a && b);
  // Compares addresses, not contents: two equal copies of the stream would fail here.
  EXPECT_EQ(a->data(), b->data());
  EXPECT_EQ(decompressBrotli(*a), decompressBrotli(*b));
}

TEST(AssetTable, EmptyAndIncompressibleFilesRoundTrip) {
  EXPECT_TRUE(decompressBrotli(*lookupAsset(generated::kTestAssets, "/empty.txt")).empty());
  EXPECT_EQ(decompressBrotli(*lookupAsset(generated::kTestAssets, "/noise.bin")), fileOf("/noise.bin"));
}

// Every file of the web UI's folder is in the table under its path, with its bytes, and nothing else is.
TEST(AssetTable, WebUiTableHoldsThePageAndItsModules) {
  const std::filesystem::path web = tavrin::test::testPath(TAVRIN_WEB_DIR);
  std::set<std::string> files;
  // Builds the key from the path below the folder: "ipc.js" becomes "/ipc.js", with forward
  // slashes on every platform.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(web))
    if (entry.is_regular_file()) files.insert("/" + entry.path().lexically_relative(web).generic_string());
  // Keeps a wrong or empty folder from agreeing with an equally empty table.
  ASSERT_TRUE(files.count("/index.html") && files.count("/ipc.js"));
  auto table = webAssets();
  std::set<std::string> keys;
  table->forEach([&](std::string_view key, std::span<const uint8_t>) { keys.emplace(key); });
  EXPECT_EQ(keys, files);
  for (const std::string& key : files) {
    const auto stream = table->get(key);
    ASSERT_TRUE(stream.has_value()) << key;
    EXPECT_EQ(decompressBrotli(*stream), fileOf(key)) << key;
  }
  EXPECT_FALSE(table->get("/test.html").has_value());
}

TEST(AssetTable, EmptyMapFindsNothing) {
  // With null pointers and zeros in the map, the lookup must answer before it reads through a
  // pointer or divides by a size.
  AssetMap empty{1, nullptr, 0, nullptr, 0};
  EXPECT_FALSE(lookupAsset(empty, "/index.html").has_value());
}

// Three kinds of damage: a stream that ends halfway, a complete one followed by an extra byte, and
// bytes that are wrong from the start. In the second the whole file has already been decoded, so
// the decompressor must also check that no input is left over.
TEST(AssetTable, DamagedStreamsAreRefused) {
  auto stream = *lookupAsset(generated::kTestAssets, "/index.html");
  Bytes truncated(stream.begin(), stream.begin() + stream.size() / 2);
  EXPECT_THROW(decompressBrotli(truncated), std::runtime_error);
  Bytes trailing(stream.begin(), stream.end());
  trailing.push_back(0);
  EXPECT_THROW(decompressBrotli(trailing), std::runtime_error);
  Bytes garbage{0xff, 0xff, 0xff, 0xff};
  EXPECT_THROW(decompressBrotli(garbage), std::runtime_error);
}

}  // namespace
}  // namespace tavrin::context
