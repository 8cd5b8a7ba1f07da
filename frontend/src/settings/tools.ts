// The toolchain's status rows as the settings read them, and the texts of their problems.
import { t, type MessageKey } from '../i18n/i18n';

export interface ToolStatus {
  name: string;
  ok: boolean;
  found: boolean;
  version?: string;
  hint?: string;
  // The version an outdated tool must reach.
  minimum?: string;
  // Where the copy in use was found, and a newer copy that it hides (a later search folder).
  path?: string;
  newerPath?: string;
  newerVersion?: string;
}

const hintText: Record<string, MessageKey> = {
  'toolchain.missing': 'toolHintMissing',
  'toolchain.not_executable': 'toolHintNotExecutable',
  'toolchain.version_unknown': 'toolHintVersionUnknown',
  'toolchain.outdated': 'toolHintOutdated',
  'toolchain.unsupported': 'toolHintUnsupported',
  'toolchain.js_runtime_missing': 'toolHintJsRuntimeMissing',
  'toolchain.runtime_unknown': 'toolHintRuntimeUnknown',
  'toolchain.probe_failed': 'toolHintProbeFailed',
  'toolchain.slow': 'toolHintSlow',
};

export const toolHintKeys: readonly MessageKey[] = Object.values(hintText);

export function toolHintText(hint: string | undefined, minimum?: string): string {
  if (hint === 'toolchain.outdated' && minimum) return t('toolHintOutdatedMinimum', { minimum });
  if (hint === 'toolchain.unsupported' && minimum) return t('toolHintUnsupportedMinimum', { minimum });
  return hint && hintText[hint] ? t(hintText[hint]) : '';
}

// A whisper-cli that runs but whose version speech recognition cannot drive: which version was
// found and which is needed, or '' when that is not its problem. Every place that says whether
// speech recognition is ready says this, since transcription would fail on it.
export function whisperVersionText(whisper: Partial<ToolStatus> | undefined): string {
  if (!whisper || whisper.ok || !whisper.found || !whisper.version || !whisper.minimum) return '';
  const values = { version: whisper.version, minimum: whisper.minimum };
  if (whisper.hint === 'toolchain.outdated') return t('toolWhisperTooOld', values);
  if (whisper.hint === 'toolchain.unsupported') return t('toolWhisperUnsupported', values);
  return '';
}
