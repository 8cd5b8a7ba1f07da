// What the settings sections share: the page's back end and toasts (a fake bridge in tests), the
// loading operation, and the progress bar of downloads and imports.
import { t } from '../i18n/i18n';
import { useDeps } from '../library/deps';
import { createReporting, parseError, useResource } from '../stores/errors';

export type SettingsDoc = Record<string, unknown>;

// Whether a key was not saved because the user closed the desktop's keyring prompt. The back end
// keeps the code of its other keyring failures and says this in the message, which the page
// knows as its own text.
export const keyringDismissed = (failure: unknown) => parseError(failure).message === t('errorKeyringDismissed');

export function useSectionDeps() {
  const deps = useDeps();
  const { reportError } = createReporting(deps.toasts);
  return { ...deps, reportError, info: (text: string) => void deps.toasts.push('info', text) };
}

export function useSectionResource<T>(loader: () => Promise<T>, key = '') {
  return useResource(useDeps().toasts, loader, key);
}

export function percentOf(fraction: number): number {
  return Math.round(Math.min(1, Math.max(0, Number.isFinite(fraction) ? fraction : 0)) * 100);
}

export function ProgressBar({ value, label }: { value: number; label: string }) {
  const percent = percentOf(value);
  return <progress className="settings-progress" max={100} value={percent} aria-label={label} aria-valuetext={t('importProgress', { percent })} />;
}

export const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
