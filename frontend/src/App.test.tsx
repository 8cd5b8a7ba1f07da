// The frame in jsdom, outside any host (as a page opened without the window shell): it must
// still draw, every call failing with the internal text instead of unmounting the page.
import { afterEach, describe, expect, onTestFinished, test, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { App } from './App';
import { KeyboardProvider } from './keys/keyboard';
import { keymap, toasts } from './page';
import { CrashBoundary, noticesErrorText, ToastView } from './shell/shell';
import { ConfirmDialog, ErrorPanel, OverflowMenu, PageHeader } from './widgets/widgets';

afterEach(() => {
  cleanup();
  toasts.clear();
  window.location.hash = '';
});

function frame() {
  return render(
    <KeyboardProvider keymap={keymap}>
      <App />
    </KeyboardProvider>,
  );
}

describe('the frame outside a host', () => {
  test('draws the rail and the route view; the tasks subscription does not take the page down', async () => {
    frame();
    await act(async () => {});
    expect(screen.getByRole('navigation', { name: 'Main navigation' })).toBeTruthy();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Today');
    expect(document.title).toBe('Today · Dovira');
    expect(screen.getByRole('link', { name: 'Tasks, nothing running' })).toBeTruthy();
    await act(async () => {
      window.location.hash = '/practice/s1';
      window.dispatchEvent(new HashChangeEvent('hashchange'));
    });
    // The failed lookup shows the internal text, never the bridge's own words.
    expect(screen.getByRole('alert').textContent).toContain('An unexpected error occurred. Please try again.');
    expect(screen.getByRole('link', { name: 'Library' }).getAttribute('aria-current')).toBe('page');
  });
});

describe('the third-party licenses', () => {
  test.each([
    // The back end names the file that no program could open, so the user can open it by hand.
    ['updates.notices_open_failed: No program on this computer could open the third-party licenses. The file is /opt/d/THIRD_PARTY_NOTICES.txt; open it with a text editor.',
      'No program on this computer could open the third-party licenses. The file is /opt/d/THIRD_PARTY_NOTICES.txt; open it with a text editor.'],
    ['updates.notices_missing: gone', 'The third-party notices could not be found.'],
    ['store.io: x', 'Local data could not be read or saved.'],
    ['bridge gone', 'An unexpected error occurred. Please try again.'],
  ])('%s', (failure, shown) => {
    expect(noticesErrorText(new Error(failure))).toBe(shown);
  });
});

describe('toast view', () => {
  test('"Open Settings" only for AI set-up codes; the count shows after ×', async () => {
    render(<ToastView />);
    await act(async () => {
      toasts.push('error', 'Key rejected', 'ai.auth');
      toasts.push('error', 'Provider failed', 'ai.failed');
      toasts.push('error', 'Provider failed', 'ai.failed');
    });
    const [auth, failed] = screen.getAllByRole('alert');
    expect(auth.textContent).toContain('Open Settings');
    expect(failed.textContent).not.toContain('Open Settings');
    expect(failed.querySelector('.toast-text')!.textContent).toBe('Provider failed ×2');
    fireEvent.click(auth.querySelector('button')!);
    expect(window.location.hash).toBe('#/settings?section=ai');
    expect(toasts.get().map((x) => x.text)).toEqual(['Provider failed']);
  });
});

describe('widgets', () => {
  test('the crash boundary shows its section, draws again on reload and clears on a new key', () => {
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => {});
    let fail = true;
    function Flaky() {
      if (fail) throw new Error('draw failed');
      return <p>drawn</p>;
    }
    const { rerender } = render(<CrashBoundary resetKey="/a"><Flaky /></CrashBoundary>);
    expect(screen.getByRole('alert').textContent).toContain('Something went wrong');
    fireEvent.click(screen.getByRole('button', { name: 'Reload the screen' }));
    expect(screen.getByRole('alert')).toBeTruthy();
    rerender(<CrashBoundary resetKey="/b"><Flaky /></CrashBoundary>);
    expect(screen.getByRole('alert')).toBeTruthy();
    fail = false;
    rerender(<CrashBoundary resetKey="/c"><Flaky /></CrashBoundary>);
    expect(screen.getByText('drawn')).toBeTruthy();
    quiet.mockRestore();
  });

  test('a retry that succeeds leaves focus on the main region', () => {
    function Screen() {
      const [ok, setOk] = useState(false);
      return (
        <main id="main" tabIndex={-1}>
          {ok ? <PageHeader title="Statistics" /> : <ErrorPanel message="no" onRetry={() => setOk(true)} />}
        </main>
      );
    }
    render(<Screen />);
    const retry = screen.getByRole('button', { name: 'Try again' });
    retry.focus();
    fireEvent.click(retry);
    // The header then takes focus itself, as every new screen does.
    expect(document.activeElement?.tagName).toBe('H1');
    expect(document.title).toBe('Statistics · Dovira');
  });

  // A menu item goes with its menu; a confirmation it opens hands the focus back to the menu's
  // button when it is cancelled, not to the page's body.
  test('a confirmation opened from an overflow menu returns the focus to the menu button', () => {
    function Harness() {
      const [open, setOpen] = useState(false);
      return (
        <>
          <OverflowMenu label="More" items={[{ label: 'Delete', onSelect: () => setOpen(true), danger: true }]} />
          <ConfirmDialog open={open} title="Delete?" body="Gone." confirmLabel="Delete" onConfirm={() => setOpen(false)} onCancel={() => setOpen(false)} />
        </>
      );
    }
    // jsdom has no modal dialogs: opening and closing set the attribute, as a browser does.
    const proto = HTMLDialogElement.prototype as { showModal?: () => void; close?: () => void };
    const had = { showModal: proto.showModal, close: proto.close };
    proto.showModal ??= function (this: HTMLDialogElement) { this.setAttribute('open', ''); };
    proto.close ??= function (this: HTMLDialogElement) { this.removeAttribute('open'); };
    onTestFinished(() => void Object.assign(proto, had));
    render(<Harness />);
    const button = screen.getByRole('button', { name: 'More' });
    fireEvent.click(button);
    fireEvent.click(screen.getByRole('menuitem', { name: 'Delete' }));
    expect(document.querySelector('dialog')!.open).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Cancel', hidden: true }));
    expect(document.querySelector('dialog')!.open).toBe(false);
    expect(document.activeElement).toBe(button);
  });

  test('overflow menu: ArrowUp from the first item wraps; Escape returns focus to the button', () => {
    const picked: string[] = [];
    render(<OverflowMenu label="More" items={[{ label: 'One', onSelect: () => picked.push('1') }, { label: 'Two', onSelect: () => picked.push('2'), danger: true }]} />);
    const button = screen.getByRole('button', { name: 'More' });
    fireEvent.click(button);
    const items = screen.getAllByRole('menuitem');
    expect(document.activeElement).toBe(items[0]);
    fireEvent.keyDown(items[0], { key: 'ArrowUp' });
    expect(document.activeElement).toBe(items[1]);
    fireEvent.keyDown(items[1], { key: 'Escape' });
    expect(screen.queryByRole('menu')).toBeNull();
    expect(document.activeElement).toBe(button);
    fireEvent.click(button);
    fireEvent.click(screen.getAllByRole('menuitem')[1]);
    expect(picked).toEqual(['2']);
  });
});
