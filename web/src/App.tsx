import { useEffect } from 'react';
import { api } from './api';
import { DragOverlay, ErrorBanner, Header, ReplacementDialog, StaleNotice, UpdateNotice } from './components/Frame';
import { liveStateConnection } from './live';
import { PEPLINK_NAMES_INTERVAL_MS } from './settings';
import { getShell, setShell, useShell } from './store';
import { AboutView } from './views/about/AboutView';
import { DiagnosticsView } from './views/diagnostics/DiagnosticsView';
import { EventLogPanel } from './views/events/EventLogPanel';
import { HelpView } from './views/help/HelpView';
import { OperateView } from './views/operate/OperateView';
import { PeplinkView } from './views/peplink/PeplinkView';
import { SetupView } from './views/setup/SetupView';

function useBackgroundServices() {
  useEffect(() => {
    const stop = liveStateConnection({
      onState: (live, source) => {
        // A filter on a station that is gone returns to all destinations.
        const filter = getShell().destinationFilter;
        const gone = filter !== null && !live.stations.some((s) => s.id === filter);
        const fresh = { live, liveAt: Date.now(), liveStale: false, polled: source === 'polled' };
        setShell(gone ? { ...fresh, destinationFilter: null } : fresh);
      },
      // What was received stays on screen, marked as old, until the next
      // state arrives, by the next connection or by a fetch.
      onConnected: (connected) => setShell(connected ? { connected } : { connected, liveStale: true }),
      onPollFailed: () => setShell({ liveStale: true }),
    });
    let open = true;
    api.checkForUpdate().then(
      (updateInfo) => open && setShell({ updateInfo }),
      () => undefined,
    );
    const fetchNames = () => {
      api.getPeplinkStatus().then(
        (status) => {
          if (!open) return;
          const names: Record<string, string> = {};
          for (const d of status.devices ?? []) names[d.sn] = d.name;
          setShell({ peplinkDeviceNames: names });
        },
        () => undefined,
      );
    };
    fetchNames();
    const timer = window.setInterval(fetchNames, PEPLINK_NAMES_INTERVAL_MS);
    return () => {
      open = false;
      window.clearInterval(timer);
      stop();
    };
  }, []);
}

function ActiveView() {
  const view = useShell((s) => s.view);
  const live = useShell((s) => s.live);
  const connected = useShell((s) => s.connected);
  switch (view) {
    case 'operate':
      if (live !== null) return <OperateView state={live} />;
      return <p className="empty-hint">{connected ? 'Waiting for state…' : 'Connecting to gateway…'}</p>;
    case 'diagnostics':
      return live !== null ? <DiagnosticsView state={live} /> : null;
    case 'setup':
      return live !== null ? <SetupView state={live} /> : null;
    case 'events':
      return <EventLogPanel />;
    case 'peplink':
      return <PeplinkView sites={live?.remote_sites ?? {}} />;
    case 'help':
      return <HelpView />;
    case 'about':
      return <AboutView />;
  }
}

export function App() {
  useBackgroundServices();
  const operate = useShell((s) => s.view === 'operate');
  const stale = useShell((s) => s.live !== null && s.liveStale);
  let className = operate ? 'app app--operate' : 'app';
  if (stale) className += ' app--stale';
  return (
    <div className={className}>
      <Header />
      <StaleNotice />
      <ErrorBanner />
      <ReplacementDialog />
      <main className="app__main">
        <ActiveView />
        <UpdateNotice />
      </main>
      <DragOverlay />
    </div>
  );
}

