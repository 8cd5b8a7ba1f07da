// The page objects the word, meaning and card views use, over a fake bridge, for unit tests:
// `vi.mock('../page', () => import('../meanings/testing').then((m) => m.fakePage()))`.
import { createApi, createEvents } from '../api/api';
import { createAISetup } from '../ai/setup';
import { createCommands } from '../palette/commands';
import { createReporting, createToasts } from '../stores/errors';
import { createLeaving } from '../stores/leaving';
import { safeStorage } from '../stores/store';
import { FakeBridge } from '../test/fakeBridge';

export const page = { bridge: new FakeBridge() };

export function fakePage() {
  const bridge = page.bridge;
  const api = createApi(bridge);
  // Info toasts never close by themselves here.
  const toasts = createToasts({ setTimeout: () => 0 });
  const { reportError, attempt } = createReporting(toasts);
  const { load: loadAISetup, forget: forgetAISetup } = createAISetup(api);
  // The page's storage lives in memory here, one per test file.
  const storage = safeStorage(() => null);
  return { api, events: createEvents(bridge), toasts, reportError, attempt, commands: createCommands(), loadAISetup, forgetAISetup, storage, leaving: createLeaving() };
}
