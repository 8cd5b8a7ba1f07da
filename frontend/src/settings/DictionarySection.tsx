// Dictionaries: install files through the back end's install jobs, list the installed ones in
// lookup order, enable, reorder and uninstall them. One job is followed at a time, by polling;
// the back end switches a new dictionary on where its import ends, so leaving the page loses nothing,
// and the section picks the job up again when the user comes back.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { t, type MessageKey } from '../i18n/i18n';
import { codeMessage, errorMessage, parseError } from '../stores/errors';
import { ConfirmDialog, EmptyState, ErrorPanel, pressable, useRefocus } from '../widgets/widgets';
import { ProgressBar, useSectionDeps, useSectionResource } from './common';

export interface DictionaryInfo {
  id: string;
  packageId: string;
  enabled: boolean;
  priority: number;
  active?: {
    id?: string;
    title: string;
    format: string;
    entryCount: number;
    installedBytes: number;
    availability: string;
    publisher?: string | null;
    licenseExpression?: string | null;
    attribution?: string;
    rightsStatus?: string;
    signatureStatus?: string;
    installedAt?: number;
  } | null;
}

export interface FileSelection {
  token: string;
  files: { name: string; sizeBytes: number }[];
}

export interface DictJob {
  id: string;
  dictionaryId?: string | null;
  installId?: string | null;
  kind: string;
  state: string;
  stage: string;
  completedUnits: number;
  totalUnits?: number | null;
  progressUnit: string;
  error?: { code: string } | null;
  cleanupRequired?: boolean;
}

export function sortDictionaries(list: DictionaryInfo[]): DictionaryInfo[] {
  return [...list].sort((a, b) => a.priority - b.priority || a.id.localeCompare(b.id));
}

export function dictSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

export function jobView(job: DictJob): { state: 'completed' | 'failed' | 'cancelled' | 'running'; percent?: number } {
  const state = job.state === 'completed' || job.state === 'failed' || job.state === 'cancelled' ? job.state : 'running';
  const total = job.totalUnits ?? 0;
  if (total <= 0) return { state };
  return { state, percent: Math.min(100, Math.max(0, Math.round((100 * job.completedUnits) / total))) };
}

// Whether a finished import may have switched its dictionary on (the back end does so where the
// job ends): it is new, or the one it replaced could not serve lookups. A dictionary the user had
// before keeps the user's choice, and so does one the user switched off before it broke: the
// reloaded row's switch tells.
export function turnOnAfterImport(job: DictJob, before: DictionaryInfo[]): boolean {
  if (job.kind === 'uninstall' || job.state !== 'completed' || !job.dictionaryId) return false;
  const prior = before.find((d) => d.id === job.dictionaryId);
  return !prior || prior.active?.availability !== 'available';
}

export type JobOutcome = 'installed' | 'same' | 'updated' | 'uninstalled' | 'finished';

// What a finished job did, told from the list as it was when the job began: an import of the very
// install in use changed nothing (the back end completes it without a new install).
export function jobOutcome(job: DictJob, before: DictionaryInfo[] | undefined): JobOutcome | undefined {
  if (job.state !== 'completed') return undefined;
  if (job.kind === 'uninstall') return 'uninstalled';
  if (!before || !job.dictionaryId) return 'finished';
  if (turnOnAfterImport(job, before)) return 'installed';
  const prior = before.find((d) => d.id === job.dictionaryId);
  if (!prior) return 'finished';
  return prior.active?.id && prior.active.id === job.installId ? 'same' : 'updated';
}

// The job this section follows, kept while the user is on another screen: back here, its progress
// and Cancel show again and Add waits for it. Forgotten once the section has seen it end.
let followed: { id: string; before?: DictionaryInfo[] } | null = null;

export function TEST_forgetFollowedJob() {
  followed = null;
}

// The new order with one row swapped with its neighbour; an impossible move changes nothing.
export function movedOrder(ids: string[], index: number, direction: 'up' | 'down'): string[] {
  const other = direction === 'up' ? index - 1 : index + 1;
  if (index < 0 || index >= ids.length || other < 0 || other >= ids.length) return ids;
  const next = [...ids];
  [next[index], next[other]] = [next[other], next[index]];
  return next;
}

const rightsText: Record<string, MessageKey> = { unverified: 'settingsDictRightsUnverified', reviewed: 'settingsDictRightsReviewed' };
const signatureText: Record<string, MessageKey> = { unsigned: 'settingsDictSignatureUnsigned', verified: 'settingsDictSignatureVerified' };
const installDate = new Intl.DateTimeFormat('en-GB', { day: 'numeric', month: 'short', year: 'numeric' });

// Why the back end refused a chosen file: its own text for the code, when it is one of these.
const fileReasons: MessageKey[] = ['dictFileMissing', 'dictFileNotPlain', 'dictFileUnreadable', 'dictFileLinked', 'dictFileChanged', 'dictFileSameName'];

// A StarDict part beside a chosen .ifo that is missing or cannot be taken: the page's own text
// around the names the back end gives, for the code that text comes with.
const partReasons: { code: string; key: MessageKey; names: string[] }[] = [
  { code: 'dict.resource_missing', key: 'dictStarDictMissing', names: ['file', 'folder'] },
  { code: 'dict.path', key: 'dictStarDictNotPlain', names: ['file'] },
  { code: 'dict.path', key: 'dictStarDictUnreadable', names: ['file'] },
  { code: 'dict.path', key: 'dictStarDictLinked', names: ['file'] },
  { code: 'dict.path', key: 'dictStarDictChanged', names: ['file'] },
];

// The named texts of a message made from `key`, when the message is that text.
function namedArgs(key: MessageKey, names: string[], message: string): Record<string, string> | undefined {
  const marks = names.map((_, i) => `\u0000${i}\u0000`);
  const pattern = t(key, Object.fromEntries(names.map((n, i) => [n, marks[i]])));
  const pieces = pattern.split(/\u0000(\d+)\u0000/);
  const literals = pieces.filter((_, i) => i % 2 === 0);
  const order = pieces.filter((_, i) => i % 2 === 1).map(Number);
  if (order.length !== names.length) return undefined;
  const escape = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const found = new RegExp(`^${literals.map(escape).join('([\\s\\S]+?)')}$`).exec(message);
  if (!found) return undefined;
  const args: Record<string, string> = {};
  order.forEach((at, i) => { args[names[at]] = found[i + 1]; });
  return t(key, args) === message ? args : undefined;
}

export function dictErrorText(failure: unknown): string {
  const { code, message } = parseError(failure);
  const reason = code.startsWith('dict.') ? fileReasons.find((k) => t(k) === message) : undefined;
  if (reason) return t(reason);
  for (const part of partReasons) {
    const args = part.code === code ? namedArgs(part.key, part.names, message) : undefined;
    if (args) return t(part.key, args);
  }
  return errorMessage(failure);
}

export interface PollTimers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(id: unknown): void;
}

const pollMs = 700;

export function DictionarySection({ timers = globalThis as unknown as PollTimers }: { timers?: PollTimers }) {
  const { api, toasts, fileDialogs } = useSectionDeps();
  // The error toasts of this section: a later successful install takes them away.
  const errorToasts = useRef<number[]>([]);
  const attempt = useCallback(async <T,>(work: Promise<T> | (() => Promise<T>)): Promise<T | undefined> => {
    try {
      return await (typeof work === 'function' ? work() : work);
    } catch (err) {
      errorToasts.current.push(toasts.push('error', dictErrorText(err), parseError(err).code));
      return undefined;
    }
  }, [toasts]);
  const list = useSectionResource(() => api.dictionary.list() as Promise<DictionaryInfo[]>);
  const [selection, setSelection] = useState<FileSelection | null>(null);
  const [addError, setAddError] = useState('');
  // The followed job: a new count follows even the same id afresh; count 0 is one taken up again
  // from before the user left.
  const [following, setFollowing] = useState<{ id: string; n: number } | null>(() => (followed ? { id: followed.id, n: 0 } : null));
  const follows = useRef(0);
  // `before` is the list as it was when the job began, to tell a new dictionary from an update.
  const follow = (id: string, before?: DictionaryInfo[]) => {
    followed = { id, before };
    setFollowing({ id, n: ++follows.current });
  };
  const [job, setJob] = useState<DictJob | null>(null);
  // How the followed job ended, and the dictionary it was about.
  const [outcome, setOutcome] = useState<{ kind: JobOutcome; dictionary?: DictionaryInfo } | null>(null);
  const [confirm, setConfirm] = useState<DictionaryInfo | null>(null);
  const [moved, setMoved] = useState<{ id: string; direction: 'up' | 'down'; before: unknown } | null>(null);
  const rowsRef = useRef<HTMLUListElement>(null);
  const sectionRef = useRef<HTMLElement>(null);
  const refocus = useRefocus();
  const reloadList = list.reload;
  const rows = Array.isArray(list.data) ? sortDictionaries(list.data) : [];
  // A job taken up again counts as running until its first status says otherwise.
  const jobRuns = job !== null ? jobView(job).state === 'running' : following !== null;
  const runs = useRef(jobRuns);
  runs.current = jobRuns;

  // Following a job: ask, and ask again while it runs.
  useEffect(() => {
    if (!following) return undefined;
    const jobId = following.id;
    const resumed = following.n === 0;
    let live = true;
    let timer: unknown;
    const ask = () => {
      api.dictionary.importStatus(jobId).then(
        (value) => {
          if (!live) return;
          const status = value as DictJob;
          setJob(status);
          if (jobView(status).state === 'running') {
            timer = timers.setTimeout(ask, pollMs);
            return;
          }
          const before = followed?.id === jobId ? followed.before : undefined;
          if (followed?.id === jobId) followed = null;
          const kind = jobOutcome(status, before);
          if (kind) setOutcome({ kind, dictionary: before?.find((d) => d.id === status.dictionaryId) });
          if (status.kind !== 'uninstall' && status.state === 'completed') {
            // Earlier failures are over once a dictionary installs.
            for (const id of errorToasts.current) toasts.dismiss(id);
            errorToasts.current = [];
            setAddError('');
          }
          reloadList();
        },
        (err: unknown) => {
          if (!live) return;
          if (followed?.id === jobId) followed = null;
          // A job taken up again that the back end no longer knows (it started afresh) is over.
          if (!resumed || parseError(err).code !== 'dict.not_found') setAddError(dictErrorText(err));
          setFollowing(null);
          setJob(null);
          reloadList();
        },
      );
    };
    ask();
    return () => {
      live = false;
      timers.clearTimeout(timer);
    };
  }, [following, api, toasts, reloadList, timers]);

  // After a move, the moved row's button of the same direction keeps the focus (or its other one).
  useLayoutEffect(() => {
    if (!moved || !rowsRef.current || list.loading || list.data === moved.before) return;
    const row = [...rowsRef.current.querySelectorAll<HTMLElement>('[data-dictionary]')].find((el) => el.dataset.dictionary === moved.id);
    if (!row) return;
    const same = row.querySelector<HTMLButtonElement>(`button[data-move="${moved.direction}"]`);
    const other = row.querySelector<HTMLButtonElement>(`button[data-move="${moved.direction === 'up' ? 'down' : 'up'}"]`);
    (same && !same.disabled ? same : other)?.focus();
    setMoved(null);
  }, [moved, list.data, list.loading]);

  const choose = async () => {
    setAddError('');
    const s = (await attempt(api.dictionary.selectFiles())) as FileSelection | null | undefined;
    // A refused choice replaces the earlier one too: its Import would install files the user has
    // just chosen to replace. Only closing the dialog without a choice keeps it.
    if (s !== null) setSelection(s ?? null);
  };

  const begin = async () => {
    if (!selection) return;
    try {
      const id = (await api.dictionary.beginImport({ selectionToken: selection.token })) as string;
      setSelection(null);
      setJob(null);
      setOutcome(null);
      follow(id, Array.isArray(list.data) ? list.data : []);
      // Import went with the chosen files: the focus goes to the job's Cancel, and once the job is
      // over to Add dictionary, rather than to the page.
      refocus(() => pressable(sectionRef.current, '.dict-job button') ?? pressable(sectionRef.current, '.settings-actions button'), () => !runs.current);
    } catch (err) {
      setAddError(dictErrorText(err));
      if (parseError(err).code === 'dict.selection_expired') setSelection(null);
    }
  };

  const move = async (index: number, direction: 'up' | 'down') => {
    const ids = rows.map((d) => d.id);
    const order = movedOrder(ids, index, direction);
    if (order === ids) return;
    const ok = await attempt(async () => {
      await api.dictionary.setOrder(order);
      return true;
    });
    if (!ok) return;
    setMoved({ id: ids[index], direction, before: list.data });
    reloadList();
  };

  const uninstall = async (d: DictionaryInfo) => {
    setConfirm(null);
    const id = (await attempt(api.dictionary.uninstall(d.id))) as string | undefined;
    if (!id) return;
    setJob(null);
    setOutcome(null);
    follow(id, Array.isArray(list.data) ? list.data : []);
  };

  const titleOf = (d: DictionaryInfo) => d.active?.title || d.packageId;

  return (
    <section className="card settings-card" ref={sectionRef}>
      <h2>{t('settingsSectionDictionaries')}</h2>
      <p className="muted">{t('settingsDictNote')}</p>
      <div className="settings-actions">
        <button
          type="button"
          className="btn"
          disabled={jobRuns || !fileDialogs}
          aria-describedby={fileDialogs ? undefined : 'dict-no-dialogs'}
          onClick={() => void choose()}
        >
          {t('settingsDictAdd')}
        </button>
      </div>
      {!fileDialogs && <p id="dict-no-dialogs" className="muted settings-note-plain">{t('filesNeedDisplay')}</p>}

      {selection && (
        <div className="dict-selection">
          <h3>{t('settingsDictChosenFiles')}</h3>
          <ul>
            {selection.files.map((f) => (
              <li key={f.name}>{f.name} · {dictSize(f.sizeBytes)}</li>
            ))}
          </ul>
          <p className="muted settings-note-plain">{t('settingsDictChosenNote')}</p>
          <div className="settings-actions">
            <button type="button" className="btn" onClick={() => void begin()}>{t('settingsDictImport')}</button>
            <button type="button" className="btn btn-quiet" onClick={() => setSelection(null)}>{t('commonCancel')}</button>
          </div>
        </div>
      )}

      {addError && (
        <div className="settings-alert" role="alert">
          <span>{addError}</span>
          <button type="button" className="btn btn-quiet" onClick={() => void choose()}>{t('settingsDictChooseAgain')}</button>
        </div>
      )}

      {job && (
        <JobView
          job={job}
          outcome={outcome?.kind}
          dictionary={rows.find((d) => d.id === job.dictionaryId) ?? outcome?.dictionary}
          onCancel={() => void attempt(api.dictionary.cancelImport(job.id))}
        />
      )}

      {list.data === undefined && list.error && <ErrorPanel message={list.error} onRetry={reloadList} />}
      {Array.isArray(list.data) && rows.length === 0 && !job && (
        <EmptyState icon="bookmark" title={t('settingsDictEmptyTitle')} body={t('settingsDictEmptyBody')} />
      )}

      <ul className="dict-rows" ref={rowsRef}>
        {rows.map((d, i) => {
          const title = titleOf(d);
          const a = d.active;
          const available = a?.availability === 'available';
          return (
            <li key={d.id} className="dict-row" data-dictionary={d.id}>
              <div className="dict-head">
                <input
                  type="checkbox"
                  aria-label={t('settingsDictUse', { title })}
                  checked={d.enabled}
                  disabled={!available}
                  onChange={async (e) => {
                    const on = e.target.checked;
                    await attempt(api.dictionary.enable(d.id, on));
                    reloadList();
                  }}
                />
                <span className="dict-title">{title}</span>
                <span className="dict-buttons">
                  <button type="button" className="btn btn-quiet" data-move="up" aria-label={t('settingsDictMove', { title, direction: t('settingsDictMoveUp') })} disabled={i === 0} onClick={() => void move(i, 'up')}>↑</button>
                  <button type="button" className="btn btn-quiet" data-move="down" aria-label={t('settingsDictMove', { title, direction: t('settingsDictMoveDown') })} disabled={i === rows.length - 1} onClick={() => void move(i, 'down')}>↓</button>
                  <button type="button" className="btn btn-quiet" disabled={jobRuns} onClick={() => setConfirm(d)}>{t('settingsDictUninstall')}</button>
                </span>
              </div>
              {a && <p className="muted settings-note-plain">{t('settingsDictSummary', { format: a.format, count: a.entryCount, size: dictSize(a.installedBytes) })}</p>}
              {!available && (
                <p className="field-error">
                  {a?.availability === 'reimport_required' ? t('settingsDictReimport') : t('settingsDictNotAvailable', { state: a?.availability ?? '' })}
                </p>
              )}
              {a && (
                <details className="dict-details">
                  <summary>{t('settingsDictDetails')}</summary>
                  <dl>
                    {a.publisher && <><dt>{t('settingsDictSource')}</dt><dd>{a.publisher}</dd></>}
                    <dt>{t('settingsDictLicense')}</dt>
                    <dd>{a.licenseExpression || t('settingsDictUnknown')}</dd>
                    {a.attribution && <><dt>{t('settingsDictAttribution')}</dt><dd>{a.attribution}</dd></>}
                    <dt>{t('settingsDictRights')}</dt>
                    <dd>{t(rightsText[a.rightsStatus ?? ''] ?? 'settingsDictUnknown')}</dd>
                    <dt>{t('settingsDictSignature')}</dt>
                    <dd>{t(signatureText[a.signatureStatus ?? ''] ?? 'settingsDictUnknown')}</dd>
                    <dt>{t('settingsDictInstalled')}</dt>
                    <dd>{a.installedAt ? installDate.format(new Date(a.installedAt)) : ''}</dd>
                  </dl>
                </details>
              )}
            </li>
          );
        })}
      </ul>

      <ConfirmDialog
        open={confirm !== null}
        title={t('settingsDictUninstallTitle', { title: confirm ? titleOf(confirm) : '' })}
        body={t('settingsDictUninstallBody')}
        confirmLabel={t('settingsDictUninstall')}
        onConfirm={() => confirm && void uninstall(confirm)}
        onCancel={() => setConfirm(null)}
      />
    </section>
  );
}

// The words for a finished job. A new dictionary is named as in use only once the reloaded list
// shows it switched on.
function finishedText(outcome: JobOutcome | undefined, dictionary: DictionaryInfo | undefined): string {
  const title = dictionary ? dictionary.active?.title || dictionary.packageId : '';
  if (outcome === 'uninstalled') return t('settingsDictUninstalled');
  if (!title) return t('settingsDictDone');
  if (outcome === 'installed' && dictionary?.enabled) return t('settingsDictInstalledOn', { title });
  if (outcome === 'same') return t('settingsDictAlreadyInstalled', { title });
  if (outcome === 'updated') return t(dictionary?.enabled ? 'settingsDictUpdated' : 'settingsDictUpdatedOff', { title });
  return t('settingsDictDone');
}

function JobView({ job, outcome, dictionary, onCancel }: { job: DictJob; outcome?: JobOutcome; dictionary?: DictionaryInfo; onCancel: () => void }) {
  const v = jobView(job);
  const kind = job.kind === 'uninstall' ? t('settingsDictUninstalling') : t('settingsDictImporting');
  const amount = t('settingsDictUnits', { done: job.completedUnits, total: job.totalUnits ?? 0, unit: job.progressUnit });
  return (
    <div className="dict-job" role="status">
      {/* The stage means something only while the job runs; a finished one says how it ended. */}
      {v.state === 'running' && <p className="settings-note-plain">{t('settingsDictJob', { kind, stage: job.stage })}</p>}
      {v.state === 'running' && v.percent !== undefined && (
        <>
          <ProgressBar value={v.percent / 100} label={amount} />
          <span className="muted">{amount}</span>
        </>
      )}
      {v.state === 'running' && job.kind !== 'uninstall' && <button type="button" className="btn btn-quiet" onClick={onCancel}>{t('commonCancel')}</button>}
      {v.state === 'completed' && <p className="settings-note-plain">{finishedText(outcome, dictionary)}</p>}
      {v.state === 'cancelled' && <p className="settings-note-plain">{t('settingsDictCancelled')}</p>}
      {v.state === 'failed' && (
        <p className="field-error" role="alert">
          {t('settingsDictFailed')}
          {job.error?.code ? `: ${codeMessage(job.error.code)}` : ''}
        </p>
      )}
      {v.state !== 'running' && job.cleanupRequired && <p className="muted settings-note-plain">{t('settingsDictLeftovers')}</p>}
    </div>
  );
}
