// Fills a test program's library through its real services: a generated MP3 with an SRT is
// imported, then sentences are answered through Practice.Submit so that grading, mistakes,
// schedules and statistics are the real ones.
import type { Page } from 'playwright-core';
import { spawnSync } from 'node:child_process';
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

export interface Media {
  mp3: string;
  srt: string;
}

// Writes talk.mp3 (a tone long enough for every cue) and talk.srt with one cue per line.
export function makeMedia(dir: string, lines: string[]): Media {
  const mp3 = join(dir, 'talk.mp3');
  const srt = join(dir, 'talk.srt');
  const seconds = lines.length * 1.5 + 1;
  const made = spawnSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-f', 'lavfi', '-i',
    `sine=frequency=300:duration=${seconds}`, '-c:a', 'libmp3lame', '-y', mp3]);
  if (made.status !== 0) throw new Error(String(made.stderr));
  const stamp = (ms: number) => {
    const pad = (n: number, w = 2) => String(n).padStart(w, '0');
    return `00:${pad(Math.floor(ms / 60000))}:${pad(Math.floor(ms / 1000) % 60)},${pad(ms % 1000, 3)}`;
  };
  writeFileSync(srt, lines.map((text, i) => `${i + 1}\n${stamp(i * 1500)} --> ${stamp(i * 1500 + 1200)}\n${text}\n`).join('\n'));
  return { mp3, srt };
}

// Imports the media and submits `answers[i]` for segment i (null leaves it unanswered).
export async function importAndAnswer(page: Page, media: Media, answers: (string | null)[]) {
  return page.evaluate(async ({ mp3, srt, answers }) => {
    const call = async (name: string, ...args: unknown[]) => {
      const r = await fetch('/bridge/call', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ name, args }),
      });
      const body = (await r.json()) as { result?: unknown; error?: string };
      if (body.error) throw new Error(`${name}: ${body.error}`);
      return body.result;
    };
    const events = new EventSource('/bridge/events');
    await new Promise((ok) => events.addEventListener('open', ok));
    let jobId = '';
    const finished = new Map<string, string>();
    let wake: () => void = () => {};
    events.addEventListener('message', (e: MessageEvent<string>) => {
      const m = JSON.parse(e.data) as { name: string; payload: { id: string; state: string; error: string } };
      if (m.name !== 'ImportProgress' || (m.payload.state !== 'done' && m.payload.state !== 'failed')) return;
      finished.set(m.payload.id, m.payload.state === 'done' ? '' : m.payload.error || 'failed');
      wake();
    });
    jobId = (await call('Import.FromFiles', mp3, srt, { downloadVideo: false, maxHeight: 0 })) as string;
    while (!finished.has(jobId)) await new Promise<void>((ok) => (wake = ok));
    events.close();
    if (finished.get(jobId)) throw new Error('import failed: ' + finished.get(jobId));
    const sources = (await call('Library.List')) as { id: string; status: string }[];
    const jobs = (await call('Import.Jobs')) as { id: string; sourceId: string }[];
    const sourceId = jobs.find((j) => j.id === jobId)!.sourceId;
    if (!sources.some((s) => s.id === sourceId)) throw new Error('source missing');
    const segments = (await call('Library.Segments', sourceId)) as { id: string; text: string }[];
    for (let i = 0; i < segments.length; i++) {
      const input = answers[i];
      if (input === null || input === undefined) continue;
      await call('Practice.Submit', segments[i].id, { mode: 'full', input, replays: 1, hintsUsed: 0, rate: 1, durationMs: 40_000 });
    }
    return { sourceId, segments };
  }, { mp3: media.mp3, srt: media.srt, answers });
}

export function runFfmpeg(...args: string[]) {
  const r = spawnSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y', ...args]);
  if (r.status !== 0) throw new Error(String(r.stderr));
}

// A fake yt-dlp in `dir`/bin, returned, that answers the detector's probes like yt-dlp 2025.11.12
// with a JavaScript runtime and hands out for any address a 12 s H.264 clip ("Counting clock"),
// its AAC audio, a thumbnail and English subtitles of three cues, all made here.
export function makeFakeYtDlp(dir: string) {
  const clip = join(dir, 'clip.mp4');
  runFfmpeg('-f', 'lavfi', '-i', 'testsrc=duration=12:size=320x180:rate=25', '-c:v', 'libx264', '-pix_fmt', 'yuv420p',
    '-g', '25', '-movflags', '+faststart', '-an', clip);
  const audio = join(dir, 'clip.m4a');
  runFfmpeg('-f', 'lavfi', '-i', 'sine=frequency=330:duration=12', '-c:a', 'aac', audio);
  const thumb = join(dir, 'thumb.jpg');
  runFfmpeg('-f', 'lavfi', '-i', 'testsrc=duration=1:size=160x90:rate=1', '-frames:v', '1', thumb);
  const vtt = join(dir, 'clip.vtt');
  writeFileSync(vtt, 'WEBVTT\n\n00:00:00.500 --> 00:00:03.500\nThe clock starts counting now.\n\n' +
    '00:00:04.000 --> 00:00:07.500\nEvery second the picture changes.\n\n00:00:08.000 --> 00:00:11.500\nAnd here the clip comes to an end.\n');
  const bin = join(dir, 'bin');
  mkdirSync(bin);
  const script = `#!/bin/sh
PATH=/usr/bin:/bin
case "$*" in
  *"--version") echo 2025.11.12; exit 0;;
  *"--verbose --simulate"*) echo "[debug] JS runtimes: deno-2.1.0" >&2; exit 2;;
esac
prev=""; out=""; for a; do if [ "$prev" = "-o" ]; then out="$a"; fi; prev="$a"; done
file=$(printf '%s' "$out" | sed -e 's/%%/%/g')
case "$*" in
  *--dump-single-json*) echo '{"id":"clip1","title":"Counting clock","channel":"Test channel","subtitles":{"en":[]}}';;
  *bestvideo*) cp '${clip}' "$file";;
  *"-f bestaudio"*) cp '${audio}' "$file";;
  *--write-thumbnail*) cp '${thumb}' "$(printf '%s' "$file" | sed -e 's/%(ext)s/jpg/')";;
  *--write-subs*) cp '${vtt}' "$(printf '%s' "$file" | sed -e 's/%(ext)s/en.vtt/')";;
  *) exit 1;;
esac
exit 0
`;
  writeFileSync(join(bin, 'yt-dlp'), script);
  chmodSync(join(bin, 'yt-dlp'), 0o755);
  return bin;
}
