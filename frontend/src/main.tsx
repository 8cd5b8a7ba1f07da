import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './styles/index.css';
import { bridge } from './bridge/bridge';
import { t } from './i18n/i18n';
import { keymap, themes } from './page';
import { KeyboardProvider } from './keys/keyboard';
import { App } from './App';
import { registerResultCards } from './cards/register';

// The title bar the window shell hides, if any; 0 where the window keeps its own.
document.documentElement.style.setProperty('--titlebar-height', `${bridge.titleBarHeight}px`);
themes.start();
registerResultCards();
document.title = t('appName');
const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <KeyboardProvider keymap={keymap}>
        <App />
      </KeyboardProvider>
    </StrictMode>,
  );
}
