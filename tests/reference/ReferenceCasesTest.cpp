// Every graph of the reference set rendered by tavrin-render and by the audio runtime library's own
// renderer, and compared by the set's compare.py: each channel identical, or within float rounding where
// the channel reads a buffer the library keeps in single precision; the same events in the same order;
// the same return codes. What may differ is listed below, a row per difference with its reason; a row
// whose difference is gone fails too, so that it is taken out.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestPaths.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Difference {
  const char* graph;   // the case's file name without ".json"
  const char* aspect;  // "channel N", "events", "refusals" or "status"
  const char* reason;
};

// Where the library is at fault, we keep our sound behaviour.
constexpr Difference kLibraryFaults[] = {
    {"blep-negative", "channel 0", "blepsaw's phase diverges at negative frequencies in the library"},
    {"blep-negative", "channel 1", "blepsquare's phase diverges at negative frequencies in the library"},
    {"blep-negative", "channel 2", "bleptriangle integrates the library's diverging square"},
};

// Rules in which our kinds still differ from the library's: take a row out when its rule is mended.
constexpr Difference kKnownDifferences[] = {
    {"sampleseq2", "channel 1", "sampleseq2: a stretched voice (shift 3, stretch 1.5): another stretcher, "
                                "another onset"},
};

// Kinds whose buffers or gains the library keeps in single precision; its convolver rounds in single
// precision too, where ours computes in double.
const std::set<std::string> kSinglePrecisionKinds = {"tapIn",     "tapOut",     "sample",       "mc.sample",
                                                     "sampleseq", "sampleseq2", "mc.sampleseq", "mc.sampleseq2",
                                                     "convolve"};

constexpr int kBlocks = 40;

// Graphs of the set that need more blocks to show what they render; a graph of our own says so itself
// with "blocks".
struct LongerRender {
    const char* graph;
    int blocks;
};
constexpr LongerRender kLongerRenders[] = {
    {"sampleseq2", 90},  // an unstretched voice is heard 5,760 samples after its step
};

int blocksOf(const std::string& graph, const json& parsed) {
  if (parsed.is_object() && parsed.contains("blocks")) return parsed["blocks"].get<int>();
  for (const LongerRender& row : kLongerRenders)
    if (graph == row.graph) return row.blocks;
  return kBlocks;
}
constexpr const char* kIdentical = "1e-9";
constexpr const char* kFloatRounding = "1e-5";

fs::path referenceDir() { return tavrin::test::testPath(TAVRIN_REFERENCE_DIR); }

// Small graphs of our own beside this test, each showing one rule of how the library's kinds behave; they
// are named "rules/" and their file name.
fs::path rulesDir() { return tavrin::test::testPath(TAVRIN_RULE_CASES); }
constexpr const char* kRulesPrefix = "rules/";

std::vector<std::string> caseNames() {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(referenceDir() / "cases", error))
    if (entry.path().extension() == ".json") names.push_back(entry.path().stem().string());
  for (const auto& entry : fs::directory_iterator(rulesDir(), error))
    if (entry.path().extension() == ".json") names.push_back(kRulesPrefix + entry.path().stem().string());
  std::sort(names.begin(), names.end());
  return names;
}

fs::path casePathOf(const std::string& graph) {
  if (graph.rfind(kRulesPrefix, 0) == 0) return rulesDir() / (graph.substr(std::string(kRulesPrefix).size()) + ".json");
  return referenceDir() / "cases" / (graph + ".json");
}

bool haveReference() { return fs::exists(referenceDir() / "elem-ref") && fs::exists(referenceDir() / "compare.py"); }

// Runs argv with standard output into `out` and standard error into `err`; the exit status, or 128 plus
// the signal that ended it.
int run(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0) _exit(126);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string readText(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The case's batches, the outputs it needs (its highest root channel and one, at least 2) and, per
// output channel, whether what it renders reads a single-precision buffer.
struct CaseShape {
  int outputs = 2;
  std::set<int> singlePrecisionChannels;
};

CaseShape shapeOf(const json& parsed) {
  std::vector<const json*> batches;
  if (parsed.is_array()) {
    batches.push_back(&parsed);
  } else {
    if (parsed.contains("batch")) batches.push_back(&parsed["batch"]);
    if (parsed.contains("later"))
      for (const auto& entry : parsed["later"]) batches.push_back(&entry[1]);
  }
  std::map<double, std::string> kinds;
  std::map<double, std::vector<double>> children;
  std::map<double, std::set<int>> rootChannels;
  for (const json* batch : batches)
    for (const auto& op : *batch) {
      const int code = op[0].get<int>();
      if (code == 0) kinds[op[1].get<double>()] = op[2].get<std::string>();
      if (code == 2) children[op[1].get<double>()].push_back(op[2].get<double>());
    }
  for (const json* batch : batches)
    for (const auto& op : *batch)
      if (op[0].get<int>() == 3 && kinds[op[1].get<double>()] == "root" && op[2] == "channel" && op[3].is_number())
        rootChannels[op[1].get<double>()].insert(op[3].get<int>());

  CaseShape shape;
  for (const auto& [root, channels] : rootChannels) {
    bool single = false;
    std::set<double> seen;
    std::vector<double> stack{root};
    while (!stack.empty()) {
      const double node = stack.back();
      stack.pop_back();
      if (!seen.insert(node).second) continue;
      single = single || kSinglePrecisionKinds.contains(kinds[node]);
      for (double child : children[node]) stack.push_back(child);
    }
    for (int channel : channels) {
      shape.outputs = std::max(shape.outputs, channel + 1);
      if (single) shape.singlePrecisionChannels.insert(channel);
    }
  }
  return shape;
}

// Splits a render's "#refused" lines (which compare.py does not read) from the rest.
std::vector<std::string> takeRefusals(const fs::path& render) {
  std::istringstream text(readText(render));
  std::vector<std::string> refusals;
  std::string kept;
  for (std::string line; std::getline(text, line);) {
    if (line.rfind("#refused", 0) == 0) {
      refusals.push_back(line);
    } else {
      kept += line;
      kept += '\n';
    }
  }
  std::ofstream(render, std::ios::trunc) << kept;
  return refusals;
}

// The channels compare.py reports past the tolerance, and whether the events differ.
struct Verdict {
  std::set<int> channels;
  bool events = false;
  bool shape = false;
  std::string text;
};

Verdict readVerdict(const std::string& text) {
  Verdict verdict;
  verdict.text = text;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("channel ", 0) == 0 && line.find("first at frame") != std::string::npos)
      verdict.channels.insert(std::stoi(line.substr(8)));
    if (line.rfind("shape differs", 0) == 0) verdict.shape = true;
    if (line == "events: payloads differ") verdict.events = true;
    if (line.rfind("events: ref ", 0) == 0) {
      const auto ours = line.find(" ours ");
      verdict.events = verdict.events || line.substr(12, ours - 12) != line.substr(ours + 6);
    }
  }
  return verdict;
}

std::set<std::string> expectedAspects(const std::string& graph, std::string& reasons) {
  std::set<std::string> aspects;
  auto collect = [&](const auto& table, const char* kind) {
    for (const Difference& row : table)
      if (graph == row.graph) {
        aspects.insert(row.aspect);
        reasons += std::string("  ") + row.aspect + " (" + kind + "): " + row.reason + "\n";
      }
  };
  collect(kLibraryFaults, "library fault");
  collect(kKnownDifferences, "rule to mend");
  return aspects;
}

class ReferenceCase : public ::testing::TestWithParam<std::string> {};

TEST_P(ReferenceCase, RendersAsTheLibrary) {
  if (!haveReference()) GTEST_SKIP() << "no audio reference at " << referenceDir();
  const std::string graph = GetParam();
  const fs::path casePath = casePathOf(graph);
  json parsed = json::parse(readText(casePath), nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << casePath << " is not JSON";
  const CaseShape shape = shapeOf(parsed);

  char pattern[] = "/tmp/tavrin-reference-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path work = pattern;
  const fs::path ref = work / "ref.txt", ours = work / "ours.txt";
  const std::string blocks = std::to_string(blocksOf(graph, parsed)), outputs = std::to_string(shape.outputs);
  const int refStatus = run({(referenceDir() / "elem-ref").string(), "render", casePath.string(), blocks, outputs},
                            ref, work / "ref.err");
  const int ourStatus =
      run({tavrin::test::testPath(TAVRIN_RENDER), "render", casePath.string(), blocks, outputs}, ours, work / "ours.err");
  ASSERT_LT(refStatus, 2) << "the library's renderer failed on " << graph << ":\n" << readText(work / "ref.err");
  ASSERT_LT(ourStatus, 2) << "tavrin-render failed on " << graph << ":\n" << readText(work / "ours.err");

  std::set<std::string> found;
  auto refusedLine = [](const std::string& err) {
    const auto at = err.find("batch refused: ");
    return at == std::string::npos ? std::string() : err.substr(at, err.find('\n', at) - at);
  };
  if (refStatus != ourStatus || refusedLine(readText(work / "ref.err")) != refusedLine(readText(work / "ours.err")))
    found.insert("status");
  if (takeRefusals(ref) != takeRefusals(ours)) found.insert("refusals");

  std::string report;
  auto compareAt = [&](const char* tolerance) {
    const int status = run({TAVRIN_PYTHON3, (referenceDir() / "compare.py").string(), ref.string(), ours.string(),
                            "--tol", tolerance},
                           work / "compare.txt", work / "compare.err");
    EXPECT_LT(status, 2) << "compare.py failed:\n" << readText(work / "compare.err");
    return readVerdict(readText(work / "compare.txt"));
  };
  const Verdict identical = compareAt(kIdentical);
  const Verdict rounded = compareAt(kFloatRounding);
  for (int channel = 0; channel < shape.outputs; ++channel) {
    const bool single = shape.singlePrecisionChannels.contains(channel);
    if ((single ? rounded : identical).channels.contains(channel)) found.insert("channel " + std::to_string(channel));
  }
  if (identical.events) found.insert("events");
  if (identical.shape) found.insert("shape");

  std::string reasons;
  const std::set<std::string> expected = expectedAspects(graph, reasons);
  EXPECT_EQ(found, expected) << graph << ": what differs is not what the tables say.\n"
                             << (reasons.empty() ? "" : "The tables:\n" + reasons)
                             << "compare.py at " << kIdentical << ":\n"
                             << identical.text << "at " << kFloatRounding << ":\n"
                             << rounded.text;
  fs::remove_all(work);
}

std::string caseTestName(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = info.param;
  std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Graphs, ReferenceCase, ::testing::ValuesIn(caseNames()), caseTestName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ReferenceCase);

TEST(ReferenceSet, IsBesideTheCheckout) {
  if (!haveReference())
    GTEST_SKIP() << "no audio reference at " << referenceDir()
                 << " (the checkout's parent folder holds shared/audio-reference in CI): nothing compared";
  EXPECT_FALSE(caseNames().empty()) << "no graphs in " << referenceDir() / "cases";
}

// Every row of the tables names a graph of the set, so that a renamed graph cannot leave a row behind.
TEST(ReferenceSet, EveryRowNamesAGraph) {
  if (!haveReference()) GTEST_SKIP() << "no audio reference at " << referenceDir();
  const std::vector<std::string> names = caseNames();
  auto check = [&](const auto& table) {
    for (const Difference& row : table)
      EXPECT_TRUE(std::find(names.begin(), names.end(), row.graph) != names.end()) << row.graph << ": " << row.reason;
  };
  check(kLibraryFaults);
  check(kKnownDifferences);
  for (const LongerRender& row : kLongerRenders)
    EXPECT_TRUE(std::find(names.begin(), names.end(), row.graph) != names.end()) << row.graph;
}

}  // namespace
