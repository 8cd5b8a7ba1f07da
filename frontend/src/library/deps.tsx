// What the library, import and tasks views use of the page: the back end, the page-wide stores and
// the toasts. The page's own objects by default; tests put a fake bridge behind the same shape.
import { createContext, useContext } from 'react';
import { createApi, createEvents, type Api, type Events } from '../api/api';
import { bridge, type Bridge, type FileDrop, type Unsubscribe } from '../bridge/bridge';
import * as page from '../page';
import { createReporting, createToasts, type Toasts } from '../stores/errors';
import { createLastSegmentStore, createLayoutStore, createRecentStore } from '../stores/sources';
import type { KeyValue } from '../stores/store';
import { createTasksStore, type TasksStore } from '../stores/tasks';

export interface LibraryDeps {
  api: Api;
  events: Events;
  tasks: TasksStore;
  toasts: Toasts;
  attempt: <T>(work: Promise<T> | (() => Promise<T>)) => Promise<T | undefined>;
  recent: ReturnType<typeof createRecentStore>;
  lastSegments: ReturnType<typeof createLastSegmentStore>;
  layout: ReturnType<typeof createLayoutStore>;
  // Outside the window shell there are no drops; subscribing then hears nothing.
  onFileDrop: (handler: (drop: FileDrop) => void) => Unsubscribe;
  // What the host can do with files on disk (see Bridge).
  fileDialogs: boolean;
  fileDrops: boolean;
  mediaUrl: (url: string) => string;
}

export function depsFor(bridge: Bridge, storage: KeyValue, toasts: Toasts = createToasts()): LibraryDeps {
  const api = createApi(bridge);
  const events = createEvents(bridge);
  return {
    api,
    events,
    tasks: createTasksStore(api.import, events, storage),
    toasts,
    attempt: createReporting(toasts).attempt,
    recent: createRecentStore(storage),
    lastSegments: createLastSegmentStore(storage),
    layout: createLayoutStore(storage),
    onFileDrop: (h) => bridge.onFileDrop(h),
    fileDialogs: bridge.fileDialogs,
    fileDrops: bridge.fileDrops,
    mediaUrl: (url) => bridge.mediaUrl(url),
  };
}

export const DepsContext = createContext<LibraryDeps | null>(null);

let pageDeps: LibraryDeps | null = null;

function fromPage(): LibraryDeps {
  pageDeps ??= {
    api: page.api,
    events: page.events,
    tasks: page.tasks,
    toasts: page.toasts,
    attempt: page.attempt,
    recent: page.recentSources,
    lastSegments: page.lastSegments,
    layout: page.libraryLayout,
    onFileDrop: (h) => bridge.onFileDrop(h),
    fileDialogs: bridge.fileDialogs,
    fileDrops: bridge.fileDrops,
    mediaUrl: (url) => bridge.mediaUrl(url),
  };
  return pageDeps;
}

export function useDeps(): LibraryDeps {
  return useContext(DepsContext) ?? fromPage();
}

export function safely<T>(subscribe: () => T, fallback: T): T {
  try {
    return subscribe();
  } catch {
    return fallback;
  }
}
