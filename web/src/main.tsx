import { createRoot } from 'react-dom/client';
import { api } from './api';
import { App } from './App';
import { runAction } from './store';
import './styles.css';

createRoot(document.getElementById('root')!).render(<App />);

// The page's own API client and action runner, reachable from the browser's
// console and from scripted checks of the page: an action run this way shows
// its outcome in the banner exactly as one started from a view.
Object.defineProperty(window, 'vantorelle', { value: Object.freeze({ api, runAction }) });
