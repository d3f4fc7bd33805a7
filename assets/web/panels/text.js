// What the panels show of an answer or a refusal: a text as it is, an error record by its message.
export const describe = (value) => (typeof value === 'string' ? value : value?.message ?? JSON.stringify(value));
