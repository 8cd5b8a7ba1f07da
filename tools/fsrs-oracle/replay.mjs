// The reference side of the replay benchmark: the same JSON lines as the fsrs_replay tool reads
// ({"reviews":[{"id","at","grade"}, …]}), the same state lines out, through ts-fsrs.
//   node replay.mjs < histories.jsonl > states.jsonl
import { createInterface } from 'node:readline';
import { replay, stateNames } from './oracle.mjs';

const out = [];
const rl = createInterface({ input: process.stdin, crlfDelay: Infinity });
for await (const line of rl) {
  if (!line.trim()) continue;
  const { reviews } = JSON.parse(line);
  const steps = replay(reviews, false);
  const c = steps[steps.length - 1];
  out.push(JSON.stringify({
    dueAt: c.due.getTime(), lastReviewAt: c.last_review.getTime(), reps: c.reps, lapses: c.lapses,
    stability: c.stability, difficulty: c.difficulty, state: stateNames[c.state],
  }));
  if (out.length >= 4096) {
    process.stdout.write(out.join('\n') + '\n');
    out.length = 0;
  }
}
if (out.length) process.stdout.write(out.join('\n') + '\n');
