// The practice pane turns into this view once a sentence is done.
import type { Segment } from '../api/types';
import { t } from '../i18n/i18n';
import { useWorkspace } from '../workspace/Workspace';
import type { CheckedResult } from './cards';
import type { Outcome } from './result';

export interface ResultViewProps {
  segment: Segment;
  // The sentence's words in layout order; a diff token's `expectedIdx` indexes them.
  words: readonly string[];
  // Null when the answer was shown before any check.
  result: CheckedResult | null;
  outcome: Outcome;
  // Indices (into `words`) of the words revealed by hints, before or after the check.
  revealed: ReadonlySet<number>;
  manualGrading: boolean;
  // The grade already saved right after the check (manual grading off), else null.
  savedGrade: number | null;
  // Bumps per attempt so that per-attempt state (cards, picked grade) starts afresh.
  attempt: number;
  // Recreates the practice pane for the same segment as a new attempt.
  onTryAgain(): void;
}

export function ResultView({ result, onTryAgain }: ResultViewProps) {
  const ws = useWorkspace();
  return (
    <div className="practice-done">
      <p className="practice-done-status">
        {result ? t('practiceDoneFirstTry', { percent: Math.round(Math.min(1, Math.max(0, result.accuracy)) * 100) }) : t('practiceDoneRevealed')}
      </p>
      <button type="button" className="btn btn-primary" autoFocus onClick={() => void ws?.next()}>{t('practiceNext')}</button>
      <button type="button" className="btn" onClick={onTryAgain}>{t('resultTryAgain')}</button>
    </div>
  );
}
