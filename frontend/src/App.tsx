// The frame every route is drawn into, and the route views.
import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { bridge } from './bridge/bridge';
import { t, type MessageKey } from './i18n/i18n';
import { ShortcutsDialog, useAction } from './keys/keyboard';
import { api, appearanceOpen, paletteOpen, practiceDeps, shortcutsOpen, workspaceDeps } from './page';
import { Palette } from './palette/Palette';
import { drills } from './mistakes/drills';
import { locateSegment, navigate, replaceRoute, routeHref, sourcePath, useRoute, type Route } from './routes/routes';
import { errorMessage } from './stores/errors';
import { CrashBoundary, Rail, ToastView, UpdateNotice } from './shell/shell';
import { MistakesScreen } from './mistakes/Mistakes';
import { SettingsScreen } from './settings/Settings';
import { StatsScreen } from './stats/Stats';
import { TodayScreen } from './today/Today';
import { AppearancePopover } from './theme/Appearance';
import { EmptyState, ErrorPanel, PageHeader } from './widgets/widgets';
import { Icon } from './widgets/Icon';
import { LibraryScreen } from './library/LibraryScreen';
import { TasksScreen } from './tasks/TasksScreen';
import { panelViews, Workspace, type WorkspaceParams } from './workspace/Workspace';
import { PracticePanel } from './practice/PracticePanel';
import { WordsScreen } from './words/Words';
import { SourceStatusBadge } from './library/cards';
import { SourceNotReady } from './library/SourceFailure';

export const appName = t('appName');

panelViews.practice = () => <PracticePanel deps={practiceDeps} />;
panelViews.notReady = (source, reload) => <SourceNotReady source={source} onChanged={reload} />;
panelViews.status = (source) => <SourceStatusBadge source={source} />;

function PracticeView({ id }: { id: string }) {
  const [state, setState] = useState<{ id: string; error?: string; missing?: boolean } | null>(null);
  useEffect(() => {
    let live = true;
    // A drill's sentence names its source; any other is searched for.
    locateSegment(api.library, id, drills.sourceOf(id)).then(
      (found) => {
        if (!live) return;
        if (found) replaceRoute(sourcePath(found.source.id, { panel: 'practice', seg: id }));
        else setState({ id, missing: true });
      },
      (err: unknown) => live && setState({ id, error: errorMessage(err) }),
    );
    return () => {
      live = false;
    };
  }, [id]);
  const mine = state?.id === id ? state : null;
  return (
    <>
      <PageHeader title={t('viewPracticeTitle')} />
      {!mine && <p className="status-line" role="status">{t('practiceLoading')}</p>}
      {mine?.missing && <ErrorPanel message={t('practiceNotFound')} />}
      {mine?.error && <ErrorPanel message={mine.error} />}
    </>
  );
}

function NotFound() {
  return (
    <>
      <PageHeader title={t('viewNotFoundTitle')} />
      <EmptyState icon="info" title={t('viewNotFoundTitle')} body={t('viewNotFoundBody')}>
        <a className="btn" href={routeHref('/today')}>{t('viewNotFoundGoToday')}</a>
      </EmptyState>
    </>
  );
}

// Screens built by later work show their header until then.
const placeholders: Partial<Record<Route['name'], MessageKey>> = {
};

function RouteView({ route }: { route: Route }) {
  if (route.name === 'notFound') return <NotFound />;
  if (route.name === 'practice') return <PracticeView key={route.params.id} id={route.params.id} />;
  if (route.name === 'library') return <LibraryScreen />;
  if (route.name === 'tasks') return <TasksScreen />;
  if (route.name === 'stats') return <StatsScreen />;
  if (route.name === 'today') return <TodayScreen />;
  if (route.name === 'mistakes') return <MistakesScreen />;
  if (route.name === 'words') return <WordsScreen id={route.params.id} />;
  if (route.name === 'settings') return <SettingsScreen section={route.params.section} focus={route.params.focus} />;
  // One workspace per source: a new source id remounts it, a panel change reuses it.
  if (route.name === 'source') {
    return <Workspace key={route.params.id} params={route.params as unknown as WorkspaceParams} deps={workspaceDeps} />;
  }
  const title = placeholders[route.name]!;
  return (
    <>
      <PageHeader title={t(title)} />
    </>
  );
}

// A page whose session is gone cannot do anything any more: in place of screens that would only
// fail, it says what happened and where Dovira is now, as the page host says on a reload.
function SessionLost() {
  const heading = useRef<HTMLHeadingElement>(null);
  useEffect(() => heading.current?.focus(), []);
  return (
    <main className="session-lost">
      <section className="empty" role="alert">
        <div className="empty-icon empty-icon-danger"><Icon name="alert" size={22} /></div>
        <h1 ref={heading} tabIndex={-1}>{t('shellSessionLostTitle')}</h1>
        <p>{t('shellSessionLostText')}</p>
      </section>
    </main>
  );
}

const subscribeSessionLost = (fn: () => void) => bridge.onSessionLost(fn);
const sessionLost = () => bridge.sessionLost;

export function App() {
  const lost = useSyncExternalStore(subscribeSessionLost, sessionLost);
  return lost ? <SessionLost /> : <Frame />;
}

function Frame() {
  const route = useRoute();
  useAction('help.shortcuts', () => shortcutsOpen.set(!shortcutsOpen.get()));
  useAction('appearance.open', () => appearanceOpen.set(!appearanceOpen.get()));
  useAction('palette.open', () => paletteOpen.set(!paletteOpen.get()));
  return (
    <div className="app">
      <div className="drag-strip" aria-hidden="true" />
      <a className="skip-link" href="#main" onClick={(e) => {
        e.preventDefault();
        document.getElementById('main')?.focus();
      }}>{t('shellSkipToContent')}</a>
      <Rail route={route.name} />
      <main id="main" tabIndex={-1} className={route.name === 'source' ? 'content content-workspace' : 'content'}>
        <div className="content-column">
          <CrashBoundary resetKey={route.path}>
            <RouteView route={route} />
          </CrashBoundary>
        </div>
      </main>
      <AppearancePopover />
      <Palette />
      <UpdateNotice />
      <ToastView />
      <ShortcutsDialog
        open={shortcutsOpen}
        onClose={() => shortcutsOpen.set(false)}
        onCustomise={() => {
          shortcutsOpen.set(false);
          navigate('/settings?section=keyboard');
        }}
      />
    </div>
  );
}
