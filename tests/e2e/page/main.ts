// The test page: the page's own bridge, reachable by the browser tests.
import { bridge } from '../../../frontend/src/bridge/bridge';

(window as unknown as { bridge: typeof bridge }).bridge = bridge;
document.body.dataset.ready = '1';
