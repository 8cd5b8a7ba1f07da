// Copying a text that may still be on its way, from inside the user's gesture.

export type CopyMethod = 'item' | 'text' | 'command';

interface ClipboardLike {
  write?: (items: unknown[]) => Promise<void>;
  writeText?: (text: string) => Promise<void>;
}

export interface CopyEnv {
  clipboard?: ClipboardLike;
  makeItem?: (parts: Record<string, Promise<Blob>>) => unknown;
  doc?: Document;
}

function defaultEnv(): CopyEnv {
  const Item = (globalThis as { ClipboardItem?: new (parts: Record<string, Promise<Blob>>) => unknown }).ClipboardItem;
  return {
    clipboard: globalThis.navigator?.clipboard as ClipboardLike | undefined,
    makeItem: Item ? (parts) => new Item(parts) : undefined,
    doc: globalThis.document,
  };
}

function copyCommand(doc: Document, text: string): boolean {
  const area = doc.createElement('textarea');
  area.value = text;
  area.readOnly = true;
  area.setAttribute('aria-hidden', 'true');
  area.style.cssText = 'position:fixed;top:0;left:0;opacity:0;pointer-events:none;';
  doc.body.appendChild(area);
  try {
    area.select();
    return doc.execCommand('copy');
  } catch {
    return false;
  } finally {
    area.remove();
  }
}

// The method that worked, or null when none did (a failed text copies nothing).
export async function copyText(text: Promise<string>, env: CopyEnv = defaultEnv()): Promise<CopyMethod | null> {
  text.catch(() => {});
  const { clipboard, makeItem, doc } = env;
  if (clipboard?.write && makeItem) {
    // The write starts now, while the text is still being fetched.
    const blob = text.then((s) => new Blob([s], { type: 'text/plain' }));
    blob.catch(() => {});
    try {
      await clipboard.write([makeItem({ 'text/plain': blob })]);
      return 'item';
    } catch {
      // Try the plain-text way below.
    }
  }
  let value: string;
  try {
    value = await text;
  } catch {
    return null;
  }
  if (clipboard?.writeText) {
    try {
      await clipboard.writeText(value);
      return 'text';
    } catch {
      // Fall back to the copy command.
    }
  }
  return doc && copyCommand(doc, value) ? 'command' : null;
}
