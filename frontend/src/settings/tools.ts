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
  'toolchain.js_runtime_missing': 'toolHintJsRuntimeMissing',
  'toolchain.runtime_unknown': 'toolHintRuntimeUnknown',
  'toolchain.probe_failed': 'toolHintProbeFailed',
};

export const toolHintKeys: readonly MessageKey[] = Object.values(hintText);

export function toolHintText(hint: string | undefined, minimum?: string): string {
  if (hint === 'toolchain.outdated' && minimum) return t('toolHintOutdatedMinimum', { minimum });
  return hint && hintText[hint] ? t(hintText[hint]) : '';
}
