// Fills a select with new options, keeping the choice when the new list still has it. WebKitGTK's accessible
// list of a select keeps the options it first gave a screen reader, so a changed list goes into a fresh select
// in the old one's place (with its change handler); an unchanged list leaves the select alone.
export function refill(select, options) {
  const same = options.length === select.options.length &&
    options.every((option, at) => option.value === select.options[at].value && option.text === select.options[at].text);
  if (same) return select;
  const chosen = select.value;
  const fresh = select.cloneNode(false);
  fresh.onchange = select.onchange;
  fresh.append(...options);
  if (options.some((option) => option.value === chosen)) fresh.value = chosen;
  select.replaceWith(fresh);
  return fresh;
}
