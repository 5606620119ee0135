import { type FormEvent, useEffect, useState } from 'react';
import { api } from '../../api';
import { Refusal } from '../../components/Refusal';
import { messageOf } from '../../store';
import type { PeplinkStatus } from '../../records';

// The InControl2 API client credentials. The secret is typed into a password
// field and never shown back: no reply carries it, and changing the
// credentials always starts with an empty secret.
export function PeplinkCredentials() {
  const [status, setStatus] = useState<Pick<PeplinkStatus, 'configured' | 'client_id'> | null>(null);
  const [open, setOpen] = useState(false);
  const [clientId, setClientId] = useState('');
  const [secret, setSecret] = useState('');
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);

  useEffect(() => {
    let alive = true;
    api.getPeplinkStatus().then(
      (reply) => {
        if (!alive) return;
        setStatus({ configured: reply.configured, client_id: reply.client_id });
        if (!reply.configured) setOpen(true);
      },
      () => undefined,
    );
    return () => {
      alive = false;
    };
  }, []);

  if (status === null) return null;

  const change = () => {
    setError(null);
    setSaved(false);
    setClientId(status.client_id ?? '');
    setSecret('');
    setOpen(true);
  };

  const submit = async (ev: FormEvent) => {
    ev.preventDefault();
    setError(null);
    setSaved(false);
    setSaving(true);
    const id = clientId.trim();
    try {
      await api.setPeplinkCredentials(id, secret);
      setStatus({ configured: true, client_id: id });
      setSecret('');
      setOpen(false);
      setSaved(true);
    } catch (failure) {
      setError(messageOf(failure));
    } finally {
      setSaving(false);
    }
  };

  return (
    <section className="settings-page settings-page__peplink">
      <h3>Peplink InControl2</h3>
      <p className="settings-page__hint">
        Connects to InControl2 so the Peplink tab can show live WAN status for your devices. These are the API Client
        ID/Secret from InControl2's own API section, not your account password -- they're checked against InControl2
        before being saved.
      </p>
      {!open && status.configured && (
        <div className="settings-page__peplink-connected">
          <span>
            Connected as <strong>{status.client_id}</strong>
          </span>
          <button type="button" onClick={change}>
            Change
          </button>
        </div>
      )}
      {open && (
        <form className="settings-page__peplink-form" onSubmit={(ev) => void submit(ev)}>
          <input
            type="text"
            placeholder="Client ID"
            aria-label="Peplink InControl2 Client ID"
            autoComplete="off"
            value={clientId}
            disabled={saving}
            onChange={(ev) => setClientId(ev.target.value)}
          />
          <input
            type="password"
            placeholder="Client Secret"
            aria-label="Peplink InControl2 Client Secret"
            autoComplete="new-password"
            value={secret}
            disabled={saving}
            onChange={(ev) => setSecret(ev.target.value)}
          />
          <span className="settings-page__peplink-buttons">
            <button
              type="submit"
              className="button--primary"
              disabled={saving || clientId.trim() === '' || secret === ''}
            >
              {saving ? 'Saving…' : 'Save'}
            </button>
            {status.configured && (
              <button type="button" disabled={saving} onClick={() => setOpen(false)}>
                Cancel
              </button>
            )}
          </span>
        </form>
      )}
      <Refusal text={error} />
      {saved && <p className="settings-page__success">Credentials saved and verified</p>}
    </section>
  );
}
