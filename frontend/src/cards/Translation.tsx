// The translation of a checked sentence with the selected profile, from the cache when it can.
import { useEffect, useRef, useState } from 'react';
import { t } from '../i18n/i18n';
import { api } from '../page';
import { errorMessage } from '../stores/errors';
import type { ResultCardProps } from '../practice/cards';
import { newRequestId } from '../meanings/meanings';
import './cards.css';

export interface TranslationProfile {
  id: string;
  kind?: string;
  endpointPreset?: string;
  model?: string;
  revision?: number;
}

interface TranslationStatus {
  configured?: boolean;
  profile?: TranslationProfile | null;
  targetLang?: string;
  autoAfterCheck?: boolean;
}

export interface TranslationResult {
  requestId?: string;
  segmentId?: string;
  checkedAttemptId?: string;
  sourceTextHash?: string;
  targetLang?: string;
  profileRevision?: number;
  profileId?: string;
  text?: string;
}

interface Prepared {
  hash: string;
  targetLang: string;
  revision: number;
  auto: boolean;
  profile: TranslationProfile;
}

interface RequestIdentity {
  requestId: string;
  segmentId: string;
  sourceTextHash: string;
  targetLang: string;
  profileRevision: number;
}

export function translationSource(profile: TranslationProfile | null | undefined): string {
  if (profile?.kind === 'deepl') {
    return t('translationSourceDeepL', { plan: profile.endpointPreset === 'pro' ? t('translationPlanPro') : t('translationPlanFree') });
  }
  if (profile?.kind === 'ollama') return t('translationSourceOllama', { model: profile.model ?? '' });
  return t('translationSourceProfile');
}

type State =
  | { phase: 'loading' | 'off' | 'ready' | 'running' }
  | { phase: 'done'; result: TranslationResult }
  | { phase: 'failed' | 'loadFailed'; error: string };

export function TranslationCard({ segment, attemptId }: ResultCardProps) {
  const [state, setState] = useState<State>({ phase: 'loading' });
  const [reloads, setReloads] = useState(0);
  const generation = useRef(0);
  const prepared = useRef<Prepared | null>(null);
  const current = useRef<RequestIdentity | null>(null);

  const cancelRunning = () => {
    const running = current.current;
    current.current = null;
    if (running) api.translation.cancel(running.requestId).catch(() => {});
  };

  const translate = async (gen: number) => {
    const p = prepared.current;
    if (!p || gen !== generation.current) return;
    const req: RequestIdentity = { requestId: newRequestId(), segmentId: segment.id, sourceTextHash: p.hash, targetLang: p.targetLang, profileRevision: p.revision };
    current.current = req;
    setState({ phase: 'running' });
    try {
      const r = (await api.translation.request({
        segmentId: req.segmentId,
        checkedAttemptId: attemptId,
        sourceTextHash: req.sourceTextHash,
        ...(req.targetLang ? { targetLang: req.targetLang } : {}),
        requestId: req.requestId,
      })) as TranslationResult;
      if (gen !== generation.current || current.current !== req) return;
      const echoes = r && r.requestId === req.requestId && r.segmentId === req.segmentId && r.sourceTextHash === req.sourceTextHash &&
        r.targetLang === req.targetLang && r.profileRevision === req.profileRevision;
      setState(echoes ? { phase: 'done', result: r } : { phase: 'ready' });
    } catch (err) {
      if (gen !== generation.current || current.current !== req) return;
      setState({ phase: 'failed', error: errorMessage(err) });
    } finally {
      if (current.current === req) current.current = null;
    }
  };

  useEffect(() => {
    const gen = ++generation.current;
    prepared.current = null;
    setState({ phase: 'loading' });
    const stillMine = () => gen === generation.current;
    (async () => {
      try {
        const status = (await api.translation.status()) as TranslationStatus;
        if (!stillMine()) return;
        if (!status?.configured || !status.profile) {
          setState({ phase: 'off' });
          return;
        }
        const context = (await api.vocabulary.context(segment.id, { tokenLimit: 0 })) as { segmentTextHash?: string };
        if (!stillMine()) return;
        const p: Prepared = {
          hash: context?.segmentTextHash ?? '',
          targetLang: status.targetLang ?? '',
          revision: status.profile.revision ?? 0,
          auto: !!status.autoAfterCheck,
          profile: status.profile,
        };
        prepared.current = p;
        const cached = (await api.translation.getCached({
          segmentId: segment.id,
          checkedAttemptId: attemptId,
          sourceTextHash: p.hash,
          ...(p.targetLang ? { targetLang: p.targetLang } : {}),
        })) as { found?: boolean; result?: TranslationResult | null };
        if (!stillMine()) return;
        const r = cached?.result;
        if (cached?.found && r && r.segmentId === segment.id && r.sourceTextHash === p.hash && r.targetLang === p.targetLang && r.profileRevision === p.revision) {
          setState({ phase: 'done', result: r });
        } else if (p.auto) {
          void translate(gen);
        } else {
          setState({ phase: 'ready' });
        }
      } catch (err) {
        if (stillMine()) setState({ phase: 'loadFailed', error: errorMessage(err) });
      }
    })();
    return () => {
      // A new segment, attempt or reload, or the card going away, drops what is on its way.
      generation.current++;
      cancelRunning();
    };
    // `translate` reads refs only.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [segment.id, attemptId, reloads]);

  if (state.phase === 'off') return null;
  const result = state.phase === 'done' && state.result.segmentId === segment.id && state.result.checkedAttemptId === attemptId ? state.result : null;
  const profile = prepared.current?.profile;
  return (
    <section className="card result-card translation-card" aria-label={t('translationCardLabel')}>
      <h3>{t('translationCardTitle')}</h3>
      {state.phase === 'loading' && <p className="status-line" role="status">{t('commonLoading')}</p>}
      {state.phase === 'ready' && (
        <button type="button" className="btn" onClick={() => void translate(generation.current)}>{t('translationTranslate')}</button>
      )}
      {state.phase === 'running' && <p className="status-line" role="status" aria-busy="true">{t('translationRunning')}</p>}
      {(state.phase === 'failed' || state.phase === 'loadFailed') && (
        <div className="translation-actions">
          <p role="alert">{state.error}</p>
          <button
            type="button"
            className="btn btn-quiet"
            onClick={() => (state.phase === 'failed' ? void translate(generation.current) : setReloads((n) => n + 1))}
          >
            {t('shellRetry')}
          </button>
        </div>
      )}
      {result && (
        <>
          <p className="translation-text" lang={result.targetLang}>{result.text}</p>
          <p className="muted small">
            {t('translationLine', { lang: result.targetLang ?? '', source: translationSource(profile && profile.id === result.profileId ? profile : null) })}
          </p>
        </>
      )}
    </section>
  );
}
