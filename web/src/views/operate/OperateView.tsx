import { StatusDot } from '../../components/StatusDot';
import { TrafficStat } from '../../components/TrafficStat';
import { STATUS_COLORS } from '../../helpers';
import type { MatrixState } from '../../types';

// The sources and destinations at a glance. The routing board with drag and
// drop replaces this list.
export function OperateView({ state }: { state: MatrixState }) {
  const sites = Object.values(state.remote_sites);
  return (
    <div className="operate-page">
      <section className="operate-page__column">
        <h2>Sources</h2>
        {sites.length === 0 && <p className="empty-hint">No sources yet.</p>}
        {sites.map((site) => (
          <div key={site.id} className="matrix-tile" style={{ borderColor: STATUS_COLORS[site.status] }}>
            <div className="matrix-tile__title">
              <StatusDot className="matrix-tile__dot" color={STATUS_COLORS[site.status]} label={site.status} />
              {site.name}
            </div>
            <TrafficStat
              traffic={site.ingest_traffic}
              label={site.name}
              connects={site.ingest_diagnostics.reconnect_count}
            />
          </div>
        ))}
      </section>
      <section className="operate-page__column">
        <h2>Destinations</h2>
        {state.stations.length === 0 && <p className="empty-hint">No destinations yet.</p>}
        {state.stations.map((station) => (
          <div key={station.id} className="matrix-tile">
            <div className="matrix-tile__title">{station.name}</div>
            {(station.protocol ?? 'Srt') === 'Srt' ? (
              station.slot_status.map((status, i) => (
                <div key={i} className="matrix-tile__slot">
                  <StatusDot className="matrix-tile__dot" color={STATUS_COLORS[status]} label={status} />
                  Slot {i + 1}{' '}
                  <TrafficStat traffic={station.slot_traffic[i]} label={`${station.name} slot ${i + 1}`} />
                </div>
              ))
            ) : (
              <TrafficStat traffic={station.dest_traffic} label={station.name} />
            )}
          </div>
        ))}
      </section>
    </div>
  );
}
