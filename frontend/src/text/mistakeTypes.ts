// The mistake types the grader records, with their labels and the hue that tints their chips.
import type { MessageKey } from '../i18n/i18n';

interface TypeInfo {
  label: MessageKey;
  hue: number;
}

const types: Record<string, TypeInfo> = {
  homophone: { label: 'mistakeTypeHomophone', hue: 285 },
  spelling: { label: 'mistakeTypeSpelling', hue: 25 },
  missing: { label: 'mistakeTypeMissing', hue: 215 },
  missing_function: { label: 'mistakeTypeMissingFunction', hue: 245 },
  extra: { label: 'mistakeTypeExtra', hue: 150 },
  unknown_word: { label: 'mistakeTypeUnknownWord', hue: 335 },
  connected_speech: { label: 'mistakeTypeConnectedSpeech', hue: 60 },
  split: { label: 'mistakeTypeSplit', hue: 270 },
};

const other: TypeInfo = { label: 'mistakeTypeOther', hue: 270 };

export function mistakeType(type: string): TypeInfo {
  return Object.hasOwn(types, type) ? types[type] : other;
}

export const mistakeTypeNames: readonly string[] = Object.keys(types);
