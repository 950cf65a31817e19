/** A click on one translation output format: the new list, and the toast key when it was refused. */
export function toggleTranslateFormat(current: readonly string[] | undefined, id: string): { formats: string[]; refused?: string } {
  const list = current && current.length > 0 ? [...current] : ["srt"];
  if (!list.includes(id)) return { formats: [...list, id] };
  if (list.length > 1) return { formats: list.filter((f) => f !== id) };
  // The last one stays chosen, and an only VTT falls back to SRT.
  return { formats: ["srt"], refused: "toast.minOneOutputFormat" };
}
