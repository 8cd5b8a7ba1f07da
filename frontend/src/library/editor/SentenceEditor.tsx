// The "Segments" tab: every sentence with its time span, merged with the next one or split
// before a chosen word. And the parts of transcribing the source again: its button and its card.
import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from 'react';
import type { Segment, Source } from '../../api/types';
import { t } from '../../i18n/i18n';
import { routeHref } from '../../routes/routes';
import { codeMessage } from '../../stores/errors';
import { errorCode, notRetriedCodes, percent, speechSettingsCodes, speechSettingsPath, stageLabel } from '../../tasks/rules';
import { Badge, ConfirmDialog, EmptyState } from '../../widgets/widgets';
import { formatDuration } from '../cards';
import { useDeps } from '../deps';
import '../library.css';
import { whisperVersionText, type ToolStatus } from '../../settings/tools';
import type { Retranscription } from './retranscription';

// The time read-out with a tenths digit, truncated: 1:05.3.
export function formatTenths(ms: number | undefined): string {
  const v = typeof ms === 'number' && Number.isFinite(ms) && ms > 0 ? ms : 0;
  return `${formatDuration(v)}.${Math.floor((v % 1000) / 100)}`;
}

interface Word {
  text?: string;
}

const wordsOf = (s: Segment): Word[] => (Array.isArray(s.words) ? (s.words as Word[]) : []);

export interface SentenceEditorProps {
  segments: readonly Segment[];
  locked: boolean;
  onPractise: (segment: Segment) => void;
  // The workspace reloads its source and segments.
  onEdited: () => void | Promise<void>;
  // The workspace's word on a failed edit: a source deleted meanwhile (in another window) turns
  // the page to "not in the library", as a load finds it, instead of a word about wrong values.
  // Without it, the failure is a toast.
  onFailed?: (err: unknown) => void | Promise<void>;
}

// The row's control that takes the focus after an edit in it: its merge, split or practice
// button, the first of them that can be pressed.
function rowControl(row: Element | undefined, prefer: 'merge' | 'split'): HTMLButtonElement | null {
  if (!row) return null;
  const order = prefer === 'merge' ? ['merge', 'split', 'practise'] : ['split', 'merge', 'practise'];
  for (const name of order) {
    const b = row.querySelector<HTMLButtonElement>(`button[data-edit="${name}"]`);
    if (b && !b.disabled) return b;
  }
  return null;
}

export function SentenceEditor({ segments, locked, onPractise, onEdited, onFailed }: SentenceEditorProps) {
  const { api, attempt, toasts } = useDeps();
  const [busy, setBusy] = useState(false);
  const [picking, setPicking] = useState<string | null>(null);
  const off = busy || locked;
  const listRef = useRef<HTMLOListElement>(null);
  // Where the focus goes once the list is drawn again: the pressed button is disabled while the
  // edit runs, or gone with its row or the split picker, and the focus would fall to the page.
  const [refocus, setRefocus] = useState<{ at: number; prefer: 'merge' | 'split' } | null>(null);

  useLayoutEffect(() => {
    if (!refocus || busy) return;
    const active = document.activeElement;
    // A double click's second click on a disabled button puts the focus on the screen around
    // the list: that is no choice of the user's.
    if (active && active !== document.body && listRef.current?.contains(active) === false && !active.contains(listRef.current)) {
      setRefocus(null);
      return;
    }
    const row = listRef.current?.querySelectorAll('.segment-row')[refocus.at];
    rowControl(row, refocus.prefer)?.focus();
    setRefocus(null);
  }, [refocus, busy, segments, picking]);

  const closePicker = (at: number) => {
    setPicking(null);
    setRefocus({ at, prefer: 'split' });
  };

  const edit = async (work: () => Promise<unknown>, done: string, at: number, prefer: 'merge' | 'split') => {
    setRefocus({ at, prefer });
    setBusy(true);
    const ok = onFailed
      ? await work().then(() => true, async (err: unknown) => {
        await onFailed(err);
        return false;
      })
      : await attempt(async () => {
        await work();
        return true;
      });
    try {
      await onEdited();
    } finally {
      setBusy(false);
    }
    if (ok) toasts.push('info', done);
  };

  if (segments.length === 0) {
    return <EmptyState icon="info" title={t('sourceEmpty')} body={t('viewLibraryEmptyBody')} />;
  }
  return (
    <ol className="segment-list" ref={listRef}>
      {segments.map((s, i) => {
        const next = segments[i + 1];
        const words = wordsOf(s);
        const splittable = words.length >= 2;
        const open = picking === s.id;
        const number = (typeof s.index === 'number' ? s.index : i) + 1;
        return (
          <li key={s.id} className="segment-row">
            <span className="segment-num" aria-hidden="true">{number}</span>
            <p className="segment-text" lang="en">{s.text}</p>
            <span className="segment-meta">
              {t('sourceTime', { start: formatTenths(s.startMs), end: formatTenths(s.endMs) })}
              {s.manual === true && <Badge tone="neutral">{t('sourceEdited')}</Badge>}
            </span>
            <span className="segment-actions">
              <button type="button" className="btn btn-quiet" data-edit="practise" onClick={() => onPractise(s)}>{t('sourcePractise')}</button>
              {next && (
                <button type="button" className="btn btn-quiet" data-edit="merge" disabled={off} onClick={() => void edit(() => api.library.mergeSegments([s.id, next.id]), t('sourceMerged'), i, 'merge')}>
                  {t('sourceMergeNext')}
                </button>
              )}
              <button
                type="button"
                className="btn btn-quiet"
                data-edit="split"
                aria-pressed={open}
                aria-expanded={open}
                disabled={off || !splittable}
                title={splittable ? undefined : t('sourceNoWords')}
                onClick={() => setPicking(open ? null : s.id)}
              >
                {t('sourceSplit')}
              </button>
            </span>
            {open && splittable && (
              <div
                className="split-picker"
                role="group"
                aria-labelledby={`split-hint-${s.id}`}
                onKeyDown={(e: KeyboardEvent) => {
                  if (e.key !== 'Escape') return;
                  e.preventDefault();
                  e.stopPropagation();
                  closePicker(i);
                }}
              >
                <p id={`split-hint-${s.id}`} className="split-hint">{t('sourceSplitHint')}</p>
                {words.map((w, at) =>
                  at === 0 ? (
                    <span key={at} className="split-word split-first" lang="en">{w.text}</span>
                  ) : (
                    <button
                      key={at}
                      type="button"
                      className="split-word"
                      lang="en"
                      disabled={off}
                      aria-label={t('sourceSplitBefore', { word: w.text ?? '' })}
                      onClick={() => {
                        setPicking(null);
                        void edit(() => api.library.splitSegment(s.id, at), t('sourceSplitDone'), i, 'split');
                      }}
                    >
                      {w.text}
                    </button>
                  ),
                )}
                <button type="button" className="btn btn-quiet" onClick={() => closePicker(i)}>{t('sourceSplitCancel')}</button>
              </div>
            )}
          </li>
        );
      })}
    </ol>
  );
}

interface SpeechModelState {
  id: string;
  selected?: boolean;
  state?: string;
}

// Why a transcription would fail at once, as far as the page can tell: no usable whisper
// program, the chosen model not installed, or both; '' when nothing is known against it.
export function speechNotReady(model: string, models: SpeechModelState[] | null, tools: ToolStatus[] | null): string {
  const whisper = tools?.find((x) => x.name === 'whisper');
  const noWhisper = !!tools && (!whisper || !whisper.ok);
  const chosen = models?.find((m) => m.id === model);
  const noModel = !!chosen && chosen.state !== 'present' && chosen.state !== 'verified';
  const tooOld = whisperVersionText(whisper);
  // The way to a current whisper-cli follows the sentence about it, before the model's.
  if (tooOld) return [tooOld, t('toolWhisperStepsThere'), noModel ? t('sourceRetranscribeNoModel', { model }) : ''].filter((x) => x).join(' ');
  if (noWhisper && noModel) return t('sourceRetranscribeNoWhisperNoModel', { model });
  if (noWhisper) return t('sourceRetranscribeNoWhisper');
  if (noModel) return t('sourceRetranscribeNoModel', { model });
  return '';
}

// "Transcribe again" in the workspace head, with its confirmation. When speech recognition is
// not ready the confirmation says what is missing, offers the speech settings and does not let
// the request start; it is read afresh each time it opens, the tools probed anew, since the
// user may just have installed whisper-cli.
export function RetranscribeButton({ source, r }: { source: Pick<Source, 'id' | 'status'>; r: Retranscription }) {
  const { api } = useDeps();
  const [model, setModel] = useState<string | null>(null);
  const [notReady, setNotReady] = useState('');
  const [asking, setAsking] = useState(false);
  const [checks, setChecks] = useState(0);
  useEffect(() => {
    let live = true;
    if (checks === 0) setModel(null);
    Promise.all([
      api.settings.get() as Promise<{ asrModel?: string } | null>,
      (api.asr.models() as Promise<SpeechModelState[]>).catch(() => null),
      ((checks > 0 ? api.toolchain.status(true) : api.toolchain.status()) as Promise<ToolStatus[]>).catch(() => null),
    ]).then(
      ([settings, models, tools]) => {
        if (!live) return;
        const list = Array.isArray(models) ? models : null;
        const chosen = settings?.asrModel || list?.find((m) => m.selected)?.id || '';
        setModel(chosen);
        setNotReady(speechNotReady(chosen, list, Array.isArray(tools) ? tools : null));
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [api, source.id, checks]);
  if (source.status !== 'ready') return null;
  return (
    <>
      <button
        type="button"
        className="btn btn-quiet"
        disabled={r.checking || r.job !== null || model === null}
        onClick={() => {
          setChecks((n) => n + 1);
          setAsking(true);
        }}
      >
        {t('sourceRetranscribe')}
      </button>
      <ConfirmDialog
        open={asking}
        danger={false}
        title={t('sourceRetranscribeTitle')}
        body={t('sourceRetranscribeBody', { model: model ?? '' })}
        note={notReady}
        noteAction={notReady ? <a href={routeHref(speechSettingsPath)}>{t('importOpenSettings')}</a> : undefined}
        confirmLabel={t('sourceRetranscribeConfirm')}
        confirmDisabled={notReady !== ''}
        onConfirm={() => {
          setAsking(false);
          r.start();
        }}
        onCancel={() => setAsking(false)}
      />
    </>
  );
}

// The card under the workspace head while a retranscription is checked, runs or has failed.
export function RetranscribeCard({ r }: { r: Retranscription }) {
  if (r.checking) {
    return <section className="card retranscribe" role="status"><p>{t('sourceRetranscribeChecking')}</p></section>;
  }
  if (r.job) {
    const pct = percent(r.job.progress);
    const label = r.job.stage === 'segmenting' ? `${t('sourceRetranscribing')} · ${stageLabel('segmenting')}` : t('sourceRetranscribing');
    return (
      <section className="card retranscribe" role="status" aria-label={t('sourceRetranscribing')}>
        <div className="retranscribe-row">
          <b>{label}</b>
          <button type="button" className="btn btn-quiet" onClick={r.cancel}>{t('commonCancel')}</button>
        </div>
        <div className="retranscribe-row">
          <progress max={100} value={pct} aria-label={label} aria-valuetext={t('importProgress', { percent: pct })} />
          <span className="muted">{t('importProgress', { percent: pct })}</span>
        </div>
        <p className="muted">{t('sourceEditPaused')}</p>
      </section>
    );
  }
  if (!r.failure) return null;
  const code = errorCode(r.failure);
  return (
    <section className="card retranscribe notice-bad" role="alert">
      <p>{codeMessage(code)}</p>
      {r.toolSaid && <p className="tool-said">{r.toolSaid}</p>}
      <p>{t('sourceRetranscribeFailed')}</p>
      <div className="retranscribe-row">
        {speechSettingsCodes.has(code) && <a className="btn btn-quiet" href={routeHref(speechSettingsPath)}>{t('importOpenSettings')}</a>}
        {!notRetriedCodes.has(code) && <button type="button" className="btn" onClick={r.retry}>{t('commonRetry')}</button>}
        <button type="button" className="btn btn-quiet" onClick={r.dismiss}>{t('commonDismiss')}</button>
      </div>
    </section>
  );
}
