// Rendering a library, import or tasks view over a fake bridge, for the unit tests.
import { render } from '@testing-library/react';
import type { ReactElement } from 'react';
import { KeyboardProvider } from '../keys/keyboard';
import { actionTable, createKeymap } from '../keys/keymap';
import { createToasts } from '../stores/errors';
import { FakeBridge, memoryStorage } from '../test/fakeBridge';
import { DepsContext, depsFor } from './deps';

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
