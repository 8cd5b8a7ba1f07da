// Rates, time read-outs and start positions shared by the workspace and the practice pane.
import { t } from '../i18n/i18n';

export const minRate = 0.5;
export const maxRate = 1.5;
export const rateStep = 0.05;

// Clamped, on the 0.05 grid, two decimals; anything not finite is the normal speed.
export function snapRate(value: number): number {
  if (!Number.isFinite(value)) return 1;
  const clamped = Math.min(maxRate, Math.max(minRate, value));
  return Math.round(Math.round(clamped / rateStep) * rateStep * 100) / 100;
}

export function stepRate(value: number, direction: 1 | -1): number {
  return snapRate(snapRate(value) + direction * rateStep);
}

// 1 -> "1.0", 0.75 -> "0.75", 1.5 -> "1.5".
export function rateText(value: number): string {
  const fixed = snapRate(value).toFixed(2);
  return fixed.endsWith('0') ? fixed.slice(0, -1) : fixed;
}

export function rateLabel(value: number): string {
  return t('practiceRateValue', { rate: rateText(value) });
}

// Whole seconds as m:ss or h:mm:ss.
export function formatTime(ms: number): string {
  if (!Number.isFinite(ms) || ms <= 0) return '0:00';
  const total = Math.floor(ms / 1000);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

// The sentence editor's form: the read-out and the tenths digit, truncated.
export function formatTimeTenths(ms: number): string {
  const tenths = Number.isFinite(ms) && ms > 0 ? Math.floor((ms % 1000) / 100) : 0;
  return `${formatTime(ms)}.${tenths}`;
}

// Where a whole-source playback starts: never before 0, and from the top when the position is
// in the last quarter second (or past the end), where there would be nothing left to hear.
export function startPosition(value: number | undefined, durationMs: number): number {
  if (value === undefined || !Number.isFinite(value) || value < 0) return 0;
  if (durationMs > 0 && value >= durationMs - 250) return 0;
  return Math.floor(value);
}

// The index of the last segment starting at or before the position; -1 before the first.
export function activeIndex(starts: readonly number[], positionMs: number): number {
  if (!Number.isFinite(positionMs)) return -1;
  let lo = 0;
  let hi = starts.length - 1;
  let found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (starts[mid] <= positionMs) {
      found = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return found;
}
