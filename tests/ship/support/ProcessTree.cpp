#include "ProcessTree.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "Processes.h"

namespace tavrin::ship_test {
namespace {

struct Stat {
  std::string name;
  pid_t parent = 0;
  // Clock ticks: own user and system time, then that of the children waited for.
  long long own = 0, children = 0;
};

// The fields after the command name, which is in parentheses and may hold spaces and parentheses itself.
bool readStat(const std::filesystem::path& path, Stat& out) {
  const std::string text = test::readText(path);
  const auto open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  std::istringstream fields(text.substr(close + 1));
  std::string state;
  long long parent = 0, skip = 0, utime = 0, stime = 0, cutime = 0, cstime = 0;
  // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime cutime cstime
  fields >> state >> parent;
  for (int i = 0; i < 9; ++i) fields >> skip;
  fields >> utime >> stime >> cutime >> cstime;
  if (!fields) return false;
  out = {text.substr(open + 1, close - open - 1), pid_t(parent), utime + stime, cutime + cstime};
  return true;
}

// The numbered entries of a /proc folder (processes, or a process's threads) that could be read; one that
// ended since the folder was listed is left out.
std::map<pid_t, Stat> statsUnder(const std::filesystem::path& folder) {
  std::map<pid_t, Stat> all;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    Stat stat;
    if (readStat(entry.path() / "stat", stat)) all.emplace(pid_t(std::stol(name)), stat);
  }
  return all;
}

std::map<pid_t, Stat> everyProcess() { return statsUnder("/proc"); }

std::chrono::nanoseconds fromTicks(long long ticks) {
  static const long perSecond = sysconf(_SC_CLK_TCK);
  return std::chrono::nanoseconds(ticks * 1'000'000'000LL / perSecond);
}

std::vector<pid_t> treeOf(pid_t root, const std::map<pid_t, Stat>& all) {
  std::vector<pid_t> tree;
  if (!all.contains(root)) return tree;
  std::multimap<pid_t, pid_t> children;
  for (const auto& [pid, stat] : all) children.emplace(stat.parent, pid);
  tree.push_back(root);
  for (size_t i = 0; i < tree.size(); ++i) {
    const auto [from, to] = children.equal_range(tree[i]);
    for (auto it = from; it != to; ++it) tree.push_back(it->second);
  }
  return tree;
}

}  // namespace

std::vector<pid_t> processTree(pid_t root) { return treeOf(root, everyProcess()); }

std::vector<TreeProcess> treeProcesses(pid_t root) {
  const std::map<pid_t, Stat> all = everyProcess();
  std::vector<TreeProcess> out;
  for (pid_t pid : treeOf(root, all)) {
    const Stat& stat = all.at(pid);
    out.push_back({pid, stat.name, fromTicks(stat.own + stat.children)});
  }
  return out;
}

std::vector<TreeProcess> treeThreads(pid_t root) {
  const std::map<pid_t, Stat> all = everyProcess();
  std::vector<TreeProcess> out;
  for (pid_t pid : treeOf(root, all)) {
    for (const auto& [tid, stat] : statsUnder("/proc/" + std::to_string(pid) + "/task")) {
      out.push_back({tid, all.at(pid).name + "/" + stat.name, fromTicks(stat.own)});
    }
  }
  return out;
}

std::chrono::nanoseconds treeCpuTime(pid_t root) {
  std::chrono::nanoseconds sum{0};
  for (const TreeProcess& process : treeProcesses(root)) sum += process.cpu;
  return sum;
}

CpuShare::CpuShare(pid_t root) : root_(root), cpu_(treeCpuTime(root)), wall_(std::chrono::steady_clock::now()) {}

double CpuShare::percentSinceLast() {
  const std::chrono::nanoseconds cpu = treeCpuTime(root_);
  const auto wall = std::chrono::steady_clock::now();
  const double seconds = std::chrono::duration<double>(wall - wall_).count();
  const double used = std::chrono::duration<double>(cpu - cpu_).count();
  cpu_ = cpu;
  wall_ = wall;
  return seconds > 0 ? 100 * used / seconds : 0;
}

}  // namespace tavrin::ship_test
