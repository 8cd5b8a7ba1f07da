// The kept-words list as the Words screen holds it, and the small texts of its rows.

export interface VocabItem {
  id: string;
  surface: string;
  language: string;
  note: string;
  createdAt: number;
  updatedAt: number;
  archivedAt: number | null;
}

export interface ListState {
  items: VocabItem[];
  nextCursor: string;
  // The list started again from the top after its cursor was lost.
  restarted: boolean;
}

export type ListAction =
  | { type: 'reset' }
  | { type: 'cursorLost' }
  | { type: 'page'; items: VocabItem[]; cursor: string; append: boolean }
  | { type: 'remove'; id: string }
  | { type: 'patch'; id: string; fields: Partial<VocabItem> };

export const emptyList: ListState = { items: [], nextCursor: '', restarted: false };

export function listReducer(state: ListState, action: ListAction): ListState {
  switch (action.type) {
    case 'reset':
      return emptyList;
    case 'cursorLost':
      return { items: [], nextCursor: '', restarted: true };
    case 'page': {
      if (!action.append) return { items: uniqueById(action.items), nextCursor: action.cursor, restarted: false };
      const seen = new Set(state.items.map((i) => i.id));
      const added = action.items.filter((i) => !seen.has(i.id) && (seen.add(i.id), true));
      return { items: [...state.items, ...added], nextCursor: action.cursor, restarted: state.restarted };
    }
    case 'remove':
      return { ...state, items: state.items.filter((i) => i.id !== action.id) };
    case 'patch':
      return { ...state, items: state.items.map((i) => (i.id === action.id ? { ...i, ...action.fields } : i)) };
  }
}

function uniqueById(items: VocabItem[]): VocabItem[] {
  const seen = new Set<string>();
  return items.filter((i) => !seen.has(i.id) && (seen.add(i.id), true));
}

export type ArchivedFilter = '' | 'archived' | 'all';

// Whether an item still belongs in the list shown under this filter.
export function fitsFilter(item: Pick<VocabItem, 'archivedAt'>, filter: ArchivedFilter): boolean {
  if (filter === 'all') return true;
  return filter === 'archived' ? item.archivedAt != null : item.archivedAt == null;
}

const months = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

// "5 Mar 2025", in local time.
export function shortDate(ms: number): string {
  const d = new Date(ms);
  if (Number.isNaN(d.getTime())) return '';
  return `${d.getDate()} ${months[d.getMonth()]} ${d.getFullYear()}`;
}

export const firstLine = (note: string) => note.split(/\r\n|\r|\n/, 1)[0].trim();
