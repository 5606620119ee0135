import { useEffect, useState, type FormEvent } from 'react';
import { api } from '../../api';
import { Refusal } from '../../components/Refusal';
import { StatusDot } from '../../components/StatusDot';
import { TrafficStat } from '../../components/TrafficStat';
import { RETURN_PORT, STATUS_COLORS, ingestPort, returnStreamId } from '../../helpers';
import { NDI_SOURCES_INTERVAL_MS } from '../../settings';
import { messageOf, runAction } from '../../store';
import type { LinkStatus, MatrixState, Protocol, Source } from '../../records';
import { parseLatency, passphraseValue } from './forms';

const SOURCE_PROTOCOLS: [Protocol, string][] = [
  ['Srt', 'OBS / vMix / generic encoder (SRT push)'],
  ['Rtmp', 'OBS / generic encoder (RTMP push)'],
  ['UdpMpegTs', 'Hardware encoder (UDP MPEG-TS)'],
  ['Rist', 'RIST-capable encoder'],
  ['Ndi', 'NDI source (discovered on the network)'],
];

const SITE_STATUS_TITLE: Record<LinkStatus, string> = {
  Offline: 'Offline',
  Standby: 'Standby (connected, unrouted)',
  Live: 'Online (connected, routed)',
};

// The NDI sources on the network, asked for every 5 s while `active`.
function useNdiSources(active: boolean): string[] {
  const [names, setNames] = useState<string[]>([]);
  useEffect(() => {
    if (!active) return;
    let open = true;
    const poll = () =>
      api.getNdiSources().then(
        (list) => open && Array.isArray(list) && setNames(list.filter((n): n is string => typeof n === 'string')),
        () => undefined,
      );
    void poll();
    const timer = window.setInterval(poll, NDI_SOURCES_INTERVAL_MS);
    return () => {
      open = false;
      window.clearInterval(timer);
    };
  }, [active]);
  return names;
}

function AddSourceForm() {
  const [name, setName] = useState('');
  const [protocol, setProtocol] = useState<Protocol>('Srt');
  const [ndiSource, setNdiSource] = useState('');
  const [error, setError] = useState<string | null>(null);
  const ndiSources = useNdiSources(protocol === 'Ndi');

  const submit = async (ev: FormEvent) => {
    ev.preventDefault();
    const trimmed = name.trim();
    if (trimmed === '' || (protocol === 'Ndi' && ndiSource === '')) return;
    setError(null);
    try {
      await api.addSite(trimmed, protocol, protocol === 'Ndi' ? ndiSource : undefined);
      setName('');
      setProtocol('Srt');
      setNdiSource('');
      setError(null);
    } catch (failure) {
      setError(messageOf(failure));
    }
  };

  return (
    <form className="add-form" onSubmit={submit}>
      <input type="text" placeholder="Field encoder name" value={name} onChange={(ev) => setName(ev.target.value)} />
      <select aria-label="Source protocol" value={protocol} onChange={(ev) => setProtocol(ev.target.value as Protocol)}>
        {SOURCE_PROTOCOLS.map(([value, label]) => (
          <option key={value} value={value}>
            {label}
          </option>
        ))}
      </select>
      {protocol === 'Ndi' && (
        <select aria-label="NDI source" value={ndiSource} onChange={(ev) => setNdiSource(ev.target.value)}>
          <option value="" disabled>
            {ndiSources.length === 0 ? 'No NDI sources found yet…' : 'Pick an NDI source…'}
          </option>
          {ndiSources.map((n) => (
            <option key={n} value={n}>
              {n}
            </option>
          ))}
        </select>
      )}
      <button type="submit" className="button--primary">
        Add source
      </button>
      <Refusal className="add-form__error" text={error} />
    </form>
  );
}

// SRT fields of an editor, filled from the configuration when its card is
// first shown and kept as typed while the card exists.
export interface SrtFields {
  latency: string;
  passphrase: string;
}

export function srtFieldsOf(entry: { srt_latency_ms?: number | null; srt_passphrase?: string | null }): SrtFields {
  return {
    latency: entry.srt_latency_ms === null || entry.srt_latency_ms === undefined ? '' : String(entry.srt_latency_ms),
    passphrase: entry.srt_passphrase ?? '',
  };
}

export function SrtInputs({ fields, onChange }: { fields: SrtFields; onChange: (f: SrtFields) => void }) {
  return (
    <>
      <label className="station-ports-editor__field">
        <span>SRT latency (ms)</span>
        <input
          type="number"
          min={0}
          placeholder="120 (default)"
          value={fields.latency}
          onChange={(ev) => onChange({ ...fields, latency: ev.target.value })}
        />
      </label>
      <label className="station-ports-editor__field">
        <span>SRT passphrase</span>
        <input
          type="password"
          autoComplete="off"
          placeholder="none (default)"
          value={fields.passphrase}
          onChange={(ev) => onChange({ ...fields, passphrase: ev.target.value })}
        />
      </label>
    </>
  );
}

function SiteSrtEditor({ site }: { site: Source }) {
  const [open, setOpen] = useState(false);
  const [fields, setFields] = useState(() => srtFieldsOf(site));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const send = async (latency: number | null, passphrase: string | null) => {
    setBusy(true);
    setError(null);
    try {
      await api.setSiteSrtConfig(site.id, latency, passphrase);
      // What is now in force, so reopening shows it.
      setFields({ latency: latency === null ? '' : String(latency), passphrase: passphrase ?? '' });
      setError(null);
      setOpen(false);
    } catch (failure) {
      setError(messageOf(failure));
    } finally {
      setBusy(false);
    }
  };
  const save = () => {
    const latency = parseLatency(fields.latency);
    if (!latency.ok) {
      setError(latency.error);
      return;
    }
    void send(latency.value, passphraseValue(fields.passphrase));
  };

  if (!open) {
    const custom = site.srt_latency_ms != null || site.srt_passphrase != null;
    return (
      <button type="button" className="config-card__toggle" onClick={() => setOpen(true)}>
        {custom ? 'SRT settings (custom)' : 'SRT settings'}
      </button>
    );
  }
  return (
    <div className="station-ports-editor">
      <SrtInputs fields={fields} onChange={setFields} />
      <div className="station-ports-editor__buttons">
        <button type="button" className="button--primary" disabled={busy} onClick={save}>
          Save
        </button>
        <button type="button" disabled={busy} onClick={() => void send(null, null)}>
          Use defaults
        </button>
        <button
          type="button"
          disabled={busy}
          onClick={() => {
            setError(null);
            setOpen(false);
          }}
        >
          Cancel
        </button>
      </div>
      <Refusal text={error} />
    </div>
  );
}

function SiteCard({ site }: { site: Source }) {
  const [refusal, setRefusal] = useState<string | null>(null);
  const remove = async () => {
    setRefusal(null);
    setRefusal(await runAction(() => api.removeSite(site.id)));
  };
  return (
    <div className="config-card" data-id={site.id}>
      <div className="config-card__header">
        <StatusDot className="config-card__dot" color={STATUS_COLORS[site.status]} label={SITE_STATUS_TITLE[site.status]} />
        <span className="config-card__name">{site.name}</span>
        <button
          type="button"
          className="config-card__remove"
          aria-label={`Remove ${site.name}`}
          onClick={() => void remove()}
        >
          ×
        </button>
      </div>
      <Refusal text={refusal} />
      <div className="config-card__line">
        Ingest: <code>{ingestPort(site.index)}</code> Return: <code>{RETURN_PORT}</code>
      </div>
      <div className="config-card__line">
        Ret Stream ID: <code>{returnStreamId(site.index)}</code>
      </div>
      <div className="config-card__traffic">
        <TrafficStat traffic={site.ingest_traffic} label="Ingest" />
        <TrafficStat traffic={site.return_traffic} label="Return" />
      </div>
      {(site.protocol ?? 'Srt') === 'Srt' && <SiteSrtEditor site={site} />}
    </div>
  );
}

export function SourcesColumn({ state }: { state: MatrixState }) {
  const sites = Object.values(state.remote_sites).sort((a, b) => a.index - b.index);
  return (
    <section className="app__sites">
      <h2>Sources</h2>
      <AddSourceForm />
      {sites.length === 0 ? (
        <p className="empty-hint">No sources yet.</p>
      ) : (
        <div className="site-list">
          {sites.map((site) => (
            <SiteCard key={site.id} site={site} />
          ))}
        </div>
      )}
    </section>
  );
}
