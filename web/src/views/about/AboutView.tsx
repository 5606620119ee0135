import { useEffect, useState } from 'react';
import { api } from '../../api';
import { DOWNLOAD_PAGE_URL } from '../../settings';
import type { UpdateCheckResponse, VersionInfo } from '../../records';

export function VersionLine({ info }: { info: VersionInfo }) {
  const build = info.build_tag !== '' && info.build_tag !== 'unknown';
  return (
    <p className="about-version">
      Version <code>{info.version}</code>
      {build && (
        <>
          {' '}
          (build <code>{info.build_tag}</code>)
        </>
      )}
      {info.authors !== '' && ` — ${info.authors}`}
    </p>
  );
}

export function AboutView() {
  const [version, setVersion] = useState<VersionInfo | null>(null);
  const [versionError, setVersionError] = useState<string | null>(null);
  const [update, setUpdate] = useState<UpdateCheckResponse | null>(null);

  useEffect(() => {
    let open = true;
    api.getVersion().then(
      (v) => open && setVersion(v),
      (failure: unknown) => open && setVersionError(failure instanceof Error ? failure.message : String(failure)),
    );
    api.checkForUpdate().then(
      (u) => open && setUpdate(u),
      () => undefined,
    );
    return () => {
      open = false;
    };
  }, []);

  return (
    <div className="doc-page">
      <h2>About</h2>
      <section className="doc-page__section">
        <h3>Vantorelle</h3>
        <p>
          A routing gateway and dashboard for live video contribution: remote field encoders push in over the internet,
          and each one is routed live to a slot on a local production server, with an optional return or program-out
          feed sent back to the field.
        </p>
        {versionError !== null && <p className="settings-page__error">Couldn't load version info: {versionError}</p>}
        {version !== null && <VersionLine info={version} />}
        {update?.update_available && (
          <p className="doc-page__update-notice">
            Update available: <code>{update.latest_version}</code> (you're on <code>{update.current_version}</code>) —{' '}
            <a href={DOWNLOAD_PAGE_URL} target="_blank" rel="noopener noreferrer">
              download it →
            </a>
          </p>
        )}
      </section>
      <section className="doc-page__section">
        <h3>How it works</h3>
        <p>
          Sources always call in to the gateway: the field encoder makes an outbound connection to the gateway's public
          address, so no inbound firewall rule is needed on the field side. Destinations always listen and the gateway
          calls out to them, so a destination going offline or being powered down overnight never breaks anything: the
          gateway keeps retrying and reconnects by itself.
        </p>
      </section>
      <section className="doc-page__section">
        <h3>Documentation</h3>
        <p>See the Help page for day-to-day operation, or this project's README for setup and architecture.</p>
      </section>
    </div>
  );
}
