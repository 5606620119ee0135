import { useEffect, useRef, useState } from 'react';
import { runAction, setShell, useShell, type View } from '../store';
import { DOWNLOAD_PAGE_URL, STATE_POLL_INTERVAL_MS } from '../settings';

const PRIMARY: [View, string][] = [
  ['operate', 'Operate'],
  ['diagnostics', 'Diagnostics'],
  ['events', 'Events'],
  ['peplink', 'Peplink'],
];
const SECONDARY: [View, string][] = [
  ['setup', 'Setup'],
  ['help', 'Help'],
  ['about', 'About'],
];

function NavCluster({ items, modifier }: { items: [View, string][]; modifier: string }) {
  const view = useShell((s) => s.view);
  return (
    <div className={`app__nav-cluster app__nav-cluster--${modifier}`}>
      {items.map(([id, label]) => (
        <button
          key={id}
          type="button"
          className={view === id ? 'app__nav-active' : undefined}
          onClick={() => setShell({ view: id })}
        >
          {label}
        </button>
      ))}
    </div>
  );
}

export function Header() {
  const connected = useShell((s) => s.connected);
  return (
    <header className="app__header">
      <img className="app__brand-icon" src="/favicon.svg" alt="" width={28} height={28} />
      <h1>Vantorelle</h1>
      <span className={connected ? 'app__status app__status--connected' : 'app__status'}>
        {connected ? 'live' : 'disconnected'}
      </span>
      <nav className="app__nav">
        <NavCluster items={PRIMARY} modifier="primary" />
        <span className="app__nav-divider" aria-hidden="true" />
        <NavCluster items={SECONDARY} modifier="secondary" />
      </nav>
    </header>
  );
}

// While the board shows a state left over from a closed connection, or one
// fetched while the live connection is down, says so in words: the pill
// alone is easy to miss next to a board of green tiles.
export function StaleNotice() {
  const live = useShell((s) => s.live !== null);
  const stale = useShell((s) => s.liveStale);
  const polled = useShell((s) => s.polled);
  const connected = useShell((s) => s.connected);
  const at = useShell((s) => s.liveAt);
  if (!live || !(stale || (polled && !connected))) return null;
  const time = at === null ? '' : new Date(at).toLocaleTimeString();
  const since = at === null ? '' : ` from ${time}`;
  let text: string;
  if (!stale) {
    text = `No live connection to the gateway — retrying. Shown: its state fetched at ${time}, refreshed every ${STATE_POLL_INTERVAL_MS / 1000} s, not live.`;
  } else if (connected) {
    text = `Reconnected — waiting for the gateway's state. Shown: the last state${since}, not live.`;
  } else {
    text = `Gateway disconnected — reconnecting. Shown: the last state${since}, not live.`;
  }
  return (
    <div className="app__stale" role="status">
      {text}
    </div>
  );
}

export function ErrorBanner() {
  const text = useShell((s) => s.errorText);
  if (text === null) return null;
  return (
    <div className="app__error" role="alert">
      <span>{text}</span>
      <button type="button" aria-label="Dismiss error" onClick={() => setShell({ errorText: null })}>
        ×
      </button>
    </div>
  );
}

export function ReplacementDialog() {
  const pending = useShell((s) => s.pendingReplacement);
  const dialog = useRef<HTMLDivElement | null>(null);
  const overlay = useRef<HTMLDivElement | null>(null);
  const open = pending !== null;
  useEffect(() => {
    if (!open) return;
    // While the question is open nothing behind it can be reached, by the
    // keyboard, a pointer or a screen reader; the focus goes back where it
    // was when it closes (the tile a keyboard drop came from).
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const behind = Array.from(overlay.current?.parentElement?.children ?? []).filter(
      (el) => el !== overlay.current && !el.hasAttribute('inert'),
    );
    for (const el of behind) el.setAttribute('inert', '');
    // The dialog takes the focus, not one of its buttons: a drop made with
    // the space bar must not answer the question with the same key.
    dialog.current?.focus();
    const onKey = (ev: KeyboardEvent) => {
      if (ev.key === 'Escape') setShell({ pendingReplacement: null });
      if (ev.key !== 'Tab' || dialog.current === null) return;
      // Tab and Shift+Tab go round the dialog's buttons.
      const buttons = Array.from(dialog.current.querySelectorAll<HTMLElement>('button'));
      if (buttons.length === 0) return;
      ev.preventDefault();
      const at = buttons.indexOf(document.activeElement as HTMLElement);
      const step = ev.shiftKey ? -1 : 1;
      const next = at < 0 ? (ev.shiftKey ? buttons.length - 1 : 0) : (at + step + buttons.length) % buttons.length;
      buttons[next].focus();
    };
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('keydown', onKey);
      for (const el of behind) el.removeAttribute('inert');
      if (before?.isConnected) before.focus();
    };
  }, [open]);
  if (pending === null) return null;
  const cancel = () => setShell({ pendingReplacement: null });
  const confirm = () => {
    setShell({ pendingReplacement: null });
    void runAction(pending.action);
  };
  return (
    <div
      ref={overlay}
      className="confirm-dialog__overlay"
      onClick={(ev) => {
        if (ev.target === ev.currentTarget) cancel();
      }}
    >
      <div className="confirm-dialog" role="alertdialog" aria-modal="true" tabIndex={-1} ref={dialog}>
        <p>
          <strong>{pending.target}</strong> is currently routed to <strong>{pending.existing}</strong>. Replace it
          with <strong>{pending.replacement}</strong>?
        </p>
        <div className="confirm-dialog__actions">
          <button type="button" onClick={cancel}>
            Cancel
          </button>
          <button type="button" className="confirm-dialog__confirm" onClick={confirm}>
            Replace
          </button>
        </div>
      </div>
    </div>
  );
}

export function UpdateNotice() {
  const info = useShell((s) => s.updateInfo);
  if (!info?.update_available) return null;
  return (
    <div className="app__update-notice">
      A new Stable version (<code>{info.latest_version}</code>) is available — you're on{' '}
      <code>{info.current_version}</code>.{' '}
      <a href={DOWNLOAD_PAGE_URL} target="_blank" rel="noopener noreferrer">
        Download it →
      </a>
    </div>
  );
}

// The name of the dragged tile, just below and right of the pointer.
export function DragOverlay() {
  const label = useShell((s) => s.dragLabel);
  const [at, setAt] = useState<{ x: number; y: number } | null>(null);
  useEffect(() => {
    if (label === null) {
      setAt(null);
      return;
    }
    const follow = (ev: PointerEvent) => setAt({ x: ev.clientX, y: ev.clientY });
    window.addEventListener('pointermove', follow);
    return () => window.removeEventListener('pointermove', follow);
  }, [label]);
  if (label === null || at === null) return null;
  return (
    <div className="drag-overlay" style={{ left: at.x + 14, top: at.y + 14 }}>
      {label}
    </div>
  );
}
