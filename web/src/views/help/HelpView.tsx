import { STATUS_COLORS } from '../../helpers';
import { DOCS_URL } from '../../settings';
import { SLATE_ON_AIR } from '../operate/logic';

function Dot({ color }: { color: string }) {
  return <span className="doc-page__dot" style={{ background: color }} />;
}

// A day-to-day reference; static.
export function HelpView() {
  return (
    <div className="doc-page">
      <h2>Help</h2>
      <section className="doc-page__section">
        <h3>The basics</h3>
        <p>
          A <strong>source</strong> is a field encoder somewhere on the internet pushing an SRT stream in; a{' '}
          <strong>destination</strong> is production software on the local network (vMix, OBS or similar) that receives
          routed sources. Dragging a source card onto a destination's slot patches it in live, with no restart and no
          interruption of anything else routed.
        </p>
      </section>
      <section className="doc-page__section">
        <h3>Routing</h3>
        <ul className="doc-page__list">
          <li>
            <strong>Drag a source card onto a slot</strong> to send its feed into that destination's input.
          </li>
          <li>
            <strong>Drag a destination's header onto a source's return zone</strong> to send that destination's program
            output back to the field as the source's return/preview feed.
          </li>
          <li>
            <strong>Drag a destination's header onto another destination's slot</strong> to feed one destination's
            output into another's input. Routes that would loop back on themselves, directly or through a longer chain,
            are rejected.
          </li>
          <li>
            <strong>Click the "×"</strong> on a slot or return zone to clear it.
          </li>
        </ul>
      </section>
      <section className="doc-page__section">
        <h3>Status dots</h3>
        <p>Every dot and tile border shows a live fact, never saved configuration.</p>
        <ul className="doc-page__list">
          <li>
            <Dot color={STATUS_COLORS.Offline} /> <strong>Red</strong>: not connected, or not sending. A source's
            encoder is not calling in; the gateway cannot reach a destination's slot ("Not connected — retrying"); or
            a UDP, RTMP or RIST destination cannot send ("Not sending — retrying", with FFmpeg's or the system's reason
            on its tile and in Diagnostics). The gateway keeps retrying by itself.
          </li>
          <li>
            <Dot color={STATUS_COLORS.Standby} /> <strong>Amber</strong>: connected, nothing routed. A source that
            feeds no slot, an empty slot ("Connected, nothing routed here"), or a UDP, RTMP or RIST destination that is
            idle ("Idle — nothing being sent").
          </li>
          <li>
            <Dot color={STATUS_COLORS.Live} /> <strong>Green</strong>: connected and routed ("Connected and routed"),
            or a UDP, RTMP or RIST destination that is sending ("Sending"). A slot whose source has sent nothing for 5
            seconds stays green, because its destination is sent the slate: its picture then reads "{SLATE_ON_AIR}".
          </li>
        </ul>
        <p>
          Program-out dots have only red and green. An RTMP, RIST or NDI destination whose route is cleared with "×"
          goes on with the feed it had: its tile reads "still sending" and that feed's name ("still on" while that
          feed is silent).
        </p>
      </section>
      <section className="doc-page__section">
        <h3>Diagnostics</h3>
        <p>
          The Diagnostics view lists every endpoint in one table grouped by name (a source's Ingest and Return rows, an
          SRT destination's Slot 1-3 and Program-out rows, another destination's Output row). Its dots mean the same as
          on Operate, so an amber source stays amber there, and a row on which the slate goes out says "
          {SLATE_ON_AIR}" after its route. Click a row to see the exact last-connected, last-disconnected and
          last-error times; click a column header to sort within each group. RTT, packet loss and retransmits show a
          number only for a native SRT connection; FFmpeg-bridged (RTMP, RIST) and plain UDP paths show "—" rather
          than a misleading zero.
        </p>
      </section>
      <section className="doc-page__section">
        <h3>Presets</h3>
        <p>
          A preset is a saved set of routes, applied again in one action instead of dragging each route by hand.
          Applying one resets the whole matrix to exactly that saved state, so any slot the preset does not list is
          cleared.
        </p>
      </section>
      <section className="doc-page__section">
        <h3>Settings</h3>
        <p>
          The settings page chooses the network interface that field encoders connect to. Set it once before handing
          out connection details: a technician needs that interface's address (from outside your network, the public
          address the page shows) with the ingest port that the source's card shows.
        </p>
      </section>
      <section className="doc-page__section">
        <h3>Overnight / offline behavior</h3>
        <p>
          Destinations powered off overnight and field kits offline between shoots are normal: the gateway shows red
          and keeps retrying, and routing resumes by itself as soon as the other side is reachable.
        </p>
      </section>
      <section className="doc-page__section">
        <h3>No-signal slate</h3>
        <p>
          A return feed with nothing real to send for 5 seconds shows a "technical difficulties" slate instead, even
          for a source that has no return route, so a field site's confidence monitor is never dark; so does a slot
          whose source has sent nothing for 5 seconds. The slot's tile and the source's return zone then read "
          {SLATE_ON_AIR}", and the silent source's last picture is not shown as if it were live. A destination's own{' '}
          <strong>Program Out</strong> tile never shows the slate (it goes blank when that station is down). The slate
          image is replaced from the Setup tab, under the gateway interface picker.
        </p>
      </section>
      <section className="doc-page__section">
        <h3>Further reading</h3>
        <p>
          This page is a quick reference. Deeper setup, networking and troubleshooting guidance (firewall and port
          planning, one network interface or two, SRT passphrase and latency overrides, a fuller connection checklist)
          is in the online documentation:{' '}
          <a href={DOCS_URL} target="_blank" rel="noopener noreferrer">
            Vantorelle docs
          </a>
          .
        </p>
      </section>
    </div>
  );
}
