// The views of what a word means: its dictionary entries, the AI's meaning of it in one sentence,
// and the word marked inside its sentence. Outside text is only ever drawn as text; the single
// HTML path is a cleaned copy in a frame that may do nothing at all.
import { useEffect, useRef, useState } from 'react';
import { t } from '../i18n/i18n';
import type { AISetup } from '../ai/setup';
import { api, forgetAISetup, loadAISetup } from '../page';
import { routeHref } from '../routes/routes';
import { codeMessage, errorMessage, parseError } from '../stores/errors';
import { returnFocus } from '../widgets/widgets';
import {
  acceptableHtml, classifyLookup, enabledCount, meaningRequest, newRequestId, plainText, reflowPlainText, replyMatches, sentenceMark,
  type DictEntry, type DictGroup, type LookupResult, type MeaningBase, type MeaningReply, type MeaningRequest, type Meanings,
} from './meanings';
import './meanings.css';

export const wmProviderName = (provider: string | undefined): string =>
  provider === 'anthropic' ? t('wmProviderAnthropic')
    : provider === 'openai-compatible' ? t('wmProviderOpenAI')
      : provider === 'codex-cli' ? t('wmProviderCodex') : t('wmProviderOther');

export function AICheckFailed({ onRetry }: { onRetry: () => void }) {
  return (
    <div className="ai-check-failed">
      <p role="alert">{t('wmAICheckFailed')}</p>
      <button type="button" className="btn btn-quiet" onClick={onRetry}>{t('shellRetry')}</button>
    </div>
  );
}

// The shared AI record as a view sees it: undefined while loading, null after a failure.
export function useAISetup() {
  const [state, setState] = useState<{ setup?: AISetup; failed: boolean }>({ failed: false });
  const [tries, setTries] = useState(0);
  useEffect(() => {
    let live = true;
    setState({ failed: false });
    loadAISetup().then(
      (setup) => live && setState({ setup, failed: false }),
      () => live && setState({ failed: true }),
    );
    return () => {
      live = false;
    };
  }, [tries]);
  const retry = () => {
    forgetAISetup();
    setTries((n) => n + 1);
  };
  return { setup: state.setup, failed: state.failed, retry };
}

function Frame({ entry, title, panel }: { entry: DictEntry; title: string; panel: boolean }) {
  return (
    <iframe
      className={panel ? 'dict-frame is-panel' : 'dict-frame'}
      sandbox=""
      referrerPolicy="no-referrer"
      srcDoc={entry.html!.content}
      title={t('dictFrameTitle', { title })}
    />
  );
}

function PlainEntry({ entry }: { entry: DictEntry }) {
  const text = plainText(entry);
  return text === null ? <p className="muted">{t('dictCantShow')}</p> : <p className="dict-text">{reflowPlainText(text)}</p>;
}

function EntryView({ entry, formatted, title, panel }: { entry: DictEntry; formatted: boolean; title: string; panel: boolean }) {
  const related = Array.isArray(entry.relatedHeadwords) ? entry.relatedHeadwords.filter((w) => typeof w === 'string') : [];
  return (
    <div className="dict-entry">
      <p className="dict-headword" lang="en">{entry.headword}</p>
      {formatted && acceptableHtml(entry) ? <Frame entry={entry} title={title} panel={panel} /> : <PlainEntry entry={entry} />}
      {related.length > 0 && <p className="dict-related muted">{t('dictSeeAlso', { words: related.join(', ') })}</p>}
      {entry.truncated && <p className="muted">{t('dictMoreEntries')}</p>}
    </div>
  );
}

function GroupView({ group, query, panel }: { group: DictGroup; query: string; panel: boolean }) {
  const [formatted, setFormatted] = useState(true);
  const entries = Array.isArray(group.entries) ? group.entries : [];
  const title = group.title ?? '';
  const canFormat = entries.some(acceptableHtml);
  const showsFormatted = formatted && canFormat;
  const attribution = entries[0]?.attribution;
  return (
    <section className="dict-group" aria-label={title}>
      <div className="dict-group-head">
        <h4>{title}</h4>
        {canFormat && (
          <div className="seg" role="group" aria-label={t('dictViewOf', { title })}>
            <button type="button" aria-pressed={formatted} onClick={() => setFormatted(true)}>{t('dictViewFormatted')}</button>
            <button type="button" aria-pressed={!formatted} onClick={() => setFormatted(false)}>{t('dictViewPlain')}</button>
          </div>
        )}
      </div>
      {group.error ? (
        <p className="dict-error">{codeMessage(group.error.code ?? '')}</p>
      ) : (
        entries.map((entry) => (
          // A new frame for every dictionary, entry and query.
          <EntryView key={`${group.installId}\u0000${entry.entryId}\u0000${query}`} entry={entry} formatted={showsFormatted} title={title} panel={panel} />
        ))
      )}
      {showsFormatted && <p className="muted small">{t('dictCleanedCopy')}</p>}
      {group.truncated && <p className="muted small">{t('dictMoreEntries')}</p>}
      {attribution && <p className="muted small">{attribution}</p>}
    </section>
  );
}

export function MeaningsView({ meanings, query, panel = false }: { meanings: Meanings; query: string; panel?: boolean }) {
  if (meanings.kind === 'none') {
    return (
      <p className="meanings-none">
        {t('meaningsNone')} <a href={routeHref('/settings?section=dictionaries')}>{t('meaningsNoneLink')}</a>
      </p>
    );
  }
  if (meanings.kind === 'noEntry') return <p className="muted">{t('meaningsNoEntry')}</p>;
  return (
    <div className="meanings-groups">
      {meanings.groups.map((g, i) => <GroupView key={`${g.installId}\u0000${i}`} group={g} query={query} panel={panel} />)}
    </div>
  );
}

export async function lookUp(query: string, sourceLang: string): Promise<Meanings> {
  const [result, list] = await Promise.all([api.dictionary.lookup({ query, sourceLang }), api.dictionary.list()]);
  return classifyLookup(result as LookupResult, enabledCount(list));
}

// The meanings of a kept word, asked again for a new word, surface, language or retry.
export function MeaningsSection({ item }: { item: { id: string; surface: string; language: string } }) {
  const [state, setState] = useState<{ key: string; meanings?: Meanings; failed?: boolean } | null>(null);
  const [tries, setTries] = useState(0);
  const key = `${item.id}\u0000${item.surface}\u0000${item.language}\u0000${tries}`;
  useEffect(() => {
    let live = true;
    lookUp(item.surface, item.language).then(
      (meanings) => live && setState({ key, meanings }),
      () => live && setState({ key, failed: true }),
    );
    return () => {
      live = false;
    };
  }, [key, item.surface, item.language]);
  const mine = state?.key === key ? state : null;
  return (
    <section className="meanings" aria-labelledby="meanings-title">
      <h3 id="meanings-title">{t('wordMeaningsTitle')}</h3>
      {mine?.failed && (
        <div>
          <p role="alert">{t('meaningsLoadFailed')}</p>
          <button type="button" className="btn btn-quiet" onClick={() => {
            setState(null);
            setTries((n) => n + 1);
          }}>{t('shellRetry')}</button>
        </div>
      )}
      {mine?.meanings && <MeaningsView meanings={mine.meanings} query={item.surface} />}
    </section>
  );
}

type WmPhase =
  | { phase: 'ready' }
  | { phase: 'running' }
  | { phase: 'done'; reply: MeaningReply }
  | { phase: 'failed'; error: string };

// The AI's meaning of a word in one sentence. `place` "words" words the unchecked-sentence
// failure for the Words screen.
export function WordMeaningBlock({ base, place, autoStart = false }: { base: MeaningBase; place: string; autoStart?: boolean }) {
  const { setup, failed, retry } = useAISetup();
  const [state, setState] = useState<WmPhase>({ phase: 'ready' });
  const current = useRef<MeaningRequest | null>(null);
  const mounted = useRef(true);
  const blockRef = useRef<HTMLDivElement>(null);
  const started = useRef(false);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      const running = current.current;
      if (running) {
        current.current = null;
        api.vocabulary.cancelExplain(running.requestId).catch(() => {});
      }
    };
  }, []);

  const explain = () => {
    if (!setup) return;
    const translation = setup.config.translation as { targetLang?: unknown } | undefined;
    const req = meaningRequest(base, translation?.targetLang, newRequestId());
    current.current = req;
    setState({ phase: 'running' });
    api.vocabulary.explain(req).then(
      (reply) => {
        if (!mounted.current || current.current !== req) return;
        current.current = null;
        const r = reply as MeaningReply;
        setState(replyMatches(req, r) ? { phase: 'done', reply: r } : { phase: 'ready' });
      },
      (err: unknown) => {
        if (!mounted.current || current.current !== req) return;
        current.current = null;
        const code = parseError(err).code;
        setState({ phase: 'failed', error: place === 'words' && code === 'word_meaning.not_checked' ? t('wmNotChecked') : errorMessage(err) });
      },
    );
  };

  const configured = !!setup?.status.configured;
  useEffect(() => {
    if (autoStart && configured && !started.current) {
      started.current = true;
      explain();
    }
    // `explain` reads the set-up of this render; it runs once per block.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [autoStart, configured]);

  if (failed) return <div className="wm-block" tabIndex={-1} ref={blockRef}><AICheckFailed onRetry={retry} /></div>;
  if (!setup || !configured) return null;
  const reply = state.phase === 'done' ? state.reply : null;
  return (
    <div className="wm-block" tabIndex={-1} ref={blockRef}>
      <h4>{t('wmHeading')}</h4>
      {(state.phase === 'ready' || state.phase === 'failed') && (
        <button type="button" className="btn btn-quiet" onClick={(e) => {
          returnFocus(e.currentTarget, blockRef.current);
          explain();
        }}>
          {state.phase === 'failed' ? t('shellRetry') : t('wmExplain')}
        </button>
      )}
      {state.phase === 'running' && <p className="status-line" role="status" aria-busy="true">{t('wmExplaining')}</p>}
      {state.phase === 'failed' && <p className="wm-error" role="alert">{state.error}</p>}
      {reply && (
        <div className="wm-answer" lang={reply.targetLang}>
          <p><strong>{t('wmMeaning')}</strong> {reply.content?.meaning}</p>
          <p><strong>{t('wmUsage')}</strong> {reply.content?.usage}</p>
          <p className="muted small" lang="en">
            {t('wmFootnote', { provider: wmProviderName(setup.status.provider) })}
            {reply.cacheHit ? ' · ' + t('wmCached') : ''}
          </p>
        </div>
      )}
    </div>
  );
}

export function SentenceWithMark({ sentence, tokenStart, tokenEnd, surface }: { sentence: string; tokenStart: number; tokenEnd: number; surface: string }) {
  const mark = sentenceMark(sentence, tokenStart, tokenEnd, surface);
  if (!mark) {
    return (
      <p className="occ-sentence" lang="en">
        {sentence} <span className="muted">“{surface}”</span>
      </p>
    );
  }
  return (
    <p className="occ-sentence" lang="en">
      {mark.before}<mark>{mark.text}</mark>{mark.after}
    </p>
  );
}
