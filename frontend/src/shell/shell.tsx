// The parts of the app frame that are not a screen: the rail, the update notice, the toasts,
// the crash boundary and the About card.
import { Component, useEffect, useState, type ReactNode } from 'react';
import type { UpdatesState } from '../api/types';
import { t, type MessageKey } from '../i18n/i18n';
import { KeyGroup, useKeymap } from '../keys/keyboard';
import { api, appearanceOpen, attempt, dismissUpdateNotice, events, paletteOpen, tasks, toasts, updateNotice, useResource } from '../page';
import { navigate, routeHref, type RouteName } from '../routes/routes';
import { aiSetupCodes, errorMessage, parseError, type Toast } from '../stores/errors';
import { useStore } from '../stores/store';
import { taskCounts } from '../stores/tasks';
import { Icon } from '../widgets/Icon';
import { ErrorPanel } from '../widgets/widgets';

interface RailEntry {
  route: RouteName;
  path: string;
  icon: string;
  label: MessageKey;
  action: string;
}

const main: RailEntry[] = [
  { route: 'today', path: '/today', icon: 'today', label: 'navToday', action: 'nav.today' },
  { route: 'library', path: '/library', icon: 'library', label: 'navLibrary', action: 'nav.library' },
  { route: 'mistakes', path: '/mistakes', icon: 'mistakes', label: 'navMistakes', action: 'nav.mistakes' },
  { route: 'words', path: '/words', icon: 'bookmark', label: 'navWords', action: 'nav.words' },
  { route: 'stats', path: '/stats', icon: 'stats', label: 'navStats', action: 'nav.stats' },
];
const tasksEntry: RailEntry = { route: 'tasks', path: '/tasks', icon: 'import', label: 'navTasks', action: 'nav.tasks' };
const settingsEntry: RailEntry = { route: 'settings', path: '/settings', icon: 'settings', label: 'navSettings', action: 'nav.settings' };

function Tip({ label, action }: { label: string; action: string }) {
  const keymap = useKeymap();
  const first = keymap.bindings(action)[0];
  return (
    <span className="rail-tip" aria-hidden="true">
      {label}
      {first && <KeyGroup combo={first} mac={keymap.mac} />}
    </span>
  );
}

function RailLink({ entry, current, label, children }: { entry: RailEntry; current: RouteName; label?: string; children?: ReactNode }) {
  const here = current === entry.route || (entry.route === 'library' && (current === 'source' || current === 'practice'));
  return (
    <li>
      <a className="nav-item" href={routeHref(entry.path)} aria-current={here ? 'page' : undefined} aria-label={label ?? t(entry.label)}>
        <Icon name={entry.icon} size={18} />
        {children}
        <Tip label={t(entry.label)} action={entry.action} />
      </a>
    </li>
  );
}

export function Rail({ route }: { route: RouteName }) {
  const jobs = useStore(tasks.jobs);
  const seen = useStore(tasks.seen);
  const paletteIsOpen = useStore(paletteOpen);
  const appearanceIsOpen = useStore(appearanceOpen);
  useEffect(() => {
    tasks.reload().catch(() => {
      // The badge keeps what it had.
    });
    return tasks.follow();
  }, []);
  const counts = taskCounts(jobs, seen);
  return (
    <aside className="rail">
      <img className="rail-logo" src="./logo-64.png" srcSet="./logo-64.png 1x, ./logo-128.png 2x" width={24} height={24} alt="" />
      <nav aria-label={t('shellNavigation')} className="rail-nav">
        <ul className="rail-list">
          {main.map((e) => <RailLink key={e.route} entry={e} current={route} />)}
        </ul>
        <ul className="rail-list">
          <RailLink entry={tasksEntry} current={route} label={t('railTasks', { running: counts.running, failed: counts.unseenFailed })}>
            {counts.running > 0 && <span className="rail-count" aria-hidden="true">{counts.running}</span>}
            {counts.unseenFailed > 0 && <span className="rail-alert" aria-hidden="true" />}
          </RailLink>
        </ul>
      </nav>
      <ul className="rail-list rail-footer">
        <li>
          <button type="button" className="nav-item" aria-label={t('railCommands')} aria-haspopup="dialog" aria-expanded={paletteIsOpen} onClick={() => paletteOpen.set(true)}>
            <Icon name="search" size={18} />
            <Tip label={t('railCommands')} action="palette.open" />
          </button>
        </li>
        <li>
          <button
            type="button"
            className="nav-item"
            aria-label={t('railAppearance')}
            aria-expanded={appearanceIsOpen}
            data-appearance-trigger=""
            onClick={() => appearanceOpen.set(!appearanceOpen.get())}
          >
            <Icon name="appearance" size={18} />
            <Tip label={t('railAppearance')} action="appearance.open" />
          </button>
        </li>
        <RailLink entry={settingsEntry} current={route} />
      </ul>
    </aside>
  );
}

function NoticeBody() {
  const r = useResource(() => api.updates.get());
  if (!r.data?.enabled) return null;
  return (
    <section className="update-notice" aria-label={t('updateNoticeLabel')}>
      <p>{t('updateNoticeText')}</p>
      <button
        type="button"
        className="btn"
        onClick={() => {
          dismissUpdateNotice();
          navigate('/settings?section=about');
        }}
      >
        {t('updateNoticeOpen')}
      </button>
      <button type="button" className="icon-btn" aria-label={t('shellDismiss')} onClick={dismissUpdateNotice}>
        <Icon name="close" />
      </button>
    </section>
  );
}

export function UpdateNotice() {
  const show = useStore(updateNotice);
  return show ? <NoticeBody /> : null;
}

// Passing notices float over the page's top corner. A toast of a topic stands for a condition
// that lasts until it is over or closed (no sound device), so it takes a place of its own below
// the page, where it covers none of the page's controls however narrow the window.
export function ToastView() {
  const list = useStore(toasts);
  const lasting = list.filter((x) => x.topic !== undefined);
  return (
    <>
      <section className="toasts" aria-label={t('shellNotifications')}>
        {list.filter((x) => x.topic === undefined).map((x) => <ToastItem key={x.id} toast={x} />)}
      </section>
      {lasting.length > 0 && (
        <div className="toast-dock">
          {lasting.map((x) => <ToastItem key={x.id} toast={x} />)}
        </div>
      )}
    </>
  );
}

function ToastItem({ toast: x }: { toast: Toast }) {
  return (
    <div className={`toast toast-${x.kind}`} role={x.kind === 'error' ? 'alert' : 'status'}>
      <Icon name={x.kind === 'error' ? 'alert' : 'info'} />
      <span className="toast-text">{x.text}{x.count > 1 ? ` ×${x.count}` : ''}</span>
      {x.action && (
        <button type="button" className="btn btn-quiet" onClick={() => { toasts.dismiss(x.id); x.action!.run(); }}>
          {x.action.label}
        </button>
      )}
      {x.kind === 'error' && x.code && aiSetupCodes.has(x.code) && (
        <button type="button" className="btn btn-quiet" onClick={() => { toasts.dismiss(x.id); navigate('/settings?section=ai'); }}>
          {t('toastOpenSettings')}
        </button>
      )}
      <button type="button" className="icon-btn" aria-label={t('shellDismiss')} onClick={() => toasts.dismiss(x.id)}>
        <Icon name="close" />
      </button>
    </div>
  );
}

interface BoundaryProps {
  resetKey: string;
  children: ReactNode;
}

export class CrashBoundary extends Component<BoundaryProps, { failed: boolean; key: string }> {
  state = { failed: false, key: this.props.resetKey };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  static getDerivedStateFromProps(props: BoundaryProps, state: { failed: boolean; key: string }) {
    return props.resetKey !== state.key ? { failed: false, key: props.resetKey } : null;
  }

  componentDidCatch(error: unknown) {
    console.error(error);
  }

  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <section className="empty crash" role="alert">
        <div className="empty-icon empty-icon-danger"><Icon name="alert" size={22} /></div>
        <h2>{t('shellCrashTitle')}</h2>
        <p>{t('shellCrashBody')}</p>
        <button type="button" className="btn" onClick={() => this.setState({ failed: false })}>{t('shellCrashReload')}</button>
      </section>
    );
  }
}

const whenFormat = new Intl.DateTimeFormat('en-GB', { day: 'numeric', month: 'short', year: 'numeric', hour: '2-digit', minute: '2-digit', hour12: false });

export function formatLastCheck(ms: number): string {
  return whenFormat.format(new Date(ms)).replace(',', '');
}

// The notices' two failures in their own words; the back end's text for a file no program could
// open names the file, so it can be opened by hand.
export function noticesErrorText(failure: unknown): string {
  const { code, message } = parseError(failure);
  if (code === 'updates.notices_open_failed' && message) return message;
  if (code === 'updates.notices_missing') return t('errorUpdatesNoticesMissing');
  return errorMessage(failure);
}

async function openNotices() {
  try {
    await api.updates.openThirdPartyNotices();
  } catch (err) {
    toasts.push('error', noticesErrorText(err), parseError(err).code);
  }
}

export function AboutCard() {
  const r = useResource(() => api.updates.get());
  const [state, setState] = useState<UpdatesState | null>(null);
  useEffect(() => {
    if (r.data) setState(r.data);
  }, [r.data]);
  useEffect(() => {
    try {
      return events.updatesChanged.on((s) => setState(s));
    } catch {
      return undefined;
    }
  }, []);
  if (!state) {
    if (r.error) return <ErrorPanel message={t('aboutLoadFailed')} onRetry={r.reload} />;
    return <section className="card about" aria-busy="true"><h2>{t('aboutTitle')}</h2></section>;
  }
  const off = !state.enabled;
  return (
    <section className="card about">
      <h2>{t('aboutTitle')}</h2>
      <p>{t('aboutVersion', { version: state.version })}</p>
      <div className="about-row">
        <button type="button" className="btn" disabled={off} onClick={() => void attempt(api.updates.check())}>{t('aboutCheckNow')}</button>
        <span className="muted">{off ? '' : state.lastCheck ? t('aboutLastCheck', { when: formatLastCheck(state.lastCheck) }) : t('aboutNeverChecked')}</span>
      </div>
      {off && <p className="muted">{t('aboutDisabled')}</p>}
      {state.availableVersion && <p role="status">{t('aboutAvailable', { version: state.availableVersion })}</p>}
      <label className="check">
        <input type="checkbox" disabled={off} checked={state.automaticChecks} onChange={(e) => void attempt(api.updates.setAutomaticChecks(e.target.checked))} />
        {t('aboutAutoChecks')}
      </label>
      <label className="check">
        <input type="checkbox" disabled={off} checked={state.automaticDownloads} onChange={(e) => void attempt(api.updates.setAutomaticDownloads(e.target.checked))} />
        {t('aboutAutoDownloads')}
      </label>
      <button type="button" className="btn btn-quiet" onClick={() => void openNotices()}>{t('aboutLicenses')}</button>
    </section>
  );
}
