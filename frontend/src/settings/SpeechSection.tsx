// Speech recognition: the whisper program, the speech models (download, cancel, import, choose)
// and the GPU switch. Downloads run in the back end and are followed through their events.
import { useEffect, useRef, useState } from 'react';
import type { ASRDownloadProgress, ImportJob } from '../api/types';
import { t, type MessageKey } from '../i18n/i18n';
import { safely } from '../library/deps';
import { parseError } from '../stores/errors';
import { Badge, useRefocus } from '../widgets/widgets';
import { toolHintText, whisperVersionText, type ToolStatus } from './tools';
import { CheckAgain, ProgressBar, ToolPlace, useSectionDeps, useSectionResource, withCommands, type SettingsDoc } from './common';

export interface SpeechModel {
  id: string;
  filename: string;
  sizeBytes: number;
  state: string;
  installed: boolean;
  selected: boolean;
  downloading: boolean;
  download?: ASRDownloadProgress | null;
  url?: string;
}

const activeStates = new Set(['queued', 'downloading', 'verifying']);
const finishedStates = new Set(['done', 'failed', 'cancelled']);
export const isActive = (p: ASRDownloadProgress | undefined) => !!p && activeStates.has(p.state);
const isFinished = (p: ASRDownloadProgress) => finishedStates.has(p.state);

export function modelState(m: SpeechModel): 'present' | 'verified' | 'corrupt' | 'missing' {
  return m.state === 'present' || m.state === 'verified' || m.state === 'corrupt' ? m.state : 'missing';
}
const usable = (m: SpeechModel) => ['present', 'verified'].includes(modelState(m));

export type RowState =
  | { kind: 'downloading'; fraction: number }
  | { kind: 'verifying' }
  | { kind: 'failed'; code: string }
  | { kind: 'corrupt' }
  | { kind: 'installed' }
  | { kind: 'idle' };

export function taskOf(m: SpeechModel, tasks: ReadonlyMap<string, ASRDownloadProgress>) {
  return tasks.get(m.id) ?? (m.downloading && m.download ? m.download : undefined);
}

export function rowState(m: SpeechModel, task: ASRDownloadProgress | undefined): RowState {
  if (task && (task.state === 'queued' || task.state === 'downloading')) {
    const total = task.totalBytes > 0 ? task.totalBytes : m.sizeBytes > 0 ? m.sizeBytes : 0;
    const fraction = total > 0 ? Math.min(1, Math.max(0, task.downloadedBytes / total)) : 0;
    return { kind: 'downloading', fraction };
  }
  if (task?.state === 'verifying') return { kind: 'verifying' };
  if (task?.state === 'failed' && !usable(m)) return { kind: 'failed', code: task.errorCode };
  if (modelState(m) === 'corrupt') return { kind: 'corrupt' };
  if (m.installed || usable(m)) return { kind: 'installed' };
  return { kind: 'idle' };
}

const needsDownload = (s: RowState) => s.kind === 'idle' || s.kind === 'corrupt' || s.kind === 'failed';

// One download at a time, and none while a model file is being imported.
export function downloadLocked(id: string, models: SpeechModel[], tasks: ReadonlyMap<string, ASRDownloadProgress>, importing: boolean) {
  if (importing) return true;
  return models.some((m) => m.id !== id && (isActive(tasks.get(m.id)) || (m.downloading && !tasks.has(m.id))));
}

const badges: Record<string, { tone: string; text: MessageKey }> = {
  verified: { tone: 'ok', text: 'settingsSpeechVerified' },
  present: { tone: 'ok', text: 'settingsSpeechInstalled' },
  corrupt: { tone: 'bad', text: 'settingsSpeechDamaged' },
  missing: { tone: 'neutral', text: 'settingsSpeechNotInstalled' },
};

const modelNotes: Record<string, MessageKey> = {
  'base.en': 'settingsSpeechNoteBaseEn',
  'small.en': 'settingsSpeechNoteSmallEn',
  'large-v3-turbo': 'settingsSpeechNoteLargeV3Turbo',
};

const failureTexts: Record<string, MessageKey> = {
  'fetch.failed': 'settingsSpeechFailedFetch',
  'asr.model_corrupt': 'settingsSpeechFailedCorrupt',
  'store.io': 'settingsSpeechFailedStore',
};

const liveTexts: Record<string, MessageKey> = {
  queued: 'settingsSpeechLiveDownloading',
  downloading: 'settingsSpeechLiveDownloading',
  verifying: 'settingsSpeechLiveChecking',
  done: 'settingsSpeechLiveInstalled',
  failed: 'settingsSpeechLiveFailed',
  cancelled: 'settingsSpeechLiveCancelled',
};

export function modelSize(bytes: number): string {
  const mb = Number.isFinite(bytes) && bytes > 0 ? bytes / 1_000_000 : 0;
  return t('settingsSpeechSize', { size: mb >= 100 ? String(Math.round(mb)) : mb.toFixed(1) });
}

function megabytes(bytes: number): string {
  const b = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  return b >= 100_000_000 ? String(Math.round(b / 1_000_000)) : (b / 1_000_000).toFixed(1);
}

const modelJob = (j: ImportJob) => j.id.startsWith('model:');
const jobRunning = (j: ImportJob) => j.state === 'running' || j.state === 'queued';
const fileName = (path: string) => path.split(/[\\/]/).pop() ?? path;

export interface SpeechTimers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(id: unknown): void;
}

const pollTimes = 20;
const pollEveryMs = 150;

export function SpeechSection({ focus, timers = globalThis as unknown as SpeechTimers }: { focus?: string; timers?: SpeechTimers }) {
  const { api, events, attempt, reportError, info, fileDialogs, toasts } = useSectionDeps();
  const settings = useSectionResource(() => api.settings.get() as Promise<SettingsDoc>);
  const models = useSectionResource(() => api.asr.models() as Promise<SpeechModel[]>);
  // "Check again" probes anew: the user has just installed whisper-cli, and the last answer,
  // kept since the start or the last import, still says it is missing.
  const recheck = useRef(false);
  const tools = useSectionResource(() => {
    const again = recheck.current;
    recheck.current = false;
    return (again ? api.toolchain.status(true) : api.toolchain.status()) as Promise<ToolStatus[]>;
  });
  const [doc, setDoc] = useState<SettingsDoc | null>(null);
  const [tasks, setTasksState] = useState<ReadonlyMap<string, ASRDownloadProgress>>(new Map());
  const tasksRef = useRef(tasks);
  const [live, setLive] = useState('');
  const [choosing, setChoosing] = useState(false);
  const [importing, setImporting] = useState<string | null>(null);
  const [job, setJob] = useState<ImportJob | null>(null);
  const jobRef = useRef(job);
  jobRef.current = job;
  const shown = useRef(true);
  const seeded = useRef(false);
  const focused = useRef(false);
  const rowRefs = useRef(new Map<string, HTMLButtonElement>());
  const legendRef = useRef<HTMLLegendElement>(null);
  const list = Array.isArray(models.data) ? models.data : [];
  const reloadModels = models.reload;

  const setTasks = (next: ReadonlyMap<string, ASRDownloadProgress>) => {
    tasksRef.current = next;
    setTasksState(next);
  };

  useEffect(() => {
    shown.current = true;
    return () => void (shown.current = false);
  }, []);

  useEffect(() => {
    if (settings.data && doc === null) setDoc(settings.data);
  }, [settings.data, doc]);

  // The tasks start once from the downloads the back end already knows of.
  useEffect(() => {
    if (seeded.current || !Array.isArray(models.data)) return;
    seeded.current = true;
    const next = new Map(tasksRef.current);
    for (const m of models.data) {
      const d = m.download;
      if (d && (isActive(d) || d.state === 'failed') && !next.has(m.id)) next.set(m.id, d);
    }
    setTasks(next);
  }, [models.data]);

  useEffect(() => {
    const offDownload = safely(
      () =>
        events.modelDownloadProgress.on((p) => {
          const current = tasksRef.current.get(p.modelId);
          if (current && !isFinished(current) && current.id !== p.id) return;
          setTasks(new Map(tasksRef.current).set(p.modelId, p));
          const key = liveTexts[p.state];
          if (key) setLive(t(key, { model: p.modelId }));
          if (isFinished(p)) reloadModels();
        }),
      () => {},
    );
    const offImport = safely(
      () =>
        events.importProgress.on((j) => {
          if (!modelJob(j)) return;
          if (jobRunning(j)) {
            setJob(j);
            return;
          }
          if (jobRef.current?.id === j.id) setJob(null);
          reloadModels();
        }),
      () => {},
    );
    api.import.jobs().then(
      (jobs) => {
        if (!shown.current || !Array.isArray(jobs)) return;
        const running = jobs.filter((j) => modelJob(j) && jobRunning(j));
        if (running.length > 0) setJob(running[running.length - 1]);
      },
      () => {},
    );
    return () => {
      offDownload();
      offImport();
    };
    // Subscriptions live while the section is shown.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const chosen = (doc && typeof doc.asrModel === 'string' && doc.asrModel) || list.find((m) => m.selected)?.id || '';

  // Focus on the models: once, when both lists are in.
  useEffect(() => {
    if (focus !== 'models' || focused.current || !Array.isArray(models.data) || !doc) return;
    focused.current = true;
    const m = models.data.find((x) => x.id === chosen);
    const button = m ? rowRefs.current.get(m.id) : undefined;
    const target: HTMLElement | null = m && button && needsDownload(rowState(m, taskOf(m, tasksRef.current))) ? button : legendRef.current;
    if (!target) return;
    const reduce = globalThis.matchMedia?.('(prefers-reduced-motion: reduce)').matches ?? false;
    target.scrollIntoView?.({ block: 'center', behavior: reduce ? 'auto' : 'smooth' });
    target.focus({ preventScroll: true });
  });

  const download = async (id: string) => {
    try {
      const p = (await api.asr.downloadModel(id)) as ASRDownloadProgress;
      // An event of this same download may have come first; it is newer than the reply.
      if (!shown.current || !p || tasksRef.current.get(id)?.id === p.id) return;
      setTasks(new Map(tasksRef.current).set(id, p));
    } catch (err) {
      reportError(err);
    }
  };

  const cancel = async (id: string) => {
    try {
      await api.asr.cancelDownload(id);
    } catch (err) {
      reportError(err);
    }
  };

  // A row's download button; it is also where the focus goes when the screen opens for that model.
  const downloadButton = (id: string, label: string, locked: boolean) => (
    <button
      ref={(el) => void (el ? rowRefs.current.set(id, el) : rowRefs.current.delete(id))}
      type="button"
      className="btn"
      disabled={locked}
      onClick={() => void download(id)}
    >
      {label}
    </button>
  );

  const change = async (patch: SettingsDoc) => {
    if (!doc) return;
    const before = doc;
    const next = { ...doc, ...patch };
    setDoc(next);
    try {
      await api.settings.update(next);
    } catch (err) {
      reportError(err);
      if (shown.current) setDoc(before);
    }
    if (shown.current) reloadModels();
  };

  // The button is disabled while the file is chosen and copied: the focus comes back to it after.
  const importButton = useRef<HTMLButtonElement>(null);
  const refocus = useRefocus();
  const importModel = async () => {
    try {
      await importChosenModel();
    } finally {
      if (shown.current) refocus(() => importButton.current);
    }
  };
  const importChosenModel = async () => {
    setChoosing(true);
    let path: string | null | undefined;
    try {
      path = (await api.asr.chooseModelFile()) as string | null | undefined;
    } catch (err) {
      // A chosen file that is no model: the back end says what is wrong with it, where the
      // code's own text would ask to check values the user never typed.
      const { code, message } = parseError(err);
      if (code === 'invalid.argument' && message) toasts.push('error', message, code);
      else reportError(err);
    }
    if (!shown.current) return;
    setChoosing(false);
    if (!path) return;
    const name = fileName(path);
    setImporting(name);
    let finished = false;
    let timer: unknown;
    let found = false;
    const poll = (left: number) => {
      if (left === 0) return;
      timer = timers.setTimeout(() => {
        api.import.jobs().then(
          (jobs) => {
            if (finished || !shown.current) return;
            const j = Array.isArray(jobs) ? jobs.find((x) => modelJob(x) && jobRunning(x) && x.title === name) : undefined;
            if (j) {
              found = true;
              setJob((cur) => cur ?? j);
            } else poll(left - 1);
          },
          () => !finished && !found && poll(left - 1),
        );
      }, pollEveryMs);
    };
    poll(pollTimes);
    try {
      const model = (await api.asr.importModel(path)) as string;
      if (shown.current) info(t('settingsSpeechModelReady', { model }));
    } catch (err) {
      const code = parseError(err).code;
      const known = list.map((m) => m.filename).filter((f) => typeof f === 'string' && f !== '');
      // The back end takes only the catalogue's file names; say which, not "check the values".
      if (code === 'invalid.argument' && known.length > 0 && !known.includes(name)) {
        toasts.push('error', t('settingsSpeechImportUnknownName', { file: name, names: known.join(', ') }), code);
      } else if (code !== 'asr.cancelled') reportError(err);
    } finally {
      finished = true;
      timers.clearTimeout(timer);
    }
    if (!shown.current) return;
    setImporting(null);
    setJob(null);
    reloadModels();
  };

  // Without a program for folders the back end names the folder, so it can be found by hand.
  const revealModels = async () => {
    try {
      await api.asr.revealModels();
    } catch (err) {
      const { code, message } = parseError(err);
      if (code === 'asr.models_open_failed' && message) toasts.push('error', message, code);
      else reportError(err);
    }
  };

  const whisper = (Array.isArray(tools.data) ? tools.data : []).find((x) => x.name === 'whisper');
  const whisperProblem = whisper && !whisper.ok ? whisperVersionText(whisper) || toolHintText(whisper.hint, whisper.minimum) : '';
  const chosenModel = list.find((m) => m.id === chosen);
  const disabled = !doc;

  return (
    <section className="card settings-card">
      <h2>{t('settingsSectionSpeech')}</h2>
      <p className="muted">{t('settingsSpeechIntro')}</p>

      <div className="tool-row">
        <span className="tool-name tool-name-wide">{t('settingsSpeechWhisper')}</span>
        {whisper && (whisper.ok ? <Badge tone="ok">{t('toolReady')}</Badge> : whisper.found ? <Badge tone="busy">{t('toolNeedsAttention')}</Badge> : <Badge tone="bad">{t('toolNotFound')}</Badge>)}
        {whisper?.version && <span className="muted">{t('toolVersion', { version: whisper.version })}</span>}
        <CheckAgain
          loading={tools.loading}
          failed={tools.error !== undefined}
          onCheck={() => {
            recheck.current = true;
            tools.reload();
          }}
        />
        {whisperProblem && <span className="tool-hint muted">{whisperProblem}</span>}
        {whisper && <ToolPlace tool={whisper} />}
      </div>
      {tools.data !== undefined && !whisper?.ok && (
        <div className="whisper-install">
          <p className="settings-note-plain">{t('settingsSpeechWhisperInstall')}</p>
          <ol className="tool-advice">
            <li>{withCommands(t('settingsSpeechWhisperStepTools'))}</li>
            <li>{withCommands(t('settingsSpeechWhisperStepSource'))}</li>
            <li>{withCommands(t('settingsSpeechWhisperStepBuild'))}</li>
            <li>{withCommands(t('settingsSpeechWhisperStepPlace'))}</li>
          </ol>
          <p className="muted settings-note-plain">{withCommands(t('toolSearchOrder'))}</p>
        </div>
      )}

      <fieldset className="settings-field">
        <legend ref={legendRef} tabIndex={-1}>{t('settingsSpeechModel')}</legend>
        {models.data === undefined && models.error && <p className="field-error" role="alert">{models.error}</p>}
        <ul className="model-rows">
          {list.map((m) => {
            const task = taskOf(m, tasks);
            const s = rowState(m, task);
            const locked = downloadLocked(m.id, list, tasks, importing !== null);
            const badge = badges[s.kind === 'installed' && modelState(m) === 'missing' ? 'present' : modelState(m)];
            return (
              <li key={m.id} className="model-row" data-model={m.id}>
                <label className="check model-choice">
                  <input type="radio" name="asr-model" checked={m.id === chosen} disabled={disabled} onChange={() => void change({ asrModel: m.id })} />
                  <span className="model-id">{m.id}</span>
                  <span className="muted">{modelSize(m.sizeBytes)}</span>
                </label>
                <Badge tone={badge.tone}>{t(badge.text)}</Badge>
                <span className="model-action">
                  {(s.kind === 'idle' || s.kind === 'corrupt') && downloadButton(m.id, t('settingsSpeechDownload'), locked)}
                  {(s.kind === 'downloading' || s.kind === 'verifying') && (
                    <>
                      <ProgressBar value={s.kind === 'verifying' ? 1 : s.fraction} label={t('settingsSpeechDownloadingLabel', { model: m.id })} />
                      <span className="muted">
                        {s.kind === 'verifying'
                          ? t('settingsSpeechChecking')
                          : t('settingsSpeechAmount', { done: megabytes(task?.downloadedBytes ?? 0), total: megabytes(task && task.totalBytes > 0 ? task.totalBytes : m.sizeBytes) })}
                      </span>
                      <button type="button" className="btn btn-quiet" onClick={() => void cancel(m.id)}>{t('commonCancel')}</button>
                    </>
                  )}
                  {s.kind === 'failed' && (
                    <>
                      <span className="field-error">{t(failureTexts[s.code] ?? 'settingsSpeechFailedOther')}</span>
                      {downloadButton(m.id, t('settingsSpeechTryAgain'), locked)}
                    </>
                  )}
                </span>
                {(s.kind === 'idle' || s.kind === 'corrupt') && locked && importing === null && <p className="muted model-note">{t('settingsSpeechOneAtATime')}</p>}
                {modelNotes[m.id] && <p className="muted model-note">{t(modelNotes[m.id])}</p>}
                {s.kind === 'failed' && m.url && <DownloadLink url={m.url} file={m.filename} />}
              </li>
            );
          })}
        </ul>
        <p className="visually-hidden" role="status">{live}</p>
        <p className="muted settings-note-plain">{t('settingsSpeechAppliesNext')}</p>
      </fieldset>

      {chosenModel && !usable(chosenModel) && <p>{t('settingsSpeechNotUsable', { file: chosenModel.filename })}</p>}

      {importing !== null && (
        <div className="model-import" role="status">
          <span>{t('settingsSpeechImporting', { file: importing })}</span>
          <ProgressBar value={job ? job.progress ?? 0 : 0} label={t('settingsSpeechImporting', { file: importing })} />
          {job && <button type="button" className="btn btn-quiet" onClick={() => void attempt(api.import.cancel(job.id))}>{t('commonCancel')}</button>}
        </div>
      )}
      {importing === null && job && (
        <div className="model-import" role="status">
          <span>{t('settingsSpeechImporting', { file: job.title ?? '' })}</span>
          <ProgressBar value={job.progress ?? 0} label={t('settingsSpeechImporting', { file: job.title ?? '' })} />
          <button type="button" className="btn btn-quiet" onClick={() => void attempt(api.import.cancel(job.id))}>{t('commonCancel')}</button>
        </div>
      )}

      <div className="settings-actions">
        <button
          ref={importButton}
          type="button"
          className="btn"
          disabled={choosing || importing !== null || !fileDialogs}
          aria-describedby={fileDialogs ? undefined : 'model-no-dialogs'}
          onClick={() => void importModel()}
        >
          {t('settingsSpeechImport')}
        </button>
        <button type="button" className="btn btn-quiet" onClick={() => void revealModels()}>{t('settingsSpeechReveal')}</button>
      </div>
      {!fileDialogs && <p id="model-no-dialogs" className="muted settings-note-plain">{t('filesNeedDisplay')}</p>}

      <label className="check">
        <input type="checkbox" checked={doc?.asrUseGPU === true} disabled={disabled} onChange={(e) => void change({ asrUseGPU: e.target.checked })} />
        {t('settingsSpeechGPU')}
      </label>
      <p className="muted settings-note">{t('settingsSpeechGPUNote')}</p>
    </section>
  );
}

function DownloadLink({ url, file }: { url: string; file: string }) {
  const { info } = useSectionDeps();
  const codeRef = useRef<HTMLElement>(null);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(url);
      info(t('settingsSpeechLinkCopied'));
      return;
    } catch {
      // No clipboard access here: select the text and use the document's copy command.
    }
    const el = codeRef.current;
    const sel = globalThis.getSelection?.();
    if (!el || !sel) return;
    const range = document.createRange();
    range.selectNodeContents(el);
    sel.removeAllRanges();
    sel.addRange(range);
    if (document.execCommand?.('copy')) info(t('settingsSpeechLinkCopied'));
  };
  return (
    <p className="model-link">
      <code ref={codeRef} aria-label={t('settingsSpeechLinkFor', { file })}>{url}</code>{' '}
      <button type="button" className="btn btn-quiet" onClick={() => void copy()}>{t('settingsSpeechCopyLink')}</button>
    </p>
  );
}

