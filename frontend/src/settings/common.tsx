// What the settings sections share: the page's back end and toasts (a fake bridge in tests), the
// loading operation, and the progress bar of downloads and imports.
import { useEffect, useState, type ReactNode } from 'react';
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

// Install advice marks commands and paths with backticks; they show as code, unbroken.
export function withCommands(text: string): ReactNode[] {
  return text.split('`').map((part, i) => (i % 2 === 1 ? <code key={i} className="tool-command">{part}</code> : part));
}

// Where a found tool is, and, when a copy found first hides a newer one further along the search
// folders, which one and what to do: otherwise the old version shown cannot be explained.
export function ToolPlace({ tool }: { tool: { found: boolean; path?: string; newerPath?: string; newerVersion?: string } }) {
  if (!tool.found || !tool.path) return null;
  return (
    <>
      <span className="tool-path muted">
        {t('toolFoundAt')} <code className="tool-command tool-path-code">{tool.path}</code>
      </span>
      {tool.newerPath && (
        <span className="tool-hint tool-newer">
          {t('toolNewerHidden', { version: tool.newerVersion ?? '' })} <code className="tool-command tool-path-code">{tool.newerPath}</code>.
          {' '}{t('toolNewerHiddenFix')}
        </span>
      )}
    </>
  );
}

// "Check again" probes the tools anew. It says that it is checking and then that it checked: an
// answer that did not change would otherwise look like a button that did nothing. While a check
// runs the button refuses clicks but keeps the focus, so a keyboard user is not dropped. A check
// that failed did not check anything: it says nothing (the failure's own message says why).
export function CheckAgain({ loading, failed = false, onCheck }: { loading: boolean; failed?: boolean; onCheck: () => void }) {
  const [phase, setPhase] = useState<'idle' | 'asked' | 'running' | 'done'>('idle');
  useEffect(() => {
    if (phase === 'asked' && loading) setPhase('running');
    else if (phase === 'running' && !loading) setPhase('done');
  }, [phase, loading]);
  const busy = loading || phase === 'asked';
  return (
    <>
      <button
        type="button"
        className="btn btn-quiet"
        aria-disabled={busy || undefined}
        onClick={() => {
          if (busy) return;
          setPhase('asked');
          onCheck();
        }}
      >
        {t('settingsToolsCheck')}
      </button>
      <span className="tool-checked muted" role="status">
        {phase === 'idle' || (phase === 'done' && failed) ? '' : phase === 'done' ? t('settingsToolsChecked') : t('settingsToolsChecking')}
      </span>
    </>
  );
}
