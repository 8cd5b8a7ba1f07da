// The Settings screen: a list of sections beside the chosen one, and the small sections.
import { useEffect, useRef, useState } from 'react';
import { t, type MessageKey } from '../i18n/i18n';
import { KeyGroup, useKeymap } from '../keys/keyboard';
import { comboFromEvent } from '../keys/keymap';
import { api, practicePrefs, shortcutsOpen, useResource } from '../page';
import { routeHref } from '../routes/routes';
import { AboutCard } from '../shell/shell';
import { autoReplayChoices, replayGapChoices } from '../practice/prefs';
import { useStore } from '../stores/store';
import { ThemePicker } from '../theme/Appearance';
import { Badge, ErrorPanel, PageHeader } from '../widgets/widgets';
import { AISection } from './AISection';
import { DictionarySection } from './DictionarySection';
import { TranslationSection } from './TranslationSection';
import { SpeechSection } from './SpeechSection';
import { CheckAgain, ToolPlace, withCommands } from './common';
import { toolHintText, type ToolStatus } from './tools';
import './settings.css';

interface Section {
  id: string;
  label: MessageKey;
}

const groups: { label: MessageKey; sections: Section[] }[] = [
  {
    label: 'settingsGroupPreferences',
    sections: [
      { id: 'appearance', label: 'settingsSectionAppearance' },
      { id: 'practice', label: 'settingsSectionPractice' },
      { id: 'keyboard', label: 'settingsSectionKeyboard' },
    ],
  },
  {
    label: 'settingsGroupTools',
    sections: [
      { id: 'tools', label: 'settingsSectionTools' },
      { id: 'speech', label: 'settingsSectionSpeech' },
      { id: 'ai', label: 'settingsSectionAi' },
      { id: 'translation', label: 'settingsSectionTranslation' },
      { id: 'dictionaries', label: 'settingsSectionDictionaries' },
    ],
  },
  { label: 'settingsGroupAbout', sections: [{ id: 'about', label: 'settingsSectionAbout' }] },
];

const allSections = groups.flatMap((g) => g.sections);

export function currentSection(section: string | undefined): string {
  return allSections.some((s) => s.id === section) ? section! : 'appearance';
}

export function SettingsScreen({ section, focus }: { section?: string; focus?: string }) {
  const current = currentSection(section);
  return (
    <div className="settings">
      <PageHeader title={t('navSettings')} />
      <div className="settings-layout">
        <nav className="settings-nav" aria-label={t('settingsSections')}>
          {groups.map((g) => (
            <div key={g.label} className="settings-nav-group">
              <h2 className="settings-nav-label">{t(g.label)}</h2>
              <ul>
                {g.sections.map((s) => (
                  <li key={s.id}>
                    <a href={routeHref('/settings?section=' + s.id)} aria-current={s.id === current ? 'page' : undefined}>{t(s.label)}</a>
                  </li>
                ))}
              </ul>
            </div>
          ))}
        </nav>
        <div className="settings-content">
          <SectionView id={current} focus={focus} />
        </div>
      </div>
    </div>
  );
}

function SectionView({ id, focus }: { id: string; focus?: string }) {
  switch (id) {
    case 'appearance':
      return <AppearanceSection />;
    case 'practice':
      return <PracticeSection />;
    case 'keyboard':
      return <KeyboardSection />;
    case 'tools':
      return <ToolsSection />;
    case 'speech':
      return <SpeechSection focus={focus} />;
    case 'dictionaries':
      return <DictionarySection />;
    case 'translation':
      return <TranslationSection />;
    case 'ai':
      return <AISection />;
    case 'about':
      return <AboutCard />;
    default:
      return <AppearanceSection />;
  }
}

function AppearanceSection() {
  return (
    <section className="card settings-card">
      <div className="settings-card-head">
        <h2>{t('settingsAppearanceTitle')}</h2>
        <span className="muted">{t('appearanceSaved')}</span>
      </div>
      <ThemePicker />
    </section>
  );
}

function PracticeSection() {
  const prefs = useStore(practicePrefs.store);
  return (
    <section className="card settings-card">
      <h2>{t('settingsSectionPractice')}</h2>
      <fieldset className="settings-field">
        <legend>{t('settingsAutoReplay')}</legend>
        <div className="segmented" role="radiogroup" aria-label={t('settingsAutoReplay')}>
          {autoReplayChoices.map((n) => (
            <label key={n} className={prefs.autoReplay === n ? 'segment is-on' : 'segment'}>
              <input type="radio" name="auto-replay" checked={prefs.autoReplay === n} onChange={() => practicePrefs.set('autoReplay', n)} />
              {n === 0 ? t('settingsAutoReplayOff') : t('settingsAutoReplayTimes', { count: n })}
            </label>
          ))}
        </div>
      </fieldset>
      <fieldset className="settings-field" disabled={prefs.autoReplay === 0}>
        <legend>{t('settingsReplayGap')}</legend>
        <div className="segmented" role="radiogroup" aria-label={t('settingsReplayGap')}>
          {replayGapChoices.map((ms) => (
            <label key={ms} className={prefs.replayGapMs === ms ? 'segment is-on' : 'segment'}>
              <input type="radio" name="replay-gap" checked={prefs.replayGapMs === ms} onChange={() => practicePrefs.set('replayGapMs', ms)} />
              {t('settingsSeconds', { seconds: ms / 1000 })}
            </label>
          ))}
        </div>
      </fieldset>
      <label className="check">
        <input type="checkbox" checked={prefs.manualGrade} onChange={(e) => practicePrefs.set('manualGrade', e.target.checked)} />
        {t('settingsManualGrade')}
      </label>
      <p className="muted settings-note">{t('settingsManualGradeNote')}</p>
      <label className="check">
        <input type="checkbox" checked={prefs.sound} onChange={(e) => practicePrefs.set('sound', e.target.checked)} />
        {t('settingsSound')}
      </label>
      <p className="muted settings-note">{t('settingsSoundNote')}</p>
    </section>
  );
}

function KeyboardSection() {
  const keymap = useKeymap();
  useStore(keymap.version);
  const [listening, setListening] = useState<string | null>(null);
  const [error, setError] = useState<{ id: string; text: string } | null>(null);
  const actions = keymap.actions();
  const labelOf = (id: string) => {
    const a = actions.find((x) => x.id === id);
    return a ? t(a.label) : id;
  };

  useEffect(() => {
    if (!listening) return undefined;
    const onKey = (e: KeyboardEvent) => {
      // No key has this value: it is the window's mark behind the keys typed before a quit, which
      // comes back to the window only when the page leaves it alone.
      if (e.key === 'Unidentified') return;
      e.preventDefault();
      e.stopImmediatePropagation();
      // A refusal explains a key of a change the user has now given up: it goes with the change.
      if (e.key === 'Escape') {
        setListening(null);
        setError(null);
        return;
      }
      const combo = comboFromEvent(e, keymap.mac);
      if (!combo) return;
      const r = keymap.set(listening, combo);
      if (r.ok) {
        setListening(null);
        setError(null);
        return;
      }
      const text =
        r.reason === 'conflict'
          ? t('settingsKeyConflict', { action: labelOf(r.with ?? '') })
          : r.reason === 'reserved'
            ? t('settingsKeyReserved')
            : t('settingsKeyNeedsModifier');
      setError({ id: listening, text });
    };
    // Capturing on the window runs ahead of the page's own key handling.
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  });

  return (
    <section className="card settings-card">
      <div className="settings-card-head">
        <h2>{t('settingsSectionKeyboard')}</h2>
        <button type="button" className="btn btn-quiet" onClick={() => shortcutsOpen.set(true)}>{t('shortcutsTitle')}</button>
      </div>
      <p className="muted">{t('settingsKeysIntro')}</p>
      <ul className="keys-list">
        {actions.map((a) => {
          const label = t(a.label);
          const bindings = keymap.bindings(a.id);
          const on = listening === a.id;
          return (
            <li key={a.id} className="keys-row">
              <span className="keys-label">{label}</span>
              <span className="keys-bindings">
                {on
                  ? t('settingsKeyListening')
                  : bindings.length === 0
                    ? t('settingsKeyUnset')
                    : bindings.map((c) => <KeyGroup key={c} combo={c} mac={keymap.mac} />)}
              </span>
              <span className="keys-actions">
                <button
                  type="button"
                  className="btn btn-quiet"
                  aria-pressed={on}
                  aria-label={`${t('settingsKeyChange')}: ${label}`}
                  onClick={() => {
                    setError(null);
                    setListening(on ? null : a.id);
                  }}
                  onBlur={() => {
                    if (listening !== a.id) return;
                    setListening(null);
                    setError(null);
                  }}
                >
                  {t('settingsKeyChange')}
                </button>
                {keymap.isCustomised(a.id) && (
                  <button
                    type="button"
                    className="btn btn-quiet"
                    aria-label={`${t('settingsKeyReset')}: ${label}`}
                    onClick={() => {
                      setError(null);
                      keymap.reset(a.id);
                    }}
                  >
                    {t('settingsKeyReset')}
                  </button>
                )}
              </span>
              {error?.id === a.id && <p className="keys-error" role="alert">{error.text}</p>}
            </li>
          );
        })}
      </ul>
      <button
        type="button"
        className="btn btn-quiet"
        onClick={() => {
          setListening(null);
          setError(null);
          keymap.resetAll();
        }}
      >
        {t('settingsKeysResetAll')}
      </button>
    </section>
  );
}

const downloadTools = new Set(['yt-dlp', 'ffmpeg']);

// yt-dlp problems that a newer yt-dlp fixes; the runtime ones need Deno or Node beside it.
const ytDlpRuntimeHints = new Set(['toolchain.js_runtime_missing', 'toolchain.runtime_unknown']);

export function ToolsSection({ load = (refresh) => (refresh ? api.toolchain.status(true) : api.toolchain.status()) as Promise<ToolStatus[]> }: {
  load?: (refresh: boolean) => Promise<ToolStatus[]>;
}) {
  // "Check again" probes the tools anew: the user has just installed or updated one.
  const refresh = useRef(false);
  const r = useResource(() => {
    const again = refresh.current;
    refresh.current = false;
    return load(again);
  });
  const tools = (Array.isArray(r.data) ? r.data : []).filter((x) => downloadTools.has(x.name));
  const ytDlp = tools.find((x) => x.name === 'yt-dlp' && !x.ok);
  const others = tools.filter((x) => !x.ok && x.name !== 'yt-dlp').map((x) => x.name);
  return (
    <section className="card settings-card">
      <div className="settings-card-head">
        <h2>{t('settingsToolsTitle')}</h2>
        <span className="tool-check">
          <CheckAgain
            loading={r.loading}
            failed={r.error !== undefined}
            onCheck={() => {
              refresh.current = true;
              r.reload();
            }}
          />
        </span>
      </div>
      {r.data === undefined && r.error && <ErrorPanel message={r.error} onRetry={r.reload} />}
      {r.data === undefined && !r.error && <p className="status-line" role="status">{t('commonLoading')}</p>}
      {r.data !== undefined && (
        <ul className="tool-rows">
          {tools.map((x) => (
            <li key={x.name} className="tool-row">
              <span className="tool-name">{x.name}</span>
              {x.ok ? (
                <Badge tone="ok">{t('toolReady')}</Badge>
              ) : x.found ? (
                <Badge tone="busy">{t('toolNeedsAttention')}</Badge>
              ) : (
                <Badge tone="bad">{t('toolNotFound')}</Badge>
              )}
              {x.version && <span className="muted">{t('toolVersion', { version: x.version })}</span>}
              {!x.ok && toolHintText(x.hint, x.minimum) && <span className="tool-hint muted">{toolHintText(x.hint, x.minimum)}</span>}
              <ToolPlace tool={x} />
            </li>
          ))}
        </ul>
      )}
      {ytDlp && (
        <ul className="tool-advice">
          {!ytDlpRuntimeHints.has(ytDlp.hint ?? '') && (
            <>
              <li>{withCommands(t('settingsToolsYtDlpNeeds'))}</li>
              <li>{withCommands(t('settingsToolsYtDlpPipx'))}</li>
              <li>{withCommands(t('settingsToolsYtDlpStandalone'))}</li>
            </>
          )}
          <li>{withCommands(t('settingsToolsJsRuntime'))}</li>
        </ul>
      )}
      {others.length > 0 && <p>{t('settingsToolsInstall', { tools: others.join(', ') })}</p>}
      {(ytDlp || others.length > 0) && <p>{t('settingsToolsNever')}</p>}
      <p className="muted settings-note">{t('settingsToolsNote')} {withCommands(t('toolSearchOrder'))}</p>
    </section>
  );
}
