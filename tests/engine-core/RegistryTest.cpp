// The node-kind registry: every kind in its registration order, and a taken name keeping its first factory.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "EngineHarness.h"
#include "engine/DefaultNodeTypes.h"
#include "engine/EngineCore.h"
#include "engine/RegisterNodes.h"

namespace tavrin::testing {
namespace {

// Every kind a prepared engine offers, in registration order.
constexpr std::array<std::string_view, 133> kRegistrationOrder = {
    // the runtime's default kinds
    "in", "sin", "cos", "tan", "tanh", "asinh", "ln", "log", "log2", "ceil", "floor", "round", "sqrt", "exp",
    "abs", "le", "leq", "ge", "geq", "pow", "eq", "and", "or", "add", "sub", "mul", "div", "mod", "min", "max",
    "root", "const", "phasor", "sphasor", "sr", "seq", "seq2", "sparseq", "sparseq2", "counter", "accum",
    "latch", "maxhold", "once", "rand", "delay", "sdelay", "z", "pole", "env", "biquad", "prewarp", "mm1p",
    "svf", "svfshelf", "tapIn", "tapOut", "sample", "sampleseq", "sampleseq2", "table", "mc.capture",
    "mc.sample", "mc.sampleseq", "mc.sampleseq2", "mc.table", "blepsaw", "blepsquare", "bleptriangle", "meter",
    "scope", "snapshot", "capture", "midinotein", "midinoteallocate", "midinoteunpack", "midinoteshift",
    "param",
    // added by the engine core's prepare
    "convolve", "fft", "metro", "time",
    // the system's own kinds
    "tavrin.asin", "tavrin.acos", "tavrin.atan", "tavrin.sinh", "tavrin.cosh", "tavrin.atanh", "tavrin.acosh",
    "tavrin.sign", "tavrin.trunc", "tavrin.atan2", "tavrin.static", "tavrin.changes", "tavrin.region",
    "tavrin.feedback", "tavrin.svf", "tavrin.svfshelf", "tavrin.sphasor", "tavrin.mm1p", "tavrin.pole",
    "tavrin.env", "tavrin.delay", "tavrin.accum", "tavrin.maxhold", "tavrin.counter", "tavrin.latch", "tavrin.z",
    "tavrin.mod1", "tavrin.smooth", "tavrin.pink", "tavrin.gainclip", "tavrin.noise", "tavrin.adsr",
    "tavrin.skcompress", "tavrin.sample", "tavrin.table", "tavrin.window", "tavrin.add", "tavrin.sub",
    "tavrin.mul", "tavrin.div", "tavrin.mod", "tavrin.min", "tavrin.max", "tavrin.le", "tavrin.leq", "tavrin.ge",
    "tavrin.geq", "tavrin.eq", "tavrin.and", "tavrin.or", "tavrin.pow",
};

using Factory = elem::NodeFactory<double>;

// A factories map that remembers the order in which names were added.
struct RecordingFactories {
    // Holds the factories themselves; lookups and returned iterators refer to this map, so find()
    // and end() can be compared as with a plain map.
    std::unordered_map<std::string, Factory> map;
    // Names in the order they were first accepted. The hash map cannot supply this, since its
    // iteration order is unspecified.
    std::vector<std::string> order;

    auto find(std::string const& name) { return map.find(name); }
    auto end() { return map.end(); }
    // Keeps the contract of the standard map: a taken name leaves the old factory in place and
    // returns false in the pair.
    template <typename F>
    auto emplace(std::string const& name, F&& factory)
    {
        auto result = map.emplace(name, Factory(std::forward<F>(factory)));
        // Only a successful insertion is recorded, so a name offered twice appears once, at its
        // first position.
        if (result.second)
            order.push_back(name);
        return result;
    }
    // Unlike the standard try_emplace, this one may consume the factory even when the name is
    // taken, because emplace builds a Factory from it before the map looks up the key. Callers
    // must not use a moved factory afterwards.
    template <typename F>
    auto try_emplace(std::string const& name, F&& factory)
    {
        return emplace(name, std::forward<F>(factory));
    }
};

// Offers just the factories member, which is what the registration functions need from a runtime
// in order to be recorded.
struct RecordingRuntime {
    RecordingFactories factories;
};

// The three registration steps of a prepare, recorded: the runtime's constructor, the engine core's own
// library kinds, then the system's kinds.
std::vector<std::string> recordRegistration()
{
    RecordingRuntime runtime;
    // The three steps must run in this sequence, because kRegistrationOrder lists the names in the
    // same one; swapping two of them would make the order check fail even with all kinds present.
    elem::DefaultNodeTypes<double>::forEach(
        [&](std::string const& name, Factory factory) { runtime.factories.try_emplace(name, std::move(factory)); });
    registerPreparedLibraryKinds(runtime);
    // The state registry is created only for this call; the recorded names are all that leaves the
    // function.
    registerNodes(runtime, std::make_shared<StateRegistry>());
    return runtime.factories.order;
}

TEST(Registry, RegistersKnownKindsInOrderAndNamesTheMissingOnes)
{
    auto const registered = recordRegistration();

    // The array holds string_views, so the names are copied into std::string to be looked up
    // directly with the registered ones.
    std::set<std::string> const known(kRegistrationOrder.begin(), kRegistrationOrder.end());
    for (auto const& name : registered)
        EXPECT_TRUE(known.count(name)) << "registered a kind that is not on the list: \"" << name << "\"";

    std::set<std::string> const present(registered.begin(), registered.end());
    // The full list is filtered down to the kinds that are present, so a missing kind does not
    // also show up as an ordering error. If the list is A, B, C and only A and C are registered,
    // this holds A, C and missing holds B.
    std::vector<std::string> expectedPresent;
    std::string missing;
    for (auto const name : kRegistrationOrder) {
        if (present.count(std::string(name)))
            expectedPresent.emplace_back(name);
        else
            missing += (missing.empty() ? "" : ", ") + std::string(name);
    }
    // A name outside the list breaks this equality as well, since expectedPresent can contain only
    // listed names.
    EXPECT_EQ(registered, expectedPresent) << "kinds are registered out of order";
    if (!missing.empty())
        std::cout << "[ registry ] " << (kRegistrationOrder.size() - present.size()) << " of "
                  << kRegistrationOrder.size() << " kinds not registered yet: " << missing << "\n";

    EXPECT_EQ(missing, "");

    // The kinds this engine builds itself are never among the missing.
    for (auto const name : {"root", "param", "midinoteallocate", "convolve", "time", "tavrin.asin", "tavrin.atan2",
                            "tavrin.static", "tavrin.changes"})
        EXPECT_TRUE(present.count(name)) << name;
}

// Ties recordRegistration to the real prepare: if an engine gained or lost a kind outside the
// three recorded steps, the two sets would differ and the ordering test would no longer describe
// the engine. Sets are compared because the engine's map has no order.
TEST(Registry, PreparedEngineHoldsExactlyTheRecordedKinds)
{
    auto const registered = recordRegistration();
    EngineHarness engine;
    std::set<std::string> names;
    for (auto const& [name, factory] : engine.core.runtime->factories)
        names.insert(name);
    EXPECT_EQ(names, std::set<std::string>(registered.begin(), registered.end()));
    EXPECT_EQ(registered.size(), names.size()) << "a name was registered twice";
}

// A batch returns the code of the create that fails, even after a valid one. Each create uses a
// new id, so a node left over from an earlier batch cannot cause a different error through a
// duplicate id.
TEST(Registry, NamesAreComparedExactly)
{
    EngineHarness engine;
    EXPECT_EQ(engine.apply({op::create(1, "tavrin.sign"), op::create(2, "sign")}), 1)
        << "\"sign\" is not a library kind; only \"tavrin.sign\" is";
    EXPECT_EQ(engine.apply({op::create(3, "Tavrin.sign")}), elem::ReturnCode::UnknownNodeType);
    EXPECT_EQ(engine.apply({op::create(4, "svf"), op::create(5, "Svf")}), elem::ReturnCode::UnknownNodeType);
    EXPECT_EQ(engine.apply({op::create(6, "tavrin.static"), op::create(7, "static")}),
              elem::ReturnCode::UnknownNodeType);
}

// A node kind that marks which factory made it.
class MarkerNode : public elem::GraphNode<double> {
public:
    using GraphNode::GraphNode;
    // Does nothing because the tests never process this node; its type alone carries the
    // information.
    void process(elem::BlockContext<double> const&) override {}
};

// The explicit return type turns the MarkerNode pointer into the base pointer that a Factory
// returns; the concrete type stays recoverable with dynamic_cast.
Factory markerFactory()
{
    return [](elem::NodeId id, double sampleRate, int blockSize) -> std::shared_ptr<elem::GraphNode<double>> {
        return std::make_shared<MarkerNode>(id, sampleRate, blockSize);
    };
}

TEST(Registry, ATakenNameKeepsItsFirstFactory)
{
    // The names span both registration functions: "time" comes from registerPreparedLibraryKinds,
    // the others from registerNodes.
    for (auto const* taken : {"tavrin.sign", "tavrin.atan2", "tavrin.static", "tavrin.changes", "time"}) {
        SCOPED_TRACE(taken);
        elem::Runtime<double> runtime(48000.0, 128);
        // Erasing first matters, as emplace does not replace an existing entry; if the runtime
        // already had the name, the marker would be silently dropped.
        runtime.factories.erase(taken);
        runtime.factories.emplace(taken, markerFactory());
        registerPreparedLibraryKinds(runtime);
        registerNodes(runtime, std::make_shared<StateRegistry>());
        auto const node = runtime.factories.at(taken)(1, 48000.0, 128);
        // The cast gives null if either registration call put its own factory over the marker.
        EXPECT_NE(dynamic_cast<MarkerNode*>(node.get()), nullptr);
    }
}

// The two functions must be repeatable on one runtime. The second registerNodes adds nothing, the
// first registerPreparedLibraryKinds adds its four kinds (convolve, fft, metro, time), and its
// repeat adds nothing, hence the size of the first pass plus 4.
TEST(Registry, RegisteringTwiceAddsNothing)
{
    RecordingRuntime runtime;
    auto const registry = std::make_shared<StateRegistry>();
    registerNodes(runtime, registry);
    auto const first = runtime.factories.order;
    registerNodes(runtime, registry);
    registerPreparedLibraryKinds(runtime);
    registerPreparedLibraryKinds(runtime);
    EXPECT_EQ(runtime.factories.order.size(), first.size() + 4);
}

TEST(Registry, EveryRegisteredKindMakesANodeOfItsId)
{
    EngineHarness engine;
    // The id grows with each kind, so a factory that returned a fixed id or a shared node would
    // fail on the next one. Map order is unspecified, so which kind gets which id can vary; the
    // trace names the kind.
    elem::NodeId id = 100;
    for (auto const& [name, factory] : engine.core.runtime->factories) {
        SCOPED_TRACE(name);
        auto const node = factory(id, 48000.0, 128);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->getId(), id);
        EXPECT_EQ(node->getBlockSize(), 128);
        ++id;
    }
}

} // namespace
} // namespace tavrin::testing
