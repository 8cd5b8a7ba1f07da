// The "Ask AI" card of a checked attempt: explain it with the configured provider, or copy the
// ready-made prompt for any AI chat.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { aiErrorText, sendsLine } from '../ai/setup';
import { t } from '../i18n/i18n';
import { api, commands, toasts } from '../page';
import { navigate, routeHref } from '../routes/routes';
import { parseError } from '../stores/errors';
import type { ResultCardProps } from '../practice/cards';
import { AICheckFailed, useAISetup } from '../meanings/Meanings';
import { copyText } from './copy';
import './cards.css';

export interface Explanation {
  summary?: string;
  mistakes?: { expected?: string; got?: string; why?: string; tip?: string }[];
  vocabulary?: { word?: string; meaning?: string; note?: string }[];
  grammar?: { point?: string; note?: string }[];
}

const list = <T,>(v: T[] | undefined): T[] => (Array.isArray(v) ? v : []);

export function ExplanationView({ explanation }: { explanation: Explanation }) {
  const mistakes = list(explanation.mistakes);
  const vocabulary = list(explanation.vocabulary);
  const grammar = list(explanation.grammar);
  return (
    <div className="ask-ai-answer" lang="en">
      {explanation.summary && <p>{explanation.summary}</p>}
      {mistakes.length > 0 && (
        <>
          <h4>{t('askAiMistakes')}</h4>
          <ul>
            {mistakes.map((m, i) => (
              <li key={i}>
                <strong>{m.expected}</strong> <span className="muted">← {m.got ? m.got : t('aiLeftOut')}</span> · {m.why}
                {m.tip && <span className="muted"> {m.tip}</span>}
              </li>
            ))}
          </ul>
        </>
      )}
      {vocabulary.length > 0 && (
        <>
          <h4>{t('askAiVocabulary')}</h4>
          <ul>
            {vocabulary.map((v, i) => (
              <li key={i}>
                <strong>{v.word}</strong> · {v.meaning}
                {v.note && <span className="muted"> {v.note}</span>}
              </li>
            ))}
          </ul>
        </>
      )}
      {grammar.length > 0 && (
        <>
          <h4>{t('askAiGrammar')}</h4>
          <ul>
            {grammar.map((g, i) => (
              <li key={i}><strong>{g.point}</strong> · {g.note}</li>
            ))}
          </ul>
        </>
      )}
      <p className="muted small">{t('askAiFootnote')}</p>
    </div>
  );
}

export async function copyPrompt(attemptId: string) {
  const method = await copyText(api.ai.prompt(attemptId) as Promise<string>);
  if (method) toasts.push('info', t('askAiCopied'));
  else toasts.push('error', t('askAiCopyFailed'));
}

export function AskAICard({ attemptId }: ResultCardProps) {
  const { setup, failed, retry } = useAISetup();
  const [busyFor, setBusyFor] = useState<string | null>(null);
  const [result, setResult] = useState<{ attemptId: string; explanation: Explanation } | null>(null);
  const cardRef = useRef<HTMLElement>(null);
  const answerRef = useRef<HTMLDivElement>(null);
  const current = useRef(attemptId);
  current.current = attemptId;
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useLayoutEffect(() => {
    cardRef.current?.scrollIntoView?.({ block: 'nearest' });
  }, []);

  const provider = setup?.status.provider ?? '';
  const configured = !!setup?.status.configured;
  const busy = busyFor === attemptId;

  const explain = async () => {
    const asked = attemptId;
    if (busyFor === asked) return;
    setBusyFor(asked);
    try {
      const explanation = (await api.ai.explain(asked)) as Explanation;
      if (!mounted.current || current.current !== asked) return;
      setResult({ attemptId: asked, explanation });
      requestAnimationFrame(() => answerRef.current?.scrollIntoView?.({ block: 'nearest' }));
    } catch (err) {
      if (!mounted.current || current.current !== asked) return;
      toasts.push('error', aiErrorText(err, provider), parseError(err).code);
    } finally {
      if (mounted.current && current.current === asked) setBusyFor((b) => (b === asked ? null : b));
    }
  };

  // The commands act on the card as it is when they run.
  const state = useRef({ explain, failed, setup, retry });
  state.current = { explain, failed, setup, retry };
  useEffect(() => {
    return commands.register([
      {
        id: 'ai.explain',
        label: () => t('commandAiExplain'),
        run: () => {
          const s = state.current;
          if (s.failed) s.retry();
          else if (s.setup && !s.setup.status.configured) navigate('/settings?section=ai');
          else void s.explain();
        },
      },
      { id: 'ai.copyPrompt', label: () => t('commandAiCopyPrompt'), run: () => void copyPrompt(current.current) },
    ]);
  }, []);

  const sends = configured ? sendsLine(setup!.status, typeof setup!.config.aiBaseURL === 'string' ? setup!.config.aiBaseURL : '') : null;
  const phase = failed ? 'failed' : !setup ? 'loading' : configured ? 'explain' : 'setup';

  return (
    <section ref={cardRef} className="card result-card ask-ai" aria-labelledby="ask-ai-title">
      <h3 id="ask-ai-title">{t('askAiTitle')}</h3>
      <div className="ask-ai-actions">
        {phase === 'setup' && <a className="btn" href={routeHref('/settings?section=ai')}>{t('askAiSetUp')}</a>}
        {(phase === 'loading' || phase === 'explain') && (
          <button type="button" className="btn" disabled={busy || phase === 'loading'} aria-busy={busy} onClick={() => void explain()}>
            {busy ? t('askAiExplaining') : t('askAiExplain')}
          </button>
        )}
        <button type="button" className="btn btn-quiet" onClick={() => void copyPrompt(attemptId)}>{t('askAiCopyPrompt')}</button>
      </div>
      {failed && <AICheckFailed onRetry={retry} />}
      {sends && <p className="ask-ai-sends">{sends}</p>}
      {result && result.attemptId === attemptId && (
        <div ref={answerRef}>
          <ExplanationView explanation={result.explanation} />
        </div>
      )}
    </section>
  );
}
