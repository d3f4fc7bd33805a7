/*
 * Puts the fake sequencer library in place of the system's, once per process, and counts listener
 * threads by the name the kernel reports for them.
 */
#include "UmpWorld.h"

#include <dirent.h>
#include <dlfcn.h>

#include <fstream>

#include "TestPaths.h"

namespace tavrin::test::ump {

umpfake::Control& attached_control() {
  static umpfake::Control* control = [] {
    auto* made = new umpfake::Control;
    shell::midi::alsa_ump_source::set_library_path(tavrin::test::testPath(UMP_FAKE_LIBRARY));
    // Opening the same path again yields the same loaded object, so the Control attached here also
    // serves the code under test. The handle is kept open for the life of the process.
    void* library = dlopen(tavrin::test::testPath(UMP_FAKE_LIBRARY).c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr) throw std::runtime_error(dlerror());
    auto attach = reinterpret_cast<void (*)(umpfake::Control*)>(dlsym(library, "fake_asound_attach"));
    attach(made);
    return made;
  }();
  return *control;
}

size_t listener_threads() {
  size_t count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    // A thread that ends during the scan leaves its file unreadable, so the name stays empty and
    // is not counted.
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    count += name == shell::midi::alsa_ump_source::kListenerName ? 1 : 0;
  }
  closedir(tasks);
  return count;
}

}  // namespace tavrin::test::ump
