import { useEffect, useState } from 'react';
import { api } from '../../api';
import { Refusal } from '../../components/Refusal';
import { messageOf, runAction } from '../../store';
import type { InterfaceEntry, MatrixState } from '../../records';
import { DestinationsColumn } from './Destinations';
import { PeplinkCredentials } from './PeplinkCredentials';
import { SourcesColumn } from './Sources';

function GatewayPicker({ gatewayAddr }: { gatewayAddr: string | null }) {
  const [list, setList] = useState<InterfaceEntry[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [publicIp, setPublicIp] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let open = true;
    api.getInterfaces().then(
      (entries) => open && setList(entries as InterfaceEntry[]),
      (failure) => open && setLoadError(messageOf(failure)),
    );
    api.getExternalIp().then(
      (reply) => {
        const ip = (reply as { ip?: unknown } | null)?.ip;
        if (open && typeof ip === 'string') setPublicIp(ip);
      },
      () => undefined,
    );
    return () => {
      open = false;
    };
  }, []);

  const choose = async (ip: string) => {
    setBusy(true);
    setError(null);
    try {
      await api.setGatewayAddr(ip);
      setError(null);
    } catch (failure) {
      setError(messageOf(failure));
    } finally {
      setBusy(false);
    }
  };

  let body;
  if (loadError !== null) body = <p className="settings-page__error">Couldn't load interfaces: {loadError}</p>;
  else if (list === null) body = <p className="empty-hint">Loading interfaces…</p>;
  else if (list.length === 0) body = <p className="empty-hint">No non-loopback interfaces detected on this machine.</p>;
  else
    body = (
      <div className="settings-page__list">
        {list.map((entry) => (
          <label key={`${entry.name} ${entry.ip}`} className="settings-page__option">
            <input
              type="radio"
              name="gateway-interface"
              value={entry.ip}
              // The radio shows the gateway's setting, not the last click.
              checked={entry.ip === gatewayAddr}
              disabled={busy}
              onChange={() => void choose(entry.ip)}
            />
            <span>
              <strong>{entry.ip}</strong>
              <span className="settings-page__option-name">{entry.name}</span>
            </span>
          </label>
        ))}
      </div>
    );

  return (
    <section className="settings-page">
      <h3>Gateway interface</h3>
      <p className="settings-page__hint">
        Choose which network interface field encoders should connect to. This is bound by the ingest listener and
        shown on each source card as the address to give a technician.
      </p>
      {publicIp !== null && (
        <p className="settings-page__hint">
          This machine's public IP appears to be <strong>{publicIp}</strong> — if the interface below is a
          private/LAN address, that's what a technician outside your network actually needs (via your router's port
          forwarding), not the LAN address itself.
        </p>
      )}
      {body}
      <Refusal text={error} />
    </section>
  );
}

function SlatePanel() {
  const [t, setT] = useState(() => Date.now());
  const [file, setFile] = useState<File | null>(null);
  const [busy, setBusy] = useState<'upload' | 'reset' | null>(null);
  // Why the last upload or reset was refused, until the next one or until
  // another file is chosen.
  const [refusal, setRefusal] = useState<string | null>(null);
  // Remounting the chooser is how a chosen file is forgotten.
  const [chooserKey, setChooserKey] = useState(0);

  const run = async (kind: 'upload' | 'reset', action: () => Promise<unknown>) => {
    setBusy(kind);
    setRefusal(null);
    const failure = await runAction(action);
    setBusy(null);
    // A refused file is forgotten too: left chosen, it would look taken.
    setFile(null);
    setChooserKey((k) => k + 1);
    setT(Date.now());
    setRefusal(failure);
  };

  return (
    <section className="preset-panel slate-image-panel">
      <h3>No-signal slate image</h3>
      <img className="slate-image-panel__preview" src={`/api/slate-image?t=${t}`} alt="Current no-signal slate" />
      <input
        key={chooserKey}
        type="file"
        accept="image/*"
        aria-label="Slate picture"
        disabled={busy !== null}
        onChange={(ev) => {
          setFile(ev.target.files?.[0] ?? null);
          setRefusal(null);
        }}
      />
      <div className="slate-image-panel__buttons">
        <button
          type="button"
          className="button--primary"
          disabled={file === null || busy !== null}
          onClick={() => file !== null && void run('upload', () => api.uploadSlateImage(file))}
        >
          {busy === 'upload' ? 'Uploading…' : 'Upload'}
        </button>
        <button type="button" disabled={busy !== null} onClick={() => void run('reset', () => api.resetSlateImage())}>
          {busy === 'reset' ? 'Resetting…' : 'Reset to default'}
        </button>
      </div>
      <Refusal text={refusal} />
    </section>
  );
}

// Configuration: the gateway interface, the slate, the Peplink credentials,
// sources and destinations.
export function SetupView({ state }: { state: MatrixState }) {
  return (
    <div className="app__body">
      <div className="app__gateway-column">
        <GatewayPicker gatewayAddr={state.gateway_addr} />
        <SlatePanel />
        <PeplinkCredentials />
      </div>
      <SourcesColumn state={state} />
      <DestinationsColumn state={state} />
    </div>
  );
}
