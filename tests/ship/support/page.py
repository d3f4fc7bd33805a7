"""The application's page as a screen reader reads it, through libatspi: one request a line on standard input,
one JSON answer a line on standard output.

  {"find": ID}     the element whose id is ID: {"found", "role", "name", "text", "box": [x, y, w, h] on the
                   screen, "view": [x, y, w, h] of the web view on the screen, "states": [...],
                   "options": [names of a list's entries], "selected": the chosen entry's index}
  {"controls": true} every control a person can work on the page (buttons, boxes, lists, fields, showing or
                   not): [{"id", "role", "name", "panel": the id of the page's section that holds it, "states"}]

Found elements are remembered by id; an id not yet seen (or one that went away) is looked up through the page's
Collection in one call, and the page is walked only when that finds nothing, so that a test may ask many times
a second."""

import json
import sys
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

warnings.simplefilter("ignore", DeprecationWarning)

known = {}


def application():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and app.get_name() == "tavrin":
                return app
        except GLib.Error:
            pass
    return None


def element_id(node):
    try:
        attributes = node.get_attributes() or {}
    except GLib.Error:
        return None
    return attributes.get("id")


def walk():
    """Remembers every element with an id, and the page's scrolled view."""
    app = application()
    if app is None:
        return
    pending = [app]
    while pending:
        node = pending.pop()
        try:
            role = node.get_role()
            count = node.get_child_count()
        except GLib.Error:
            continue
        if role == Atspi.Role.SCROLL_PANE and "widget" not in known:
            # The web view widget: the first ancestor in the window's own process.
            widget = node.get_parent()
            while widget is not None and widget.get_process_id() == node.get_process_id():
                widget = widget.get_parent()
            known["widget"] = widget if widget is not None else node
        if role == Atspi.Role.DOCUMENT_WEB:
            known["document"] = node
        found = element_id(node)
        if found:
            known["#" + found] = node
        for i in range(count):
            child = node.get_child_at_index(i)
            if child is not None:
                pending.append(child)


def box(node):
    extents = node.get_extents(Atspi.CoordType.SCREEN)
    return [extents.x, extents.y, extents.width, extents.height]


def text_of(node):
    text = node.get_text_iface()
    if text is not None:
        return Atspi.Text.get_text(text, 0, -1).replace("\ufffc", "").strip()
    return node.get_name() or ""


def describe(node):
    states = node.get_state_set()
    answer = {
        "found": True,
        "role": node.get_role_name(),
        "name": node.get_name() or "",
        "text": text_of(node),
        "box": box(node),
        "states": [s.value_nick for s in Atspi.StateType.__enum_values__.values() if states.contains(s)],
    }
    # The page's elements are placed on the screen as scrolled, but the web process moves its own scrolled
    # view with them: where the page shows is the web view widget's place, from the window's process. An
    # element found through the document's collection brings no walk with it: a widget not yet seen (the
    # first walk came before it was there) or lost to an error is looked for again.
    if "widget" not in known:
        walk()
    if "widget" in known:
        try:
            answer["view"] = box(known["widget"])
        except GLib.Error:
            known.pop("widget", None)
    if node.get_role() == Atspi.Role.COMBO_BOX:
        entries = []
        selected = -1
        for i in range(node.get_child_count()):
            menu = node.get_child_at_index(i)
            for j in range(menu.get_child_count() if menu is not None else 0):
                entry = menu.get_child_at_index(j)
                if entry is None:
                    continue
                if entry.get_state_set().contains(Atspi.StateType.SELECTED):
                    selected = len(entries)
                entries.append(entry.get_name() or "")
        answer["options"] = entries
        answer["selected"] = selected
    return answer


CONTROL_ROLES = {Atspi.Role.PUSH_BUTTON, Atspi.Role.TOGGLE_BUTTON, Atspi.Role.CHECK_BOX, Atspi.Role.RADIO_BUTTON,
                 Atspi.Role.COMBO_BOX, Atspi.Role.ENTRY, Atspi.Role.SPIN_BUTTON, Atspi.Role.PASSWORD_TEXT,
                 Atspi.Role.SLIDER, Atspi.Role.LINK}


def controls():
    """Every control under the page's document, with the section it sits in; a text area counts as an entry
    when editable."""
    walk()
    document = known.get("document")
    if document is None:
        return []
    found = []
    pending = [(document, "")]
    while pending:
        node, panel = pending.pop()
        try:
            role = node.get_role()
            count = node.get_child_count()
            states = node.get_state_set()
        except GLib.Error:
            continue
        own = element_id(node) or ""
        if role == Atspi.Role.SECTION or role == Atspi.Role.LANDMARK or role == Atspi.Role.PANEL:
            if own:
                panel = own
        editable = states.contains(Atspi.StateType.EDITABLE) and role in (Atspi.Role.TEXT, Atspi.Role.ENTRY)
        if role in CONTROL_ROLES or editable:
            found.append({"id": own, "role": node.get_role_name(), "name": node.get_name() or "", "panel": panel,
                          "states": [s.value_nick for s in Atspi.StateType.__enum_values__.values()
                                     if states.contains(s)]})
            if role == Atspi.Role.COMBO_BOX:
                continue
        for i in range(count):
            child = node.get_child_at_index(i)
            if child is not None:
                pending.append((child, panel))
    return found


def by_id(wanted):
    """The element through the page's Collection, in one call instead of a walk (an element the page made
    afresh, as a list refilled, is found again at once); None when the page has none or no document is known."""
    document = known.get("document")
    if document is None:
        return None
    try:
        rule = Atspi.MatchRule.new(Atspi.StateSet.new([]), Atspi.CollectionMatchType.ALL, {"id": wanted},
                                   Atspi.CollectionMatchType.ALL, [], Atspi.CollectionMatchType.ALL, [],
                                   Atspi.CollectionMatchType.ALL, False)
        matches = document.get_collection_iface().get_matches(rule, Atspi.CollectionSortOrder.CANONICAL, 1, True)
    except (GLib.Error, AttributeError):
        known.pop("document", None)
        return None
    return matches[0] if matches else None


def find(wanted):
    key = "#" + wanted
    for attempt in range(2):
        node = known.get(key)
        if node is not None:
            try:
                if element_id(node) == wanted:
                    return describe(node)
            except GLib.Error:
                pass
            known.pop(key, None)
        if attempt == 0:
            node = by_id(wanted)
            if node is not None:
                known[key] = node
                continue
            walk()
    return {"found": False}


for line in sys.stdin:
    request = json.loads(line)
    try:
        if "find" in request:
            answer = find(request["find"])
        elif "controls" in request:
            answer = controls()
        else:
            answer = {"error": "unknown request"}
    except GLib.Error as error:
        known.clear()
        answer = {"found": False, "error": str(error)}
    print(json.dumps(answer), flush=True)
