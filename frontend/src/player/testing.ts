// The channel between pages without a browser: each call gives one page's end of the same hub,
// and a claim reaches every listener, as the browser's channel does (its listeners each have a
// channel object of their own).
import type { Claim, PlayerChannel } from './holder';

export function claimHub(): () => PlayerChannel {
  const inboxes = new Set<(claim: Claim) => void>();
  return () => ({
    post: (claim) => [...inboxes].forEach((fn) => fn(claim)),
    on(fn) {
      const inbox = (claim: Claim) => fn(claim);
      inboxes.add(inbox);
      return () => void inboxes.delete(inbox);
    },
  });
}
