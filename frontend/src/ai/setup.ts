// The AI set-up every AI view of the page shares: one record per page, and the wording that the
// result cards, the settings and the error toasts use alike.
import { t, type MessageKey } from '../i18n/i18n';
import { errorMessage, parseError } from '../stores/errors';

// The back end's default for an empty OpenAI-compatible base URL; a test keeps the two equal.
export const defaultOpenAIBaseURL = 'https://api.openai.com/v1';

export interface AIStatus {
  configured?: boolean;
  provider?: string;
  sends?: unknown;
  notes?: unknown;
  hasKey?: { anthropic?: boolean; openaiCompatible?: boolean };
  // "unavailable" when the system keyring cannot be reached: no key is stored then.
  keyring?: string;
  codex?: { found?: boolean; supported?: boolean; version?: string; path?: string };
}

export interface AISetup {
  status: AIStatus;
  config: Record<string, unknown>;
}

interface SetupApi {
  ai: { status: (...args: unknown[]) => Promise<unknown> };
  settings: { get: (...args: unknown[]) => Promise<unknown> };
}

// One promise for the whole page. A failure forgets it so that the next use asks again.
export function createAISetup(api: SetupApi) {
  let shared: Promise<AISetup> | null = null;
  const forget = () => {
    shared = null;
  };
  const load = (): Promise<AISetup> => {
    if (shared) return shared;
    const made: Promise<AISetup> = Promise.all([api.ai.status(false), api.settings.get()]).then(([status, config]) => ({
      status: (status ?? {}) as AIStatus,
      config: (config ?? {}) as Record<string, unknown>,
    }));
    shared = made;
    made.catch(() => {
      if (shared === made) shared = null;
    });
    return made;
  };
  return { load, forget };
}

const providerKeys: Record<string, MessageKey> = {
  '': 'aiProviderNone',
  anthropic: 'aiProviderAnthropic',
  'openai-compatible': 'aiProviderOpenAICompatible',
  'codex-cli': 'aiProviderCodex',
};

export const providerName = (provider: string): string => t(providerKeys[provider] ?? 'aiProviderNone');

const sendsKeys = new Set(['aiSendsOriginalSentence', 'aiSendsYourInput', 'aiSendsMistakes', 'aiSendsContext']);
const noteKeys = new Set(['aiNoteQuota', 'aiNoteCodexVersion', 'aiNoteAPIEndpoint']);

const known = (keys: unknown, allowed: ReadonlySet<string>) =>
  (Array.isArray(keys) ? keys : []).filter((k): k is MessageKey => typeof k === 'string' && allowed.has(k)).map((k) => t(k));

// Catalog keys from the back end, in order; unknown ones are skipped.
export const sendsItems = (status: AIStatus) => known(status.sends, sendsKeys);
export const noteItems = (status: AIStatus) => known(status.notes, noteKeys);

function hostOf(baseURL: string): string {
  try {
    const host = new URL(baseURL.trim()).host;
    if (host) return host;
  } catch {
    // not a URL: the vendor's host below
  }
  return new URL(defaultOpenAIBaseURL).host;
}

// "Sends {what} to {where}", or null without items or provider.
export function sendsLine(status: AIStatus, baseURL: string): string | null {
  const what = sendsItems(status);
  const provider = status.provider ?? '';
  if (what.length === 0 || !provider) return null;
  let where: string;
  if (provider === 'anthropic') where = t('aiProviderAnthropic');
  else if (provider === 'codex-cli') where = t('aiProviderCodex');
  else if (provider === 'openai-compatible') where = t('aiSendsWhereOpenAI', { host: hostOf(baseURL) });
  else return null;
  return t('aiSendsLine', { what: what.join(' · '), where });
}

export function aiErrorText(failure: unknown, provider: string): string {
  const { code } = parseError(failure);
  if (code === 'ai.auth' && provider === 'anthropic') return t('errorAiAuthAnthropic');
  // An API provider that is chosen reports a missing key as "not configured": the provider is
  // there, the key is what to add.
  if (code === 'ai.not_configured' && (provider === 'anthropic' || provider === 'openai-compatible')) {
    return t('aiKeyMissing', { provider: providerName(provider) });
  }
  return errorMessage(failure);
}
