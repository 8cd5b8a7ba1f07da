// Translation: profiles for a local Ollama or DeepL (add, select, test, delete, DeepL keys), the
// target language and the two switches, and clearing the translation cache.
import { useCallback, useEffect, useRef, useState } from 'react';
import { t, type MessageKey } from '../i18n/i18n';
import { codeMessage, errorMessage } from '../stores/errors';
import { ConfirmDialog, focusLost, pressable, useRefocus } from '../widgets/widgets';
import { isRecord, keyringDismissed, useSectionDeps, type SettingsDoc } from './common';

export interface TranslationProfile {
  id: string;
  name: string;
  kind: string;
  endpointPreset: string;
  endpoint: string;
  model: string;
  revision: number;
}

interface TranslationStatus {
  configured: boolean;
  profile?: TranslationProfile | null;
  reasonCode?: string;
}

export interface TestResult {
  code: string;
  checkedAt: number;
  profileId: string;
  profileRevision: number;
}

export const targetLanguages: readonly [string, MessageKey][] = [
  ['zh-Hans', 'settingsTranslationLangZhHans'],
  ['zh-Hant', 'settingsTranslationLangZhHant'],
  ['ja', 'settingsTranslationLangJa'],
  ['ko', 'settingsTranslationLangKo'],
  ['es', 'settingsTranslationLangEs'],
  ['fr', 'settingsTranslationLangFr'],
  ['de', 'settingsTranslationLangDe'],
];

const testTexts: Record<string, MessageKey> = {
  ok: 'settingsTranslationTestOk',
  unreachable: 'settingsTranslationTestUnreachable',
  timed_out: 'settingsTranslationTestTimedOut',
  cancelled: 'settingsTranslationTestCancelled',
  auth_failed: 'settingsTranslationTestAuthFailed',
  missing_key: 'settingsTranslationTestMissingKey',
  secret_unavailable: 'settingsTranslationTestSecretUnavailable',
  model_missing: 'settingsTranslationTestModelMissing',
  unsupported_model: 'settingsTranslationTestUnsupportedModel',
  rate_limited: 'settingsTranslationTestRateLimited',
  invalid_response: 'settingsTranslationTestInvalidResponse',
  limit_exceeded: 'settingsTranslationTestLimitExceeded',
};

export const testText = (code: string) => t(testTexts[code] ?? 'settingsTranslationTestFailed');

// 1 to 5 digits once trimmed, from 1 to 65,535.
export function validPort(text: string): boolean {
  const s = text.trim();
  if (!/^[0-9]{1,5}$/.test(s)) return false;
  const n = Number(s);
  return n >= 1 && n <= 65535;
}

const two = (n: number) => String(n).padStart(2, '0');
export function checkedTime(ms: number): string {
  const d = new Date(ms);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

function portOf(endpoint: string): string {
  const m = /:([0-9]+)\/*$/.exec(endpoint);
  return m ? m[1] : '';
}

interface Loaded {
  status: TranslationStatus;
  profiles: TranslationProfile[];
  doc: SettingsDoc;
  keys: Record<string, boolean | undefined>;
}

export function TranslationSection() {
  const { api, attempt, info } = useSectionDeps();
  const [data, setData] = useState<Loaded | null>(null);
  const [loadError, setLoadError] = useState('');
  const [results, setResults] = useState<Record<string, TestResult>>({});
  const [testing, setTesting] = useState<string | null>(null);
  // Typed keys stay in their fields alone, never in the page's state. A saved key leaves its field;
  // one that failed to save (a closed keyring prompt) stays for the next try.
  const keyFields = useRef(new Map<string, HTMLInputElement>());
  const [typed, setTyped] = useState<Record<string, boolean>>({});
  const [rowErrors, setRowErrors] = useState<Record<string, string>>({});
  // The profile whose key is being saved: the desktop may ask the user about its keyring first.
  const [savingKey, setSavingKey] = useState<string | null>(null);
  const [dismissed, setDismissed] = useState<string | null>(null);
  const [removing, setRemoving] = useState<TranslationProfile | null>(null);
  const [form, setForm] = useState({ kind: 'ollama', name: '', port: '11434', model: '', plan: 'free' });
  const [added, setAdded] = useState(false);
  const [addError, setAddError] = useState('');
  // An add on its way: a second click would make a second, identical profile.
  const [adding, setAdding] = useState(false);
  const addRuns = useRef(false);
  const requests = useRef(0);
  const shown = useRef(true);
  const sectionRef = useRef<HTMLElement>(null);
  // For the actions whose button is disabled while they run and after: Add profile, Turn off.
  const refocus = useRefocus();
  // After a profile is deleted its row is gone with the focus: the Delete button of the row now
  // in its place takes it (or of the last row, or the name field of the new profile).
  const [refocusRow, setRefocusRow] = useState<number | null>(null);
  useEffect(() => {
    if (refocusRow === null) return;
    setRefocusRow(null);
    const active = document.activeElement;
    if (active && active !== document.body) return;
    const rows = [...(sectionRef.current?.querySelectorAll<HTMLElement>('.profile-row') ?? [])];
    const row = rows[Math.min(refocusRow, rows.length - 1)];
    const target = row ? row.querySelector<HTMLButtonElement>('button[data-delete]') : sectionRef.current?.querySelector<HTMLInputElement>('.translation-add input[type="text"]');
    target?.focus();
  }, [refocusRow, data]);

  useEffect(() => {
    shown.current = true;
    return () => void (shown.current = false);
  }, []);

  const load = useCallback(async () => {
    const mine = ++requests.current;
    try {
      const [status, profiles, doc] = (await Promise.all([api.translation.status(), api.translation.profiles(), api.settings.get()])) as [
        TranslationStatus,
        TranslationProfile[],
        SettingsDoc,
      ];
      const list = Array.isArray(profiles) ? profiles : [];
      const deepl = list.filter((p) => p.kind === 'deepl');
      const flags = await Promise.allSettled(deepl.map((p) => api.translation.hasKey(p.id) as Promise<boolean>));
      const keys: Record<string, boolean | undefined> = {};
      deepl.forEach((p, i) => {
        const f = flags[i];
        keys[p.id] = f.status === 'fulfilled' ? f.value === true : undefined;
      });
      if (mine !== requests.current || !shown.current) return;
      setData({ status, profiles: list, doc, keys });
      setLoadError('');
    } catch (err) {
      if (mine === requests.current && shown.current) setLoadError(errorMessage(err));
    }
  }, [api]);

  useEffect(() => {
    void load();
  }, [load]);

  if (!data) {
    return (
      <section className="card settings-card">
        <h2>{t('settingsSectionTranslation')}</h2>
        {loadError && <p className="settings-alert" role="alert">{loadError}</p>}
      </section>
    );
  }

  const { status, profiles, doc, keys } = data;
  const inUse = status.profile ?? null;
  const options = isRecord(doc.translation) ? doc.translation : {};
  const target = typeof options.targetLang === 'string' ? options.targetLang : '';

  const select = async (id: string) => {
    const was = inUse?.id;
    await attempt(api.translation.selectProfile(id));
    setAdded(false);
    await load();
    // Turned off, its button is disabled: the choice of the profile that was in use takes the focus.
    if (id !== '') return;
    refocus(() => {
      const rows = [...(sectionRef.current?.querySelectorAll<HTMLElement>('.profile-row') ?? [])];
      return pressable(rows.find((r) => r.dataset.profile === was), 'input[type="radio"]') ?? pressable(sectionRef.current, '.profile-row input[type="radio"]');
    });
  };

  const saveKey = async (p: TranslationProfile) => {
    const field = keyFields.current.get(p.id);
    const key = field?.value ?? '';
    setRowErrors((e) => ({ ...e, [p.id]: '' }));
    setSavingKey(p.id);
    setDismissed(null);
    try {
      await api.translation.setKey(p.id, key);
      if (field) field.value = '';
      setTyped((k) => ({ ...k, [p.id]: false }));
    } catch (err) {
      // Closing the keyring prompt was the user's choice: said in the row, not as a failure.
      if (keyringDismissed(err)) setDismissed(p.id);
      else setRowErrors((e) => ({ ...e, [p.id]: errorMessage(err) }));
    } finally {
      setSavingKey(null);
    }
    await load();
    // Save key is disabled while it waits and once the saved key left the field: the key field
    // takes the focus rather than the page.
    if (shown.current && focusLost()) keyFields.current.get(p.id)?.focus();
  };

  const test = async (p: TranslationProfile) => {
    setTesting(p.id);
    setResults(({ [p.id]: _, ...rest }) => rest);
    setRowErrors((e) => ({ ...e, [p.id]: '' }));
    try {
      const r = (await api.translation.test(p.id)) as TestResult;
      if (shown.current) setResults((all) => ({ ...all, [p.id]: r }));
    } catch (err) {
      if (shown.current) setRowErrors((e) => ({ ...e, [p.id]: errorMessage(err) }));
    } finally {
      if (shown.current) setTesting(null);
    }
  };

  const changeOptions = async (patch: Record<string, unknown>) => {
    const next = { ...doc, translation: { ...options, ...patch } };
    const ok = await attempt(async () => {
      await api.settings.update(next);
      return true;
    });
    if (ok) await load();
  };

  const ollama = form.kind === 'ollama';
  const portWrong = ollama && !validPort(form.port);
  const canAdd = !adding && form.name.trim() !== '' && (!ollama || (form.model.trim() !== '' && !portWrong));
  const add = async () => {
    if (addRuns.current) return;
    if (portWrong) {
      setAddError(codeMessage('translation.invalid'));
      return;
    }
    const input = ollama
      ? { name: form.name.trim(), kind: 'ollama', endpointPreset: '', endpoint: 'http://127.0.0.1:' + form.port.trim(), model: form.model.trim() }
      : { name: form.name.trim(), kind: 'deepl', endpointPreset: form.plan, endpoint: '', model: '' };
    setAddError('');
    addRuns.current = true;
    setAdding(true);
    try {
      await api.translation.addProfile(input);
      setAdded(true);
      setForm((f) => ({ ...f, name: '', model: '' }));
    } catch (err) {
      setAddError(errorMessage(err));
      return;
    } finally {
      addRuns.current = false;
      setAdding(false);
      // The button is disabled while it adds, and stays so once the form is emptied: the focus
      // goes back to it, or to the name of the next profile.
      refocus(() => pressable(sectionRef.current?.querySelector('.translation-add'), '.settings-actions button')
        ?? pressable(sectionRef.current?.querySelector('.translation-add'), 'input[type="text"]'));
    }
    await load();
  };

  // With no profile chosen translation is simply off, which is what the user asked for by
  // turning it off; the reason codes speak of a chosen profile that cannot work yet.
  const statusLine = status.configured && inUse
    ? t('settingsTranslationOn', { name: inUse.name })
    : inUse && status.reasonCode ? codeMessage(status.reasonCode) : t('settingsTranslationOff');
  const destination = !inUse
    ? ''
    : inUse.kind === 'deepl'
      ? t('settingsTranslationSentDeepL', { host: inUse.endpoint.replace(/^https:\/\//, '') })
      : t('settingsTranslationSentOllama');

  return (
    <section className="card settings-card" ref={sectionRef}>
      <h2>{t('settingsSectionTranslation')}</h2>
      {loadError && <p className="settings-alert" role="alert">{loadError}</p>}
      <p>{statusLine}</p>
      {destination && <p className="muted settings-note-plain">{destination}</p>}

      <fieldset className="settings-field">
        <legend>{t('settingsTranslationProfiles')}</legend>
        {profiles.length === 0 && <p className="muted settings-note-plain">{t('settingsTranslationNoProfiles')}</p>}
        <ul className="profile-rows">
          {profiles.map((p) => {
            const r = results[p.id];
            const shownResult = r && r.profileId === p.id && r.profileRevision === p.revision ? r : undefined;
            const deepl = p.kind === 'deepl';
            const hasKey = keys[p.id];
            return (
              <li key={p.id} className="profile-row" data-profile={p.id}>
                <label className="check">
                  <input type="radio" name="translation-profile" aria-label={`${t('settingsTranslationUse')} ${p.name}`} checked={inUse?.id === p.id} onChange={() => void select(p.id)} />
                  <span className="profile-name">{p.name}</span>
                </label>
                <span className="muted">
                  {deepl
                    ? t('settingsTranslationDescDeepL', { plan: p.endpointPreset === 'pro' ? t('settingsTranslationPlanPro') : t('settingsTranslationPlanFree') })
                    : t('settingsTranslationDescOllama', { port: portOf(p.endpoint), model: p.model })}
                </span>
                {deepl && (
                  <div className="settings-actions">
                    <label className="settings-inline">
                      {t('settingsTranslationDeepLKey')}
                      <input
                        type="password"
                        autoComplete="off"
                        spellCheck={false}
                        ref={(el) => void (el ? keyFields.current.set(p.id, el) : keyFields.current.delete(p.id))}
                        onChange={(e) => setTyped((k) => ({ ...k, [p.id]: e.target.value !== '' }))}
                      />
                    </label>
                    <button type="button" className="btn" aria-busy={savingKey === p.id} disabled={!typed[p.id] || savingKey !== null} onClick={() => void saveKey(p)}>
                      {savingKey === p.id ? t('settingsSecretWaiting') : t('settingsSecretSave')}
                    </button>
                    <button
                      type="button"
                      className="btn btn-quiet"
                      disabled={hasKey !== true}
                      onClick={async () => {
                        await attempt(api.translation.clearKey(p.id));
                        await load();
                        // Remove key is disabled now: the key field beside it takes the focus.
                        if (shown.current && (!document.activeElement || document.activeElement === document.body)) keyFields.current.get(p.id)?.focus();
                      }}
                    >
                      {t('settingsSecretRemove')}
                    </button>
                    {hasKey !== undefined && <span className="muted">{hasKey ? t('settingsSecretSaved') : t('settingsSecretNone')}</span>}
                    {hasKey === undefined && <span className="field-error">{t('settingsTranslationKeyUnknown')}</span>}
                  </div>
                )}
                <div className="settings-actions">
                  <button type="button" className="btn btn-quiet" aria-busy={testing === p.id} disabled={testing !== null} onClick={() => void test(p)}>
                    {testing === p.id ? t('settingsTesting') : t('settingsTestConnection')}
                  </button>
                  <button type="button" className="btn btn-quiet" data-delete onClick={() => setRemoving(p)}>{t('settingsTranslationDelete')}</button>
                </div>
                {savingKey === p.id && <p className="settings-note-plain" role="status">{t('settingsSecretWaitingNote')}</p>}
                {dismissed === p.id && <p className="settings-note-plain" role="status">{t('errorKeyringDismissed')}</p>}
                {rowErrors[p.id] && <p className="field-error" role="alert">{rowErrors[p.id]}</p>}
                {shownResult && (
                  <p className="settings-note-plain" role="status">
                    {testText(shownResult.code)} <span className="muted">{t('settingsTranslationChecked', { time: checkedTime(shownResult.checkedAt) })}</span>
                  </p>
                )}
              </li>
            );
          })}
        </ul>
        <div className="settings-actions">
          <button type="button" className="btn btn-quiet" disabled={!inUse} onClick={() => void select('')}>{t('settingsTranslationTurnOff')}</button>
        </div>
      </fieldset>

      <fieldset className="settings-field translation-add">
        <legend>{ollama ? t('settingsTranslationAddOllama') : t('settingsTranslationAddDeepL')}</legend>
        <div className="segmented" role="radiogroup" aria-label={t('settingsTranslationKind')}>
          {(['ollama', 'deepl'] as const).map((k) => (
            <label key={k} className={form.kind === k ? 'segment is-on' : 'segment'}>
              <input type="radio" name="translation-kind" checked={form.kind === k} onChange={() => setForm((f) => ({ ...f, kind: k }))} />
              {k === 'ollama' ? t('settingsTranslationOllama') : t('settingsTranslationDeepL')}
            </label>
          ))}
        </div>
        <label className="settings-inline">
          {t('settingsTranslationName')}
          <input type="text" maxLength={128} value={form.name} onChange={(e) => setForm((f) => ({ ...f, name: e.target.value }))} />
        </label>
        {ollama ? (
          <>
            <label className="settings-inline">
              {t('settingsTranslationPort')}
              <input
                type="text"
                inputMode="numeric"
                value={form.port}
                aria-invalid={portWrong}
                aria-describedby={portWrong ? 'translation-port-error' : undefined}
                onChange={(e) => setForm((f) => ({ ...f, port: e.target.value }))}
              />
            </label>
            {portWrong && <p id="translation-port-error" className="field-error">{t('settingsTranslationPortInvalid')}</p>}
            <label className="settings-inline">
              {t('settingsTranslationModel')}
              <input type="text" value={form.model} onChange={(e) => setForm((f) => ({ ...f, model: e.target.value }))} />
            </label>
          </>
        ) : (
          <div className="segmented" role="radiogroup" aria-label={t('settingsTranslationPlan')}>
            {(['free', 'pro'] as const).map((plan) => (
              <label key={plan} className={form.plan === plan ? 'segment is-on' : 'segment'}>
                <input type="radio" name="translation-plan" checked={form.plan === plan} onChange={() => setForm((f) => ({ ...f, plan }))} />
                {plan === 'pro' ? t('settingsTranslationPlanPro') : t('settingsTranslationPlanFree')}
              </label>
            ))}
          </div>
        )}
        <div className="settings-actions">
          <button type="button" className="btn" aria-busy={adding} disabled={!canAdd} onClick={() => void add()}>{t('settingsTranslationAdd')}</button>
          {added && <span role="status">{t('settingsTranslationAdded')}</span>}
        </div>
        {addError && <p className="settings-alert" role="alert">{addError}</p>}
        <p className="muted settings-note-plain">{t('settingsTranslationNoEdit')}</p>
      </fieldset>

      <label className="settings-inline">
        {t('settingsTranslationTarget')}
        <select value={target} onChange={(e) => void changeOptions({ targetLang: e.target.value })}>
          {targetLanguages.map(([code, label]) => (
            <option key={code} value={code}>{t(label)}</option>
          ))}
          {!targetLanguages.some(([code]) => code === target) && <option value={target}>{target}</option>}
        </select>
      </label>
      <label className="check">
        <input type="checkbox" checked={options.autoAfterCheck === true} onChange={(e) => void changeOptions({ autoAfterCheck: e.target.checked })} />
        {t('settingsTranslationAuto')}
      </label>
      <label className="check">
        <input type="checkbox" checked={options.sendContext === true} onChange={(e) => void changeOptions({ sendContext: e.target.checked })} />
        {t('settingsTranslationContext')}
      </label>
      <p className="muted settings-note">{t('settingsTranslationContextNote')}</p>
      <div className="settings-actions">
        <button
          type="button"
          className="btn btn-quiet"
          onClick={async () => {
            const ok = await attempt(async () => {
              await api.translation.clearCache();
              return true;
            });
            if (ok) info(t('settingsTranslationCacheCleared'));
          }}
        >
          {t('settingsTranslationClearCache')}
        </button>
        <span className="muted">{t('settingsTranslationCacheNote')}</span>
      </div>

      <ConfirmDialog
        open={removing !== null}
        title={t('settingsTranslationDeleteTitle', { name: removing?.name ?? '' })}
        body={t('settingsTranslationDeleteBody')}
        confirmLabel={t('settingsTranslationDelete')}
        onConfirm={async () => {
          const p = removing;
          setRemoving(null);
          if (!p) return;
          const at = profiles.findIndex((x) => x.id === p.id);
          await attempt(api.translation.removeProfile(p.id));
          await load();
          setRefocusRow(at);
        }}
        onCancel={() => setRemoving(null)}
      />
    </section>
  );
}
