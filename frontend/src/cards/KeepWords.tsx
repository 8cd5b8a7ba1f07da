// The keep-words card of a checked sentence: pick a word or a phrase of the sentence, keep it for
// the Words screen, and see what it means in the dictionaries and, with AI set up, in this sentence.
import { useEffect, useRef, useState, type KeyboardEvent, type MouseEvent } from 'react';
import { t } from '../i18n/i18n';
import { api, commands, reportError, toasts } from '../page';
import { navigate } from '../routes/routes';
import { parseError } from '../stores/errors';
import {
  extendSelection, isKept, isNewItem, mergeTokens, moveSelection, rangeText, tokenGroups,
  type Selection, type TokenRange, type VocabToken,
} from '../practice/ranges';
import type { ResultCardProps } from '../practice/cards';
import { useWorkspace } from '../workspace/Workspace';
import { MeaningsView, WordMeaningBlock, lookUp } from '../meanings/Meanings';
import type { Meanings } from '../meanings/meanings';
import './cards.css';

export const tokenPage = 200;
export const lookupDelayMs = 250;

export interface Identity {
  segmentTextHash: string;
  segmentTextHashVersion: number;
  tokenizationVersion: number;
  lookupNormalizationVersion: number;
}

interface ContextPage extends Partial<Identity> {
  tokens?: VocabToken[];
  nextToken?: number | null;
}

class Stale extends Error {}

// The sentence's tokens, page after page. A page of another sentence text makes the whole stale.
export async function loadSentenceTokens(segmentId: string, live: () => boolean): Promise<{ identity: Identity; tokens: VocabToken[] } | null> {
  const pages: VocabToken[][] = [];
  let identity: Identity | null = null;
  let start = 0;
  for (;;) {
    const page = (await api.vocabulary.context(segmentId, { tokenStart: start, tokenLimit: tokenPage })) as ContextPage;
    if (!live()) return null;
    if (!identity) {
      identity = {
        segmentTextHash: page.segmentTextHash ?? '',
        segmentTextHashVersion: page.segmentTextHashVersion ?? 0,
        tokenizationVersion: page.tokenizationVersion ?? 0,
        lookupNormalizationVersion: page.lookupNormalizationVersion ?? 0,
      };
    } else if (page.segmentTextHash !== identity.segmentTextHash) {
      throw new Stale();
    }
    pages.push(Array.isArray(page.tokens) ? page.tokens : []);
    // A next token that does not move forward would loop for ever.
    if (typeof page.nextToken !== 'number' || page.nextToken <= start) break;
    start = page.nextToken;
  }
  return { identity, tokens: mergeTokens(pages) };
}

type Lookup = { key: string; meanings?: Meanings; failed?: boolean };

function MeaningGroup({ segmentId, attemptId, identity, range, surface }: {
  segmentId: string;
  attemptId: string;
  identity: Identity;
  range: TokenRange;
  surface: string;
}) {
  const [lookup, setLookup] = useState<Lookup | null>(null);
  const [tries, setTries] = useState(0);
  const key = `${surface}\u0000${tries}`;
  useEffect(() => {
    let live = true;
    const timer = setTimeout(() => {
      lookUp(surface, 'en').then(
        (meanings) => live && setLookup({ key, meanings }),
        () => live && setLookup({ key, failed: true }),
      );
    }, lookupDelayMs);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [key, surface]);
  const mine = lookup?.key === key ? lookup : null;
  return (
    <section className="word-meaning" aria-labelledby="wm-title">
      <h4 id="wm-title">{t('wmTitle')}</h4>
      {!mine && <p className="status-line" role="status">{t('commonLoading')}</p>}
      {mine?.failed && (
        <div>
          <p role="alert">{t('wmLookupFailed')}</p>
          <button type="button" className="btn btn-quiet" onClick={() => setTries((n) => n + 1)}>{t('shellRetry')}</button>
        </div>
      )}
      {/* Without any enabled dictionary the group says nothing about dictionaries. */}
      {mine?.meanings && mine.meanings.kind !== 'none' && (
        <div className="wm-dict">
          <h5>{t('wmDictTitle')}</h5>
          <MeaningsView meanings={mine.meanings} query={surface} panel />
        </div>
      )}
      <WordMeaningBlock
        key={`${range.tokenStart}-${range.tokenEnd}`}
        place="result"
        base={{
          segmentId,
          checkedAttemptId: attemptId,
          segmentTextHash: identity.segmentTextHash,
          segmentTextHashVersion: identity.segmentTextHashVersion,
          tokenizationVersion: identity.tokenizationVersion,
          tokenStart: range.tokenStart,
          tokenEnd: range.tokenEnd,
        }}
      />
    </section>
  );
}

export function KeepWordsCard({ segment, attemptId, toContinue }: ResultCardProps) {
  const [data, setData] = useState<{ identity: Identity; tokens: VocabToken[] } | null>(null);
  const [stale, setStale] = useState(false);
  const [selection, setSelection] = useState<Selection | undefined>(undefined);
  const [kept, setKept] = useState<TokenRange[]>([]);
  const [busy, setBusy] = useState(false);
  const [focus, setFocus] = useState(0);
  const busyRef = useRef(false);
  const chipRefs = useRef<(HTMLButtonElement | null)[]>([]);
  const cardRef = useRef<HTMLElement>(null);
  const before = useRef<HTMLElement | null>(null);
  const live = useRef(true);
  const ws = useWorkspace();
  const staleNote = useRef<HTMLParagraphElement>(null);

  useEffect(() => {
    live.current = true;
    loadSentenceTokens(segment.id, () => live.current).then(
      (got) => got && setData(got),
      (err: unknown) => {
        if (!live.current) return;
        if (err instanceof Stale || parseError(err).code === 'vocab.stale') setStale(true);
        else reportError(err);
      },
    );
    return () => {
      live.current = false;
    };
  }, [segment.id]);

  const tokens = data?.tokens ?? [];
  const groups = tokenGroups(tokens);
  const at = Math.min(focus, Math.max(0, groups.length - 1));
  const atRef = useRef(at);
  atRef.current = at;
  const focusChip = (i: number) => {
    setFocus(i);
    chipRefs.current[i]?.focus();
  };
  const groupIndexAt = (token: number) => groups.findIndex((g) => token >= g.start && token < g.end);

  useEffect(() => {
    return commands.register([{
      id: 'keep.focus',
      label: () => t('commandKeepFocus'),
      run: () => {
        before.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
        cardRef.current?.scrollIntoView?.({ block: 'nearest' });
        setTimeout(() => chipRefs.current[atRef.current]?.focus(), 80);
      },
    }]);
  }, []);

  const keep = async (range: TokenRange | undefined) => {
    if (!range || !data || busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    const requestedAt = Date.now();
    try {
      const item = (await api.vocabulary.add({
        segmentId: segment.id,
        ...data.identity,
        tokenStart: range.tokenStart,
        tokenEnd: range.tokenEnd,
      })) as { id: string; surface: string; createdAt: number };
      if (!live.current) return;
      setKept((k) => [...k, range]);
      setSelection(undefined);
      // Left on the word (or on Keep, disabled now), Enter would keep the word again: it goes on
      // to the next sentence, as the view's Continue shows.
      toContinue?.();
      const open = { label: t('keepOpen'), run: () => navigate('/words/' + encodeURIComponent(item.id)) };
      toasts.push('info', isNewItem(item.createdAt, requestedAt) ? t('keepKept', { surface: item.surface }) : t('keepAlready'), undefined, open);
    } catch (err) {
      if (!live.current) return;
      if (parseError(err).code === 'vocab.stale') {
        setStale(true);
        setData(null);
        setSelection(undefined);
        // The sentence changed, or its source was deleted (in another window): the workspace reads
        // its source again and, when it is gone, turns to "not in the library". Otherwise the
        // chips are gone and the note says why; the focus goes to it rather than to the page.
        await ws?.controller.reload();
        if (live.current) requestAnimationFrame(() => staleNote.current?.focus());
      } else {
        reportError(err);
      }
    } finally {
      busyRef.current = false;
      if (live.current) setBusy(false);
    }
  };

  const onChipClick = (e: MouseEvent, i: number) => {
    setFocus(i);
    setSelection((sel) => extendSelection(tokens, sel, groups[i].start, e.shiftKey));
  };
  const onKey = (e: KeyboardEvent) => {
    if (groups.length === 0) return;
    if (e.key === 'ArrowLeft' || e.key === 'ArrowRight') {
      e.preventDefault();
      const n = e.key === 'ArrowRight' ? 1 : -1;
      if (!e.shiftKey) {
        focusChip(Math.min(groups.length - 1, Math.max(0, at + n)));
        return;
      }
      const from = selection ?? extendSelection(tokens, undefined, groups[at].start, false)!;
      const moved = moveSelection(tokens, from, n);
      setSelection(moved);
      // The chip at the moving edge: the end when the selection reaches past its anchor's group.
      const anchorGroup = groupIndexAt(moved.anchor);
      const edge = moved.tokenStart < groups[anchorGroup].start ? groupIndexAt(moved.tokenStart) : groupIndexAt(moved.tokenEnd - 1);
      if (edge >= 0) focusChip(edge);
    } else if (e.key === 'Enter') {
      e.preventDefault();
      e.stopPropagation();
      void keep(selection ?? (groups[at] ? { tokenStart: groups[at].start, tokenEnd: groups[at].end } : undefined));
    } else if (e.key === 'Escape') {
      e.stopPropagation();
      if (selection) {
        setSelection(undefined);
        chipRefs.current[at]?.focus();
      } else {
        before.current?.focus();
      }
    }
  };

  const surface = selection ? rangeText(tokens, selection) : '';
  const inside = (g: { start: number; end: number }) => !!selection && g.start >= selection.tokenStart && g.end <= selection.tokenEnd;

  return (
    <section ref={cardRef} className="card result-card keep-words" aria-labelledby="keep-title">
      <h3 id="keep-title">{t('keepTitle')}</h3>
      {stale ? (
        <p className="muted" ref={staleNote} tabIndex={-1}>{t('keepStale')}</p>
      ) : (
        <>
          <p className="muted small">{t('keepHint')}</p>
          <div className="keep-chips" role="group" aria-label={t('keepGroup')} onKeyDown={onKey} lang="en">
            {groups.map((g, i) => (
              <button
                key={g.start}
                ref={(el) => {
                  chipRefs.current[i] = el;
                }}
                type="button"
                tabIndex={i === at ? 0 : -1}
                className={'keep-chip' + (inside(g) ? ' is-chosen' : '') + (isKept(g, kept) ? ' is-kept' : '')}
                data-range={`${g.start}-${g.end}`}
                aria-pressed={inside(g)}
                onFocus={() => setFocus(i)}
                onClick={(e) => onChipClick(e, i)}
              >
                {g.text}
              </button>
            ))}
          </div>
          <div className="keep-actions">
            <button type="button" className="btn" disabled={!selection || busy} aria-busy={busy} onClick={() => void keep(selection)}>
              {t('keepButton')}
            </button>
            <p className="keep-selected" aria-live="polite">{selection ? t('keepSelected', { surface }) : ''}</p>
          </div>
          {selection && data && (
            <MeaningGroup
              segmentId={segment.id}
              attemptId={attemptId}
              identity={data.identity}
              range={{ tokenStart: selection.tokenStart, tokenEnd: selection.tokenEnd }}
              surface={surface}
            />
          )}
        </>
      )}
    </section>
  );
}
