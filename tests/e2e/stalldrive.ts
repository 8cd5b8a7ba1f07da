// A drive that stops answering, for the browser tests: stallfs.py (FUSE) shows a backing folder at
// a mount, and the reads (or every look) of the files matching the patterns given hang from then
// on ("!" before those spared, "~" before those whose reads fail with EIO instead, ">" before
// those whose every change hangs while their looks and reads answer), until the drive ends. Needs root and /dev/fuse (`fuse` says whether the machine has it).
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const stallfs = join(dirname(fileURLToPath(import.meta.url)), 'stallfs.py');

export const fuse = existsSync('/dev/fuse');

export interface StallDrive {
  backing: string;
  mount: string;
  // Patterns relative to the mount, one of stallfs.py's list each ("@" first: every look hangs;
  // "?" first: every look hangs until the pattern is taken off, then answers; ">" first: every
  // change hangs, a creation, write, sync, rename, removal, mkdir or rmdir).
  stall(patterns: string[]): void;
  // The files a call is hung on now or was, as stallfs.py named them ("stat x", "open x", "x",
  // "write x" for a change).
  stalled(): string[];
  // The files whose reads failed ("~" patterns).
  failed(): string[];
  end(): Promise<void>;
}

export async function stallingDrive(dir: string): Promise<StallDrive> {
  const backing = join(dir, 'backing');
  const mount = join(dir, 'mount');
  const list = join(dir, 'stall-list');
  mkdirSync(backing, { recursive: true });
  mkdirSync(mount, { recursive: true });
  writeFileSync(list, '');
  const proc = spawn('/usr/bin/python3', [stallfs, backing, mount, list], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  proc.stderr!.on('data', (c: Buffer) => (err += c.toString()));
  const exited = new Promise<void>((ok) => proc.on('exit', () => ok()));
  await new Promise<void>((ok, fail) => {
    proc.stdout!.on('data', (c: Buffer) => {
      out += c.toString();
      if (out.startsWith('ready\n')) ok();
    });
    proc.on('exit', (code) => fail(new Error(`stallfs.py ended (${code}) before it mounted:\n${err}`)));
  });
  return {
    backing,
    mount,
    stall: (patterns) => writeFileSync(list, patterns.map((p) => p + '\n').join('')),
    stalled: () => out.split('\n').filter((l) => l.startsWith('stalled ')).map((l) => l.slice('stalled '.length)),
    failed: () => out.split('\n').filter((l) => l.startsWith('failed ')).map((l) => l.slice('failed '.length)),
    end: async () => {
      proc.kill('SIGKILL');
      await exited;
      spawnSync('umount', ['-l', mount]);
    },
  };
}
