// The ear test: five rounds of one sound-alike pair each, a word spoken by the system's voice,
// and the user picks which one it was.
import { useCallback, useEffect, useRef, useState } from 'react';
import { t } from '../i18n/i18n';
import type { Commands } from '../palette/commands';
import { Icon } from '../widgets/Icon';
import { earPairs, roundOptions, type EarPair } from './model';
import { speakWord, waitForVoice, type SynthLike, type Utterance, type VoiceLike } from './speech';

export const earRounds = 5;
const advanceMs = 1100;

type Phase = 'idle' | 'played' | 'answered' | 'summary';

interface Quiz {
  phase: Phase;
  round: number;
  results: boolean[];
  word?: string;
  pick?: string;
  playedOnce: boolean;
  failed: boolean;
}

const freshQuiz = (): Quiz => ({ phase: 'idle', round: 0, results: [], playedOnce: false, failed: false });

export interface EarDeps {
  soundPairs: () => Promise<unknown>;
  synth: SynthLike | undefined;
  commands: Commands;
  random?: () => number;
  makeUtterance?: (text: string) => Utterance;
}

type Pairs = { state: 'loading' } | { state: 'failed' } | { state: 'ready'; pairs: EarPair[] };

export function EarTest({ deps }: { deps: EarDeps }) {
  const [voice, setVoice] = useState<VoiceLike | null | undefined>(undefined);
  const [pairs, setPairs] = useState<Pairs>({ state: 'loading' });
  const [quiz, setQuiz] = useState<Quiz>(freshQuiz);
  const playRef = useRef<HTMLButtonElement>(null);
  const againRef = useRef<HTMLButtonElement>(null);
  const focusNext = useRef<'play' | 'again' | null>(null);
  const run = useRef(0);

  const loadPairs = useCallback(() => {
    const mine = ++run.current;
    setPairs({ state: 'loading' });
    deps.soundPairs().then(
      (raw) => run.current === mine && setPairs({ state: 'ready', pairs: earPairs(raw) }),
      () => run.current === mine && setPairs({ state: 'failed' }),
    );
  }, [deps]);

  useEffect(() => {
    let live = true;
    waitForVoice(deps.synth).then((v) => {
      if (!live) return;
      setVoice(v ?? null);
      if (v) loadPairs();
    });
    return () => {
      live = false;
      run.current++;
      deps.synth?.cancel();
    };
  }, [deps, loadPairs]);

  // Moving on a moment after an answer, so the user sees whether it was right.
  useEffect(() => {
    if (quiz.phase !== 'answered') return;
    const timer = setTimeout(() => {
      setQuiz((q) => {
        if (q.phase !== 'answered') return q;
        if (q.round + 1 >= earRounds) {
          focusNext.current = 'again';
          return { ...q, phase: 'summary', playedOnce: false };
        }
        focusNext.current = 'play';
        return { phase: 'idle', round: q.round + 1, results: q.results, playedOnce: false, failed: false };
      });
    }, advanceMs);
    return () => clearTimeout(timer);
  }, [quiz.phase, quiz.round]);

  useEffect(() => {
    const target = focusNext.current === 'play' ? playRef.current : focusNext.current === 'again' ? againRef.current : null;
    if (target) {
      focusNext.current = null;
      target.focus();
    }
  });

  const available = !!voice && (pairs.state === 'failed' || (pairs.state === 'ready' && pairs.pairs.length > 0));
  useEffect(() => {
    if (!available) return undefined;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const off = deps.commands.register([
      {
        id: 'ear.test',
        label: () => t('earCommand'),
        run: () => {
          clearTimeout(timer);
          timer = setTimeout(() => playRef.current?.focus(), 80);
        },
      },
    ]);
    return () => {
      clearTimeout(timer);
      off();
    };
  }, [available, deps.commands]);

  if (!voice || pairs.state === 'loading') return null;
  if (pairs.state === 'failed') {
    return (
      <section className="ear" aria-labelledby="ear-title">
        <h2 id="ear-title">{t('earTitle')}</h2>
        <p className="muted">{t('earLoadFailed')}</p>
        <button ref={playRef} type="button" className="btn btn-quiet" onClick={loadPairs}>{t('shellRetry')}</button>
      </section>
    );
  }
  const list = pairs.pairs;
  // Without a usable pair there is nothing to quiz on.
  if (list.length === 0) return null;

  const options = roundOptions(list, quiz.round);
  const play = () => {
    if (quiz.phase === 'answered' || quiz.phase === 'summary') return;
    const pair = list[quiz.round % list.length];
    const word = quiz.word ?? ((deps.random ?? Math.random)() < 0.5 ? pair[0] : pair[1]);
    const round = quiz.round;
    setQuiz((q) => ({ ...q, word, phase: 'played', playedOnce: true, failed: false }));
    try {
      speakWord(deps.synth!, voice, word, () => {
        setQuiz((q) => (q.round === round && q.phase === 'played' ? { ...q, phase: 'idle', playedOnce: false, failed: true } : q));
      }, deps.makeUtterance);
    } catch {
      setQuiz((q) => ({ ...q, phase: 'idle', playedOnce: false, failed: true }));
    }
  };
  const pick = (option: string) => {
    if (quiz.phase !== 'played') return;
    setQuiz((q) => ({ ...q, phase: 'answered', pick: option, results: [...q.results, option === q.word] }));
  };
  const again = () => {
    deps.synth?.cancel();
    setQuiz(freshQuiz());
    focusNext.current = 'play';
    loadPairs();
  };
  const right = quiz.results.filter(Boolean).length;

  return (
    <section className="ear" aria-labelledby="ear-title">
      <h2 id="ear-title">{t('earTitle')}</h2>
      <div className="ear-bar" role="img" aria-label={t('earRound', { round: Math.min(earRounds, quiz.round + 1), right })}>
        {Array.from({ length: earRounds }, (_, i) => {
          const done = i < quiz.results.length;
          const kind = done ? (quiz.results[i] ? 'right' : 'wrong') : i === quiz.round && quiz.phase !== 'summary' ? 'now' : 'todo';
          const mark = { right: '✓', wrong: '✗', now: '●', todo: '' }[kind];
          const word = { right: t('earSegRight'), wrong: t('earSegWrong'), now: t('earSegNow'), todo: t('earSegTodo') }[kind];
          return (
            <span key={i} className={`ear-seg is-${kind}`}>
              <span aria-hidden="true">{mark}</span>
              <span className="visually-hidden">{word}</span>
            </span>
          );
        })}
      </div>
      {quiz.phase === 'summary' ? (
        <div className="ear-summary">
          <p role="status">{right >= 4 ? t('earSummaryGood', { score: right }) : t('earSummaryOther', { score: right })}</p>
          <button ref={againRef} type="button" className="btn btn-quiet" onClick={again}>
            <Icon name="refresh" /> {t('earTryAgain')}
          </button>
        </div>
      ) : (
        <>
          <button ref={playRef} type="button" className="btn ear-play" disabled={quiz.phase === 'answered'} onClick={play}>
            <Icon name="play" /> {quiz.playedOnce ? t('earPlayAgain') : t('earPlay')}
          </button>
          <div className="ear-options">
            {options.map((o) => {
              const cls = ['btn', 'btn-quiet', 'ear-option'];
              if (quiz.phase === 'answered' && o === quiz.word) cls.push('is-right');
              if (quiz.phase === 'answered' && o === quiz.pick && o !== quiz.word) cls.push('is-wrong');
              return (
                <button key={o} type="button" lang="en" className={cls.join(' ')} disabled={quiz.phase !== 'played'} onClick={() => pick(o)}>
                  {o}
                </button>
              );
            })}
          </div>
          <p className="ear-line" aria-live="polite">
            {quiz.phase === 'answered' && quiz.word !== undefined
              ? quiz.pick === quiz.word
                ? t('earRight', { word: quiz.word })
                : t('earWrong', { word: quiz.word })
              : quiz.failed
                ? t('earPlayFailed')
                : ''}
          </p>
        </>
      )}
    </section>
  );
}
