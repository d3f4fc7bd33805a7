// What the panels show of an answer or a refusal: a text as it is, an error record by its message.
export const describe = (value) => (typeof value === 'string' ? value : value?.message ?? JSON.stringify(value));

// A function that adds a time-stamped line to a panel's log and keeps the newest line in view.
export function logTo(element) {
  return (line) => {
    element.textContent += `${new Date().toISOString().slice(11, 23)} ${line}\n`;
    element.scrollTop = element.scrollHeight;
  };
}
