// The part of the renderer's page-side class that the preview uses.
export default class JASSUB {
  constructor(options: Record<string, unknown>);
  ready: Promise<void>;
  /** True while a draw is in flight. */
  busy: boolean;
  timeOffset: number;
  renderer: { setTrack(content: string): Promise<void>; _draw(time: number, repaint: boolean): Promise<void> };
  resize(forceRepaint?: boolean): Promise<void>;
  manualRender(data: { expectedDisplayTime: number; mediaTime: number; width: number; height: number }, repaint?: boolean): Promise<void>;
  destroy(): Promise<void>;
}
