// The "Comes back" card of a graded sentence: when, an 8-day strip, and why.
import { t } from '../i18n/i18n';
import { comesBack } from './forecast';

export type FinishStamp = 'clean' | 'hints' | 'fixed' | undefined;

export function ComesBack({ dueAt, dayStartHour, stamp, ownGrade, today, now = Date.now() }: {
  dueAt: number;
  // Today's learning day as the program counts it ("YYYY-MM-DD"), when known.
  today?: string;
  dayStartHour: number;
  stamp: FinishStamp;
  // The name of a grade the user picked in place of the suggested one: the time follows it,
  // whatever the typing was like.
  ownGrade?: string;
  now?: number;
}) {
  const f = comesBack(dueAt, now, dayStartHour, today);
  const when = f.when === 'later' ? t('comesBackLaterToday') : f.when === 'tomorrow' ? t('comesBackTomorrow') : t('comesBackInDays', { count: f.days });
  const why =
    ownGrade ? t('comesBackWhyOwnGrade', { grade: ownGrade })
    : stamp === 'clean' ? t('comesBackWhyClean')
      : stamp === 'hints' ? (f.when === 'days' ? t('comesBackWhyHintDays') : t('comesBackWhyHint'))
        : stamp === 'fixed' ? (f.when === 'tomorrow' ? t('comesBackWhyFixedTomorrow') : t('comesBackWhyFixed'))
          // The answer shown after a check (or after typing) keeps the grade of what was typed: a
          // second good grade the same day graduates the sentence for days, which is not "soon".
          : f.when === 'days' ? t('comesBackWhyShownGraded')
            : t('comesBackWhyShown');
  return (
    <section className="comes-back">
      <h3 className="comes-back-title">{t('comesBackTitle')}</h3>
      <p className="comes-back-when">
        <strong>{when}</strong>
        {f.when !== 'later' && ` · ${f.date}`}
      </p>
      <ol className="comes-back-days" aria-label={t('comesBackDays')}>
        {f.cells.map((c) => (
          <li
            key={c.offset}
            className={['day', c.today && 'is-today', c.due && 'is-due'].filter(Boolean).join(' ')}
            aria-label={c.due ? t('comesBackDueOn', { date: f.date }) : undefined}
          >
            {c.today ? t('comesBackToday') : c.date}
          </li>
        ))}
      </ol>
      <p className="comes-back-why">{why}</p>
    </section>
  );
}
