import { afterEach, describe, expect, test } from 'vitest';
import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import { renderView } from '../library/testing';
import { FakeBridge } from '../test/fakeBridge';
import { AISection, baseURLValid, codexPathValid, modelProblem, TEST_forgetAIDraft } from './AISection';

afterEach(() => {
  cleanup();
  TEST_forgetAIDraft();
});
const settle = () => act(async () => {});

describe('AI field rules', () => {
  test.each([
    ['claude-sonnet-9', 'anthropic', 'ok'],
    ['org/model:latest', 'openai-compatible', 'ok'],
    ['-x', 'anthropic', 'refused'],
    ['a'.repeat(128), 'anthropic', 'ok'],
    ['a'.repeat(129), 'anthropic', 'refused'],
    ['has space', 'codex-cli', 'refused'],
    ['', 'anthropic', 'blocks'],
    ['', 'openai-compatible', 'blocks'],
    ['  ', 'codex-cli', 'ok'],
  ] as const)('model %j for %s: %s', (model, provider, want) => {
    const r = modelProblem(model, provider);
    expect(r.text === '' ? (r.blocks ? 'blocks' : 'ok') : 'refused').toBe(want);
  });

  test.each([
    ['', true],
    ['https://gateway.example/v1', true],
    ['http://localhost:8080/v1', true],
    ['http://127.0.0.1:11434', true],
    ['http://[::1]:9000/api', true],
    ['http://example.com/v1', false],
    ['http://localhost.example.com', false],
    ['https://user@gateway.example', false],
    ['https://u:p@gateway.example', false],
    ['https://gateway.example/v1?x=1', false],
    ['https://gateway.example/v1#frag', false],
    ['ftp://gateway.example', false],
    ['gateway.example', false],
  ])('base URL %j accepted: %s', (url, ok) => expect(baseURLValid(url)).toBe(ok));

  test.each([
    ['', true],
    ['/usr/local/bin/codex', true],
    ['C:\\tools\\codex.exe', true],
    ['c:/tools/codex', true],
    ['codex', false],
    ['./codex', false],
  ])('agent path %j accepted: %s', (path, ok) => expect(codexPathValid(path)).toBe(ok));
});

const stored = { aiProvider: 'anthropic', aiModel: 'claude-x', aiBaseURL: 'https://proxy.example', aiLegacyMaxTokens: false, aiCodexPath: '', rate: 1 };

function backend(doc: Record<string, unknown> = stored) {
  return new FakeBridge()
    .reply('Settings.Get', { result: doc })
    .reply('AI.Status', { result: { provider: doc.aiProvider, hasKey: { anthropic: true, openaiCompatible: false }, sends: ['aiSendsOriginalSentence', 'aiSendsYourInput'], notes: ['aiNoteQuota'], codex: { found: true, supported: true, version: '0.167.1' } } })
    .reply('Settings.Update', { result: null })
    .reply('Settings.SetSecret', { result: null });
}

const field = (name: string) => screen.getByRole('textbox', { name }) as HTMLInputElement;
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;

describe('AI section', () => {
  // The note the model field is described by: what to enter for the chosen provider, until the
  // text typed is not a model name.
  test.each([
    ['Anthropic API', 'claude-x', 'The model\'s name as the API lists it, for example claude-sonnet-4-5.'],
    ['OpenAI-compatible API', '', 'The model\'s name as your service lists it, for example gpt-4o-mini, or llama3.1:8b on a local server.'],
    ['Codex CLI', '', 'Leave empty to use the default model.'],
    ['Codex CLI', 'gpt-5-codex', ''],
    ['Anthropic API', '-x', 'Use 1–128 letters, digits or . _ : / - and do not start with “-”.'],
  ])('the model field for %s holding %j reads %j', async (provider, model, note) => {
    renderView(<AISection forget={() => {}} />, backend());
    await settle();
    fireEvent.click(screen.getByRole('radio', { name: provider }));
    fireEvent.change(field('Model'), { target: { value: model } });
    const described = document.getElementById(field('Model').getAttribute('aria-describedby') ?? '');
    expect(described?.textContent).toBe(note);
  });

  test('switching to the agent and saving keeps the stored base URL and key; the agent shows no base URL', async () => {
    let forgot = 0;
    const bridge = backend();
    renderView(<AISection forget={() => forgot++} />, bridge);
    await settle();
    expect(screen.getByText('Original sentence')).toBeTruthy();
    fireEvent.click(screen.getByRole('radio', { name: 'Codex CLI' }));
    expect(screen.queryByRole('textbox', { name: 'Base URL' })).toBeNull();
    expect(screen.queryByLabelText('API key')).toBeNull();
    fireEvent.change(field('Model'), { target: { value: '' } });
    expect(screen.getByText('Leave empty to use the default model.')).toBeTruthy();
    fireEvent.change(field('Codex path'), { target: { value: ' /opt/codex/bin/codex ' } });
    expect(screen.getByText('Found Codex CLI 0.167.1 · Version is supported.')).toBeTruthy();
    fireEvent.click(button('Save settings'));
    await settle();
    expect(bridge.callsOf('Settings.Update')).toEqual([[{ ...stored, aiProvider: 'codex-cli', aiModel: '', aiCodexPath: '/opt/codex/bin/codex' }]]);
    expect(bridge.callsOf('Settings.SetSecret')).toEqual([]);
    expect(screen.getByText('Saved')).toBeTruthy();
    expect(forgot).toBe(1);
    expect(bridge.callsOf('AI.Status')).toEqual([[false], [false]]);
  });

  test('a bad field blocks saving and Save says why; a refusal by the back end shows until the next edit', async () => {
    const bridge = backend().fail('Settings.Update', 'invalid.argument: aiModel');
    renderView(<AISection forget={() => {}} />, bridge);
    await settle();
    const why = () => document.getElementById(button('Save settings').getAttribute('aria-describedby') ?? '')?.textContent;
    expect(why()).toBeUndefined();
    fireEvent.change(field('Base URL'), { target: { value: 'http://example.com/v1' } });
    expect(screen.getByText('Use an https:// address (http:// only for localhost).')).toBeTruthy();
    expect(button('Save settings').disabled).toBe(true);
    expect(why()).toBe('Correct the field marked above to save.');
    fireEvent.change(field('Base URL'), { target: { value: 'http://localhost:8080/v1' } });
    expect(screen.getByText(/^The selected API endpoint receives your API key/)).toBeTruthy();
    // An empty model has no note at its field: the reason stands beside Save.
    fireEvent.change(field('Model'), { target: { value: '' } });
    expect(button('Save settings').disabled).toBe(true);
    expect(why()).toBe('Enter a model name to save.');
    fireEvent.change(field('Model'), { target: { value: 'm1' } });
    expect(why()).toBeUndefined();
    fireEvent.click(button('Save settings'));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('These settings were not accepted. Check the fields above.');
    fireEvent.change(field('Model'), { target: { value: 'm2' } });
    expect(screen.queryByRole('alert')).toBeNull();
  });

  test('the test runs only on the saved set-up, and its result goes with the next edit', async () => {
    const bridge = backend().hold('AI.TestProvider');
    renderView(<AISection forget={() => {}} />, bridge);
    await settle();
    expect(screen.getByText('Uses a little quota')).toBeTruthy();
    fireEvent.click(button('Test connection'));
    expect(button('Testing…').disabled).toBe(true);
    act(() => bridge.pending[0].resolve(null));
    await settle();
    expect(screen.getByText('Connection works')).toBeTruthy();
    fireEvent.change(field('Model'), { target: { value: 'claude-y' } });
    expect(screen.queryByText('Connection works')).toBeNull();
    expect(button('Test connection').disabled).toBe(true);
    expect(screen.getByText('Save your changes to test them.')).toBeTruthy();
    // Back to the saved value: testable again, and a login failure says what to do.
    fireEvent.change(field('Model'), { target: { value: ' claude-x ' } });
    bridge.fail('AI.TestProvider', 'ai.not_logged_in: codex');
    fireEvent.click(button('Test connection'));
    await settle();
    expect(screen.getByRole('alert').textContent).toMatch(/ Run codex login in a terminal, then test again\.$/);
  });

  // Another section replaces this one; the choice made here waits for the user's return.
  test('an unsaved choice is kept while the user is on another section and said to be unsaved; saved settings changed meanwhile win', async () => {
    const bridge = backend();
    renderView(<AISection forget={() => {}} />, bridge);
    await settle();
    expect(screen.queryByText('Not saved yet: save to use these settings.')).toBeNull();
    fireEvent.click(screen.getByRole('radio', { name: 'OpenAI-compatible API' }));
    fireEvent.change(field('Model'), { target: { value: 'gpt-x' } });
    expect(screen.getByText('Not saved yet: save to use these settings.')).toBeTruthy();
    cleanup();
    renderView(<AISection forget={() => {}} />, bridge);
    await settle();
    expect((screen.getByRole('radio', { name: 'OpenAI-compatible API' }) as HTMLInputElement).checked).toBe(true);
    expect(field('Model').value).toBe('gpt-x');
    expect(screen.getByText('Not saved yet: save to use these settings.')).toBeTruthy();
    expect(button('Test connection').disabled).toBe(true);
    cleanup();
    // Saved elsewhere meanwhile (the agent chosen from another window of the page): the draft was
    // made over settings that are gone.
    const other = backend({ ...stored, aiProvider: 'codex-cli' });
    renderView(<AISection forget={() => {}} />, other);
    await settle();
    expect((screen.getByRole('radio', { name: 'Codex CLI' }) as HTMLInputElement).checked).toBe(true);
    expect(screen.queryByText('Not saved yet: save to use these settings.')).toBeNull();
  });

  // The back end's status speaks of the saved provider; the list is about the one on screen.
  test.each([
    ['None', [], 'Nothing is sent while no provider is chosen.'],
    ['Codex CLI', ['Original sentence', 'Your submitted answer', 'Mistakes found by local analysis', 'Previous and next sentences'], 'Codex CLI 0.167.1 is supported.'],
    ['Anthropic API', ['Original sentence', 'Your submitted answer'], 'Checking the connection'],
  ])('what is sent follows the provider on screen: %s', async (provider, sends, note) => {
    renderView(<AISection forget={() => {}} />, backend());
    await settle();
    fireEvent.click(screen.getByRole('radio', { name: 'Codex CLI' }));
    fireEvent.click(screen.getByRole('radio', { name: provider }));
    expect([...document.querySelectorAll('.ai-sends li')].map((li) => li.textContent)).toEqual(sends);
    expect(screen.getAllByText((text) => text.startsWith(note)).length).toBeGreaterThan(0);
    if (provider !== 'Anthropic API') expect(screen.queryByText(/^The selected API endpoint receives your API key/)).toBeNull();
  });

  test('a test of a saved API provider without its key says the key is missing, not the provider', async () => {
    const bridge = backend().fail('AI.TestProvider', 'ai.not_configured: Configure an AI provider to use explanations.');
    renderView(<AISection forget={() => {}} />, bridge);
    await settle();
    fireEvent.click(button('Test connection'));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('Anthropic API is chosen, but no API key is saved for it. Add the key in the AI settings.');
  });

  test('the key field is a password field; a failed save keeps the typed key, a saved one empties it; removing sends an empty value', async () => {
    const bridge = backend().fail('Settings.SetSecret', 'store.io: keyring');
    const { toasts } = renderView(<AISection forget={() => {}} />, bridge);
    await settle();
    const key = screen.getByLabelText('API key') as HTMLInputElement;
    expect([key.type, key.autocomplete, key.getAttribute('spellcheck')]).toEqual(['password', 'off', 'false']);
    expect(screen.getByText(/^Key saved · The key goes to your system keychain/)).toBeTruthy();
    fireEvent.change(key, { target: { value: 'sk-secret' } });
    fireEvent.click(button('Save key'));
    await settle();
    expect(key.value).toBe('sk-secret');
    expect(toasts.get().map((x) => x.kind)).toEqual(['error']);
    bridge.reply('Settings.SetSecret', { result: null });
    button('Save key').focus();
    fireEvent.click(button('Save key'));
    await settle();
    expect(key.value).toBe('');
    expect(button('Save key').disabled).toBe(true);
    // Saved, Save key is disabled: the key field takes the focus, not the page.
    expect(document.activeElement).toBe(key);
    fireEvent.click(button('Remove key'));
    await settle();
    expect(bridge.callsOf('Settings.SetSecret')).toEqual([['ai.anthropic', 'sk-secret'], ['ai.anthropic', 'sk-secret'], ['ai.anthropic', '']]);
    expect(document.body.innerHTML).not.toContain('sk-secret');

    // A key typed for one provider goes when another is chosen.
    fireEvent.change(key, { target: { value: 'sk-other' } });
    fireEvent.click(screen.getByRole('radio', { name: 'OpenAI-compatible API' }));
    expect((screen.getByLabelText('API key') as HTMLInputElement).value).toBe('');
    expect(button('Save key').disabled).toBe(true);
    expect(button('Remove key').disabled).toBe(true);
  });

  test('while the keyring is asked the Save key control waits and says so; a closed prompt says only that', async () => {
    const bridge = backend().hold('Settings.SetSecret');
    const { toasts } = renderView(<AISection forget={() => {}} />, bridge);
    await settle();
    const key = screen.getByLabelText('API key') as HTMLInputElement;
    const save = () => screen.getByRole('button', { name: /Save key|Waiting for the keyring…/ }) as HTMLButtonElement;
    const waitingNote = /^Your desktop may be asking about its keyring/;

    fireEvent.change(key, { target: { value: 'sk-one' } });
    fireEvent.click(save());
    expect([save().textContent, save().disabled, save().getAttribute('aria-busy')]).toEqual(['Waiting for the keyring…', true, 'true']);
    expect(screen.getByText(waitingNote).getAttribute('role')).toBe('status');
    act(() => bridge.pending[0].reject('store.io: The key was not saved because the keyring prompt was cancelled.'));
    await settle();
    expect(save().textContent).toBe('Save key');
    expect(screen.queryByText(waitingNote)).toBeNull();
    expect(screen.getByRole('status').textContent).toBe('The key was not saved because the keyring prompt was cancelled.');
    expect(toasts.get()).toEqual([]);
    // The key stays for another try.
    expect(key.value).toBe('sk-one');
    expect(save().disabled).toBe(false);
    expect(screen.queryByText('Local data could not be read or saved.')).toBeNull();

    // Any other keyring failure is still an error, and the next try drops the earlier note.
    fireEvent.change(key, { target: { value: 'sk-two' } });
    fireEvent.click(save());
    act(() => bridge.pending[1].reject('store.io: The system keyring is not available.'));
    await settle();
    expect(screen.queryByText(/keyring prompt was cancelled/)).toBeNull();
    expect(toasts.get().map((x) => x.kind)).toEqual(['error']);
    // Removing a key has no keyring to wait for.
    fireEvent.click(button('Remove key'));
    expect(button('Remove key').disabled).toBe(true);
    expect(screen.queryByText(waitingNote)).toBeNull();
  });

  test('without a keyring the key field says why no key can be kept; no error toast', async () => {
    const bridge = backend().reply('AI.Status', { result: { provider: 'anthropic', configured: false, keyring: 'unavailable', hasKey: { anthropic: false, openaiCompatible: false } } });
    const { toasts } = renderView(<AISection forget={() => {}} />, bridge);
    await settle();
    expect(screen.getByText(/^No key · /)).toBeTruthy();
    expect(screen.getByText(/^The system keyring is not available, so the key could not be read or saved\./)).toBeTruthy();
    expect(toasts.get()).toEqual([]);
    // Only the providers that keep a key there speak of it.
    fireEvent.click(screen.getByRole('radio', { name: 'Codex CLI' }));
    expect(screen.queryByText(/^The system keyring is not available/)).toBeNull();
  });

  test('the agent line follows the status; Check again asks afresh and then forgets the set-up', async () => {
    const events: string[] = [];
    const statuses = [
      { provider: 'codex-cli', codex: { found: true, supported: false, version: '0.1.0' } },
      { provider: 'codex-cli', codex: { found: false } },
    ];
    const bridge = backend({ ...stored, aiProvider: 'codex-cli' }).reply('AI.Status', (recheck) => {
      events.push(`status ${recheck}`);
      return statuses.shift();
    });
    renderView(<AISection forget={() => events.push('forget')} />, bridge);
    await settle();
    expect(screen.getByText('Codex CLI 0.1.0 is not supported. Use version 0.167.1.')).toBeTruthy();
    fireEvent.click(button('Check again'));
    await settle();
    expect(screen.getByText('Codex CLI was not found.')).toBeTruthy();
    expect(events).toEqual(['status false', 'status true', 'forget']);
  });
});
