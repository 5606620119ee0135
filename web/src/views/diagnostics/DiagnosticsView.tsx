import { Fragment, memo, useMemo, useRef, useState } from 'react';
import { formatAverageBitrate, formatBitrate, formatDateTime, formatElapsed } from '../../format';
import type { RateSample } from '../../rates';
import type { MatrixState } from '../../types';
import { SLATE_ON_AIR } from '../operate/logic';
import {
  buildDiagnosticsGroups,
  currentRates,
  nextSort,
  sortRows,
  statusLook,
  type DiagnosticsRow,
  type SortColumn,
  type SortDirection,
} from './rows';

const COLUMNS: { label: string; sort?: SortColumn }[] = [
  { label: 'Role', sort: 'role' },
  { label: 'Status', sort: 'status' },
  { label: 'Route', sort: 'route' },
  { label: 'Bitrate (current, avg)' },
  { label: 'Uptime' },
  { label: 'Reconnects', sort: 'reconnects' },
  { label: 'RTT', sort: 'rtt' },
  { label: 'Loss', sort: 'loss' },
  { label: 'Retransmits', sort: 'retransmits' },
  { label: 'Last Error' },
];

const localTime = (t: string | null) => (t === null ? '—' : formatDateTime(t));

function ExpandedRow({ row }: { row: DiagnosticsRow }) {
  const d = row.diagnostics;
  return (
    <tr className="diagnostics-row-expanded">
      <td colSpan={COLUMNS.length}>
        <div>
          Bytes transferred: {row.traffic.bytes_total.toLocaleString()} ({row.traffic.packets_total.toLocaleString()}{' '}
          packets)
        </div>
        <div>Last connected: {localTime(d.last_connected)}</div>
        <div>Last disconnected: {localTime(d.last_disconnected)}</div>
        {d.last_error_at !== null && <div>Last error at: {formatDateTime(d.last_error_at)}</div>}
      </td>
    </tr>
  );
}

// Every endpoint's live connection facts, from the state alone.
export const DiagnosticsView = memo(function DiagnosticsView({ state }: { state: MatrixState }) {
  const [sort, setSort] = useState<{ column: SortColumn; direction: SortDirection }>({
    column: 'role',
    direction: 'asc',
  });
  const [expanded, setExpanded] = useState<string | null>(null);
  const samples = useRef(new Map<string, RateSample>());

  // Rates are sampled once per state message: a sort or a click redraws the
  // same state and must not read as a new interval without traffic.
  const { groups, rates, now } = useMemo(() => {
    const at = Date.now();
    const built = buildDiagnosticsGroups(state);
    return { groups: built, rates: currentRates(built, samples.current, at), now: at };
  }, [state]);

  return (
    <div className="diagnostics-page">
      <table className="diagnostics-table">
        <thead>
          <tr>
            {COLUMNS.map(({ label, sort: column }) =>
              column === undefined ? (
                <th key={label}>{label}</th>
              ) : (
                <th key={label} className="diagnostics-th-sortable" onClick={() => setSort(nextSort(sort, column))}>
                  {label}
                  {sort.column === column ? (sort.direction === 'asc' ? ' ▲' : ' ▼') : ''}
                </th>
              ),
            )}
          </tr>
        </thead>
        <tbody>
          {groups.map((group) => (
            <Fragment key={group.key}>
              <tr className="diagnostics-group-header">
                <td colSpan={COLUMNS.length}>{group.name}</td>
              </tr>
              {sortRows(group.rows, sort.column, sort.direction).map((row) => {
                const look = statusLook(row.status);
                return (
                  <Fragment key={row.key}>
                    <tr
                      className="diagnostics-row"
                      data-key={row.key}
                      onClick={() => setExpanded(expanded === row.key ? null : row.key)}
                    >
                      <td className="diagnostics-row__role">{row.role}</td>
                      <td>
                        <span
                          className="diagnostics-status-dot"
                          style={{ background: look.color }}
                          title={look.label}
                        />
                        {look.label}
                      </td>
                      <td>
                        {row.route}
                        {row.slate && <span className="diagnostics-slate"> · {SLATE_ON_AIR}</span>}
                      </td>
                      <td>
                        {formatBitrate(rates.get(row.key))}, avg {formatAverageBitrate(row.traffic, now)}
                      </td>
                      <td>{formatElapsed(row.traffic.connected_since, now)}</td>
                      <td>{row.diagnostics.reconnect_count}</td>
                      <td>{row.srt !== null ? `${row.srt.rtt_ms} ms` : '—'}</td>
                      <td>{row.srt !== null ? row.srt.loss_packets : '—'}</td>
                      <td>{row.srt !== null ? row.srt.retransmit_packets : '—'}</td>
                      <td>{row.diagnostics.last_error ?? '—'}</td>
                    </tr>
                    {expanded === row.key && <ExpandedRow row={row} />}
                  </Fragment>
                );
              })}
            </Fragment>
          ))}
        </tbody>
      </table>
    </div>
  );
});
