// AI explanations: the provider, its model, address and agent path, the API key in the system
// keychain, what is sent where, and a connection test of the saved set-up.
import { useEffect, useId, useRef, useState, type ReactNode } from 'react';
import { aiErrorText, noteItems, providerName, sendsItems, type AIStatus } from '../ai/setup';
import { t, type MessageKey } from '../i18n/i18n';
import { forgetAISetup } from '../page';
import { parseError } from '../stores/errors';
import { keyringDismissed, useSectionDeps, type SettingsDoc } from './common';
import { focusLost } from '../widgets/widgets';

export const providers = ['', 'anthropic', 'openai-compatible', 'codex-cli'] as const;
type Provider = (typeof providers)[number];

interface Form {
  provider: Provider;
  model: string;
  baseURL: string;
  legacyMaxTokens: boolean;
  codexPath: string;
}

const shows = {
  model: (p: Provider) => p !== '',
  modelRequired: (p: Provider) => p === 'anthropic' || p === 'openai-compatible',
  baseURL: (p: Provider) => p === 'anthropic' || p === 'openai-compatible',
  legacy: (p: Provider) => p === 'openai-compatible',
  key: (p: Provider) => p === 'anthropic' || p === 'openai-compatible',
  codexPath: (p: Provider) => p === 'codex-cli',
};

const secretName = (p: Provider) => (p === 'anthropic' ? 'ai.anthropic' : 'ai.openai-compatible');

const str = (v: unknown) => (typeof v === 'string' ? v : '');

export function formOf(doc: SettingsDoc): Form {
  const p = str(doc.aiProvider);
  return {
    provider: (providers as readonly string[]).includes(p) ? (p as Provider) : '',
    model: str(doc.aiModel),
    baseURL: str(doc.aiBaseURL),
    legacyMaxTokens: doc.aiLegacyMaxTokens === true,
    codexPath: str(doc.aiCodexPath),
  };
}

const modelPattern = /^[A-Za-z0-9._:/][A-Za-z0-9._:/-]*$/;

// The note under the model field: '' when fine; `blocks` when saving must wait.
export function modelProblem(model: string, provider: Provider): { text: string; blocks: boolean } {
  const m = model.trim();
  if (m === '') return { text: '', blocks: shows.modelRequired(provider) };
  if (m.length > 128 || !modelPattern.test(m)) return { text: t('settingsAiModelInvalid'), blocks: true };
  return { text: '', blocks: false };
}

// What to enter: the APIs need a model name, the agent has a default of its own. The example
// names are kept whole on one line: a break at their hyphens would read as two names.
function modelHint(provider: Provider, model: string): ReactNode {
  const names = (key: MessageKey, examples: Record<string, MessageKey>) => {
    const marks = Object.fromEntries(Object.keys(examples).map((k, i) => [k, `\u0000${i}\u0000`]));
    return t(key, marks).split('\u0000').map((part, i) => {
      if (i % 2 === 0) return part;
      const name = t(Object.values(examples)[Number(part)]);
      return <code key={i} className="model-example">{name}</code>;
    });
  };
  if (provider === 'anthropic') return names('settingsAiModelHintAnthropic', { model: 'settingsAiModelExampleAnthropic' });
  if (provider === 'openai-compatible') {
    return names('settingsAiModelHintOpenAICompatible', { model: 'settingsAiModelExampleOpenAICompatible', local: 'settingsAiModelExampleLocal' });
  }
  return provider === 'codex-cli' && model.trim() === '' ? t('settingsAiModelDefault') : '';
}

const loopbackHosts = new Set(['127.0.0.1', 'localhost', '[::1]']);

export function baseURLValid(text: string): boolean {
  const s = text.trim();
  if (s === '') return true;
  if (s.includes('?') || s.includes('#')) return false;
  let url: URL;
  try {
    url = new URL(s);
  } catch {
    return false;
  }
  if (url.username !== '' || url.password !== '') return false;
  if (url.protocol === 'https:') return url.hostname !== '';
  return url.protocol === 'http:' && loopbackHosts.has(url.hostname);
}

export function codexPathValid(text: string): boolean {
  const s = text.trim();
  return s === '' || s.startsWith('/') || /^[A-Za-z]:[\\/]/.test(s);
}

// The document to send: the form's values only where the chosen provider shows the field.
export function savedDoc(doc: SettingsDoc, form: Form): SettingsDoc {
  const p = form.provider;
  const next: SettingsDoc = { ...doc, aiProvider: p };
  if (shows.model(p)) next.aiModel = form.model.trim();
  if (shows.baseURL(p)) next.aiBaseURL = form.baseURL.trim();
  if (shows.legacy(p)) next.aiLegacyMaxTokens = form.legacyMaxTokens;
  if (shows.codexPath(p)) next.aiCodexPath = form.codexPath.trim();
  return next;
}

function sameAsSaved(form: Form, doc: SettingsDoc): boolean {
  const saved = formOf(doc);
  return (
    form.provider === saved.provider &&
    form.legacyMaxTokens === saved.legacyMaxTokens &&
    form.model.trim() === saved.model.trim() &&
    form.baseURL.trim() === saved.baseURL.trim() &&
    form.codexPath.trim() === saved.codexPath.trim()
  );
}

// What the back end says is sent for a provider (its status tells only of the saved one): the
// list shown while another provider is chosen on screen and not saved yet.
export function sentFor(provider: Provider): AIStatus {
  if (provider === '') return { sends: [], notes: [] };
  return {
    sends: ['aiSendsOriginalSentence', 'aiSendsYourInput', 'aiSendsMistakes', 'aiSendsContext'],
    notes: ['aiNoteQuota', provider === 'codex-cli' ? 'aiNoteCodexVersion' : 'aiNoteAPIEndpoint'],
  };
}

// The unsaved form, kept while the user is on another section or screen: back here it shows
// again, as long as the saved settings it was made over have not changed meanwhile.
let draft: { form: Form; over: Form } | null = null;

export function TEST_forgetAIDraft() {
  draft = null;
}

const sameForm = (a: Form, b: Form) =>
  a.provider === b.provider && a.legacyMaxTokens === b.legacyMaxTokens && a.model === b.model && a.baseURL === b.baseURL && a.codexPath === b.codexPath;

type TestState = { kind: 'idle' } | { kind: 'running'; rev: number } | { kind: 'ok'; rev: number } | { kind: 'failed'; rev: number; text: string };

export function AISection({ forget = forgetAISetup }: { forget?: () => void }) {
  const { api, reportError } = useSectionDeps();
  const [doc, setDoc] = useState<SettingsDoc | null>(null);
  const [form, setForm] = useState<Form | null>(null);
  const [status, setStatus] = useState<AIStatus | null>(null);
  const [rev, setRev] = useState(0);
  const [saved, setSaved] = useState(false);
  const [refused, setRefused] = useState(false);
  // The typed key stays in the field alone, never in the page's state. It is emptied once it is
  // saved or the provider changes; a save that fails (a closed keyring prompt) keeps it for the
  // next try.
  const keyRef = useRef<HTMLInputElement>(null);
  const [keyFilled, setKeyFilled] = useState(false);
  const [keyBusy, setKeyBusy] = useState(false);
  // Saving may wait on the desktop, which can ask the user to create or unlock a keyring first.
  const [keyWaiting, setKeyWaiting] = useState(false);
  const [keyDismissed, setKeyDismissed] = useState(false);
  const [checking, setChecking] = useState(false);
  const modelNoteId = useId();
  const saveNoteId = useId();
  const [test, setTest] = useState<TestState>({ kind: 'idle' });
  const shown = useRef(true);

  const readStatus = async (recheck = false) => {
    try {
      const s = (await api.ai.status(recheck)) as AIStatus;
      if (shown.current) setStatus(s ?? {});
    } catch (err) {
      reportError(err);
    }
  };

  useEffect(() => {
    shown.current = true;
    api.settings.get().then(
      (d) => {
        if (!shown.current) return;
        const value = (d ?? {}) as SettingsDoc;
        setDoc(value);
        const kept = draft && sameForm(draft.over, formOf(value)) ? draft.form : null;
        setForm(kept ?? formOf(value));
        if (kept) setRev((r) => r + 1);
      },
      (err: unknown) => reportError(err),
    );
    void readStatus();
    return () => void (shown.current = false);
    // Loaded once when the section is shown.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    if (!doc || !form) return;
    draft = sameAsSaved(form, doc) ? null : { form, over: formOf(doc) };
  }, [doc, form]);

  if (!doc || !form) {
    return (
      <section className="card settings-card">
        <h2>{t('settingsAiTitle')}</h2>
      </section>
    );
  }

  const p = form.provider;
  const model = shows.model(p) ? modelProblem(form.model, p) : { text: '', blocks: false };
  const urlOk = !shows.baseURL(p) || baseURLValid(form.baseURL);
  const pathOk = !shows.codexPath(p) || codexPathValid(form.codexPath);
  const canSave = !model.blocks && urlOk && pathOk;
  // Why Save waits: a missing model has no note of its own at its field; the other fields say
  // what is wrong beside them.
  const saveBlock = canSave ? '' : model.blocks && model.text === '' ? t('settingsAiSaveNeedsModel') : t('settingsAiSaveNeedsFix');
  const unchanged = sameAsSaved(form, doc);
  const hasKey = p === 'anthropic' ? status?.hasKey?.anthropic === true : p === 'openai-compatible' ? status?.hasKey?.openaiCompatible === true : false;

  const clearKey = () => {
    if (keyRef.current) keyRef.current.value = '';
    setKeyFilled(false);
  };

  const edit = (patch: Partial<Form>) => {
    setForm({ ...form, ...patch });
    setSaved(false);
    setRefused(false);
    setRev((r) => r + 1);
  };

  const save = async () => {
    const next = savedDoc(doc, form);
    try {
      await api.settings.update(next);
    } catch (err) {
      if (parseError(err).code === 'invalid.argument') setRefused(true);
      else reportError(err);
      return;
    }
    if (!shown.current) return;
    setDoc(next);
    setForm(formOf(next));
    setSaved(true);
    setRefused(false);
    setRev((r) => r + 1);
    forget();
    await readStatus();
  };

  const setSecret = async (value: string) => {
    setKeyBusy(true);
    setKeyWaiting(value !== '');
    setKeyDismissed(false);
    try {
      await api.settings.setSecret(secretName(p), value);
      if (value !== '') clearKey();
    } catch (err) {
      // Closing the keyring prompt was the user's choice: said beside the key, not as a failure.
      if (keyringDismissed(err)) setKeyDismissed(true);
      else reportError(err);
    } finally {
      setKeyBusy(false);
      setKeyWaiting(false);
    }
    setRev((r) => r + 1);
    forget();
    await readStatus();
    // Save key is disabled once the saved key left the field, Remove key once no key is left, and
    // the focus would fall to the page: the key field beside them takes it.
    if (shown.current && focusLost()) keyRef.current?.focus();
  };

  const runTest = async () => {
    const at = rev;
    setTest({ kind: 'running', rev: at });
    try {
      await api.ai.testProvider();
      if (shown.current) setTest({ kind: 'ok', rev: at });
    } catch (err) {
      const text = aiErrorText(err, p) + (parseError(err).code === 'ai.not_logged_in' ? ' ' + t('settingsAiCodexLogin') : '');
      if (shown.current) setTest({ kind: 'failed', rev: at, text });
    }
  };

  const codex = status?.codex;
  const codexLine = !codex
    ? ''
    : codex.found && codex.supported
      ? `${t('settingsAiCodexFound', { version: codex.version ?? '' })} · ${t('settingsAiCodexSupported')}`
      : codex.found
        ? t('settingsAiCodexUnsupported', { version: codex.version ?? '' })
        : t('settingsAiCodexMissing');
  // The provider on screen, saved or not: the list is about the choice the user sees.
  const sent = status && (status.provider ?? '') === p ? status : status ? sentFor(p) : null;
  const sends = sent ? sendsItems(sent) : [];
  const notes = sent ? noteItems(sent) : [];
  const testRunning = test.kind === 'running';
  const result = test.kind !== 'idle' && test.kind !== 'running' && test.rev === rev ? test : null;

  return (
    <section className="card settings-card">
      <h2>{t('settingsAiTitle')}</h2>
      <fieldset className="settings-field">
        <legend>{t('settingsAiProvider')}</legend>
        <div className="ai-providers" role="radiogroup" aria-label={t('settingsAiProvider')}>
          {providers.map((x) => (
            <label key={x || 'none'} className="check">
              <input
                type="radio"
                name="ai-provider"
                checked={p === x}
                onChange={() => {
                  // A key typed for one provider is never saved as another's.
                  clearKey();
                  setKeyDismissed(false);
                  edit({ provider: x });
                }}
              />
              {providerName(x)}
            </label>
          ))}
        </div>
      </fieldset>

      {shows.model(p) && (
        <div className="settings-inline">
          <label className="settings-inline">
            {t('settingsAiModel')}
            <input type="text" autoComplete="off" spellCheck={false} value={form.model} aria-invalid={model.text ? true : undefined} aria-describedby={modelNoteId} onChange={(e) => edit({ model: e.target.value })} />
          </label>
          <span id={modelNoteId} className={model.text ? 'field-error' : 'muted settings-hint'}>
            {model.text || modelHint(p, form.model)}
          </span>
        </div>
      )}
      {shows.baseURL(p) && (
        <div className="settings-inline">
          <label className="settings-inline">
            {t('settingsAiBaseURL')}
            <input type="text" inputMode="url" autoComplete="off" spellCheck={false} value={form.baseURL} aria-invalid={urlOk ? undefined : true} onChange={(e) => edit({ baseURL: e.target.value })} />
          </label>
          <span className={urlOk ? 'muted settings-hint' : 'field-error'}>{urlOk ? t('settingsAiBaseURLDefault') : t('settingsAiBaseURLInvalid')}</span>
          {form.baseURL.trim() !== '' && <span className="settings-warning">{t('aiNoteAPIEndpoint')}</span>}
        </div>
      )}
      {shows.legacy(p) && (
        <>
          <label className="check">
            <input type="checkbox" checked={form.legacyMaxTokens} onChange={(e) => edit({ legacyMaxTokens: e.target.checked })} />
            {t('settingsAiLegacy')}
          </label>
          <p className="muted settings-note">{t('settingsAiLegacyNote')}</p>
        </>
      )}
      {shows.codexPath(p) && (
        <div className="settings-inline">
          <label className="settings-inline">
            {t('settingsAiCodexPath')}
            <input type="text" autoComplete="off" spellCheck={false} value={form.codexPath} aria-invalid={pathOk ? undefined : true} onChange={(e) => edit({ codexPath: e.target.value })} />
          </label>
          <span className={pathOk ? 'muted settings-hint' : 'field-error'}>{pathOk ? t('settingsAiCodexPathNote') : t('settingsAiCodexPathInvalid')}</span>
        </div>
      )}
      {shows.codexPath(p) && (
        <div className="settings-actions">
          <span className="settings-note-plain">{codexLine}</span>
          <button
            type="button"
            className="btn btn-quiet"
            aria-busy={checking}
            disabled={checking}
            onClick={async () => {
              setChecking(true);
              await readStatus(true);
              if (shown.current) setChecking(false);
              forget();
            }}
          >
            {checking ? t('settingsAiChecking') : t('settingsToolsCheck')}
          </button>
        </div>
      )}

      {refused && <p className="settings-alert" role="alert">{t('settingsAiRefused')}</p>}
      <div className="settings-actions">
        <button type="button" className="btn" disabled={!canSave} aria-describedby={saveBlock ? saveNoteId : undefined} onClick={() => void save()}>
          {t('settingsAiSave')}
        </button>
        {saveBlock && <span id={saveNoteId} className="muted">{saveBlock}</span>}
        {!saveBlock && !unchanged && <span className="muted">{t('settingsAiUnsaved')}</span>}
        {saved && <span role="status">{t('settingsAiSaved')}</span>}
      </div>

      {shows.key(p) && (
        <div className="settings-field">
          <label className="settings-inline">
            {t('settingsAiKey')}
            <input ref={keyRef} type="password" autoComplete="off" spellCheck={false} onChange={(e) => setKeyFilled(e.target.value !== '')} />
          </label>
          <div className="settings-actions">
            <button type="button" className="btn" aria-busy={keyWaiting} disabled={keyBusy || !keyFilled} onClick={() => void setSecret(keyRef.current?.value ?? '')}>
              {keyWaiting ? t('settingsSecretWaiting') : t('settingsSecretSave')}
            </button>
            <button type="button" className="btn btn-quiet" disabled={keyBusy || !hasKey} onClick={() => void setSecret('')}>{t('settingsSecretRemove')}</button>
          </div>
          {keyWaiting && <p className="settings-note-plain" role="status">{t('settingsSecretWaitingNote')}</p>}
          {keyDismissed && <p className="settings-note-plain" role="status">{t('errorKeyringDismissed')}</p>}
          <p className="muted settings-note-plain">
            {hasKey ? t('settingsSecretSaved') : t('settingsSecretNone')} · {t('settingsAiKeyNote')}
          </p>
          {status?.keyring === 'unavailable' && <p className="field-error settings-note-plain">{t('errorKeyringUnavailable')}</p>}
        </div>
      )}

      <div className="settings-field">
        <h3 className="settings-subhead">{t('settingsAiWhatIsSent')}</h3>
        {sends.length > 0 ? (
          <ul className="ai-sends">
            {sends.map((s) => <li key={s}>{s}</li>)}
          </ul>
        ) : (
          <p className="muted settings-note-plain">{t('settingsAiNothingSent')}</p>
        )}
        {notes.map((n) => <p key={n} className="muted settings-note-plain">{n}</p>)}
      </div>

      {p && (
        <div className="settings-field">
          <div className="settings-actions">
            <button type="button" className="btn btn-quiet" aria-busy={testRunning} disabled={!unchanged || testRunning} onClick={() => void runTest()}>
              {testRunning ? t('settingsTesting') : t('settingsTestConnection')}
            </button>
            <span className="muted">{unchanged ? t('settingsAiQuota') : t('settingsAiSaveFirst')}</span>
          </div>
          {result?.kind === 'ok' && <p className="settings-note-plain" role="status">{t('settingsAiWorks')}</p>}
          {result?.kind === 'failed' && <p className="field-error" role="alert">{result.text}</p>}
        </div>
      )}

      <div className="settings-field">
        <h3 className="settings-subhead">{t('settingsAiOtherWays')}</h3>
        <p className="muted settings-note-plain">{t('settingsAiCopyPrompt')}</p>
        <p className="muted settings-note-plain">{t('settingsAiSkill')}</p>
      </div>
    </section>
  );
}
