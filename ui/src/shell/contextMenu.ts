// The webview's own menu opens only over text fields and over selected text.

function isEditable(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  return target.closest('input, textarea, [contenteditable=""], [contenteditable="true"], [contenteditable="plaintext-only"]') !== null;
}

function pointerOnSelection(x: number, y: number): boolean {
  const selection = window.getSelection();
  if (!selection || selection.toString().trim() === "" || selection.rangeCount === 0) return false;
  for (let i = 0; i < selection.rangeCount; i++) {
    for (const r of Array.from(selection.getRangeAt(i).getClientRects())) {
      if (x >= r.left && x <= r.right && y >= r.top && y <= r.bottom) return true;
    }
  }
  return false;
}

export function shouldAllowContextMenu(e: MouseEvent): boolean {
  return isEditable(e.target) || pointerOnSelection(e.clientX, e.clientY);
}

export function installContextMenuGuard(doc: Document = document): () => void {
  const onContextMenu = (e: MouseEvent) => {
    if (!shouldAllowContextMenu(e)) e.preventDefault();
  };
  doc.addEventListener("contextmenu", onContextMenu);
  return () => doc.removeEventListener("contextmenu", onContextMenu);
}
