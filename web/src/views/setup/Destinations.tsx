import { useState, type FormEvent } from 'react';
import { api } from '../../api';
import { Refusal } from '../../components/Refusal';
import { TrafficStat } from '../../components/TrafficStat';
import { slotPort } from '../../helpers';
import { messageOf, runAction } from '../../store';
import type { Destination, MatrixState, Protocol } from '../../records';
import { addDestinationCall, needsDestPort, parseLatency, parseSlotPort, passphraseValue } from './forms';
import { SrtInputs, srtFieldsOf } from './Sources';

const DESTINATION_PROTOCOLS: [Protocol, string][] = [
  ['Srt', 'vMix / OBS (SRT, 3 slots + program-out)'],
  ['UdpMpegTs', 'Epiphan / hardware decoder (UDP MPEG-TS)'],
  ['Rtmp', 'YouTube / Twitch / Facebook / RTMP server'],
  ['Rist', 'RIST decoder appliance'],
  ['Ndi', 'NDI output (discoverable on the network)'],
];

const protocolLabel = (p: Protocol) => DESTINATION_PROTOCOLS.find(([v]) => v === p)?.[1] ?? p;

function AddDestinationForm() {
  const [name, setName] = useState('');
  const [host, setHost] = useState('');
  const [protocol, setProtocol] = useState<Protocol>('Srt');
  const [port, setPort] = useState('');
  const [path, setPath] = useState('');
  const [ndiName, setNdiName] = useState('');
  const [error, setError] = useState<string | null>(null);

  const submit = async (ev: FormEvent) => {
    ev.preventDefault();
    const call = addDestinationCall({ name, host, protocol, port, path, ndiName });
    if (call === null) return;
    setError(null);
    try {
      await api.addStation(call.name, call.host, call.protocol, call.destPort, call.destPath, call.ndiOutputName);
      setName('');
      setHost('');
      setPort('');
      setPath('');
      setNdiName('');
      setError(null);
    } catch (failure) {
      setError(messageOf(failure));
    }
  };

  return (
    <form className="add-form" onSubmit={submit}>
      <input type="text" placeholder="Destination name" value={name} onChange={(ev) => setName(ev.target.value)} />
      <input
        type="text"
        placeholder="Host (e.g. 192.168.50.4)"
        value={host}
        onChange={(ev) => setHost(ev.target.value)}
      />
      <select
        aria-label="Destination protocol"
        value={protocol}
        onChange={(ev) => setProtocol(ev.target.value as Protocol)}
      >
        {DESTINATION_PROTOCOLS.map(([value, label]) => (
          <option key={value} value={value}>
            {label}
          </option>
        ))}
      </select>
      {needsDestPort(protocol) && (
        <input type="number" placeholder="Dest port" min={1} max={65535} value={port} onChange={(ev) => setPort(ev.target.value)} />
      )}
      {protocol === 'Rtmp' && (
        <input
          type="text"
          placeholder="App/stream path (optional)"
          value={path}
          onChange={(ev) => setPath(ev.target.value)}
        />
      )}
      {protocol === 'Ndi' && (
        <input
          type="text"
          placeholder="NDI output name (e.g. Program Out)"
          value={ndiName}
          onChange={(ev) => setNdiName(ev.target.value)}
        />
      )}
      <button type="submit" className="button--primary">
        Add destination
      </button>
      <Refusal className="add-form__error" text={error} />
    </form>
  );
}

function StationPortsEditor({ station }: { station: Destination }) {
  const [open, setOpen] = useState(false);
  const [port, setPort] = useState(() => String(slotPort(station, 1)));
  const [fields, setFields] = useState(() => srtFieldsOf(station));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  // `useDefaults` returns the slots to their default ports; the SRT fields
  // are sent as they stand either way.
  const save = async (useDefaults: boolean) => {
    let base: number | null = null;
    if (!useDefaults) {
      const parsed = parseSlotPort(port);
      if (!parsed.ok) {
        setError(parsed.error);
        return;
      }
      base = parsed.value;
    }
    const latency = parseLatency(fields.latency);
    if (!latency.ok) {
      setError(latency.error);
      return;
    }
    const passphrase = passphraseValue(fields.passphrase);
    setBusy(true);
    setError(null);
    try {
      await api.setStationPorts(station.id, base, null);
      await api.setStationSrtConfig(station.id, latency.value, passphrase);
      setPort(String(slotPort({ index: station.index, slot_base_port: base }, 1)));
      setError(null);
      setOpen(false);
    } catch (failure) {
      setError(messageOf(failure));
    } finally {
      setBusy(false);
    }
  };

  if (!open) {
    const custom = station.slot_base_port != null || station.srt_latency_ms != null || station.srt_passphrase != null;
    return (
      <button type="button" className="config-card__toggle" onClick={() => setOpen(true)}>
        {custom ? 'Edit ports (custom)' : 'Edit ports'}
      </button>
    );
  }
  return (
    <div className="station-ports-editor">
      <label className="station-ports-editor__field">
        <span>Slot 1 port</span>
        <input type="number" min={1} max={65533} value={port} onChange={(ev) => setPort(ev.target.value)} />
      </label>
      <SrtInputs fields={fields} onChange={setFields} />
      <div className="station-ports-editor__buttons">
        <button type="button" className="button--primary" disabled={busy} onClick={() => void save(false)}>
          Save
        </button>
        <button type="button" disabled={busy} onClick={() => void save(true)}>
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

function StationCard({ station }: { station: Destination }) {
  const protocol = station.protocol ?? 'Srt';
  const srt = protocol === 'Srt';
  const address = !srt && station.dest_port != null ? `${station.host}:${station.dest_port}` : station.host;
  const [refusal, setRefusal] = useState<string | null>(null);
  const remove = async () => {
    setRefusal(null);
    setRefusal(await runAction(() => api.removeStation(station.id)));
  };
  return (
    <div className="config-card" data-id={station.id}>
      <div className="config-card__header">
        <span className="config-card__name">{station.name}</span>
        <span className="config-card__host">{address}</span>
        <button
          type="button"
          className="config-card__remove"
          aria-label={`Remove ${station.name}`}
          onClick={() => void remove()}
        >
          ×
        </button>
      </div>
      <Refusal text={refusal} />
      <div className="config-card__line">{protocolLabel(protocol)}</div>
      {srt ? (
        <>
          <div className="config-card__traffic">
            <TrafficStat traffic={station.program_out_traffic} label="Program-out" />
          </div>
          <StationPortsEditor station={station} />
        </>
      ) : (
        <div className="config-card__traffic">
          <TrafficStat traffic={station.dest_traffic} label="Output" />
        </div>
      )}
    </div>
  );
}

export function DestinationsColumn({ state }: { state: MatrixState }) {
  const stations = [...state.stations].sort((a, b) => a.index - b.index);
  return (
    <section className="app__stations">
      <h2>Destinations</h2>
      <AddDestinationForm />
      {stations.length === 0 ? (
        <p className="empty-hint">No destinations yet.</p>
      ) : (
        <div className="station-list">
          {stations.map((station) => (
            <StationCard key={station.id} station={station} />
          ))}
        </div>
      )}
    </section>
  );
}
