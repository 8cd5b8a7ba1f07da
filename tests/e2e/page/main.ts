// The test page: the page's own bridge, reachable by the browser tests.
import { bridge } from '../../../frontend/src/bridge/bridge';

(window as unknown as { bridge: typeof bridge }).bridge = bridge;
// A picture a test names in the address ("?picture=NAME", served as "dovira://NAME"): the
// window's tests show one whose read never ends.
const picture = new URLSearchParams(location.search).get('picture');
if (picture) {
  const img = document.createElement('img');
  img.src = bridge.mediaUrl('dovira://' + picture);
  document.body.append(img);
}
document.body.dataset.ready = '1';
