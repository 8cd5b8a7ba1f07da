// Writes the scheduler's golden vectors: random review histories replayed through ts-fsrs with
// the replay's corrections (whole elapsed days, whole review intervals rounded half to even,
// the fixed "hard" waits), one JSON line per history.
//
// Run by hand when the vectors must change (CI only reads the committed file):
//   cd tools/fsrs-oracle && npm ci && node generate.mjs > ../../src/scheduler/testdata/fsrs_golden.jsonl
import { DAY, MINUTE, NearHalf, replay, stateNames } from './oracle.mjs';
const COUNT = Number(process.argv[2] ?? 250);
const SEED = Number(process.argv[3] ?? 20261214);

// mulberry32: a small seeded generator, so the same arguments give the same file.
function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const rand = rng(SEED);
const int = (lo, hi) => lo + Math.floor(rand() * (hi - lo + 1));
const pick = (weights) => {
  let x = rand() * weights.reduce((a, b) => a + b, 0);
  for (let i = 0; i < weights.length; i++) {
    if ((x -= weights[i]) < 0) return i;
  }
  return weights.length - 1;
};

const ALPHABET = 'abcdefghjkmnpqrstvwxyz0123456789';

function gap() {
  switch (pick([8, 14, 14, 14, 16, 16, 11, 7])) {
    case 0: return 0; // the same millisecond
    case 1: return int(1, 120_000);
    case 2: return int(1, 60) * MINUTE + int(0, 59_999);
    case 3: return int(1, 23) * 60 * MINUTE + int(0, 3_599_999);
    case 4: return DAY + int(-6, 23) * 60 * MINUTE + int(0, 3_599_999); // around one day
    case 5: return int(1, 30) * DAY + int(0, DAY - 1);
    case 6: return int(30, 400) * DAY + int(0, DAY - 1);
    default: return int(365, 3650) * DAY + int(0, DAY - 1);
  }
}

function history() {
  // One in ten climbs: only good and easy answers years apart, up to the longest interval.
  const climber = rand() < 0.1;
  const n = climber ? int(8, 20) : int(1, 24);
  const ids = new Set();
  let at = int(Date.UTC(2001, 0, 1), Date.UTC(2030, 0, 1));
  const reviews = [];
  for (let i = 0; i < n; i++) {
    let id;
    do {
      id = Array.from({ length: int(1, 6) }, () => ALPHABET[int(0, ALPHABET.length - 1)]).join('');
    } while (ids.has(id));
    ids.add(id);
    if (i > 0) at += climber ? int(365, 3650) * DAY + int(0, DAY - 1) : gap();
    reviews.push({ id, at, grade: climber ? [3, 4][pick([1, 3])] : [1, 2, 3, 4][pick([15, 15, 50, 20])] });
  }
  const steps = replay(reviews).map((card) => ({
    dueAt: card.due.getTime(), lastReviewAt: card.last_review.getTime(), reps: card.reps, lapses: card.lapses,
    stability: card.stability, difficulty: card.difficulty, state: stateNames[card.state],
    scheduledDays: card.scheduled_days, learningSteps: card.learning_steps,
  }));
  // Given shuffled: the replay must sort them itself.
  for (let i = reviews.length - 1; i > 0; i--) {
    const j = int(0, i);
    [reviews[i], reviews[j]] = [reviews[j], reviews[i]];
  }
  return { reviews, steps };
}

let made = 0;
while (made < COUNT) {
  let h;
  try {
    h = history();
  } catch (e) {
    if (e instanceof NearHalf) continue;
    throw e;
  }
  process.stdout.write(JSON.stringify(h) + '\n');
  made++;
}
