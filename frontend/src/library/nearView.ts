// Whether an element is near enough to its scroller's view to be drawn whole. A library of a
// thousand sources would otherwise build every cassette's picture (some forty shapes each) before
// the first card shows. A card far from the view keeps its place, its link, its title and its menu,
// so that Tab, the browser's find bar and scrolling meet every card as before; only its picture
// waits. Once near, a card stays drawn: scrolling back never draws it again.
import { useLayoutEffect, useRef, useState } from 'react';

type Wake = () => void;

// One observer for each scroller, shared by its cards; each card is let go once it is near.
const observers = new Map<Element | null, { io: IntersectionObserver; wakes: Map<Element, Wake> }>();

function observerFor(root: Element | null) {
  let o = observers.get(root);
  if (!o) {
    const wakes = new Map<Element, Wake>();
    const io = new IntersectionObserver((entries) => {
      for (const e of entries) {
        if (!e.isIntersecting) continue;
        const wake = wakes.get(e.target);
        if (!wake) continue;
        wakes.delete(e.target);
        io.unobserve(e.target);
        wake();
      }
    }, { root, rootMargin: '100% 0px' });
    o = { io, wakes };
    observers.set(root, o);
  }
  return o;
}

function watch(el: Element, root: Element | null, wake: Wake): () => void {
  const o = observerFor(root);
  o.wakes.set(el, wake);
  o.io.observe(el);
  return () => {
    if (!o.wakes.delete(el)) return;
    o.io.unobserve(el);
    if (o.wakes.size === 0) {
      o.io.disconnect();
      observers.delete(root);
    }
  };
}

// The nearest ancestor that scrolls (the screen's content card); null for the page itself. The
// cards of one list share a parent, so it is looked up once a list.
const scrollers = new WeakMap<Element, Element | null>();
function scrollerOf(el: Element): Element | null {
  const parent = el.parentElement;
  if (!parent) return null;
  const known = scrollers.get(parent);
  if (known !== undefined) return known;
  let found: Element | null = null;
  for (let at: Element | null = parent; at && at !== document.documentElement && at !== document.body; at = at.parentElement) {
    const { overflowY } = getComputedStyle(at);
    if (overflowY === 'auto' || overflowY === 'scroll') {
      found = at;
      break;
    }
  }
  scrollers.set(parent, found);
  return found;
}

// The lists whose far cards' size is known, or about to be set.
const sized = new WeakSet<Element>();

// Near: within one view's height above or below what the scroller shows. Decided before the first
// paint for what is on screen then, so the first view never shows a card undrawn; the rest are
// told by the observer as the view comes near them. The first card of a list is drawn from the
// start (a list opens at its top): its size, read in the same layout that places every card, is
// the size the far cards take, so that a thousand cards are laid out once before the first paint
// and not once more for that size.
export function useNearView<T extends Element>(first = false) {
  const ref = useRef<T>(null);
  const [near, setNear] = useState(() => first || typeof IntersectionObserver === 'undefined');
  useLayoutEffect(() => {
    const el = ref.current;
    if (near || !el) return;
    const root = scrollerOf(el);
    const view = root ? root.getBoundingClientRect() : { top: 0, bottom: window.innerHeight };
    const reach = view.bottom - view.top;
    const box = el.getBoundingClientRect();
    if (box.bottom >= view.top - reach && box.top <= view.bottom + reach) {
      setNear(true);
      return;
    }
    return watch(el, root, () => setNear(true));
  }, [near]);
  // The first card drawn whole gives its list the size a far card keeps in its place (see is-far),
  // so that nothing moves as the cards are drawn. It is set once the other cards have read where
  // they stand: set at once, it would have the next card's reading lay out the list again.
  useLayoutEffect(() => {
    const list = ref.current?.parentElement;
    if (!near || !list || sized.has(list) || list.style.getPropertyValue('--far-height')) return;
    const height = ref.current!.getBoundingClientRect().height;
    if (height <= 0) return;
    sized.add(list);
    queueMicrotask(() => list.style.setProperty('--far-height', `${height}px`));
  }, [near]);
  return { ref, near };
}
