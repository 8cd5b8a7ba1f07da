import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it, vi } from 'vitest';
import { aiErrorText, createAISetup, defaultOpenAIBaseURL, noteItems, providerName, sendsItems, sendsLine } from './setup';

const allSends = ['aiSendsOriginalSentence', 'aiSendsYourInput', 'aiSendsMistakes', 'aiSendsContext'];

describe('shared AI set-up', () => {
  it('is asked once, forgotten on failure and on request', async () => {
    const status = vi.fn().mockRejectedValueOnce(new Error('internal: x')).mockResolvedValue({ configured: true, provider: 'anthropic' });
    const get = vi.fn().mockResolvedValue({ aiBaseURL: '' });
    const setup = createAISetup({ ai: { status }, settings: { get } });
    await expect(setup.load()).rejects.toThrow();
    const a = setup.load();
    expect(setup.load()).toBe(a);
    expect((await a).status.provider).toBe('anthropic');
    expect(status).toHaveBeenCalledTimes(2);
    expect(status).toHaveBeenLastCalledWith(false);
    setup.forget();
    await setup.load();
    expect(status).toHaveBeenCalledTimes(3);
  });

  it('does not let a late failure of a forgotten promise drop the newer one', async () => {
    let fail!: (e: Error) => void;
    const status = vi.fn()
      .mockReturnValueOnce(new Promise((_, reject) => { fail = reject; }))
      .mockResolvedValue({ provider: '' });
    const setup = createAISetup({ ai: { status }, settings: { get: vi.fn().mockResolvedValue({}) } });
    const first = setup.load();
    setup.forget();
    const second = setup.load();
    fail(new Error('internal: late'));
    await expect(first).rejects.toThrow();
    expect(setup.load()).toBe(second);
  });
});

describe('AI wording', () => {
  it.each([
    ['anthropic', '', 'Sends Original sentence · Your submitted answer · Mistakes found by local analysis · Previous and next sentences to Anthropic API'],
    ['codex-cli', '', 'to Codex CLI'],
    ['openai-compatible', ' http://127.0.0.1:8080/v1 ', 'to OpenAI-compatible API · 127.0.0.1:8080'],
    ['openai-compatible', '', 'to OpenAI-compatible API · api.openai.com'],
    ['openai-compatible', 'not a url', 'to OpenAI-compatible API · api.openai.com'],
  ])('sends line for %s %j', (provider, base, tail) => {
    expect(sendsLine({ provider, sends: allSends }, base)).toContain(tail);
  });

  it('has no sends line without items or provider, and skips unknown keys', () => {
    expect(sendsLine({ provider: 'anthropic', sends: [] }, '')).toBeNull();
    expect(sendsLine({ provider: '', sends: allSends }, '')).toBeNull();
    expect(sendsItems({ sends: ['aiSendsContext', 'somethingElse', 7] })).toEqual(['Previous and next sentences']);
    expect(noteItems({ notes: ['aiNoteQuota', 'aiSendsContext'] })).toHaveLength(1);
  });

  it('names providers', () => {
    expect(['', 'anthropic', 'openai-compatible', 'codex-cli', 'other'].map(providerName)).toEqual([
      'None', 'Anthropic API', 'OpenAI-compatible API', 'Codex CLI', 'None',
    ]);
  });

  it('gives the workspace-key text only for an Anthropic auth failure', () => {
    const auth = new Error('ai.auth: 401');
    expect(aiErrorText(auth, 'anthropic')).toMatch(/workspace-scoped key/);
    expect(aiErrorText(auth, 'openai-compatible')).toMatch(/Check your provider credentials/);
    expect(aiErrorText(new Error('ai.timeout: slow'), 'anthropic')).toMatch(/too long/);
  });

  it('uses the same default endpoint as the back end', () => {
    const header = readFileSync(resolve(__dirname, '../../../src/ai/apiprovider/apiprovider.h'), 'utf8');
    expect(header).toContain(`DefaultOpenAIURL = "${defaultOpenAIBaseURL}"`);
  });
});
