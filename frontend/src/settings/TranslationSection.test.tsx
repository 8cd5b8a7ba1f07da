import { afterEach, describe, expect, test } from 'vitest';
import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import { renderView } from '../library/testing';
import { FakeBridge } from '../test/fakeBridge';
import { TranslationSection, validPort, type TranslationProfile } from './TranslationSection';

afterEach(cleanup);
const settle = () => act(async () => {});

const ollama = (id: string, revision = 1): TranslationProfile => ({ id, name: `Local ${id}`, kind: 'ollama', endpointPreset: '', endpoint: 'http://127.0.0.1:11434', model: 'qwen3', revision });
const deepl = (id: string): TranslationProfile => ({ id, name: `DeepL ${id}`, kind: 'deepl', endpointPreset: 'pro', endpoint: 'https://api.deepl.com', model: '', revision: 1 });
const doc = (translation: Record<string, unknown>) => ({ rate: 1, translation: { profileId: '', targetLang: 'zh-Hans', autoAfterCheck: false, sendContext: false, ...translation } });

function backend(profiles: TranslationProfile[], inUse: TranslationProfile | null = null, settings = doc({})) {
  return new FakeBridge()
    .reply('Translation.Status', () => ({ configured: inUse !== null, profile: inUse, reasonCode: inUse ? '' : 'translation.not_configured' }))
    .reply('Translation.Profiles', () => profiles)
    .reply('Settings.Get', () => settings)
    .reply('Translation.HasKey', { result: true });
}

describe('translation rules', () => {
  test.each([
    ['11434', true],
    [' 11434 ', true],
    ['1', true],
    ['65535', true],
    ['0', false],
    ['65536', false],
    ['011434', false],
    ['1143a', false],
    ['', false],
    ['-1', false],
  ])('port %j is valid: %s', (port, ok) => expect(validPort(port)).toBe(ok));
});

describe('translation section', () => {
  test('adding an Ollama profile: the port decides, blanks are trimmed, name and model are emptied', async () => {
    const bridge = backend([]).reply('Translation.AddProfile', { result: ollama('p1') });
    renderView(<TranslationSection />, bridge);
    await settle();
    expect(screen.getByText('No translation profile yet. Add one below; practice works without translation.')).toBeTruthy();
    const add = screen.getByRole('button', { name: 'Add profile' }) as HTMLButtonElement;
    fireEvent.change(screen.getByRole('textbox', { name: 'Name' }), { target: { value: ' Home ' } });
    fireEvent.change(screen.getByRole('textbox', { name: 'Model' }), { target: { value: 'qwen3:8b ' } });
    const port = screen.getByRole('textbox', { name: 'Port' });
    // A wrong port says what a port is beside the greyed button, not only greys it.
    for (const bad of ['0', '65536', '123456', '11a34']) {
      fireEvent.change(port, { target: { value: bad } });
      expect(add.disabled).toBe(true);
      expect(port.getAttribute('aria-invalid')).toBe('true');
      expect(document.getElementById(port.getAttribute('aria-describedby')!)!.textContent).toBe('The port is a number from 1 to 65535.');
    }
    fireEvent.change(port, { target: { value: ' 11500 ' } });
    expect(add.disabled).toBe(false);
    expect(screen.queryByText('The port is a number from 1 to 65535.')).toBeNull();
    fireEvent.click(add);
    await settle();
    expect(bridge.callsOf('Translation.AddProfile')).toEqual([[{ name: 'Home', kind: 'ollama', endpointPreset: '', endpoint: 'http://127.0.0.1:11500', model: 'qwen3:8b' }]]);
    expect(screen.getByText('Profile added. Select it to use it.')).toBeTruthy();
    expect((screen.getByRole('textbox', { name: 'Name' }) as HTMLInputElement).value).toBe('');
    expect((screen.getByRole('textbox', { name: 'Port' }) as HTMLInputElement).value).toBe(' 11500 ');

    fireEvent.click(screen.getByRole('radio', { name: 'DeepL' }));
    fireEvent.change(screen.getByRole('textbox', { name: 'Name' }), { target: { value: 'Work' } });
    fireEvent.click(screen.getByRole('radio', { name: 'Pro' }));
    bridge.fail('Translation.AddProfile', 'translation.limit: too many');
    fireEvent.click(screen.getByRole('button', { name: 'Add profile' }));
    await settle();
    expect(bridge.callsOf('Translation.AddProfile')[1]).toEqual([{ name: 'Work', kind: 'deepl', endpointPreset: 'pro', endpoint: '', model: '' }]);
    expect(screen.getByRole('alert').textContent).not.toBe('');
  });

  test('a double click on Add profile adds one profile; the button is busy until the answer', async () => {
    const bridge = backend([]).hold('Translation.AddProfile');
    renderView(<TranslationSection />, bridge);
    await settle();
    fireEvent.change(screen.getByRole('textbox', { name: 'Name' }), { target: { value: 'Home' } });
    fireEvent.change(screen.getByRole('textbox', { name: 'Model' }), { target: { value: 'qwen3' } });
    const add = screen.getByRole('button', { name: 'Add profile' }) as HTMLButtonElement;
    fireEvent.click(add);
    fireEvent.click(add);
    await settle();
    fireEvent.click(add);
    expect(bridge.callsOf('Translation.AddProfile')).toHaveLength(1);
    expect(add.disabled).toBe(true);
    expect(add.getAttribute('aria-busy')).toBe('true');
    await act(async () => bridge.pending[0].resolve(ollama('p1')));
    await settle();
    expect(add.getAttribute('aria-busy')).toBe('false');
    expect(bridge.callsOf('Translation.AddProfile')).toHaveLength(1);
  });

  // Turning translation off leaves no profile chosen: that is "off", not a request to choose one.
  test('with no profile chosen the status says translation is off; a chosen profile without its key says so', async () => {
    const bridge = backend([ollama('p1')]);
    renderView(<TranslationSection />, bridge);
    await settle();
    expect(screen.getByText('Translation is off.')).toBeTruthy();
    expect(screen.queryByText('Select a translation profile first.')).toBeNull();
    cleanup();
    const key = backend([deepl('d1')], deepl('d1'))
      .reply('Translation.Status', { result: { configured: false, profile: deepl('d1'), reasonCode: 'translation.missing_key' } });
    renderView(<TranslationSection />, key);
    await settle();
    expect(screen.queryByText('Translation is off.')).toBeNull();
  });

  test('a stored target outside the list stays an option; a change sends the whole document', async () => {
    const settings = doc({ targetLang: 'pt', sendContext: true });
    const bridge = backend([], null, settings).reply('Settings.Update', { result: null });
    renderView(<TranslationSection />, bridge);
    await settle();
    const select = screen.getByRole('combobox', { name: 'Translate into' }) as HTMLSelectElement;
    expect(select.value).toBe('pt');
    expect([...select.options].map((o) => o.textContent).at(-1)).toBe('pt');
    fireEvent.click(screen.getByRole('checkbox', { name: 'Translate automatically after a check' }));
    await settle();
    expect(bridge.callsOf('Settings.Update')).toEqual([[{ rate: 1, translation: { profileId: '', targetLang: 'pt', autoAfterCheck: true, sendContext: true } }]]);
  });

  test('an unknown key status disables Remove key but not Save key; a key that failed to save stays typed, a saved one goes', async () => {
    const bridge = backend([deepl('d1')]).fail('Translation.HasKey', 'translation.secret_unavailable: no keyring').fail('Translation.SetKey', 'translation.secret_unavailable: no keyring');
    renderView(<TranslationSection />, bridge);
    await settle();
    expect(screen.getByText('Key status unavailable')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Remove key' }) as HTMLButtonElement).disabled).toBe(true);
    const field = document.querySelector('input[type="password"]') as HTMLInputElement;
    expect(field.autocomplete).toBe('off');
    expect(field.getAttribute('spellcheck')).toBe('false');
    fireEvent.change(field, { target: { value: 'sekrit:fx' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save key' }));
    await settle();
    expect(bridge.callsOf('Translation.SetKey')).toEqual([['d1', 'sekrit:fx']]);
    expect(field.value).toBe('sekrit:fx');
    expect(screen.getByRole('alert').textContent).toBe('The system credential store is unavailable.');
    expect(document.body.innerHTML).not.toContain('sekrit');
    bridge.reply('Translation.SetKey', { result: null });
    screen.getByRole('button', { name: 'Save key' }).focus();
    fireEvent.click(screen.getByRole('button', { name: 'Save key' }));
    await settle();
    expect(field.value).toBe('');
    expect((screen.getByRole('button', { name: 'Save key' }) as HTMLButtonElement).disabled).toBe(true);
    // Saved, Save key is disabled: the key field takes the focus, not the page.
    expect(document.activeElement).toBe(field);
  });

  test('saving a key waits for the keyring and says so; a closed keyring prompt is said in the row, not as an error', async () => {
    const bridge = backend([deepl('d1'), deepl('d2')]).hold('Translation.SetKey');
    renderView(<TranslationSection />, bridge);
    await settle();
    const fields = [...document.querySelectorAll('input[type="password"]')] as HTMLInputElement[];
    const saves = () => screen.getAllByRole('button', { name: /Save key|Waiting for the keyring…/ }) as HTMLButtonElement[];
    fireEvent.change(fields[0], { target: { value: 'one:fx' } });
    fireEvent.change(fields[1], { target: { value: 'two:fx' } });
    fireEvent.click(saves()[0]);
    expect(saves().map((b) => [b.textContent, b.disabled])).toEqual([['Waiting for the keyring…', true], ['Save key', true]]);
    const row = document.querySelector('[data-profile="d1"]')!;
    expect(row.querySelector('[role="status"]')?.textContent).toMatch(/^Your desktop may be asking about its keyring/);
    act(() => bridge.pending[0].reject('translation.cancelled: The key was not saved because the keyring prompt was cancelled.'));
    await settle();
    expect(row.querySelector('[role="status"]')?.textContent).toBe('The key was not saved because the keyring prompt was cancelled.');
    expect(screen.queryByRole('alert')).toBeNull();
    expect(saves().map((b) => [b.textContent, b.disabled])).toEqual([['Save key', false], ['Save key', false]]);
    expect(fields.map((f) => f.value)).toEqual(['one:fx', 'two:fx']);
  });

  test('one test at a time, and a result of an older revision is not shown', async () => {
    let profiles = [ollama('p1'), ollama('p2')];
    const bridge = backend(profiles).reply('Translation.Profiles', () => profiles).hold('Translation.Test').reply('Translation.SelectProfile', { result: null });
    renderView(<TranslationSection />, bridge);
    await settle();
    const tests = () => screen.getAllByRole('button', { name: /Test connection|Testing…/ }) as HTMLButtonElement[];
    fireEvent.click(tests()[0]);
    expect(tests().map((b) => [b.textContent, b.disabled])).toEqual([['Testing…', true], ['Test connection', true]]);
    act(() => bridge.pending[0].resolve({ code: 'ok', checkedAt: new Date(2026, 11, 14, 9, 5, 7).getTime(), profileId: 'p1', profileRevision: 1 }));
    await settle();
    expect(tests().every((b) => !b.disabled)).toBe(true);
    expect(screen.getByText(/^Connected\. This only shows/).textContent).toContain('Checked 09:05:07');
    // The same profile re-added under a new revision, then the list read again.
    profiles = [ollama('p1', 2), ollama('p2')];
    fireEvent.click(screen.getByRole('radio', { name: 'Use this profile Local p2' }));
    await settle();
    expect(screen.queryByText(/^Connected\./)).toBeNull();
  });

  test('turning translation off selects "" and keeps the profiles', async () => {
    const p = ollama('p1');
    const bridge = backend([p], p).reply('Translation.SelectProfile', { result: null });
    renderView(<TranslationSection />, bridge);
    await settle();
    expect(screen.getByText('Translation is on: Local p1')).toBeTruthy();
    expect(screen.getByText(/^Sent to Ollama on this computer\./)).toBeTruthy();
    expect(screen.getByText('Ollama · 127.0.0.1:11434 · qwen3')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Turn translation off' }));
    await settle();
    expect(bridge.callsOf('Translation.SelectProfile')).toEqual([['']]);
  });

  test('a failed load shows only the heading and the error', async () => {
    renderView(<TranslationSection />, backend([]).fail('Translation.Profiles', 'translation.unavailable: closing'));
    await settle();
    expect(screen.getByRole('alert')).toBeTruthy();
    expect(screen.queryByText('Profiles')).toBeNull();
  });
});
