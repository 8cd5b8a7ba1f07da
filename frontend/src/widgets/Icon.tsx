// Line icons in a 24 × 24 box, stroked in the current text colour.
import type { ReactElement } from 'react';

const paths: Record<string, ReactElement> = {
  today: (<><circle cx="12" cy="12" r="4" /><path d="M12 2v2M12 20v2M2 12h2M20 12h2M4.9 4.9l1.4 1.4M17.7 17.7l1.4 1.4M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4" /></>),
  library: (<><path d="M5 4h3v16H5zM10 4h3v16h-3z" /><path d="M15.2 5.3l2.9-.8 3.4 15-2.9.8z" /></>),
  import: (<><path d="M12 3v12M7 10l5 5 5-5" /><path d="M4 20h16" /></>),
  stats: (<><path d="M3 20h18" /><path d="M6 17v-5M10 17V7M14 17v-8M18 17V4" /></>),
  mistakes: (<><circle cx="12" cy="12" r="9" /><path d="M12 7v6M12 16.5v.5" /></>),
  bookmark: (<path d="M6 3h12v18l-6-4-6 4z" />),
  settings: (<><path d="M3 8h18M3 16h18" /><circle cx="9" cy="8" r="2.5" /><circle cx="15" cy="16" r="2.5" /></>),
  appearance: (<><circle cx="12" cy="12" r="8.5" /><path d="M12 3.5a8.5 8.5 0 0 1 0 17z" fill="currentColor" /></>),
  keyboard: (<><rect x="2.5" y="6" width="19" height="12" rx="2" /><path d="M6 10h.01M10 10h.01M14 10h.01M18 10h.01M8 14h8" /></>),
  trash: (<><path d="M4 7h16M10 3h4M6 7l1 13h10l1-13" /><path d="M10 11v5M14 11v5" /></>),
  film: (<><rect x="3" y="5" width="18" height="14" rx="2" /><path d="M10 9l5 3-5 3z" /></>),
  check: (<path d="M5 12.5l4.5 4.5L19 7.5" />),
  refresh: (<><path d="M20 12a8 8 0 1 1-2.4-5.7" /><path d="M20 4v5h-5" /></>),
  link: (<><path d="M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1" /><path d="M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1" /></>),
  file: (<><path d="M6 3h8l4 4v14H6z" /><path d="M14 3v4h4" /></>),
  more: (<path d="M5 12h.01M12 12h.01M19 12h.01" />),
  grid: (<><rect x="4" y="4" width="7" height="7" rx="1.5" /><rect x="13" y="4" width="7" height="7" rx="1.5" /><rect x="4" y="13" width="7" height="7" rx="1.5" /><rect x="13" y="13" width="7" height="7" rx="1.5" /></>),
  list: (<path d="M4 6h16M4 12h16M4 18h16" />),
  tape: (<><rect x="2.5" y="5" width="19" height="14" rx="2" /><circle cx="8" cy="12" r="2.5" /><circle cx="16" cy="12" r="2.5" /></>),
  search: (<><circle cx="11" cy="11" r="6.5" /><path d="M16 16l4.5 4.5" /></>),
  arrow: (<path d="M4 12h16M14 6l6 6-6 6" />),
  back: (<path d="M15 5l-7 7 7 7" />),
  forward: (<path d="M9 5l7 7-7 7" />),
  close: (<path d="M6 6l12 12M18 6L6 18" />),
  alert: (<><path d="M12 3l10 18H2z" /><path d="M12 10v5M12 18v.5" /></>),
  play: (<path d="M7 4.5v15l12-7.5z" />),
  pause: (<path d="M8 5v14M16 5v14" />),
  prev: (<><path d="M6 5v14" /><path d="M18 5v14l-10-7z" /></>),
  next: (<><path d="M18 5v14" /><path d="M6 5v14l10-7z" /></>),
  info: (<><circle cx="12" cy="12" r="9" /><path d="M12 11v6M12 7.5v.5" /></>),
};

export type IconName = keyof typeof paths;
export const iconNames = Object.keys(paths);

export function Icon({ name, size = 16 }: { name: IconName | string; size?: number }) {
  return (
    <svg
      className="icon"
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={1.75}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {paths[name]}
    </svg>
  );
}
