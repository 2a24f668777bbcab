// Cuts a text to at most `max` characters (Unicode scalar values); never splits one.
export function cutText(text: string, max: number): string {
  const chars = Array.from(text);
  return chars.length <= max ? text : chars.slice(0, max).join('');
}

export function plural(count: number, one: string, many: string): string {
  return count === 1 ? one : many;
}
