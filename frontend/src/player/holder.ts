// Who holds the program's one player. The pages of the program (tabs) and the parts of one page
// that play (the workspace, a missed word's snippet, the done view's sentence) share it, and each
// shows what it last asked of it. So every load and every start of a play in the page is claimed
// here: the claim reaches every other holder, in this page and in the others, and each of them
// knows that the player no longer does what it asked: it stops showing a play, and one whose
// source was replaced loads it again before it plays.
export interface Claim {
  // The holder that claimed the player.
  holder: string;
  // The source the player holds now.
  sourceId: string;
}

export interface PlayerChannel {
  post(claim: Claim): void;
  // Calls `fn` with each claim posted through another channel object; returns the unsubscribe.
  on(fn: (claim: Claim) => void): () => void;
}

const isClaim = (v: unknown): v is Claim =>
  typeof v === 'object' && v !== null && typeof (v as Claim).holder === 'string' && typeof (v as Claim).sourceId === 'string';

// The browser's channel between the program's pages. A message posted on one channel object
// reaches every other object of that name, in this page too, so each listener has its own.
export function browserPlayerChannel(): PlayerChannel {
  const Channel = (globalThis as { BroadcastChannel?: typeof BroadcastChannel }).BroadcastChannel;
  if (!Channel) return { post: () => undefined, on: () => () => undefined };
  const out = new Channel('dovira.player');
  return {
    post: (claim) => out.postMessage(claim),
    on(fn) {
      const inbox = new Channel('dovira.player');
      inbox.onmessage = (e: MessageEvent) => {
        if (isClaim(e.data)) fn(e.data);
      };
      return () => inbox.close();
    },
  };
}

let shared: PlayerChannel | null = null;
export const sharedPlayerChannel = (): PlayerChannel => (shared ??= browserPlayerChannel());

const pageKey = Math.random().toString(36).slice(2);
let holders = 0;

export function playerHolder(channel: PlayerChannel = sharedPlayerChannel()) {
  const me = `${pageKey}-${++holders}`;
  return {
    // Says that this holder loaded `sourceId` into the player or starts playing it.
    claim(sourceId: string) {
      channel.post({ holder: me, sourceId });
    },
    // Calls `fn` with each claim of another holder; returns the unsubscribe.
    onLost(fn: (claim: Claim) => void): () => void {
      return channel.on((claim) => {
        if (claim.holder !== me) fn(claim);
      });
    },
  };
}

export type PlayerHolder = ReturnType<typeof playerHolder>;
