// `__tavrinAccessibility` from JS: its shape, every refusal with its class and text, the limits while reading,
// what is stored, and a tree that is gone or was emptied.
#include <gtest/gtest.h>
#include <jsi/jsi.h>

#include <memory>
#include <string>
#include <vector>

#include "TreeFixtures.h"
#include "host/PlayerInstallers.h"
#include "runtime/JsReleaseQueue.h"
#include "runtime/JsThread.h"
#include "tavrin/js/V8Runtime.h"
#include "views/PlayerAccessibility.h"

namespace tavrin::player {
namespace {

// One runtime with the binding installed over a tree the test holds, torn down in the script host's order.
class A11yBindingRig {
 public:
  // With `sharedTree` false the context carries no tree, so the installer has to make one; `tree`
  // still exists and can be checked for staying untouched.
  explicit A11yBindingRig(bool sharedTree = true)
      : runtime_(js::V8Runtime::create(js::V8RuntimeConfig::hardened("a11y", 512ull << 20))) {
    PlayerBindingContext context{thread_};
    context.releases = queue_;
    if (sharedTree) context.accessibility = tree;
    binding_ = installAccessibility(*runtime_, context);
    // n() builds a node that passes every check and t() a tree around it. Object.assign lays
    // `extra` over the defaults, so a test names just the property it is about, and `{key:
    // undefined}` really replaces the key by undefined. As globals they stay usable in every later
    // run() on this runtime.
    run("var U = __tavrinAccessibility;"
        "function n(extra) { return Object.assign({id: 1, key: 'k', role: 'pane', bounds: [0, 0, 1, 1],"
        "  children: [], actions: []}, extra); }"
        "function t(extra, nodes) { return Object.assign({root: 1, focus: 1, scale: 1, nodes: nodes || [n()]},"
        "  extra); }");
  }
  ~A11yBindingRig() {
    // The binding goes while the runtime still exists, and the queue is drained at that point. The
    // second drain, after the runtime is destroyed, takes what was queued while it went down. The
    // thread stops last.
    binding_.reset();
    queue_->drain();
    queue_->setClosing(true);
    runtime_.reset();
    queue_->setClosing(false);
    queue_->drain();
    thread_.stop();
  }
  A11yBindingRig(const A11yBindingRig&) = delete;
  A11yBindingRig& operator=(const A11yBindingRig&) = delete;

  jsi::Value run(const std::string& code) {
    jsi::Value value = runtime_->evaluateJavaScript(std::make_shared<jsi::StringBuffer>(code), "a11y-test.js");
    // Draining after each evaluation keeps releases from piling up from one step of a test to the
    // next.
    queue_->drain();
    return value;
  }
  std::string text(const std::string& code) { return run(code).toString(*runtime_).utf8(*runtime_); }
  // "Class: message" of what the code throws, or "no error".
  std::string thrown(const std::string& code) {
    // The code becomes the body of an arrow function, so a `var` in it is local and gone by the
    // next call. Values that must last are defined with run() instead.
    return text("(() => { try { " + code + "; return 'no error'; } catch (e) { return (e && e.constructor ? "
                "e.constructor.name : typeof e) + ': ' + (e && e.message !== undefined ? e.message : String(e)); } })()");
  }
  const std::shared_ptr<void>& binding() const { return binding_; }
  // Gives up the rig's own reference early; the reset in the destructor then finds an empty
  // pointer and does nothing.
  void dropBinding() { binding_.reset(); }

  // The test's own reference to the tree, which lets it look at the result from C++ without going
  // through JS.
  std::shared_ptr<PlayerAccessibility> tree = std::make_shared<PlayerAccessibility>();

 private:
  // Declared first among the private members, and so destroyed after the runtime and the binding,
  // whose context was built on it.
  JsThread thread_{JsThread::Options{}};
  std::shared_ptr<JsReleaseQueue> queue_ = std::make_shared<JsReleaseQueue>();
  std::unique_ptr<js::V8Runtime> runtime_;
  std::shared_ptr<void> binding_;
};

// Starts the messages of refused trees. The error for a player that is gone does not carry it.
const std::string kPrefix = "__tavrinAccessibility.update: ";

TEST(AccessibilityBinding, GlobalShape) {
  A11yBindingRig rig;
  // The list given to JSON.stringify picks and orders the three flags and leaves out `value`, so
  // the expected text depends on nothing else.
  EXPECT_EQ(rig.text("JSON.stringify(Object.getOwnPropertyDescriptor(globalThis, '__tavrinAccessibility'), "
                     "['configurable','enumerable','writable'])"),
            R"({"configurable":true,"enumerable":false,"writable":true})");
  EXPECT_EQ(rig.text("[Object.keys(U).join(), typeof U.update, U.update.name, U.update.length].join(' ')"),
            "update function update 1");
  // A successful update returns nothing; its effect is visible only in the tree, which holds the
  // single default node afterwards.
  EXPECT_EQ(rig.text("String(U.update(t()))"), "undefined");
  EXPECT_EQ(rig.binding(), rig.tree);  // the installer keeps the player's own tree
  EXPECT_EQ(rig.tree->nodeCount(), 1u);
}

TEST(AccessibilityBinding, EveryRefusalWithItsClassAndTextAndNothingApplied) {
  A11yBindingRig rig;
  // The baseline: two nodes at revision 1. Every row below has to leave both the description and
  // the revision as they are here.
  rig.run("U.update(t({}, [n({children: [2]}), n({id: 2, key: 'two'})]))");
  const std::string before = rig.tree->describe();
  ASSERT_EQ(rig.tree->revision(), 1u);
  // The rows follow the order in which properties are read. An empty array counts as an object and
  // fails only at its missing root. `new Array(65537)` has nothing but holes, so its RangeError
  // shows that the length is checked before any element. Text is measured in UTF-8 bytes: 32,769
  // times a two-byte letter is 65,538, over 65,536. The NUL row shows that this limit counts NULs,
  // although they are not stored.
  const struct {
    const char* code;
    std::string expected;
  } rows[] = {
      {"U.update()", "TypeError: " + kPrefix + "it takes the tree"},
      {"U.update(null)", "TypeError: " + kPrefix + "the tree must be an object"},
      {"U.update(7)", "TypeError: " + kPrefix + "the tree must be an object"},
      {"U.update(undefined)", "TypeError: " + kPrefix + "the tree must be an object"},
      {"U.update([])", "TypeError: " + kPrefix + "the root must be a finite number"},
      {"U.update(t({root: '1'}))", "TypeError: " + kPrefix + "the root must be a finite number"},
      {"U.update(t({root: NaN}))", "TypeError: " + kPrefix + "the root must be a finite number"},
      {"U.update(t({root: Infinity}))", "TypeError: " + kPrefix + "the root must be a finite number"},
      {"U.update(t({root: 0}))", "TypeError: " + kPrefix + "the root must be a positive integer"},
      {"U.update(t({root: -1}))", "TypeError: " + kPrefix + "the root must be a positive integer"},
      {"U.update(t({root: 1.5}))", "TypeError: " + kPrefix + "the root must be a positive integer"},
      {"U.update(t({root: 2 ** 53}))", "TypeError: " + kPrefix + "the root must be a positive integer"},
      {"U.update(t({focus: undefined}))", "TypeError: " + kPrefix + "the focus must be a finite number"},
      {"U.update(t({focus: -Infinity}))", "TypeError: " + kPrefix + "the focus must be a finite number"},
      {"U.update(t({focus: 0}))", "TypeError: " + kPrefix + "the focus must be a positive integer"},
      {"U.update(t({}, [n({id: '1'})]))", "TypeError: " + kPrefix + "a node's id must be a finite number"},
      {"U.update(t({}, [n({id: 0})]))", "TypeError: " + kPrefix + "a node's id must be a positive integer"},
      {"U.update(t({}, [n({children: [2, NaN]})]))", "TypeError: " + kPrefix + "a child id must be a finite number"},
      {"U.update(t({}, [n({children: [-1]})]))", "TypeError: " + kPrefix + "a child id must be a positive integer"},
      {"U.update(t({scale: undefined}))", "TypeError: " + kPrefix + "the scale must be a finite number"},
      {"U.update(t({scale: '2'}))", "TypeError: " + kPrefix + "the scale must be a finite number"},
      {"U.update(t({scale: Infinity}))", "TypeError: " + kPrefix + "the scale must be a finite number"},
      {"U.update(t({scale: 0}))", "TypeError: " + kPrefix + "the scale must be positive"},
      {"U.update(t({scale: -2}))", "TypeError: " + kPrefix + "the scale must be positive"},
      {"U.update(t({nodes: {length: 1, 0: n()}}))", "TypeError: " + kPrefix + "the nodes must be an array"},
      {"U.update(t({nodes: null}))", "TypeError: " + kPrefix + "the nodes must be an array"},
      {"U.update(t({nodes: new Array(65537)}))", "RangeError: " + kPrefix + "an update holds more than 65536 nodes"},
      {"U.update(t({}, [n(), 5]))", "TypeError: " + kPrefix + "a node must be an object"},
      {"U.update(t({}, [null]))", "TypeError: " + kPrefix + "a node must be an object"},
      {"U.update(t({}, [n({key: 5})]))", "TypeError: " + kPrefix + "a node's key must be a string"},
      {"U.update(t({}, [n({key: undefined})]))", "TypeError: " + kPrefix + "a node's key must be a string"},
      {"U.update(t({}, [n({role: 18})]))", "TypeError: " + kPrefix + "a node's role must be a string"},
      {"U.update(t({}, [n({role: 'Button'})]))",
       "TypeError: " + kPrefix + "\"Button\" is not a role of the accessibility toolkit"},
      {"U.update(t({}, [n({label: null})]))", "TypeError: " + kPrefix + "label must be a string"},
      {"U.update(t({}, [n({description: 1})]))", "TypeError: " + kPrefix + "description must be a string"},
      {"U.update(t({}, [n({value: {}})]))", "TypeError: " + kPrefix + "value must be a string"},
      {"U.update(t({}, [n({language: true})]))", "TypeError: " + kPrefix + "language must be a string"},
      {"U.update(t({}, [n({numericValue: NaN})]))", "TypeError: " + kPrefix + "numericValue must be a finite number"},
      {"U.update(t({}, [n({minNumericValue: '0'})]))",
       "TypeError: " + kPrefix + "minNumericValue must be a finite number"},
      {"U.update(t({}, [n({maxNumericValue: Infinity})]))",
       "TypeError: " + kPrefix + "maxNumericValue must be a finite number"},
      {"U.update(t({}, [n({toggled: 'MIXED'})]))",
       "TypeError: " + kPrefix + "toggled must be \"true\", \"false\" or \"mixed\""},
      {"U.update(t({}, [n({toggled: true})]))", "TypeError: " + kPrefix + "toggled must be a string"},
      {"U.update(t({}, [n({expanded: 1})]))", "TypeError: " + kPrefix + "expanded must be a boolean"},
      {"U.update(t({}, [n({selected: null})]))", "TypeError: " + kPrefix + "selected must be a boolean"},
      {"U.update(t({}, [n({disabled: 'yes'})]))", "TypeError: " + kPrefix + "disabled must be a boolean"},
      {"U.update(t({}, [n({modal: 0})]))", "TypeError: " + kPrefix + "modal must be a boolean"},
      {"U.update(t({}, [n({busy: null})]))", "TypeError: " + kPrefix + "busy must be a boolean"},
      {"U.update(t({}, [n({bounds: undefined})]))", "TypeError: " + kPrefix + "a node's bounds must be an array"},
      {"U.update(t({}, [n({bounds: [0, 0, 1]})]))",
       "TypeError: " + kPrefix + "a node's bounds must be [x, y, width, height]"},
      {"U.update(t({}, [n({bounds: [0, 0, 1, 1, 1]})]))",
       "TypeError: " + kPrefix + "a node's bounds must be [x, y, width, height]"},
      {"U.update(t({}, [n({bounds: [0, '0', 1, 1]})]))", "TypeError: " + kPrefix + "a bound must be a finite number"},
      {"U.update(t({}, [n({bounds: [0, 0, 1, NaN]})]))", "TypeError: " + kPrefix + "a bound must be a finite number"},
      {"U.update(t({}, [n({children: 2})]))", "TypeError: " + kPrefix + "a node's children must be an array"},
      {"U.update(t({}, [n({children: new Array(65537)})]))",
       "RangeError: " + kPrefix + "an update names more than 65536 children"},
      {"U.update(t({}, [n({actions: 'click'})]))", "TypeError: " + kPrefix + "a node's actions must be an array"},
      {"U.update(t({}, [n({actions: [0]})]))", "TypeError: " + kPrefix + "an action must be a string"},
      {"U.update(t({}, [n({actions: ['click', 'blur']})]))",
       "TypeError: " + kPrefix + "\"blur\" is not an action the player routes"},
      {"U.update(t({}, [n({key: 'a'.repeat(65537)})]))",
       "RangeError: " + kPrefix + "a node's key is longer than 65536 bytes"},
      {"U.update(t({}, [n({role: 'x'.repeat(65537)})]))",
       "RangeError: " + kPrefix + "a node's role is longer than 65536 bytes"},
      {"U.update(t({}, [n({label: '\\u00e9'.repeat(32769)})]))",
       "RangeError: " + kPrefix + "label is longer than 65536 bytes"},
      {"U.update(t({}, [n({value: '\\0'.repeat(65537)})]))",
       "RangeError: " + kPrefix + "value is longer than 65536 bytes"},
      {"U.update(t({}, [n({actions: ['c'.repeat(65537)]})]))",
       "RangeError: " + kPrefix + "an action is longer than 65536 bytes"},
      {"U.update(t({}, [n({children: Array.from({length: 257}, (_, i) => i + 2)}),"
       " ...Array.from({length: 257}, (_, i) => n({id: i + 2, label: 'x'.repeat(65536)}))]))",
       "RangeError: " + kPrefix + "an update holds more than 16777216 bytes of text"},
      // A refusal in the last node of an otherwise good update.
      {"U.update(t({}, [n({children: [2]}), n({id: 2, key: 'changed'}), n({id: 3, role: 'nope'})]))",
       "TypeError: " + kPrefix + "\"nope\" is not a role of the accessibility toolkit"},
  };
  // The total-text row uses 257 labels of 65,536 bytes, each allowed by itself: 16,842,752 bytes
  // against a limit of 16,777,216. The last row changes node 2 validly before node 3 is refused,
  // so an update applied node by node would show in the description compared below.
  for (const auto& row : rows) EXPECT_EQ(rig.thrown(row.code), row.expected) << row.code;
  // Checked besides the description because applying an identical tree could leave the text equal.
  EXPECT_EQ(rig.tree->revision(), 1u);
  EXPECT_EQ(rig.tree->describe(), before);
}

TEST(AccessibilityBinding, PropertiesAreReadOnceInOrder) {
  A11yBindingRig rig;
  // The proxies log each property read, so a second read of any property would appear twice. One
  // read matters because a getter may answer differently the next time, after the check has
  // passed. Optional properties are read even when absent. The order also settles which error is
  // thrown when a tree has several faults: with a scale of 0, the nodes are never reached. `log`
  // and `spy` are top-level constants, so the second script can use them again.
  EXPECT_EQ(rig.text("const log = [];"
                     "const spy = (name, target) => new Proxy(target, {get(o, k, r) {"
                     "  log.push(name + '.' + String(k)); return Reflect.get(o, k, r); }});"
                     "U.update(spy('tree', t({}, [spy('node', n({label: 'L'}))])));"
                     "log.join()"),
            "tree.root,tree.focus,tree.scale,tree.nodes,node.id,node.key,node.role,node.label,node.description,"
            "node.value,node.language,node.numericValue,node.minNumericValue,node.maxNumericValue,node.toggled,"
            "node.expanded,node.selected,node.disabled,node.modal,node.busy,node.bounds,node.children,"
            "node.actions");
  // Reading stops at the first refusal.
  EXPECT_EQ(rig.text("log.length = 0;"
                     "try { U.update(spy('tree', t({scale: 0}))); } catch (e) {}"
                     "log.join()"),
            "tree.root,tree.focus,tree.scale");
}

TEST(AccessibilityBinding, NodeAndChildLimitsWhileReading) {
  A11yBindingRig rig;
  // many(count) makes a root that names the nodes 2 to `count`, so it holds `count` nodes but only
  // `count` - 1 child ids.
  rig.run("var many = (count) => { const kids = []; for (let i = 2; i <= count; i++) kids.push(i);"
          "  const nodes = [n({children: kids})]; for (let i = 2; i <= count; i++) nodes.push(n({id: i}));"
          "  return t({}, nodes); };");
  // 65,536 nodes with 65,535 child ids: exactly at the node limit and one below the child limit.
  EXPECT_EQ(rig.thrown("U.update(many(65536))"), "no error");
  EXPECT_EQ(rig.tree->nodeCount(), 65536u);
  const uint64_t revision = rig.tree->revision();
  // 65,537 nodes come with 65,536 child ids, which is still allowed, so the node limit alone can
  // be what refuses this.
  EXPECT_EQ(rig.thrown("U.update(many(65537))"), "RangeError: " + kPrefix + "an update holds more than 65536 nodes");
  EXPECT_EQ(rig.tree->nodeCount(), 65536u);
  // The refusal comes while reading, so the full tree from before stays and is not emptied.
  EXPECT_EQ(rig.tree->revision(), revision);

  // 65,536 child ids in one node, the other nodes with none, are read; one more anywhere is refused.
  rig.run("var kids = (count, start) => Array.from({length: count}, (_, i) => i + start);");
  // The root's new list names one node it knows, so the rest drop out of the tree.
  EXPECT_EQ(rig.thrown("U.update(t({}, [n({children: kids(65536, 100000)}), n({id: 100000})]))"), "no error");
  // The root and node 100000. The ids start at 100000 to stay clear of 2 to 65536, which the tree
  // still held; the other 65,535 name no known node and add none.
  EXPECT_EQ(rig.tree->nodeCount(), 2u);
  const std::string tooMany = "RangeError: " + kPrefix + "an update names more than 65536 children";
  // The limit covers the whole update and not one list. This case breaks it within a single node;
  // the next two reach 65,536 + 1 over two nodes, in either order.
  EXPECT_EQ(rig.thrown("U.update(t({}, [n({children: kids(65537, 2)})]))"), tooMany);
  EXPECT_EQ(rig.thrown("U.update(t({}, [n({children: kids(65536, 2)}), n({id: 2, children: [3]})]))"), tooMany);
  EXPECT_EQ(rig.thrown("U.update(t({}, [n({id: 9, children: [3]}), n({children: kids(65536, 2)})]))"), tooMany);
  // 30,000 + 30,000 + 5,537 is 65,537, although no single list comes near the limit.
  EXPECT_EQ(rig.thrown("U.update(t({}, [n({children: kids(30000, 2)}), n({id: 2, children: kids(30000, 40000)}),"
                       " n({id: 3, children: kids(5537, 80000)})]))"),
            tooMany);
  // None of the four refused updates touched the tree.
  EXPECT_EQ(rig.tree->nodeCount(), 2u);
}

TEST(AccessibilityBinding, IdsAreIntegersUpToTwoToTheFiftyThreeMinusOne) {
  A11yBindingRig rig;
  // 2 ** 53 - 1 is the largest integer a JS number holds without sharing its value with a
  // neighbour: 2 ** 53 + 1 already rounds to 2 ** 53. The root also names itself as a child here.
  EXPECT_EQ(rig.thrown("U.update(t({root: 2 ** 53 - 1, focus: 2 ** 53 - 1}, "
                       "[n({id: 2 ** 53 - 1, key: 'big', children: [2 ** 53 - 1, 1]}), n()]))"),
            "no error");
  const auto snapshot = testing::a11ySnapshot(*rig.tree);
  // The id arrives as a 64-bit integer with no digit lost on the way from the double.
  EXPECT_EQ(snapshot.root, 9007199254740991u);
  EXPECT_EQ(snapshot.focus, 9007199254740991u);
  // The root's reference to itself is dropped and the other child stays.
  EXPECT_EQ(snapshot.nodes.at(9007199254740991u).children, (std::vector<uint64_t>{1}));
  // Two rules with two texts: a finite number that is no positive integer within range, and a
  // value that is no finite number at all. Nothing is converted, so '1' is not taken as 1, nor
  // null as 0.
  const struct {
    const char* value;
    const char* rule;
  } rows[] = {{"0", "a positive integer"},    {"-1", "a positive integer"},      {"1.5", "a positive integer"},
              {"2 ** 53", "a positive integer"}, {"'1'", "a finite number"}, {"NaN", "a finite number"},
              {"Infinity", "a finite number"}, {"null", "a finite number"}};
  for (const auto& row : rows) {
    EXPECT_EQ(rig.thrown(std::string("U.update(t({}, [n({id: ") + row.value + "})]))"),
              "TypeError: " + kPrefix + "a node's id must be " + row.rule)
        << row.value;
  }
}

TEST(AccessibilityBinding, WhatIsStored) {
  A11yBindingRig rig;
  // The first node gathers the odd cases: a NUL in the key, an undefined label, a value exactly at
  // the limit, a negative width and a repeated action. The second sets the optional properties the
  // first leaves out.
  ASSERT_EQ(rig.thrown("U.update(t({scale: 1.5}, ["
                       "n({key: 'a\\0b', role: 'slider', label: undefined, value: '\\u00e9'.repeat(32768),"
                       "   toggled: 'mixed', numericValue: 0.25, expanded: false, disabled: false, busy: true,"
                       "   bounds: [10, 20, -5, 30], children: [2], actions: ['click', 'click', 'setValue']}),"
                       "n({id: 2, key: 'x'.repeat(65536), role: 'button', label: 'Pl\\0ay', toggled: 'false',"
                       "   bounds: [-3, -4, 5, -6], description: 'd', language: 'fr', minNumericValue: -1,"
                       "   maxNumericValue: 1, selected: true, modal: true})]))"),
            "no error");
  const auto snapshot = testing::a11ySnapshot(*rig.tree);
  ASSERT_EQ(snapshot.nodes.size(), 2u);
  const a11y::Node& first = snapshot.nodes.at(1);
  EXPECT_EQ(first.role, a11y::Role{113});
  // The NUL is removed and the text around it joined; the key is stored as the node's author id.
  EXPECT_EQ(first.authorId, "ab");
  // An undefined label counts as absent, whereas null is refused.
  EXPECT_FALSE(first.label.has_value());
  // 32,768 two-byte letters make 65,536 bytes, the longest text accepted.
  EXPECT_EQ(first.value->size(), 65536u);
  EXPECT_EQ(first.toggled, a11y::Toggled::Mixed);
  EXPECT_EQ(first.numericValue, 0.25);
  // An explicit false is kept apart from an absent property: `expanded` holds false, while
  // `selected`, which was not given, holds no value.
  EXPECT_EQ(first.expanded, false);
  EXPECT_FALSE(first.selected.has_value());
  EXPECT_FALSE(first.disabled);
  EXPECT_TRUE(first.busy);
  // [x, y, width, height] becomes two corners, and a negative size counts as 0. The right edge is
  // 10 + 0 = 10 and the bottom edge 20 + 30 = 50.
  EXPECT_EQ(first.bounds, (a11y::Rect{10, 20, 10, 50}));
  // Actions keep their order and their repeats.
  EXPECT_EQ(first.actions, (std::vector<a11y::Action>{a11y::Action::Click, a11y::Action::Click,
                                                      a11y::Action::SetValue}));
  // The update's scale ends up as the transform of the root node.
  EXPECT_EQ(first.transform, a11y::Affine::scale(1.5));
  const a11y::Node& second = snapshot.nodes.at(2);
  EXPECT_EQ(second.authorId->size(), 65536u);
  EXPECT_EQ(second.label, "Play");
  EXPECT_EQ(second.toggled, a11y::Toggled::False);
  // The right edge is -3 + 5 = 2; the height of -6 counts as 0, so the bottom edge stays at -4.
  EXPECT_EQ(second.bounds, (a11y::Rect{-3, -4, 2, -4}));
  EXPECT_EQ(second.description, "d");
  EXPECT_EQ(second.language, "fr");
  EXPECT_EQ(second.minNumericValue, -1);
  EXPECT_EQ(second.maxNumericValue, 1);
  EXPECT_EQ(second.selected, true);
  EXPECT_TRUE(second.modal);
  EXPECT_EQ(rig.tree->scale(), 1.5);

  // A duplicate id in one update: both are read, the later one is kept.
  EXPECT_EQ(rig.thrown("U.update(t({}, [n({children: [2]}), n({id: 2, key: 'early'}), n({id: 2, key: 'late'})]))"),
            "no error");
  // The order within the nodes array decides, not the position in the child list.
  EXPECT_EQ(testing::a11ySnapshot(*rig.tree).nodes.at(2).authorId, "late");
}

// An update may hold as much text as the tree, counted as the tree counts it: keys, labels, descriptions,
// values and languages as stored, without their NULs, and neither roles, toggled words nor action names.
TEST(AccessibilityBinding, AnUpdateHoldsAsMuchTextAsTheTreeCountedAsTheTreeCountsIt) {
  // The children get an empty key because the default 'k' would add 256 bytes. The sum is 255 ×
  // 65,536 + 65,535 + 1 for the root's key. Counting the NUL, a role or an action name would push
  // it over. The second update carries just the root, with two bytes of key, so it passes its own
  // limits; the labels already in the tree bring the merged total to 16,777,217.
  A11yBindingRig rig;
  // The root's key and 256 labels, one of them a byte short once its NUL goes: 16,777,216 bytes.
  EXPECT_EQ(rig.thrown("U.update(t({}, [n({children: Array.from({length: 256}, (_, i) => i + 2),"
                       " actions: ['click', 'scrollIntoView']}), ...Array.from({length: 256}, (_, i) => n({id: i + 2,"
                       " key: '', role: 'checkBox', toggled: 'mixed', actions: ['focus'],"
                       " label: i === 0 ? 'x'.repeat(65535) + '\\0' : 'x'.repeat(65536)}))]))"),
            "no error");
  // The root and its 256 children, so the update at the limit was applied in full.
  EXPECT_EQ(rig.tree->nodeCount(), 257u);
  // A byte more anywhere is past the tree's limit.
  EXPECT_EQ(rig.thrown("U.update(t({}, [n({key: 'kk', children: Array.from({length: 256}, (_, i) => i + 2)})]))"),
            "RangeError: " + kPrefix + "the tree would hold more than 16777216 bytes of text, so it was emptied");
}

// Each limit of the merged tree names itself when it empties the tree.
TEST(AccessibilityBinding, AnEmptiedTreeThrowsTheLimitItBrokeAndTheNextValidUpdateSucceeds) {
  // Each `past` update is small enough to pass the limits on a single update and breaks one only
  // once merged with what `fill` left. In "nodes", 65,536 nodes gain one more. In "text", 170
  // labels of 65,536 bytes gain 100, and 270 of them make 17,694,720 bytes; the root names the old
  // children again so that their labels still count.
  struct Row {
    const char* name;
    const char* fill;  // a tree inside the limits
    const char* past;  // an update that merges past one of them
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"nodes",
       "var kids = []; for (let i = 2; i <= 65536; i++) kids.push(i);"
       "var full = [n({children: kids})]; for (let i = 2; i <= 65536; i++) full.push(n({id: i}));"
       "U.update(t({}, full));",
       "U.update(t({}, [n({id: 2, children: [70000]}), n({id: 70000})]))",
       "RangeError: " + kPrefix + "the tree would hold more than 65536 nodes or 262144 child references, so it was emptied"},
      {"text",
       "var big = 'x'.repeat(65536); var kids = []; var first = [];"
       "for (let i = 2; i <= 171; i++) { kids.push(i); first.push(n({id: i, label: big})); }"
       "U.update(t({}, [n({children: kids.slice()}), ...first]));",
       "var big = 'x'.repeat(65536); var kids = []; var more = []; for (let i = 2; i <= 271; i++) kids.push(i);"
       "for (let i = 172; i <= 271; i++) more.push(n({id: i, label: big}));"
       "U.update(t({}, [n({children: kids}), ...more]))",
       "RangeError: " + kPrefix + "the tree would hold more than 16777216 bytes of text, so it was emptied"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh runtime and tree for each row, so one emptied tree cannot influence the next case.
    A11yBindingRig rig;
    ASSERT_EQ(rig.thrown(row.fill), "no error");
    // Without this the check for an empty tree below could pass on a tree that was never filled.
    ASSERT_GT(rig.tree->nodeCount(), 1u);
    EXPECT_EQ(rig.thrown(row.past), row.expected);
    // Unlike a refusal while reading, which keeps the old tree, a broken limit of the merged tree
    // leaves nothing behind.
    EXPECT_EQ(rig.tree->nodeCount(), 0u);
    EXPECT_EQ(rig.tree->describe(), "[]");
    EXPECT_EQ(rig.thrown("U.update(t({}, [n({key: 'back'})]))"), "no error");
    // The exact text also shows that no node from before the emptying comes back.
    EXPECT_EQ(rig.tree->describe(), R"([{"key":"back","role":"pane","actions":[],"children":[]}])");
  }
}

TEST(AccessibilityBinding, AfterThePlayerIsGoneValidCallsThrowAPlainError) {
  A11yBindingRig rig;
  rig.run("var keep = U.update;");
  // The binding and `tree` are two references to the same object. Both have to go before the
  // function finds its player gone.
  rig.dropBinding();
  rig.tree.reset();
  // A copy of the function kept by a script fails just as the one on the global does, with a plain
  // Error and without the usual prefix.
  EXPECT_EQ(rig.thrown("keep(t())"), "Error: __tavrinAccessibility outlived its player");
  EXPECT_EQ(rig.thrown("U.update(t())"), "Error: __tavrinAccessibility outlived its player");
  // A message that fails its checks says so first.
  EXPECT_EQ(rig.thrown("U.update(t({scale: 0}))"), "TypeError: " + kPrefix + "the scale must be positive");
}

TEST(AccessibilityBinding, WithoutAPlayerTreeTheInstallerMakesAndKeepsItsOwn) {
  A11yBindingRig rig(false);
  EXPECT_EQ(rig.thrown("U.update(t())"), "no error");
  // The binding is a pointer to void and the cast checks nothing; it relies on the installer
  // returning the tree itself.
  const auto own = std::static_pointer_cast<PlayerAccessibility>(rig.binding());
  ASSERT_NE(own, nullptr);
  EXPECT_NE(own, rig.tree);
  EXPECT_EQ(own->nodeCount(), 1u);
  // The update went to the installer's tree alone, and the rig's unused one is still empty.
  EXPECT_EQ(rig.tree->nodeCount(), 0u);
}

}  // namespace
}  // namespace tavrin::player
