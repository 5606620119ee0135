import { useEffect, useRef, useState } from 'react';
import { api } from '../../api';
import { formatDeviceUptime } from '../../format';
import { STATUS_COLORS } from '../../helpers';
import { CLIENT_PROBE_TIMEOUT_MS, PEPLINK_STATUS_INTERVAL_MS } from '../../settings';
import type { ConnectedClient, PeplinkDeviceStatus, PeplinkStatus, Source } from '../../records';
import { EventLogPanel } from '../events/EventLogPanel';
import {
  activeTunnels,
  clientMeta,
  clientName,
  initialCidr,
  pollTime,
  probeClient,
  probeHost,
  type Reachability,
  servedSiteNames,
  shownWans,
  signalLine,
  tunnelFigures,
} from './logic';

const isPeplinkEvent = (message: string) => message.includes('Peplink');
const messageOf = (failure: unknown) => (failure instanceof Error ? failure.message : String(failure));

function ClientEntry({ client, reach }: { client: ConnectedClient; reach: Reachability | undefined }) {
  const host = probeHost(client.ip);
  const linked = host !== null && (reach === 'http' || reach === 'https');
  return (
    <li data-reachability={reach}>
      {linked ? (
        <a
          className="peplink-device-card__client-name peplink-device-card__client-name--link"
          href={`${reach}://${host}/`}
          target="_blank"
          rel="noopener noreferrer"
        >
          {clientName(client)}
        </a>
      ) : (
        <span className="peplink-device-card__client-name">{clientName(client)}</span>
      )}
      <span className="peplink-device-card__client-meta">{clientMeta(client)}</span>
    </li>
  );
}

// The connected clients, closed at first. Opening the list probes every
// client's own web page from this browser; closing it drops the results.
function ClientList({ clients }: { clients: ConnectedClient[] }) {
  const [open, setOpen] = useState(false);
  const [reach, setReach] = useState<Record<string, Reachability>>({});
  const round = useRef(0);

  useEffect(() => {
    return () => {
      round.current += 1;
    };
  }, []);

  const toggle = () => {
    round.current += 1;
    if (open) {
      setOpen(false);
      setReach({});
      return;
    }
    const mine = round.current;
    const checking: Record<string, Reachability> = {};
    for (const c of clients) {
      const host = probeHost(c.ip);
      if (host === null) continue;
      checking[c.mac] = 'checking';
      void probeClient(host, CLIENT_PROBE_TIMEOUT_MS).then((result) => {
        if (round.current === mine) setReach((r) => ({ ...r, [c.mac]: result }));
      });
    }
    setReach(checking);
    setOpen(true);
  };

  return (
    <div className="peplink-device-card__clients">
      <button type="button" className="peplink-device-card__clients-toggle" aria-expanded={open} onClick={toggle}>
        {open ? '▾' : '▸'} Connected clients ({clients.length})
      </button>
      {open && (
        <ul className="peplink-device-card__clients-list">
          {clients.map((c, i) => (
            <ClientEntry key={`${c.mac}-${i}`} client={c} reach={reach[c.mac]} />
          ))}
        </ul>
      )}
    </div>
  );
}

function SubnetEditor({ device }: { device: PeplinkDeviceStatus }) {
  const [cidr, setCidr] = useState(() => initialCidr(device));
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);

  // A reply that brings other subnets replaces what was typed; one that
  // brings the same leaves it alone.
  useEffect(() => {
    setCidr(initialCidr({ configured_cidr: device.configured_cidr, suggested_cidr: device.suggested_cidr }));
  }, [device.configured_cidr, device.suggested_cidr]);

  const save = async () => {
    setSaving(true);
    try {
      await api.setPeplinkDeviceSubnet(device.sn, cidr.trim());
      setError(null);
    } catch (failure) {
      setError(messageOf(failure));
    } finally {
      setSaving(false);
    }
  };

  const inputId = `peplink-cidr-${device.sn}`;
  return (
    <>
      <div className="peplink-device-card__cidr">
        <label htmlFor={inputId}>Subnet (CIDR)</label>
        <input
          id={inputId}
          type="text"
          placeholder="e.g. 10.0.1.0/24"
          value={cidr}
          onChange={(ev) => setCidr(ev.target.value)}
        />
        <button type="button" className="button--primary" disabled={saving} onClick={() => void save()}>
          {saving ? 'Saving…' : 'Save'}
        </button>
      </div>
      {error !== null && <p className="add-form__error">{error}</p>}
    </>
  );
}

function DeviceCard({ device, serving }: { device: PeplinkDeviceStatus; serving: string[] }) {
  const wans = shownWans(device.wan_interfaces);
  const tunnels = activeTunnels(device.tunnels);
  return (
    <div className="config-card peplink-device-card" data-sn={device.sn}>
      <div className="config-card__header">
        <span
          className="config-card__status"
          style={{ background: device.online ? STATUS_COLORS.Live : STATUS_COLORS.Offline }}
          title={device.online ? 'Online' : 'Offline'}
        />
        <span className="config-card__name">{device.name}</span>
        <span className="peplink-device-card__uptime">
          {device.online ? `up ${formatDeviceUptime(device.uptime_secs)}` : '—'}
        </span>
      </div>
      {wans.length > 0 && (
        <ul className="peplink-device-card__wans">
          {wans.map((w, i) => {
            const signal = signalLine(w);
            return (
              <li key={`${w.name}-${i}`}>
                <span className="peplink-device-card__wan-name">{w.name}</span>
                <span className="peplink-device-card__wan-type">{w.conn_type}</span>
                <span className="peplink-device-card__wan-status">{w.status}</span>
                {signal !== null && <span className="peplink-device-card__wan-signal">{signal}</span>}
              </li>
            );
          })}
        </ul>
      )}
      {serving.length > 0 && (
        <p className="peplink-device-card__serving">Currently serving: {serving.join(', ')}</p>
      )}
      {tunnels.length > 0 && (
        <>
          <p className="peplink-device-card__tunnels-label">PepVPN tunnel status</p>
          <ul className="peplink-device-card__tunnels">
            {tunnels.map((t, i) => (
              <li key={`${t.wan_name}-${i}`}>
                <span className="peplink-device-card__tunnel-wan">{t.wan_name}</span>
                <span className="peplink-device-card__tunnel-state">{t.state}</span>
                {tunnelFigures(t).map((figure) => (
                  <span key={figure} className="peplink-device-card__tunnel-meta">
                    {figure}
                  </span>
                ))}
              </li>
            ))}
          </ul>
        </>
      )}
      {device.clients.length > 0 && <ClientList clients={device.clients} />}
      <SubnetEditor device={device} />
    </div>
  );
}

// The account's routers, polled while the view is shown, and the Peplink
// events.
export function PeplinkView({ sites }: { sites: Record<string, Source> }) {
  const [status, setStatus] = useState<PeplinkStatus | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let open = true;
    const fetchStatus = () => {
      api.getPeplinkStatus().then(
        (reply) => {
          if (!open) return;
          setStatus(reply);
          setError(null);
        },
        (failure: unknown) => {
          if (open) setError(messageOf(failure));
        },
      );
    };
    fetchStatus();
    const timer = window.setInterval(fetchStatus, PEPLINK_STATUS_INTERVAL_MS);
    return () => {
      open = false;
      window.clearInterval(timer);
    };
  }, []);

  let body;
  if (status === null) {
    body =
      error === null ? (
        <p className="empty-hint">Loading Peplink status…</p>
      ) : (
        <p className="settings-page__error">{error}</p>
      );
  } else if (!status.configured) {
    body = (
      <>
        {error !== null && <p className="settings-page__error">{error}</p>}
        <p className="empty-hint">Add your Peplink InControl2 credentials on the Setup tab to enable this.</p>
      </>
    );
  } else {
    body = (
      <>
        {error !== null && <p className="settings-page__error">{error}</p>}
        {status.last_error !== null && (
          <p className="settings-page__error" title={status.last_error}>
            Can't reach Peplink InControl2 — showing status as of {pollTime(status.last_poll_at)}
          </p>
        )}
        {status.devices.length === 0 && status.last_error === null && (
          <p className="empty-hint">No Peplink devices found yet.</p>
        )}
        {status.devices.length > 0 && (
          <div className="peplink-page__devices">
            {status.devices.map((d) => (
              <DeviceCard key={d.sn} device={d} serving={servedSiteNames(d.sn, sites)} />
            ))}
          </div>
        )}
        <EventLogPanel filter={isPeplinkEvent} />
      </>
    );
  }

  return (
    <div className="peplink-page">
      <h2>Peplink</h2>
      {body}
    </div>
  );
}
