// The page-level objects, created once as the script loads, each reading its own storage key.
import { createApi, createEvents } from './api/api';
import { bridge } from './bridge/bridge';
import { setLocale, t } from './i18n/i18n';
import { actionTable, createKeymap } from './keys/keymap';
import { createCommands } from './palette/commands';
import { navigate, sourcePath } from './routes/routes';
import { createReporting, createToasts, playerToastHooks, useResource as useResourceWith } from './stores/errors';
import { createLastSegmentStore, createLayoutStore, createRecentStore } from './stores/sources';
import { createStore, safeStorage } from './stores/store';
import { createLeaving, installLeaving } from './stores/leaving';
import { createTasksStore } from './stores/tasks';
import { createPracticePrefs } from './practice/prefs';
import { createAISetup } from './ai/setup';
import { createThemeStore, oneAtATime, paletteName, paletteNote, palettes, pushBackground } from './theme/theme';
import { clearStreakSession } from './practice/stage';
import { createSounds } from './practice/sounds';
import type { PracticeDeps } from './practice/PracticePane';
import { createCaptionsStore } from './workspace/captions';
import type { WorkspaceDeps } from './workspace/Workspace';

setLocale(bridge.locale);

export const toasts = createToasts();
export const api = createApi(bridge, playerToastHooks(toasts));
export const events = createEvents(bridge);
export const storage = safeStorage();
export const leaving = createLeaving();
installLeaving(leaving, window as unknown as Parameters<typeof installLeaving>[1]);
export const isMac = /Mac/i.test(globalThis.navigator?.platform ?? '');

const sendBackground = bridge.available ? oneAtATime((v) => api.appearance.setBackground(v)) : null;
export const themes = createThemeStore({
  storage,
  query: globalThis.matchMedia ? globalThis.matchMedia('(prefers-color-scheme: dark)') : null,
  root: document.documentElement,
  host: (theme) => pushBackground(theme, document, sendBackground),
});
export const keymap = createKeymap({ storage, mac: isMac, actions: actionTable(isMac) });
export const { reportError, attempt } = createReporting(toasts);
export function useResource<T>(loader: () => Promise<T>, key = '') {
  return useResourceWith(toasts, loader, key);
}

export const commands = createCommands();
export const paletteOpen = createStore(false);
export const appearanceOpen = createStore(false);
export const shortcutsOpen = createStore(false);

export const libraryLayout = createLayoutStore(storage);
export const recentSources = createRecentStore(storage);
export const lastSegments = createLastSegmentStore(storage);
export const tasks = createTasksStore(api.import, events, storage);
export const practicePrefs = createPracticePrefs(storage);
export const captions = createCaptionsStore(storage);
// The AI set-up all AI views share; AI settings forget it after a change.
export const { load: loadAISetup, forget: forgetAISetup } = createAISetup(api);

export const workspaceDeps: WorkspaceDeps = {
  api,
  events,
  reportError,
  info: (text) => void toasts.push('info', text),
  mediaUrl: (url) => bridge.mediaUrl(url),
  storage,
  captions,
  recent: recentSources,
  lastSegments,
  navigate,
  sessionDone: () => clearStreakSession(storage),
};

// The cues' audio output is made at the first trusted key or pointer press and lives as long
// as the page.
export const sounds = createSounds({
  enabled: () => practicePrefs.store.get().sound,
  debug: storage.getItem('dovira.debug.sound') === '1',
});

export const practiceDeps: PracticeDeps = {
  api,
  reportError,
  attempt: (work) => attempt(work),
  storage,
  prefs: practicePrefs,
  sounds,
  leaving,
};

export const noticeDismissedKey = 'dovira.updates.noticeDismissed';
export const updateNotice = createStore(storage.getItem(noticeDismissedKey) !== '1');
export function dismissUpdateNotice() {
  storage.setItem(noticeDismissedKey, '1');
  updateNotice.set(false);
}

const sections = [
  ['appearance', 'settingsSectionAppearance'],
  ['practice', 'settingsSectionPractice'],
  ['keyboard', 'settingsSectionKeyboard'],
  ['tools', 'settingsSectionTools'],
  ['speech', 'settingsSectionSpeech'],
  ['ai', 'settingsSectionAi'],
  ['translation', 'settingsSectionTranslation'],
  ['dictionaries', 'settingsSectionDictionaries'],
] as const;

const go = (path: string) => () => navigate(path);

commands.register([
  // Loaded on demand: the Today screen itself depends on this module.
  { id: 'today.start', label: () => t('actionTodayStart'), action: 'today.start', run: () => void import('./today/Today').then((m) => m.askStart()) },
  { id: 'open.today', label: () => t('commandOpenToday'), action: 'nav.today', run: go('/today') },
  { id: 'open.library', label: () => t('commandOpenLibrary'), action: 'nav.library', run: go('/library') },
  { id: 'open.mistakes', label: () => t('commandOpenMistakes'), action: 'nav.mistakes', run: go('/mistakes') },
  { id: 'open.words', label: () => t('commandOpenWords'), action: 'nav.words', run: go('/words') },
  { id: 'open.stats', label: () => t('commandOpenStats'), action: 'nav.stats', run: go('/stats') },
  { id: 'open.tasks', label: () => t('commandOpenTasks'), action: 'nav.tasks', run: go('/tasks') },
  { id: 'open.settings', label: () => t('commandOpenSettings'), action: 'nav.settings', run: go('/settings') },
  { id: 'mistakes.practise', label: () => t('commandPractiseMistakes'), run: go('/mistakes') },
  { id: 'appearance.open', label: () => t('actionOpenAppearance'), action: 'appearance.open', run: () => appearanceOpen.set(true) },
  {
    id: 'theme.toggleScheme',
    label: () => (themes.scheme.get() === 'dark' ? t('commandSwitchToLight') : t('commandSwitchToDark')),
    run: () => themes.toggleScheme(),
  },
  { id: 'theme.matchSystem', label: () => t('commandMatchSystem'), run: () => themes.set({ mode: 'system' }) },
  ...palettes.map((p) => ({
    id: 'theme.' + p,
    label: () => t('commandTheme', { name: t(paletteName(p)) }),
    keywords: [t(paletteNote(p))],
    run: () => themes.set({ palette: p }),
  })),
  ...sections.map(([section, key]) => ({
    id: 'settings.' + section,
    label: () => t('commandOpenSettingsSection', { section: t(key) }),
    run: go('/settings?section=' + section),
  })),
  { id: 'help.shortcuts', label: () => t('actionShowShortcuts'), action: 'help.shortcuts', run: () => shortcutsOpen.set(true) },
  {
    id: 'library.layout',
    label: () => t('actionLibraryLayout'),
    action: 'library.layout',
    run: () => {
      libraryLayout.toggle();
      navigate('/library');
    },
  },
]);

export function sourceCommand(source: { id: string; title: string; channel?: string }) {
  return {
    id: 'source.' + source.id,
    label: () => t('commandOpenSource', { title: source.title }),
    keywords: source.channel ? [source.channel] : [],
    run: () => navigate(sourcePath(source.id)),
  };
}
