// Transcribing a source again: the request, the job it becomes, and how it ends. One per open
// source; the workspace shows its card and locks the sentence editor while it runs. Only a ready
// source is transcribed again: the job running for a source that is not ready yet is its
// import, which the source's page follows on its own.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { ImportJob } from '../../api/types';
import { t } from '../../i18n/i18n';
import { isModelJob, toolSaidText } from '../../tasks/rules';
import { safely, useDeps } from '../deps';

export interface Retranscription {
  job: ImportJob | null;
  checking: boolean;
  // The failure's full text (code, colon, blank, message), or the failed job's error.
  failure: string;
  // What whisper-cli said last in the failed job, or the signal that stopped it, if anything.
  toolSaid: string;
  locked: boolean;
  start: () => void;
  cancel: () => void;
  retry: () => void;
  dismiss: () => void;
}

const failureText = (err: unknown) => (err instanceof Error ? err.message : typeof err === 'string' ? err : '');

export function useRetranscription(sourceId: string, ready: boolean, onFinished: () => void): Retranscription {
  const { api, events, attempt, toasts } = useDeps();
  const [job, setJob] = useState<ImportJob | null>(null);
  const [checking, setChecking] = useState(false);
  const [failure, setFailure] = useState('');
  const [toolSaid, setToolSaid] = useState('');
  // The tracked job id and the source generation, read by event handlers and late answers.
  const tracked = useRef<string | null>(null);
  const generation = useRef(0);
  const finished = useRef(onFinished);
  finished.current = onFinished;

  const track = useCallback((next: ImportJob | null) => {
    tracked.current = next?.id ?? null;
    setJob(next);
  }, []);

  // A state of the tracked job, from an event or a read of the job list.
  const apply = useCallback((j: ImportJob) => {
    if (!j || j.id !== tracked.current) return;
    if (j.state === 'running') {
      setJob(j);
      return;
    }
    track(null);
    if (j.state === 'done') toasts.push('info', t('sourceRetranscribeDone'));
    else if (j.state === 'cancelled') toasts.push('info', t('sourceRetranscribeCancelled'));
    else if (j.state === 'failed') {
      setFailure(j.error || 'internal: ');
      setToolSaid(toolSaidText(j));
    }
    finished.current();
  }, [toasts, track]);

  useEffect(() => {
    const gen = ++generation.current;
    track(null);
    setChecking(false);
    setFailure('');
    const drop = () => {
      generation.current++;
    };
    if (!ready) return drop;
    api.import.jobs().then(
      (list) => {
        if (gen !== generation.current || tracked.current !== null || !Array.isArray(list)) return;
        const mine = list.filter((j) => j.sourceId === sourceId && j.state === 'running' && !isModelJob(j));
        // Ids are time-ordered: the largest is the newest.
        const newest = mine.sort((a, b) => (a.id < b.id ? 1 : a.id > b.id ? -1 : 0))[0];
        if (newest) track(newest);
      },
      () => {},
    );
    const off = safely(() => events.importProgress.on(apply), () => {});
    return () => {
      off();
      drop();
    };
  }, [api, events, sourceId, ready, apply, track]);

  const start = useCallback(() => {
    const gen = generation.current;
    setChecking(true);
    setFailure('');
    setToolSaid('');
    api.import.retranscribe(sourceId).then(
      (id) => {
        if (gen !== generation.current) return;
        setChecking(false);
        track({ id, sourceId, stage: 'asr', state: 'running', progress: 0 });
        // A job that finished before its first event would otherwise be tracked for good.
        api.import.jobs().then(
          (list) => {
            if (gen !== generation.current || !Array.isArray(list)) return;
            const found = list.find((j) => j.id === id);
            if (found) apply(found);
          },
          () => {},
        );
      },
      (err: unknown) => {
        if (gen !== generation.current) return;
        setChecking(false);
        setFailure(failureText(err) || 'internal: ');
      },
    );
  }, [api, sourceId, apply, track]);

  const cancel = useCallback(() => {
    if (tracked.current) void attempt(api.import.cancel(tracked.current));
  }, [api, attempt]);

  const retry = useCallback(() => {
    if (tracked.current === null && failure !== '') start();
  }, [failure, start]);

  return { job, checking, failure, toolSaid, locked: checking || job !== null, start, cancel, retry, dismiss: () => setFailure('') };
}
