// Typed text that waits for a pause before it is saved (a word's note, a practice draft) would
// be lost with the page: a closed tab, a reload, the window's Ctrl+Q or Ctrl+W. Whatever holds
// such text registers how to save it now; the page runs them all as it goes away, and the
// window asks for the same before it quits (through `__doviraSaveTyped`, bounded on its side).

export type SaveNow = () => Promise<unknown> | void;

export function createLeaving() {
  const savers = new Set<SaveNow>();
  return {
    // Until the returned function is called, `save` runs whenever the page goes away.
    add(save: SaveNow): () => void {
      const entry: SaveNow = () => save();
      savers.add(entry);
      return () => void savers.delete(entry);
    },
    // Settles once every save has settled; one that fails or throws keeps no other from running.
    saveAll(): Promise<void> {
      const running = [...savers].map((save) => {
        try {
          return Promise.resolve(save());
        } catch (err) {
          return Promise.reject(err);
        }
      });
      return Promise.allSettled(running).then(() => undefined);
    },
  };
}

export type Leaving = ReturnType<typeof createLeaving>;

interface LeavingWindow {
  addEventListener(type: 'pagehide', listener: () => void): void;
  __doviraSaveTyped?: () => Promise<void>;
}

export function installLeaving(leaving: Leaving, win: LeavingWindow) {
  win.addEventListener('pagehide', () => void leaving.saveAll());
  win.__doviraSaveTyped = () => leaving.saveAll();
}
