// The import jobs the rail counts and the Tasks screen lists, and which failures were seen.
import type { Api, Events } from '../api/api';
import type { ImportJob } from '../api/types';
import { createStore, readJSON, type KeyValue } from './store';

export const seenKey = 'dovira.tasks.seen.v1';

export function taskCounts(jobs: readonly ImportJob[], seen: ReadonlySet<string>) {
  const failed = jobs.filter((j) => j.state === 'failed');
  return {
    running: jobs.filter((j) => j.state === 'running').length,
    failed: failed.length,
    unseenFailed: failed.filter((j) => !seen.has(j.id)).length,
  };
}

// Whether `held` is newer than `incoming`, a snapshot of the same job. An event can be sent after
// a list that was read after it (a cancelled run's end, arriving after the reload that followed
// its retry), and a list can answer after an event sent since it was read: the numbers decide.
function newer(held: ImportJob | undefined, incoming: ImportJob): boolean {
  return typeof held?.seq === 'number' && typeof incoming.seq === 'number' && held.seq > incoming.seq;
}

export function createTasksStore(imports: Pick<Api['import'], 'jobs'>, events: Pick<Events, 'importProgress'>, storage: KeyValue) {
  const doc = readJSON(storage, seenKey);
  const jobs = createStore<ImportJob[]>([]);
  const seen = createStore<ReadonlySet<string>>(new Set(Array.isArray(doc) ? doc.filter((x): x is string => typeof x === 'string') : []));
  const writeSeen = (s: Set<string>) => {
    seen.set(s);
    storage.setItem(seenKey, JSON.stringify([...s]));
  };
  // What the page itself asked to import, by job id: a link has no title of its own until it was
  // looked up, and until then the address is what the learner knows it by.
  const names = new Map<string, string>();
  const upsert = (job: ImportJob) => {
    if (!job || typeof job.id !== 'string') return;
    const list = jobs.get();
    const at = list.findIndex((j) => j.id === job.id);
    if (newer(list[at], job)) return;
    jobs.set(at >= 0 ? list.map((j, i) => (i === at ? job : j)) : [...list, job]);
  };
  return {
    jobs,
    seen,
    name(id: string, text: string) {
      names.set(id, text);
    },
    nameOf: (id: string): string => names.get(id) ?? '',
    async reload() {
      const list = await imports.jobs();
      const held = new Map(jobs.get().map((j) => [j.id, j]));
      jobs.set(Array.isArray(list) ? list.map((j) => (newer(held.get(j?.id), j) ? held.get(j.id)! : j)) : []);
      const ids = new Set(jobs.get().map((j) => j.id));
      const kept = new Set([...seen.get()].filter((id) => ids.has(id)));
      if (kept.size < seen.get().size) writeSeen(kept);
    },
    markSeen() {
      const next = new Set(seen.get());
      for (const j of jobs.get()) if (j.state === 'failed') next.add(j.id);
      if (next.size > seen.get().size) writeSeen(next);
    },
    // Outside the window shell a subscription throws; the page then simply hears nothing.
    follow(): () => void {
      try {
        return events.importProgress.on(upsert);
      } catch {
        return () => {};
      }
    },
  };
}

export type TasksStore = ReturnType<typeof createTasksStore>;
