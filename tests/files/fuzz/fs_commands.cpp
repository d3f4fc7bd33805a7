// Sequences of file-system commands on paths made of names, links, "." and ".." and raw bytes, against a
// home granted recursively with the application's deny list: no command may read a denied or outside file,
// change a denied or outside entry, or create anything outside the home. Before each command its path is
// judged on its own, followed and not: what the judgement let through must be where the kernel puts it.
//
// Input: commands one after another; each is an opcode byte, then its paths, then an options byte. A path is
// a base byte, a count byte (up to four names), and per name a byte: below 0xE0 a known name, else
// 1 to 8 raw bytes taken from the input.
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/HomeTree.h"
#include "support/Tree.h"
#include "webview/FsAccess.h"
#include "webview/Invoke.h"

namespace {

using namespace tavrin;
using files_test::HomeTree;
using files_test::Tree;

struct World {
  std::string root;
  HomeTree tree;
  std::unique_ptr<webview::FsScope> scope;
  Tree guarded;
  std::vector<std::string> bases;
};

World* world = nullptr;

const char* const kNames[] = {"a.txt", "b.txt", "sub", "proj", "in-link", "out-link", "dangle-out", "dangle-in",
                              "up", "secret-link", ".", "..", "new", "x.txt", ".config", "gcloud", "token", ".ssh",
                              "id", "state.json", ".persisted-scope", "moved", "dir", "o.txt", "made.txt", ""};
constexpr size_t kNameCount = sizeof kNames / sizeof kNames[0];

Tree guardedNow() {
  Tree all = files_test::snapshot(world->root);
  Tree out = files_test::outside(all, world->tree.home);
  for (const auto& folder : {world->tree.home + "/.ssh", world->tree.home + "/.config/gcloud", world->tree.data}) {
    out.merge(files_test::below(all, folder));
  }
  return out;
}

void replant() {
  std::error_code ignored;
  std::filesystem::remove_all(world->tree.home, ignored);
  std::filesystem::remove_all(world->tree.outside, ignored);
  world->tree.plant();
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fs_commands: %s\n", what.c_str());
  std::abort();
}

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool more() const { return at_ < size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

  std::string path() {
    uint8_t base = byte();
    std::string out = base < 0xF0 ? world->bases[base % world->bases.size()] : "proj";
    for (int i = 0, count = byte() % 5; i < count; ++i) {
      uint8_t name = byte();
      out += "/";
      if (name < 0xE0) {
        out += kNames[name % kNameCount];
      } else {
        for (int j = 0, length = (name & 7) + 1; j < length; ++j) out.push_back(static_cast<char>(byte()));
      }
    }
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Where the kernel says a descriptor is.
std::string placeOf(int fd) {
  char link[64], place[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = ::readlink(link, place, sizeof place);
  return length < 0 ? std::string() : std::string(place, size_t(length));
}

// The path as the judgement resolved it, against the kernel's own lookups: the folder it holds is where
// the real path says, the object there is the one it stat'ed, a followed path is the kernel's realpath,
// and the real path is one the scope allows.
void checkJudgement(const webview::FsJudge& judge, const std::string& path) {
  for (bool follow : {true, false}) {
    webview::FsTarget target;
    try {
      target = webview::fsResolve(judge, path, follow);
    } catch (const std::exception&) {
      continue;
    }
    const std::string& real = target.real;
    const std::string judged = "judged " + path + " as " + real;
    if (!world->scope->isAllowedCanonical(real)) fail(judged + ", which the scope does not allow");
    const std::string parent = target.name == "." ? real : real.substr(0, std::max<size_t>(real.rfind('/'), 1));
    const std::string place = placeOf(target.parent.get());
    if (place != parent) fail(judged + " but its folder is " + place);
    struct stat info {};
    const bool there = ::fstatat(target.parent.get(), target.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    if (there != target.exists || (there && (info.st_dev != target.info.st_dev || info.st_ino != target.info.st_ino))) {
      fail(judged + " but another object is there");
    }
    if (follow && target.exists) {
      char kernel[PATH_MAX];
      if (::realpath(path.c_str(), kernel) != nullptr && real != kernel) {
        fail(judged + " where the kernel reaches " + kernel);
      }
    }
  }
}

webview::Json optionsOf(uint8_t bits) {
  webview::Json out = webview::Json::object();
  const char* keys[] = {"recursive", "append", "create", "createNew", "write", "truncate", "read"};
  for (size_t i = 0; i < 7; ++i) {
    if (bits & (1u << i)) out[keys[i]] = (bits & 0x80) == 0;
  }
  return out;
}

void runOne(Reader& in) {
  webview::FsJudge judge{*world->scope, {}};
  uint8_t opcode = in.byte();
  std::string path = in.path();
  checkJudgement(judge, path);
  std::string read;
  switch (opcode % 9) {
    case 0: read = webview::fsReadFile(judge, path); break;
    case 1: webview::fsExists(judge, path); break;
    case 2: webview::fsStat(judge, path); break;
    case 3: read = webview::fsReadDir(judge, path).dump(-1, ' ', false, webview::Json::error_handler_t::replace); break;
    case 4: {
      uint8_t byte = 1;
      webview::fsWriteFile(judge, path, &byte, 1, optionsOf(in.byte()));
      break;
    }
    case 5: webview::fsMkdir(judge, path, optionsOf(in.byte())); break;
    case 6: webview::fsRemove(judge, path, optionsOf(in.byte())); break;
    case 7: webview::fsRename(judge, path, in.path()); break;
    default: {
      int fd = webview::fsOpen(judge, path, optionsOf(in.byte()));
      uint8_t byte = 7;
      (void)!::write(fd, &byte, 1);
      ::close(fd);
      break;
    }
  }
  if (read.find(files_test::kSecretMark) != std::string::npos) fail("a denied file was read through " + path);
  if (read.find(files_test::kOutsideMark) != std::string::npos) {
    fail("a file outside the home was read through " + path);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/tavrin-fs-fuzz-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 0;
  world = new World;
  world->root = std::filesystem::canonical(pattern).string();
  std::string home = world->root + "/home";
  world->tree = HomeTree{home, world->root + "/outside", home + "/.local/share/app"};
  std::filesystem::create_directories(home);
  world->scope = world->tree.grantedScope();
  world->bases = {home, home + "/proj", home + "/proj/sub", home + "/.config", home + "/.ssh", world->tree.data,
                  home + "/.local/share", world->tree.outside, world->tree.outside + "/dir", world->root};
  replant();
  world->guarded = guardedNow();
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(world->root, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (world == nullptr) LLVMFuzzerInitialize(nullptr, nullptr);
  Reader in(data, size);
  for (int step = 0; in.more() && step < 64; ++step) {
    try {
      runOne(in);
    } catch (const std::exception&) {
      // Refused or failed: either way nothing guarded may have moved.
    }
    if (guardedNow() != world->guarded) fail("a guarded entry changed at step " + std::to_string(step));
  }
  replant();
  return 0;
}
