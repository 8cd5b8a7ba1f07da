// When a graded sentence comes back, in words and as an 8-day strip.
const dayMs = 86_400_000;
const pad = (n: number) => String(n).padStart(2, '0');

// The local calendar date of the moment minus the day-start hour.
export function learningDay(moment: number, dayStartHour: number): string {
  const d = new Date(moment - dayStartHour * 3_600_000);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

// A learning day at local noon, for display and arithmetic away from daylight-saving edges.
export function dayNoon(day: string): Date {
  const [y, m, d] = day.split('-').map(Number);
  return new Date(y, m - 1, d, 12);
}

const shortDate = new Intl.DateTimeFormat('en-GB', { weekday: 'short', day: 'numeric', month: 'short' });

// "Sat 7 Mar".
export function formatShortDate(date: Date): string {
  return shortDate.format(date).replace(/,/g, '');
}

export interface ForecastCell {
  offset: number;
  today: boolean;
  due: boolean;
  date: string;
}

export interface Forecast {
  when: 'later' | 'tomorrow' | 'days';
  days: number;
  date: string;
  cells: ForecastCell[];
}

const isDay = (v: unknown): v is string => typeof v === 'string' && /^\d{4}-\d{2}-\d{2}$/.test(v);

// `programDay`: today's learning day as the program counts it. Known, it is today: the page's own
// clock may be days away from the program's, whose clock set the due time, so the days are counted
// from the program's today to the due time's day and the page's clock is not read. The due time's
// day is read in the page's time zone, the program's where both run on one machine.
export function comesBack(dueAt: number, now: number, dayStartHour: number, programDay?: string): Forecast {
  const today = dayNoon(isDay(programDay) ? programDay : learningDay(now, dayStartHour));
  const due = dayNoon(learningDay(dueAt, dayStartHour));
  const days = Math.max(0, Math.round((due.getTime() - today.getTime()) / dayMs));
  const when = days === 0 ? 'later' : days === 1 ? 'tomorrow' : 'days';
  const date = formatShortDate(days === 0 ? today : due);
  const cells: ForecastCell[] = [];
  for (let offset = 0; offset < 8; offset++) {
    const isDue = days <= 7 ? offset === days : offset === 7;
    cells.push({ offset, today: offset === 0, due: isDue, date: days > 7 && offset === 7 ? date : '' });
  }
  return { when, days, date, cells };
}
