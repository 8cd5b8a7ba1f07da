// The add-source form's rules: which links are sent, how picked or dropped files are sorted, and
// whether this computer can transcribe audio that comes without subtitles.
import { t } from '../i18n/i18n';
import { parseError } from '../stores/errors';

export const maxAddressLength = 8192;

// True when the text may be sent as a link: http or https, a host, no user name, no blanks.
export function validAddress(text: string): boolean {
  const s = text.trim();
  if (s === '' || [...s].length > maxAddressLength || /\s/.test(s)) return false;
  let url: URL;
  try {
    url = new URL(s);
  } catch {
    return false;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return false;
  // The text itself must say "//host": WHATWG parsing would read "http:host" as a host too.
  if (!/^https?:\/\//i.test(s)) return false;
  return url.hostname !== '' && url.username === '' && url.password === '';
}

export function baseName(path: string): string {
  const parts = path.split(/[/\\]/).filter((p) => p !== '');
  return parts.length ? parts[parts.length - 1] : '';
}

export function extensionOf(path: string): string {
  const name = baseName(path);
  const dot = name.lastIndexOf('.');
  return dot <= 0 ? '' : name.slice(dot + 1).toLowerCase();
}

const audioExts: ReadonlySet<string> = new Set(['mp3', 'm4a', 'aac', 'wav', 'ogg', 'oga', 'opus', 'flac', 'mp4', 'webm']);
const subtitleExts: ReadonlySet<string> = new Set(['srt', 'vtt']);

export type FileClass = 'audio' | 'subtitle' | 'other';

export function fileClass(path: string): FileClass {
  const ext = extensionOf(path);
  if (audioExts.has(ext)) return 'audio';
  if (subtitleExts.has(ext)) return 'subtitle';
  return 'other';
}

export interface ChosenFiles {
  audio: string;
  subtitle: string;
  ignored: boolean;
}

export const noFiles: ChosenFiles = { audio: '', subtitle: '', ignored: false };

// Adds the paths to a choice: the first audio and the first subtitle fill empty places; every
// other path marks the choice as having ignored files.
export function classifyPaths(current: ChosenFiles, paths: readonly string[]): ChosenFiles {
  const next = { ...current };
  for (const p of paths) {
    const kind = typeof p === 'string' ? fileClass(p) : 'other';
    if (kind === 'audio' && next.audio === '') next.audio = p;
    else if (kind === 'subtitle' && next.subtitle === '') next.subtitle = p;
    else next.ignored = true;
  }
  return next;
}

// The name of a chosen file that does not exist (a name mistyped in the file dialog), from the
// back end's refusal of the choice, or null for any other failure. The refusal keeps the code
// "invalid.argument" and says which file in the catalog's own words, which the page knows.
export function missingChosenFile(failure: unknown): string | null {
  const { code, message } = parseError(failure);
  if (code !== 'invalid.argument') return null;
  const [before, after] = t('importFileNotFound', { name: '\u0000' }).split('\u0000');
  if (message.length <= before.length + after.length || !message.startsWith(before) || !message.endsWith(after)) return null;
  return message.slice(before.length, message.length - after.length);
}

export interface ToolStatus {
  name: string;
  found?: boolean;
  ok?: boolean;
  version?: string;
  hint?: string;
  minimum?: string;
}

export interface ASRModel {
  id: string;
  state?: string;
  selected?: boolean;
}

export interface ImportSettings {
  asrModel?: string;
  downloadVideo?: boolean;
  maxHeight?: number;
}

export type Readiness = 'unknown' | 'toolMissing' | 'toolProblem' | 'modelMissing' | 'modelCorrupt' | 'ready';

export function selectedModel(models: readonly ASRModel[] | undefined, settings: ImportSettings | undefined): string {
  if (settings?.asrModel) return settings.asrModel;
  return models?.find((m) => m.selected)?.id ?? '';
}

export function speechReadiness(
  tools: readonly ToolStatus[] | undefined,
  models: readonly ASRModel[] | undefined,
  settings: ImportSettings | undefined,
): Readiness {
  if (!tools || !models || !settings) return 'unknown';
  const whisper = tools.find((x) => x.name === 'whisper');
  if (!whisper || !whisper.found) return 'toolMissing';
  if (!whisper.ok) return 'toolProblem';
  const id = selectedModel(models, settings);
  const model = id ? models.find((m) => m.id === id) : undefined;
  if (!model) return 'modelMissing';
  if (model.state === 'corrupt') return 'modelCorrupt';
  if (model.state === 'present' || model.state === 'verified') return 'ready';
  return 'modelMissing';
}

export const toolUsable = (tools: readonly ToolStatus[] | undefined, name: string) => !!tools?.find((x) => x.name === name)?.ok;

export const offeredHeights = [360, 480, 720, 1080];

export function heightChoices(current: number): number[] {
  return offeredHeights.includes(current) ? offeredHeights : [...offeredHeights, current].sort((a, b) => a - b);
}

export interface ImportOptions {
  downloadVideo: boolean;
  maxHeight: number;
}

export function importOptions(choice: Partial<ImportOptions>, settings: ImportSettings | undefined): ImportOptions {
  const fromSettings = settings?.maxHeight;
  return {
    downloadVideo: choice.downloadVideo ?? (typeof settings?.downloadVideo === 'boolean' ? settings.downloadVideo : true),
    maxHeight: choice.maxHeight ?? (typeof fromSettings === 'number' && fromSettings > 0 ? fromSettings : 720),
  };
}
