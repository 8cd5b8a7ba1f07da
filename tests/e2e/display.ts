// The window's tests: an X server of their own, and keys typed through it (XTest) into the real
// program's window, as a user's keyboard sends them.
import { spawn, spawnSync } from 'node:child_process';
import type { Readable } from 'node:stream';

// An X server of its own for the window.
export async function virtualDisplay(): Promise<{ display: string; end(): void }> {
  const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const number = await new Promise<string>((ok, fail) => {
    let got = '';
    (x.stdio[3] as Readable).on('data', (c: Buffer) => {
      got += c.toString();
      if (got.includes('\n')) ok(got.trim());
    });
    x.on('exit', (code) => fail(new Error(`Xvfb ended (${code}) before it served`)));
  });
  return { display: ':' + number, end: () => x.kill('SIGTERM') };
}

// Types `text` (lower-case letters, digits and spaces) and then Ctrl+Q through the X server, with
// the pointer over the window: with no window manager, the keys go to the window under it.
const typist = `
import ctypes, sys
x = ctypes.cdll.LoadLibrary('libX11.so.6')
t = ctypes.cdll.LoadLibrary('libXtst.so.6')
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XStringToKeysym.restype = ctypes.c_ulong
x.XStringToKeysym.argtypes = [ctypes.c_char_p]
x.XKeysymToKeycode.restype = ctypes.c_ubyte
x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
t.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
t.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
d = x.XOpenDisplay(None)
if not d:
    sys.exit('no display')
def key(name, down):
    code = x.XKeysymToKeycode(d, x.XStringToKeysym(name.encode()))
    if not code:
        sys.exit('no key ' + name)
    t.XTestFakeKeyEvent(d, code, down, 0)
t.XTestFakeMotionEvent(d, -1, 300, 300, 0)
x.XSync(d, 0)
for c in sys.argv[1]:
    name = 'space' if c == ' ' else c
    key(name, 1)
    key(name, 0)
key('Control_L', 1)
key('q', 1)
key('q', 0)
key('Control_L', 0)
x.XSync(d, 0)
`;

// Types `text` and then Ctrl+Q on `display`; answers the typist's exit status and what it said.
export function typeThenQuit(display: string, text: string): { status: number | null; stderr: string } {
  const r = spawnSync('/usr/bin/python3', ['-c', typist, text], { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
  return { status: r.status, stderr: r.stderr };
}
