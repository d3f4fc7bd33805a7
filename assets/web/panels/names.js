// Names a screen reader gives the page's controls, for the panels whose markup names only some: each says
// what the control does and for what, so that no two on the page sound alike.

// `names` maps a control's id to its name. A name given as {what} is for a button whose own words change
// ("Open", "Close"): it is read as those words followed by `what` ("Open the OSC receiver").
export function nameControls(root, names) {
  for (const [id, name] of Object.entries(names)) {
    const control = root.querySelector(`#${id}`);
    if (!control) continue;
    if (typeof name === 'string') {
      control.setAttribute('aria-label', name);
      continue;
    }
    const what = document.createElement('span');
    what.id = `${id}-what`;
    what.hidden = true;
    what.textContent = name.what;
    control.after(what);
    control.setAttribute('aria-labelledby', `${id} ${what.id}`);
  }
}

// Buttons the panel adds to its lists, by class: `rows[className](row)` gives the name of such a button in a
// list entry, from the entry's own first words.
export function nameRowButtons(root, rows) {
  const name = () => {
    for (const [className, named] of Object.entries(rows)) {
      for (const button of root.querySelectorAll(`li .${className}:not([aria-label])`)) {
        const row = button.closest('li');
        button.setAttribute('aria-label', named(row.firstChild?.textContent?.trim() ?? ''));
      }
    }
  };
  new MutationObserver(name).observe(root, { childList: true, subtree: true });
  name();
}
