// The replay's corrections on top of ts-fsrs (whole elapsed days, whole review intervals rounded
// half to even, the fixed "hard" waits): the reference the scheduler's C++ replay is checked
// against. Shared by generate.mjs and replay.mjs.
import { fsrs, State, default_w } from 'ts-fsrs';

export const DAY = 24 * 60 * 60 * 1000;
export const MINUTE = 60 * 1000;

const f = fsrs(); // the defaults are the replay's settings: 0.9, 36,500 days, no fuzz, short-term, 1m/10m, 10m
const decay = -default_w[20];
const LEARNING_STEPS = 2;

export class NearHalf extends Error {}

function roundHalfEven(x) {
  const r = Math.round(x);
  if (Math.abs(x - Math.trunc(x)) === 0.5) return 2 * Math.round(x / 2);
  return r;
}

// With `strict`, a review interval too close to a half for two pow() implementations to agree
// on its rounding throws NearHalf.
export function pythonNext(t, card, rating, strict = true) {
  const wasNew = card.state === State.New;
  const remaining = LEARNING_STEPS - card.learning_steps;
  const c = { ...card };
  if (c.last_review) {
    const days = Math.trunc((t - c.last_review.getTime()) / DAY);
    c.last_review = new Date(t - days * DAY);
  }
  const next = f.next(c, new Date(t), rating).card;
  if (next.state === State.Review) {
    const factor = Math.pow(0.9, 1 / decay) - 1;
    const x = (next.stability / factor) * (Math.pow(0.9, 1 / decay) - 1);
    if (strict && Math.abs(x - Math.floor(x) - 0.5) < 1e-6) throw new NearHalf();
    const days = Math.min(Math.max(roundHalfEven(x), 1), 36500);
    next.scheduled_days = days;
    next.due = new Date(t + days * DAY);
  } else if (rating === 2) {
    if (next.state === State.Relearning) next.due = new Date(t + 15 * MINUTE);
    else if (!wasNew && remaining !== LEARNING_STEPS) next.due = new Date(t + 10 * MINUTE);
    else next.due = new Date(t + 5.5 * MINUTE);
  }
  return next;
}

export const stateNames = ['new', 'learning', 'review', 'relearning'];

export function newCard(at) {
  return { due: new Date(at), stability: 0, difficulty: 0, elapsed_days: 0, scheduled_days: 0, reps: 0, lapses: 0,
    learning_steps: 0, state: State.New, last_review: undefined };
}

// The sorted history replayed; the card after each review.
export function replay(reviews, strict = true) {
  const sorted = [...reviews].sort((a, b) => a.at - b.at || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  let card = newCard(sorted[0].at);
  const steps = [];
  for (const r of sorted) {
    card = pythonNext(r.at, card, r.grade, strict);
    steps.push(card);
  }
  return steps;
}
