// Rendering a library, import or tasks view over a fake bridge, for the unit tests.
import { act, fireEvent, render } from '@testing-library/react';
import type { Source } from '../api/types';
import type { ReactElement } from 'react';
import { KeyboardProvider } from '../keys/keyboard';
import { actionTable, createKeymap } from '../keys/keymap';
import { createToasts } from '../stores/errors';
import { FakeBridge, memoryStorage } from '../test/fakeBridge';
import { DepsContext, depsFor } from './deps';
import { LibraryScreen } from './LibraryScreen';

export function renderView(ui: ReactElement, bridge = new FakeBridge(), storage = memoryStorage()) {
  // Info toasts never close by themselves here.
  const toasts = createToasts({ setTimeout: () => 0 });
  const deps = depsFor(bridge, storage, toasts);
  const keymap = createKeymap({ storage, mac: false, actions: actionTable(false) });
  const view = render(
    <KeyboardProvider keymap={keymap}>
      <DepsContext.Provider value={deps}>{ui}</DepsContext.Provider>
    </KeyboardProvider>,
  );
  return { ...view, bridge, storage, deps, toasts };
}

// The Library over a fake list, for the benchmarks: mounts, then types into the search field.
export async function mountLibrary(list: Source[]) {
  const bridge = new FakeBridge().reply('Library.List', { result: list }).reply('Import.Jobs', { result: [] })
    .reply('Toolchain.Status', { result: [] }).reply('ASR.Models', { result: [] }).reply('Settings.Get', { result: {} });
  const view = renderView(<LibraryScreen />, bridge);
  await act(async () => {});
  const box = view.container.querySelector('input[type="search"]')!;
  return {
    type: (value: string) => act(() => void fireEvent.change(box, { target: { value } })),
    unmount: () => view.unmount(),
  };
}
