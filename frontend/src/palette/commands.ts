// The command registry: everything the user can do by name.
import { createStore } from '../stores/store';

export interface Command {
  id: string;
  label: () => string;
  action?: string;
  keywords?: string[];
  run: () => void;
}

export function createCommands() {
  const map = new Map<string, Command>();
  const version = createStore(0);
  const bump = () => version.set(version.get() + 1);
  return {
    version,
    register(list: Command[]): () => void {
      for (const c of list) if (map.has(c.id)) throw new Error('duplicate command ' + c.id);
      const seen = new Set<string>();
      for (const c of list) {
        if (seen.has(c.id)) throw new Error('duplicate command ' + c.id);
        seen.add(c.id);
      }
      for (const c of list) map.set(c.id, c);
      bump();
      return () => {
        for (const c of list) if (map.get(c.id) === c) map.delete(c.id);
        bump();
      };
    },
    list: () => [...map.values()],
    run(id: string): boolean {
      const c = map.get(id);
      if (!c) return false;
      c.run();
      return true;
    },
  };
}

export type Commands = ReturnType<typeof createCommands>;
