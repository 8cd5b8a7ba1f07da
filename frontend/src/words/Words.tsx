// The Words screen: the words and phrases kept from checked sentences, searchable and filterable,
// with the chosen word's note, meanings and the sentences it was kept from.
import { useEffect, useReducer, useRef, useState, type KeyboardEvent } from 'react';
import { t } from '../i18n/i18n';
import { api, attempt, leaving, storage, toasts } from '../page';
import { noteDraftKey, noteDrafts } from './noteDrafts';
import { locateSegment, navigate, practicePath, routeHref } from '../routes/routes';
import { errorMessage, parseError } from '../stores/errors';
import { overTextLimit, requestSequence, staleReason } from '../practice/ranges';
import { drills } from '../mistakes/drills';
import { MeaningsSection, SentenceWithMark, WordMeaningBlock, useAISetup } from '../meanings/Meanings';
import { occurrenceBase, type Occurrence } from '../meanings/meanings';
import { ConfirmDialog, EmptyState, ErrorPanel, ScreenTitle, returnFocus, useRefocus } from '../widgets/widgets';
import { emptyList, firstLine, fitsFilter, listReducer, shortDate, type ArchivedFilter, type VocabItem } from './list';
import './words.css';

export const searchDelayMs = 200;
const pageSize = 50;
const candidateLimit = 200;

const filters: { value: ArchivedFilter; label: () => string }[] = [
  { value: '', label: () => t('wordsFilterActive') },
  { value: 'archived', label: () => t('wordsFilterArchived') },
  { value: 'all', label: () => t('wordsFilterAll') },
];

interface Page<T> {
  items?: T[];
  nextCursor?: string;
}

const itemsOf = <T,>(page: unknown): T[] => (Array.isArray((page as Page<T>)?.items) ? (page as Page<T>).items! : []);
const cursorOf = (page: unknown): string => (typeof (page as Page<unknown>)?.nextCursor === 'string' ? (page as Page<unknown>).nextCursor! : '');

// The search text, settled 200 ms after the last change, or at once when cleared.
function useSearch() {
  const [text, setText] = useState('');
  const [query, setQuery] = useState('');
  useEffect(() => {
    if (text === '') {
      setQuery('');
      return;
    }
    const timer = setTimeout(() => setQuery(text), searchDelayMs);
    return () => clearTimeout(timer);
  }, [text]);
  return { text, setText, query };
}

type Phase = { phase: 'loading' } | { phase: 'ready' } | { phase: 'error'; error: string };

function useWordList(query: string, filter: ArchivedFilter) {
  const [list, dispatch] = useReducer(listReducer, emptyList);
  const [phase, setPhase] = useState<Phase>({ phase: 'loading' });
  const [busy, setBusy] = useState(false);
  const [reloads, setReloads] = useState(0);
  const seq = useRef(requestSequence());
  const listRef = useRef(list);
  listRef.current = list;

  const fetchPage = (cursor: string) =>
    api.vocabulary.list({ query, archived: filter, limit: pageSize, ...(cursor ? { cursor } : {}) });

  useEffect(() => {
    if (overTextLimit(query)) return;
    const n = seq.current.next();
    dispatch({ type: 'reset' });
    setPhase({ phase: 'loading' });
    setBusy(false);
    fetchPage('').then(
      (page) => {
        if (!seq.current.current(n)) return;
        dispatch({ type: 'page', items: itemsOf(page), cursor: cursorOf(page), append: false });
        setPhase({ phase: 'ready' });
      },
      (err: unknown) => seq.current.current(n) && setPhase({ phase: 'error', error: errorMessage(err) }),
    );
    // A new query, filter or retry starts the list again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [query, filter, reloads]);

  const showMore = async () => {
    const cursor = listRef.current.nextCursor;
    if (!cursor || busy) return;
    const n = seq.current.next();
    setBusy(true);
    try {
      const page = await fetchPage(cursor);
      if (seq.current.current(n)) dispatch({ type: 'page', items: itemsOf(page), cursor: cursorOf(page), append: true });
    } catch (err) {
      if (!seq.current.current(n)) return;
      const { code } = parseError(err);
      if (code !== 'vocab.cursor') {
        toasts.push('error', errorMessage(err), code);
      } else {
        // The list changed under the cursor: start again from the top and say so.
        dispatch({ type: 'cursorLost' });
        try {
          const page = await fetchPage('');
          if (seq.current.current(n)) dispatch({ type: 'page', items: itemsOf(page), cursor: cursorOf(page), append: true });
        } catch (again) {
          if (seq.current.current(n)) setPhase({ phase: 'error', error: errorMessage(again) });
        }
      }
    } finally {
      if (seq.current.current(n)) setBusy(false);
    }
  };

  return { list, dispatch, phase, busy, showMore, retry: () => setReloads((r) => r + 1) };
}

// Whether any archived word exists, asked only while the active list stands empty: over an
// archive, "No words yet" would be untrue. Undefined until the answer comes.
function useArchivedExist(ask: boolean): boolean | undefined {
  const [found, setFound] = useState<boolean | undefined>(undefined);
  useEffect(() => {
    setFound(undefined);
    if (!ask) return;
    let live = true;
    api.vocabulary.list({ query: '', archived: 'archived', limit: 1 }).then(
      (page) => live && setFound(itemsOf(page).length > 0),
      // Not knowing, the screen says what it would say without an archive.
      () => live && setFound(false),
    );
    return () => {
      live = false;
    };
  }, [ask]);
  return found;
}

type Detail =
  | { state: 'none' }
  | { state: 'loading' }
  | { state: 'found'; item: VocabItem }
  | { state: 'notFound' }
  | { state: 'error'; error: string };

function useDetail(id: string | undefined, listed: VocabItem | undefined) {
  const [fetched, setFetched] = useState<{ id: string; detail: Detail } | null>(null);
  const [tries, setTries] = useState(0);
  const need = id !== undefined && !listed;
  useEffect(() => {
    if (!need || id === undefined) return;
    let live = true;
    setFetched({ id, detail: { state: 'loading' } });
    api.vocabulary.get(id).then(
      (item) => live && setFetched({ id, detail: { state: 'found', item: item as VocabItem } }),
      (err: unknown) => {
        if (!live) return;
        setFetched({ id, detail: parseError(err).code === 'vocab.not_found' ? { state: 'notFound' } : { state: 'error', error: errorMessage(err) } });
      },
    );
    return () => {
      live = false;
    };
  }, [id, need, tries]);
  let detail: Detail;
  if (id === undefined) detail = { state: 'none' };
  else if (listed) detail = { state: 'found', item: listed };
  else detail = fetched?.id === id ? fetched.detail : { state: 'loading' };
  return { detail, retry: () => setTries((n) => n + 1) };
}

function ListView({ search, setSearch, filter, setFilter, words, chosen }: {
  search: string;
  setSearch: (s: string) => void;
  filter: ArchivedFilter;
  setFilter: (f: ArchivedFilter) => void;
  words: ReturnType<typeof useWordList> & { items: VocabItem[] };
  chosen?: string;
}) {
  const [position, setPosition] = useState(0);
  const rowRefs = useRef<(HTMLAnchorElement | null)[]>([]);
  const items = words.items;
  useEffect(() => setPosition(0), [words.phase.phase === 'loading']);
  const at = Math.min(position, Math.max(0, items.length - 1));
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    e.preventDefault();
    const next = Math.min(items.length - 1, Math.max(0, at + (e.key === 'ArrowDown' ? 1 : -1)));
    setPosition(next);
    rowRefs.current[next]?.focus();
  };
  const searching = search !== '' || filter !== '';
  const empty = words.phase.phase === 'ready' && items.length === 0 && !words.list.restarted;
  const archivedExist = useArchivedExist(empty && !searching);
  return (
    <div className="words-list">
      <label className="words-search">
        <span className="visually-hidden">{t('wordsSearchLabel')}</span>
        <input
          type="search"
          value={search}
          placeholder={t('wordsSearchPlaceholder')}
          aria-label={t('wordsSearchLabel')}
          autoComplete="off"
          spellCheck={false}
          onChange={(e) => setSearch(e.target.value)}
        />
      </label>
      <div className="segmented" role="radiogroup" aria-label={t('wordsShow')}>
        {filters.map((f) => (
          <label key={f.value} className={filter === f.value ? 'segment is-on' : 'segment'}>
            <input type="radio" name="words-filter" checked={filter === f.value} onChange={() => setFilter(f.value)} />
            {f.label()}
          </label>
        ))}
      </div>
      {words.list.restarted && <p className="status-line" role="status">{t('wordsCursorReset')}</p>}
      {words.phase.phase === 'loading' && <p className="status-line" role="status">{t('commonLoading')}</p>}
      {words.phase.phase === 'error' && <ErrorPanel message={words.phase.error} onRetry={words.retry} />}
      {empty && searching && <EmptyState icon="search" title={t('wordsNoMatchTitle')} body={t('wordsNoMatchBody')} />}
      {empty && !searching && archivedExist === true && (
        <EmptyState icon="bookmark" title={t('wordsAllArchivedTitle')} body={t('wordsAllArchivedBody')}>
          <button type="button" className="btn btn-quiet" onClick={() => setFilter('archived')}>{t('wordsShowArchived')}</button>
        </EmptyState>
      )}
      {empty && !searching && archivedExist === false && (
        <EmptyState icon="bookmark" title={t('wordsEmptyTitle')} body={t('wordsEmptyBody')}>
          <a className="btn btn-quiet" href={routeHref('/library')}>{t('navLibrary')}</a>
        </EmptyState>
      )}
      {words.phase.phase === 'ready' && items.length > 0 && (
        <ul className="words-rows" onKeyDown={onKey}>
          {items.map((item, i) => (
            <li key={item.id}>
              <a
                ref={(el) => {
                  rowRefs.current[i] = el;
                }}
                className="words-row"
                href={routeHref('/words/' + encodeURIComponent(item.id))}
                tabIndex={i === at ? 0 : -1}
                aria-current={item.id === chosen ? 'page' : undefined}
                onFocus={() => setPosition(i)}
              >
                <span className="words-row-head">
                  <span className="words-surface" lang={item.language}>{item.surface}</span>
                  {item.language !== 'en' && <span className="badge">{item.language}</span>}
                  {item.archivedAt != null && <span className="badge">{t('wordsArchivedTag')}</span>}
                </span>
                {firstLine(item.note) && <span className="words-row-note">{firstLine(item.note)}</span>}
                <span className="words-row-date muted">{shortDate(item.createdAt)}</span>
              </a>
            </li>
          ))}
        </ul>
      )}
      {words.phase.phase === 'ready' && words.list.nextCursor !== '' && (
        <button type="button" className="btn btn-quiet" disabled={words.busy} aria-busy={words.busy} onClick={() => void words.showMore()}>
          {t('wordsShowMore')}
        </button>
      )}
    </div>
  );
}

export function WordsScreen({ id }: { id?: string }) {
  const { text, setText, query } = useSearch();
  const [filter, setFilter] = useState<ArchivedFilter>('');
  const words = useWordList(query, filter);
  const [patches, setPatches] = useState<Record<string, Partial<VocabItem>>>({});
  const items = words.list.items.map((i) => (patches[i.id] ? { ...i, ...patches[i.id] } : i));
  // Once found, the detail stays even when its row leaves the list.
  const kept = useRef<VocabItem | null>(null);
  const listed = id === undefined ? undefined : items.find((i) => i.id === id) ?? (kept.current?.id === id ? kept.current : undefined);
  const { detail, retry } = useDetail(id, listed);
  if (detail.state === 'found') kept.current = detail.item;
  const shown = detail;
  // A word that is gone (deleted in another tab, say) has no note left to wait for it.
  useEffect(() => {
    if (id === undefined || detail.state !== 'notFound') return;
    drafts.drop(id);
    toasts.dismissTopic(noteTopic(id));
  }, [id, detail.state]);

  const patch = (itemId: string, fields: Partial<VocabItem>) => {
    setPatches((p) => ({ ...p, [itemId]: { ...p[itemId], ...fields } }));
    if (kept.current?.id === itemId) kept.current = { ...kept.current, ...fields };
    if ('archivedAt' in fields && !fitsFilter({ archivedAt: fields.archivedAt ?? null }, filter)) {
      words.dispatch({ type: 'remove', id: itemId });
    } else {
      words.dispatch({ type: 'patch', id: itemId, fields });
    }
  };
  // Back to the list (its link, or the browser's Back) takes the detail and the focused link
  // with it: the focus goes to the word's row in the list, or to the search field.
  const screenRef = useRef<HTMLDivElement>(null);
  const lastId = useRef(id);
  useEffect(() => {
    const left = lastId.current;
    lastId.current = id;
    if (id !== undefined || left === undefined) return;
    const active = document.activeElement;
    if (active && active !== document.body) return;
    const rows = [...(screenRef.current?.querySelectorAll<HTMLAnchorElement>('a.words-row') ?? [])];
    const row = rows.find((r) => r.getAttribute('href') === routeHref('/words/' + left));
    (row ?? screenRef.current?.querySelector<HTMLInputElement>('.words-search input'))?.focus();
  }, [id]);

  const removed = (itemId: string) => {
    words.dispatch({ type: 'remove', id: itemId });
    kept.current = null;
    navigate('/words');
  };

  return (
    <div className="words" ref={screenRef} data-detail={id !== undefined ? '' : undefined}>
      <ScreenTitle title={t('viewWordsTitle')} className="words-title">{t('viewWordsTitle')}</ScreenTitle>
      <div className="words-columns">
        <ListView search={text} setSearch={setText} filter={filter} setFilter={setFilter} words={{ ...words, items }} chosen={id} />
        <div className="words-detail">
          {shown.state === 'none' && <p className="muted words-pick">{t('wordsPick')}</p>}
          {shown.state === 'loading' && <p className="status-line" role="status">{t('commonLoading')}</p>}
          {(shown.state === 'notFound' || shown.state === 'error') && <a href={routeHref('/words')}>{t('wordsBack')}</a>}
          {shown.state === 'notFound' && <p role="status">{t('wordsNotFound')}</p>}
          {shown.state === 'error' && <ErrorPanel message={shown.error} onRetry={retry} />}
          {shown.state === 'found' && (
            <WordDetail key={shown.item.id} item={{ ...shown.item, ...patches[shown.item.id] }} onPatch={patch} onRemoved={removed} />
          )}
        </div>
      </div>
    </div>
  );
}

// A note is saved a moment after typing stops, as well as on blur and Ctrl+Enter.
export const noteSaveDelayMs = 700;
// Test seam: the window's tests set `TEST_holdNoteAutosave` on the page's window, so that a note
// typed before a quit can only have been kept by the save the quit asks for.
const noteAutosaveHeld = () => (globalThis as { TEST_holdNoteAutosave?: unknown }).TEST_holdNoteAutosave === true;
const drafts = noteDrafts(storage);
const noteTopic = (id: string) => 'words.note.' + id;

// The toast of a note kept for being too long stands while the note waits in the page's storage:
// once it leaves it (the word deleted, or the note shortened, in another tab) the toast goes too.
function keptNoteGoes(id: string) {
  const key = noteDraftKey(id);
  const gone = (e: StorageEvent) => {
    if (e.key !== null && e.key !== key) return;
    if (e.key === key && e.newValue !== null) return;
    window.removeEventListener('storage', gone);
    toasts.dismissTopic(noteTopic(id));
  };
  window.addEventListener('storage', gone);
}

function WordDetail({ item, onPatch, onRemoved }: {
  item: VocabItem;
  onPatch: (id: string, fields: Partial<VocabItem>) => void;
  onRemoved: (id: string) => void;
}) {
  const [note, setNote] = useState(() => drafts.read(item.id, item.note) ?? item.note);
  const [saved, setSaved] = useState(false);
  const [busy, setBusy] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const tooLong = overTextLimit(note);
  // The save under way, if any, and its text: leaving the page waits for it, and leaving the
  // detail (a navigation key, the browser's Back, no blur) does not send the same text twice.
  const sending = useRef<{ text: string; done: Promise<boolean> } | null>(null);
  const latest = useRef({ note, tooLong, onPatch });
  latest.current = { note, tooLong, onPatch };
  // What the program has: the note as loaded, then each save as soon as it is answered (before
  // the answer's render, which a pause's timer may beat).
  const stored = useRef(item.note);
  useEffect(() => {
    stored.current = item.note;
  }, [item.note]);

  useEffect(() => {
    drafts.write(item.id, note, item.note);
    if (!tooLong) toasts.dismissTopic(noteTopic(item.id));
  }, [item.id, note, item.note, tooLong]);

  const send = (text: string): Promise<boolean> => {
    const done = attempt(api.vocabulary.update({ id: item.id, note: text }).then(() => true)).then((ok) => {
      if (sending.current?.done === done) sending.current = null;
      if (ok) {
        stored.current = text;
        latest.current.onPatch(item.id, { note: text, updatedAt: Date.now() });
        if (latest.current.note === text) drafts.drop(item.id);
      }
      return ok === true;
    });
    sending.current = { text, done };
    return done;
  };

  // What is typed and not yet with the program goes now; a save under way is waited for.
  const saveNow = (): Promise<unknown> | void => {
    if (removedHere.current) return;
    const { note: text, tooLong: over } = latest.current;
    const known = stored.current;
    if (sending.current) return sending.current.text === text || over ? sending.current.done : sending.current.done.then(() => saveNow());
    if (over || text === known) return;
    return send(text);
  };
  useEffect(() => leaving.add(saveNow), [item.id]);

  // A word deleted here has no note left to keep.
  const removedHere = useRef(false);
  useEffect(() => () => {
    if (removedHere.current) return;
    const { tooLong: over } = latest.current;
    if (over) {
      toasts.push('error', t('wordsNoteKept', { surface: item.surface }), undefined, {
        label: t('wordsNoteOpen'),
        run: () => navigate('/words/' + encodeURIComponent(item.id)),
      }, noteTopic(item.id));
      keptNoteGoes(item.id);
      return;
    }
    void saveNow();
  }, [item.id]);

  const saveNote = async () => {
    const { note: text, tooLong: over } = latest.current;
    if (text === stored.current || over || sending.current) return;
    if (await send(text)) setSaved(true);
  };
  useEffect(() => {
    if (note === item.note || tooLong || noteAutosaveHeld()) return;
    const timer = setTimeout(() => void saveNote(), noteSaveDelayMs);
    return () => clearTimeout(timer);
  }, [note, item.note, tooLong]);
  // Archive and Restore are one button, disabled while it works: the focus comes back to it.
  const archiveButton = useRef<HTMLButtonElement>(null);
  const refocus = useRefocus();
  const setArchived = async (archived: boolean) => {
    setBusy(true);
    const done = await attempt(api.vocabulary.update({ id: item.id, archived }).then(() => true));
    setBusy(false);
    if (done) onPatch(item.id, { archivedAt: archived ? Date.now() : null });
    refocus(() => archiveButton.current);
  };
  const remove = async () => {
    setBusy(true);
    const done = await attempt(api.vocabulary.remove(item.id).then(() => true));
    setBusy(false);
    setConfirming(false);
    if (done) {
      removedHere.current = true;
      drafts.drop(item.id);
      toasts.dismissTopic(noteTopic(item.id));
      onRemoved(item.id);
    }
  };
  const archived = item.archivedAt != null;

  return (
    <article className="word-detail" aria-labelledby="word-detail-title">
      <a className="words-back" href={routeHref('/words')}>{t('wordsBack')}</a>
      <h2 id="word-detail-title" tabIndex={-1} lang={item.language}>{item.surface}</h2>
      <p className="muted">
        {t('wordsKeptOn', { date: shortDate(item.createdAt) })}
        {archived && ' · ' + t('wordsArchivedTag')}
      </p>
      <label className="words-note">
        <span>{t('wordsNote')}</span>
        <textarea
          rows={4}
          value={note}
          aria-invalid={tooLong || undefined}
          onChange={(e) => {
            setNote(e.target.value);
            setSaved(false);
          }}
          onBlur={() => void saveNote()}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
              e.preventDefault();
              void saveNote();
            }
          }}
        />
      </label>
      {tooLong && <p className="field-error" role="alert">{t('wordsNoteTooLong')}</p>}
      {saved && <p className="status-line" role="status">{t('wordsNoteSaved')}</p>}
      <div className="words-actions">
        <button ref={archiveButton} type="button" className="btn btn-quiet" disabled={busy} onClick={() => void setArchived(!archived)}>
          {archived ? t('wordsRestore') : t('wordsArchive')}
        </button>
        <button type="button" className="btn btn-quiet" disabled={busy} onClick={() => setConfirming(true)}>{t('wordsDelete')}</button>
      </div>
      <ConfirmDialog
        open={confirming}
        title={t('wordsDeleteTitle', { surface: item.surface })}
        body={t('wordsDeleteBody')}
        confirmLabel={t('wordsDelete')}
        busy={busy}
        onConfirm={() => void remove()}
        onCancel={() => setConfirming(false)}
      />
      <MeaningsSection item={item} />
      <Sentences item={item} />
    </article>
  );
}

export async function practiseSentence(occ: Pick<Occurrence, 'segmentId' | 'sourceId'>) {
  let ready: string | undefined;
  if (occ.segmentId) {
    try {
      const found = await locateSegment(api.library, occ.segmentId, occ.sourceId ?? undefined);
      if (found?.source.status === 'ready') ready = found.source.id;
    } catch {
      ready = undefined;
    }
  }
  if (!ready || !occ.segmentId) {
    toasts.push('error', t('wordsTapeNotReady'));
    return;
  }
  drills.clear();
  // The source found goes with the address, so the sentence is not searched for a second time.
  navigate(practicePath(occ.segmentId, ready));
}

const staleText = { deleted: 'wordsStaleDeleted', removed: 'wordsStaleRemoved', changed: 'wordsStaleChanged' } as const;

function Sentences({ item }: { item: VocabItem }) {
  const [list, setList] = useState<{ items: Occurrence[]; cursor: string; loaded: boolean; error?: string }>({ items: [], cursor: '', loaded: false });
  const [candidates, setCandidates] = useState<string[] | null>(null);
  // Where each candidate sentence is: the drill opens them without searching the library.
  const candidateSources = useRef<Record<string, string>>({});
  const [open, setOpen] = useState<string | null>(null);
  const seq = useRef(requestSequence());
  const { setup } = useAISetup();
  const aiOn = !!setup?.status.configured;
  const toggles = useRef(new Map<string, HTMLButtonElement | null>());

  const loadSentences = (cursor: string) => {
    const n = seq.current.next();
    api.vocabulary.sentences(item.id, { filter: 'all', limit: pageSize, ...(cursor ? { cursor } : {}) }).then(
      (page) => {
        if (!seq.current.current(n)) return;
        setList((l) => {
          const got = itemsOf<Occurrence>(page);
          return { items: cursor ? [...l.items, ...got.filter((o) => !l.items.some((x) => x.id === o.id))] : got, cursor: cursorOf(page), loaded: true };
        });
      },
      (err: unknown) => seq.current.current(n) && setList((l) => ({ ...l, loaded: true, error: errorMessage(err) })),
    );
  };
  const loadCandidates = () => {
    setCandidates(null);
    let live = true;
    api.vocabulary.reviewCandidates(item.id, { limit: candidateLimit }).then(
      (page) => {
        if (!live) return;
        const got = itemsOf<{ segmentId?: string; sourceId?: string | null }>(page);
        candidateSources.current = {};
        for (const c of got) if (c.segmentId && typeof c.sourceId === 'string' && c.sourceId !== '') candidateSources.current[c.segmentId] = c.sourceId;
        setCandidates(got.map((c) => c.segmentId ?? ''));
      },
      () => live && setCandidates([]),
    );
    return () => {
      live = false;
    };
  };
  useEffect(() => {
    loadSentences('');
    return loadCandidates();
    // One load per word: the component is keyed by the word.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [item.id]);

  const practiseAll = () => {
    const first = drills.start(candidates ?? [], item.surface, candidateSources.current);
    if (first !== undefined) navigate('/practice/' + encodeURIComponent(first));
  };
  const clear = async (occ: Occurrence) => {
    const done = await attempt(api.vocabulary.clearOccurrence(item.id, occ.id).then(() => true));
    if (!done) return;
    setList((l) => ({ ...l, items: l.items.filter((o) => o.id !== occ.id) }));
    if (open === occ.id) setOpen(null);
    loadCandidates();
  };
  const valid = (candidates ?? []).filter((id) => id !== '');

  return (
    <section className="words-sentences" aria-labelledby="words-sentences-title">
      <div className="words-sentences-head">
        <h3 id="words-sentences-title">{t('wordsSentences')}</h3>
        <button type="button" className="btn" disabled={candidates === null || valid.length === 0} onClick={practiseAll}>
          {t('wordsPractiseAll')}
        </button>
      </div>
      {candidates !== null && valid.length === 0 && list.loaded && <p className="muted">{t('wordsNoCandidates')}</p>}
      {list.error && <p className="field-error" role="alert">{list.error}</p>}
      {list.loaded && !list.error && list.items.length === 0 && <p className="muted">{t('wordsNoSentences')}</p>}
      <ul className="words-occurrences">
        {list.items.map((occ) => {
          const isOpen = open === occ.id;
          return (
            <li
              key={occ.id}
              className={occ.stale ? 'words-occurrence is-stale' : 'words-occurrence'}
              onKeyDown={(e) => {
                if (e.key === 'Escape' && isOpen) {
                  e.stopPropagation();
                  setOpen(null);
                  toggles.current.get(occ.id)?.focus();
                }
              }}
            >
              <SentenceWithMark sentence={occ.sentenceSnapshot} tokenStart={occ.tokenStart} tokenEnd={occ.tokenEnd} surface={occ.surface} />
              <p className="muted small">
                {t('wordsFromTape', { title: occ.sourceTitleSnapshot })} · {t('wordsKeptOn', { date: shortDate(occ.createdAt) })}
              </p>
              <div className="words-occ-actions">
                {occ.stale ? (
                  <>
                    <span className="muted">{t(staleText[staleReason(occ)])}</span>
                    <button type="button" className="btn btn-quiet" onClick={() => void clear(occ)}>{t('wordsRemoveSentence')}</button>
                  </>
                ) : (
                  <button type="button" className="btn btn-quiet" onClick={() => void practiseSentence(occ)}>{t('wordsPractise')}</button>
                )}
                {aiOn && !occ.stale && (
                  <button
                    type="button"
                    className="btn btn-quiet"
                    aria-expanded={isOpen}
                    ref={(el) => void toggles.current.set(occ.id, el)}
                    onClick={() => setOpen(isOpen ? null : occ.id)}
                  >
                    {isOpen ? t('wordsHide') : t('wmExplain')}
                  </button>
                )}
              </div>
              {aiOn && !occ.stale && isOpen && <WordMeaningBlock base={occurrenceBase(item.id, occ)} place="words" autoStart />}
            </li>
          );
        })}
      </ul>
      {list.cursor !== '' && (
        <button type="button" className="btn btn-quiet" onClick={(e) => {
          returnFocus(e.currentTarget);
          loadSentences(list.cursor);
        }}>{t('wordsShowMore')}</button>
      )}
    </section>
  );
}
