"""A screen reader's view of the desktop, through libatspi: finds the application whose toolkit is "tavrin"
and reads its objects, starts their actions, sets values or waits for name changes.

  probe.py dump NODES           the nodes in pre-order once the application shows NODES of them
  probe.py click NAME ACTION    starts the action named ACTION of the object named NAME
  probe.py set-value NAME VALUE sets the value of the object named NAME
  probe.py watch-names LAST     prints "ready", then every name change until the object named LAST changes
  probe.py text NAME            the text of the object named NAME through pyatspi's Text: the whole text, its
                                character count, the text from offset 1, whether it is editable, and the word
                                at its last character with the word's offsets
  probe.py edit NAME set TEXT | insert AT TEXT | delete START END
                                edits the object named NAME through pyatspi's EditableText
  probe.py watch-text LAST      prints "ready", then every text change until one inserts LAST
Every command gives up after 30 seconds with exit code 2."""

import sys
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402
import pyatspi  # noqa: E402

warnings.simplefilter("ignore", DeprecationWarning)

DEADLINE_MS = 30000
SHOWN_STATES = [
    Atspi.StateType.FOCUSED, Atspi.StateType.CHECKABLE, Atspi.StateType.CHECKED,
    Atspi.StateType.INDETERMINATE, Atspi.StateType.EXPANDED, Atspi.StateType.SELECTED,
    Atspi.StateType.SENSITIVE, Atspi.StateType.MODAL, Atspi.StateType.BUSY,
]


def application():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and app.get_toolkit_name() == "tavrin":
                return app
        except GLib.Error:
            pass
    return None


def walk(node, depth, out):
    out.append((depth, node))
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            walk(child, depth + 1, out)


def nodes():
    app = application()
    if app is None:
        return []
    out = []
    for i in range(app.get_child_count()):
        walk(app.get_child_at_index(i), 0, out)
    return out


def wait_for(test):
    """Polls test() on the main loop until it answers something or the deadline passes."""
    result = {}
    loop = GLib.MainLoop()

    def poll():
        try:
            answer = test()
        except GLib.Error:
            answer = None
        if answer:
            result["answer"] = answer
            loop.quit()
            return False
        return True

    def give_up():
        loop.quit()
        return False

    GLib.timeout_add(50, poll)
    GLib.timeout_add(DEADLINE_MS, give_up)
    loop.run()
    if "answer" not in result:
        sys.exit(2)
    return result["answer"]


def describe(depth, node):
    states = node.get_state_set()
    shown = [s.value_nick for s in SHOWN_STATES if states.contains(s)]
    line = "%d %s %r [%s]" % (depth, node.get_role().value_nick, node.get_name(), " ".join(shown))
    component = node.get_component_iface()
    if component is not None:
        r = component.get_extents(Atspi.CoordType.SCREEN)
        line += " at %d,%d,%d,%d" % (r.x, r.y, r.width, r.height)
    value = node.get_value_iface()
    if value is not None:
        line += " value %g in %g..%g" % (value.get_current_value(), value.get_minimum_value(),
                                          value.get_maximum_value())
    action = node.get_action_iface()
    if action is not None:
        line += " actions " + ",".join(action.get_action_name(i) for i in range(action.get_n_actions()))
    return line


def named(name):
    for _, node in nodes():
        if node.get_name() == name:
            return node
    return None


def watch(events, line_of, is_last):
    """Prints "ready", then a line for every event of the kind until the last one; exits 2 without it."""
    wait_for(lambda: application())
    seen = []
    ended = []
    loop = GLib.MainLoop()

    def on_event(event):
        seen.append(line_of(event))
        if is_last(event):
            ended.append(True)
            loop.quit()

    listener = Atspi.EventListener.new(on_event)
    listener.register(events)
    print("ready", flush=True)
    GLib.timeout_add(DEADLINE_MS, lambda: (loop.quit(), False)[1])
    loop.run()
    for line in seen:
        print(line)
    if not ended:
        sys.exit(2)


def main():
    Atspi.init()
    command = sys.argv[1]
    if command == "dump":
        count = int(sys.argv[2])
        found = wait_for(lambda: (lambda n: n if len(n) >= count else None)(nodes()))
        for depth, node in found:
            print(describe(depth, node))
    elif command == "click":
        node = wait_for(lambda: named(sys.argv[2]))
        action = node.get_action_iface()
        names = [action.get_action_name(i) for i in range(action.get_n_actions())]
        print("done" if action.do_action(names.index(sys.argv[3])) else "refused")
    elif command == "set-value":
        node = wait_for(lambda: named(sys.argv[2]))
        print("done" if node.get_value_iface().set_current_value(float(sys.argv[3])) else "refused")
    elif command == "watch-names":
        last = sys.argv[2]
        watch("object:property-change:accessible-name",
              lambda event: "%s %s" % (event.source.get_accessible_id(), event.any_data),
              lambda event: event.any_data == last)
    elif command == "text":
        node = wait_for(lambda: named(sys.argv[2]))
        text = node.queryText()
        editable = node.getState().contains(pyatspi.STATE_EDITABLE)
        word = text.getTextAtOffset(text.characterCount - 1, pyatspi.TEXT_BOUNDARY_WORD_START)
        print("%r %d %r %s, last word %r %d-%d" % (text.getText(0, -1), text.characterCount, text.getText(1, -1),
                                                   "editable" if editable else "read-only", word[0], word[1],
                                                   word[2]))
    elif command == "edit":
        node = wait_for(lambda: named(sys.argv[2]))
        try:
            editable = node.queryEditableText()
        except NotImplementedError:
            print("not editable")
            return
        how = sys.argv[3]
        if how == "set":
            done = editable.setTextContents(sys.argv[4])
        elif how == "insert":
            done = editable.insertText(int(sys.argv[4]), sys.argv[5], len(sys.argv[5].encode()))
        else:
            done = editable.deleteText(int(sys.argv[4]), int(sys.argv[5]))
        print("done" if done else "refused")
    elif command == "watch-text":
        last = sys.argv[2]
        kind = lambda event: event.type.split(":")[-1]  # noqa: E731
        watch("object:text-changed",
              lambda event: "%s %d %d %r" % (kind(event), event.detail1, event.detail2, event.any_data),
              lambda event: kind(event) == "insert" and event.any_data == last)
    else:
        sys.exit("unknown command " + command)


main()
