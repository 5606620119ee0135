import {
  DndContext,
  DragOverlay,
  PointerSensor,
  useDraggable,
  useDroppable,
  useSensor,
  useSensors,
  type DragEndEvent,
  type Announcements,
  type DragStartEvent,
} from '@dnd-kit/core';
import {
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type FormEvent,
  type KeyboardEvent,
  type ReactNode,
} from 'react';
import { api } from '../../api';
import { TrafficStat } from '../../components/TrafficStat';
import {
  STATUS_COLORS,
  feedSourceId,
  resolveRouteLabel,
  routeKey,
  slotPort,
  stationNameById,
  thumbnailUrl,
} from '../../helpers';
import { THUMBNAIL_INTERVAL_MS } from '../../settings';
import { runAction, setShell, useShell } from '../../store';
import type { Destination, FeedSource, LinkStatus, MatrixState, RelayTraffic, Source } from '../../types';
import {
  DESTINATION_LABEL_HEIGHT,
  SLATE_ON_AIR,
  SOURCE_LABEL_HEIGHT,
  UNMEASURED_FIT,
  accepts,
  collectPresetRoutes,
  collisionFor,
  decideDrop,
  destDropId,
  dragLabel,
  dropTargetLabel,
  failureReason,
  fitGrid,
  presetTooltip,
  returnDropId,
  singleOutputLook,
  siteDragId,
  slotDropId,
  sortPresets,
  stationDragId,
  stepTarget,
  type RouteRequest,
} from './logic';

const TILE_STATUS_TEXT: Record<LinkStatus, string> = {
  Offline: 'Not connected — retrying',
  Standby: 'Connected, nothing routed here',
  Live: 'Connected and routed',
};

const isSrt = (station: Destination) => (station.protocol ?? 'Srt') === 'Srt';
const byIndex = <T extends { index: number }>(a: T, b: T) => a.index - b.index;

function send(request: RouteRequest): () => Promise<unknown> {
  switch (request.call) {
    case 'setRoute':
      return () => api.setRoute(request.stationId, request.slot, request.source);
    case 'setDestinationSource':
      return () => api.setDestinationSource(request.stationId, request.source);
    case 'setReturnRoute':
      return () => api.setReturnRoute(request.siteId, request.source);
  }
}

// A new query value every 5 s makes the browser fetch the picture again; a
// picture that failed stays hidden until then.
function useThumbnailTick() {
  const [t, setT] = useState(() => Date.now());
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    const timer = window.setInterval(() => {
      setT(Date.now());
      setFailed(false);
    }, THUMBNAIL_INTERVAL_MS);
    return () => window.clearInterval(timer);
  }, []);
  return { t, failed, fail: () => setFailed(true) };
}

// `slate`: the slate is on air in place of the feed, and no picture of the
// feed is shown, however recent.
function Thumbnail({ id, placeholder, slate = false }: { id: string | undefined; placeholder: string; slate?: boolean }) {
  const { t, failed, fail } = useThumbnailTick();
  let content: ReactNode;
  if (slate) content = <span className="matrix-tile__placeholder matrix-tile__placeholder--slate">{SLATE_ON_AIR}</span>;
  else if (id !== undefined && !failed) content = <img src={thumbnailUrl(id, t)} alt="" draggable={false} onError={fail} />;
  else content = <span className="matrix-tile__placeholder">{placeholder}</span>;
  return <div className="matrix-tile__thumb">{content}</div>;
}

interface SourceFace {
  dragId: string;
  thumbId: string;
  name: string;
  status: LinkStatus;
  tooltip: string;
  traffic: RelayTraffic;
  connects: number;
  badge?: string;
}

function SourceTileBody({ face }: { face: SourceFace }) {
  return (
    <>
      <Thumbnail id={face.thumbId} placeholder="no preview" />
      <div className="matrix-tile__name">{face.name}</div>
      {face.badge !== undefined && <div className="matrix-tile__badge">{face.badge}</div>}
      <TrafficStat traffic={face.traffic} label={face.name} connects={face.connects} />
    </>
  );
}

// A source tile routed from the keyboard: picked up with Space or Enter,
// moved from target to target with the arrow keys, dropped with Space or
// Enter, put back with Escape or by leaving it.
interface KeyboardHold {
  picked: boolean;
  onKeyDown: (ev: KeyboardEvent<HTMLDivElement>) => void;
  onBlur: () => void;
}

function SourceTile({ face, hold, children }: { face: SourceFace; hold: KeyboardHold; children?: ReactNode }) {
  const { setNodeRef, attributes, listeners, isDragging } = useDraggable({ id: face.dragId });
  const picked = isDragging || hold.picked;
  return (
    <div
      ref={setNodeRef}
      {...attributes}
      {...listeners}
      aria-pressed={picked}
      onKeyDown={hold.onKeyDown}
      onBlur={hold.onBlur}
      aria-label={face.name}
      className={picked ? 'matrix-tile matrix-tile--source matrix-tile--picked' : 'matrix-tile matrix-tile--source'}
      style={{ borderColor: STATUS_COLORS[face.status] }}
      title={face.tooltip}
      data-drag-id={face.dragId}
    >
      <SourceTileBody face={face} />
      {children !== undefined && <div className="matrix-tile__extra">{children}</div>}
    </div>
  );
}

function ReturnDropZone({ site, state, highlighted }: { site: Source; state: MatrixState; highlighted: boolean }) {
  const { setNodeRef, isOver } = useDroppable({ id: returnDropId(site.id) });
  const { t, failed, fail } = useThumbnailTick();
  const route: FeedSource = state.return_routes[site.id] ?? 'None';
  let text = 'no return feed';
  if (route !== 'None' && 'StationProgramOut' in route) text = `return: ${stationNameById(state, route.StationProgramOut.station_id)}`;
  else if (route !== 'None' && 'RemoteSite' in route) text = `return: source ${route.RemoteSite.site_id}`;
  const slate = site.return_slate === true;
  return (
    <div
      ref={setNodeRef}
      className={isOver || highlighted ? 'return-drop-zone return-drop-zone--over' : 'return-drop-zone'}
      data-drop-id={returnDropId(site.id)}
      // The zone is a target inside a draggable tile: pressing here never
      // picks the tile up.
      onPointerDown={(ev) => ev.stopPropagation()}
    >
      {!failed && (
        <img
          className="return-drop-zone__thumb"
          src={thumbnailUrl(`return_${site.id}`, t)}
          alt=""
          draggable={false}
          onError={fail}
        />
      )}
      <span className="return-drop-zone__text">
        {text}
        {slate && <span className="return-drop-zone__slate"> · {SLATE_ON_AIR}</span>}
      </span>
      {route !== 'None' && (
        <button
          type="button"
          className="return-drop-zone__clear"
          aria-label="Disconnect return feed"
          onClick={() => void runAction(() => api.setReturnRoute(site.id, 'None'))}
        >
          ×
        </button>
      )}
    </div>
  );
}

interface DestinationFace {
  dropId: string;
  label: string;
  status: LinkStatus;
  tooltip: string;
  routed: FeedSource | undefined;
  traffic: RelayTraffic;
  connects?: number;
  clear: () => Promise<unknown>;
  // The slate is on air in place of the routed feed.
  slate?: boolean;
  // A feed still going out that is no longer the routed one.
  held?: FeedSource;
  // Why the output cannot send, while it keeps trying.
  error?: string;
  // The output sends now.
  sending?: boolean;
}

function DestinationTile({ face, state, highlighted }: { face: DestinationFace; state: MatrixState; highlighted: boolean }) {
  const { setNodeRef, isOver } = useDroppable({ id: face.dropId });
  const routedName = resolveRouteLabel(state, face.routed) ?? feedSourceId(face.routed);
  const isRouted = face.routed !== undefined && face.routed !== 'None';
  const heldName = face.held === undefined ? undefined : resolveRouteLabel(state, face.held) ?? feedSourceId(face.held);
  // What goes out is what the picture shows: the held feed once the route
  // is cleared, and no feed's picture while the slate stands in.
  const thumbId = feedSourceId(face.held ?? face.routed);
  let tooltip = face.tooltip;
  if (face.slate) tooltip += ` — ${SLATE_ON_AIR}: ${routedName} sends nothing`;
  // The old feed goes on out while it delivers; silent, the output waits on it.
  const heldText = heldName === undefined ? undefined : `${face.sending ? 'still sending' : 'still on'} ${heldName}`;
  if (heldText !== undefined) tooltip += ` — ${heldText}, whose route was cleared`;
  let className = 'matrix-tile matrix-tile--destination';
  if (isOver || highlighted) className += ' matrix-tile--over';
  return (
    <div
      ref={setNodeRef}
      className={className}
      style={{ borderColor: STATUS_COLORS[face.status] }}
      title={tooltip}
      data-drop-id={face.dropId}
    >
      <Thumbnail
        key={thumbId ?? ''}
        id={thumbId}
        placeholder={isRouted || heldName !== undefined ? 'no preview' : 'empty'}
        slate={face.slate}
      />
      <div className="matrix-tile__label">
        <span className="matrix-tile__name">{face.label}</span>
        {isRouted && (
          <button
            type="button"
            className="matrix-tile__clear"
            aria-label={`Disconnect ${routedName} from ${face.label}`}
            onClick={() => void runAction(face.clear)}
          >
            ×
          </button>
        )}
      </div>
      <TrafficStat traffic={face.traffic} label={face.label} connects={face.connects} />
      {face.error !== undefined && (
        <div className="matrix-tile__error" title={face.error}>
          {failureReason(face.error)}
        </div>
      )}
      {isRouted && <div className="matrix-tile__routed">{routedName}</div>}
      {heldText !== undefined && <div className="matrix-tile__routed matrix-tile__routed--held">{heldText}</div>}
    </div>
  );
}

function sourceFaces(state: MatrixState, deviceNames: Record<string, string>): { face: SourceFace; site?: Source }[] {
  const sites = Object.values(state.remote_sites).sort(byIndex);
  const faces: { face: SourceFace; site?: Source }[] = sites.map((site) => ({
    site,
    face: {
      dragId: siteDragId(site.id),
      thumbId: site.id,
      name: site.name,
      status: site.status,
      tooltip: TILE_STATUS_TEXT[site.status],
      traffic: site.ingest_traffic,
      connects: site.ingest_diagnostics.reconnect_count,
      badge: site.peplink_device_sn ? `via ${deviceNames[site.peplink_device_sn] ?? site.peplink_device_sn}` : undefined,
    },
  }));
  for (const station of [...state.stations].sort(byIndex)) {
    if (!isSrt(station)) continue;
    faces.push({
      face: {
        dragId: stationDragId(station.id),
        thumbId: station.id,
        name: `${station.name} program out`,
        status: station.program_out_connected ? 'Live' : 'Offline',
        tooltip: station.program_out_connected ? 'Program-out: connected' : 'Program-out: not connected — retrying',
        traffic: station.program_out_traffic,
        connects: station.program_out_diagnostics.reconnect_count,
      },
    });
  }
  return faces;
}

function destinationFaces(state: MatrixState, stations: Destination[]): DestinationFace[] {
  const faces: DestinationFace[] = [];
  for (const station of stations) {
    if (isSrt(station)) {
      for (const slot of [1, 2, 3]) {
        const status = station.slot_status[slot - 1] ?? 'Offline';
        faces.push({
          dropId: slotDropId(station.id, slot),
          label: `${station.name} · Slot ${slot} :${slotPort(station, slot)}`,
          status,
          tooltip: TILE_STATUS_TEXT[status],
          routed: state.routes[routeKey(station.id, slot)],
          traffic: station.slot_traffic[slot - 1] ?? { bytes_total: 0, packets_total: 0, connected_since: null },
          connects: station.slot_diagnostics[slot - 1]?.reconnect_count,
          clear: () => api.setRoute(station.id, slot, 'None'),
          slate: station.slot_slate?.[slot - 1] === true,
        });
      }
    } else {
      const look = singleOutputLook(station);
      faces.push({
        dropId: destDropId(station.id),
        label: station.name,
        status: look.status,
        tooltip: look.tooltip,
        routed: station.source,
        traffic: station.dest_traffic,
        clear: () => api.setDestinationSource(station.id, 'None'),
        held: look.held,
        error: look.error,
        sending: station.dest_traffic.connected_since !== null,
      });
    }
  }
  return faces;
}

// Measures the grid's box and picks its columns whenever the box or the
// number of tiles changes. The room under a picture is the given label
// height until the tiles have been drawn, then what their texts really take
// (a long name that wraps, a Peplink badge): the fit must leave every line of
// every tile in view, and no room should go unused on a low board.
function useGridFit(count: number, labelHeight: number) {
  const ref = useRef<HTMLDivElement | null>(null);
  const [size, setSize] = useState<{ width: number; height: number } | null>(null);
  // The tallest text part measured for this box and count. After the first
  // measurement it only grows while they stay the same: narrower tiles wrap
  // more, so letting it shrink again could swing between two fits.
  const [measured, setMeasured] = useState<{ key: string; height: number } | null>(null);
  useEffect(() => {
    const el = ref.current;
    if (el === null) return;
    const observer = new ResizeObserver((entries) => {
      const box = entries[entries.length - 1].contentRect;
      setSize((old) => (old?.width === box.width && old?.height === box.height ? old : { width: box.width, height: box.height }));
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  const key = size === null ? '' : `${size.width}x${size.height}x${count}`;
  const current = measured?.key === key ? measured.height : null;
  const label = current ?? labelHeight;
  const fit = useMemo(
    () => (size === null ? UNMEASURED_FIT : fitGrid(size.width, size.height, count, label)),
    [size, count, label],
  );
  useLayoutEffect(() => {
    const el = ref.current;
    if (el === null || size === null) return;
    let tallest = 0;
    for (const tile of Array.from(el.children) as HTMLElement[]) {
      const thumb = tile.querySelector<HTMLElement>('.matrix-tile__thumb');
      if (thumb !== null) tallest = Math.max(tallest, tile.offsetHeight - thumb.offsetHeight);
    }
    if (tallest === 0) return;
    const height = Math.ceil(tallest);
    if (current === null || height > current) setMeasured({ key, height });
  });
  return { ref, fit };
}

function MatrixGrid({ count, labelHeight, children }: { count: number; labelHeight: number; children: ReactNode }) {
  const { ref, fit } = useGridFit(count, labelHeight);
  let className = fit.fits ? 'matrix-grid' : 'matrix-grid matrix-grid--scrollable';
  if (fit.fits && fit.thumbHeight !== undefined) className += ' matrix-grid--low';
  const style = fit.fits
    ? {
        gridTemplateColumns: `repeat(${fit.columns}, ${fit.width}px)`,
        ...(fit.thumbHeight === undefined ? {} : { '--thumb-height': `${fit.thumbHeight}px` }),
      }
    : undefined;
  return (
    <div ref={ref} className={className} style={style}>
      {children}
    </div>
  );
}

const STEP_KEYS: Record<string, 1 | -1> = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 };

function MatrixBoard({ state }: { state: MatrixState }) {
  const filter = useShell((s) => s.destinationFilter);
  const deviceNames = useShell((s) => s.peplinkDeviceNames);
  const [activeId, setActiveId] = useState<string | null>(null);
  const sensors = useSensors(useSensor(PointerSensor, { activationConstraint: { distance: 5 } }));
  // A tile picked up from the keyboard and the target it is over.
  const [held, setHeld] = useState<{ dragId: string; target: string | null } | null>(null);
  const [spoken, setSpoken] = useState('');

  const sources = sourceFaces(state, deviceNames);
  const stations = [...state.stations].sort(byIndex);
  const shown = filter === null ? stations : stations.filter((s) => s.id === filter);
  const destinations = destinationFaces(state, shown);

  // Said to screen readers, by name rather than by identifier.
  const announcements: Announcements = {
    onDragStart: ({ active }) => `Picked up ${dragLabel(state, String(active.id))}.`,
    onDragOver: ({ active, over }) =>
      over === null
        ? `${dragLabel(state, String(active.id))} is over no target.`
        : `${dragLabel(state, String(active.id))} is over ${dropTargetLabel(state, String(over.id))}.`,
    onDragEnd: ({ active, over }) =>
      over === null
        ? `${dragLabel(state, String(active.id))} was put down outside every target.`
        : `${dragLabel(state, String(active.id))} was dropped on ${dropTargetLabel(state, String(over.id))}.`,
    onDragCancel: ({ active }) => `${dragLabel(state, String(active.id))} was put back.`,
  };
  const screenReaderInstructions = {
    draggable:
      'To route this source, press Space or Enter to pick it up, the arrow keys to move it from target to target, ' +
      'Space or Enter to drop it, or Escape to put it back.',
  };

  // What a drop asks of the gateway, by pointer or by keyboard.
  const drop = (dragged: string, target: string | null) => {
    const decision = decideDrop(state, dragged, target);
    if (decision.kind === 'run') void runAction(send(decision.request));
    if (decision.kind === 'confirm') {
      setShell({
        pendingReplacement: {
          target: decision.target,
          existing: decision.existing,
          replacement: decision.replacement,
          action: send(decision.request),
        },
      });
    }
  };
  const onDragStart = (ev: DragStartEvent) => {
    const id = String(ev.active.id);
    setActiveId(id);
    setShell({ dragLabel: dragLabel(state, id) });
  };
  const onDragEnd = (ev: DragEndEvent) => {
    setActiveId(null);
    setShell({ dragLabel: null });
    drop(String(ev.active.id), ev.over === null ? null : String(ev.over.id));
  };
  const onDragCancel = () => {
    setActiveId(null);
    setShell({ dragLabel: null });
  };
  const collisionDetection = useMemo(() => collisionFor((d, t) => accepts(state, d, t)), [state]);

  // Every target on the board in reading order (the sources grid, then the
  // destinations grid), of which a held tile is offered those that take it.
  const targets = [
    ...sources.flatMap(({ site }) => (site === undefined ? [] : [returnDropId(site.id)])),
    ...destinations.map((face) => face.dropId),
  ];
  const keyboardHold = (dragId: string): KeyboardHold => ({
    picked: held?.dragId === dragId,
    onKeyDown: (ev) => {
      // Keys on the return zone's button are the button's.
      if (ev.target !== ev.currentTarget || activeId !== null) return;
      const name = dragLabel(state, dragId);
      if (held?.dragId !== dragId) {
        if (ev.key !== ' ' && ev.key !== 'Enter') return;
        ev.preventDefault();
        setHeld({ dragId, target: null });
        setSpoken(`Picked up ${name}.`);
        return;
      }
      const step = STEP_KEYS[ev.key];
      if (step !== undefined) {
        ev.preventDefault();
        const next = stepTarget(
          targets.filter((t) => accepts(state, dragId, t)),
          held.target,
          step,
        );
        if (next === undefined) return;
        setHeld({ dragId, target: next });
        setSpoken(`${name} is over ${dropTargetLabel(state, next)}.`);
      } else if (ev.key === ' ' || ev.key === 'Enter') {
        ev.preventDefault();
        setHeld(null);
        setSpoken(
          held.target === null
            ? `${name} was put down outside every target.`
            : `${name} was dropped on ${dropTargetLabel(state, held.target)}.`,
        );
        drop(dragId, held.target);
      } else if (ev.key === 'Escape') {
        ev.preventDefault();
        setHeld(null);
        setSpoken(`${name} was put back.`);
      }
    },
    onBlur: () => {
      if (held?.dragId !== dragId) return;
      setHeld(null);
      setSpoken(`${dragLabel(state, dragId)} was put back.`);
    },
  });

  // The target a held tile is over is brought into view, whichever grid
  // scrolls and however the board is laid out.
  const heldTarget = held?.target ?? null;
  useEffect(() => {
    if (heldTarget === null) return;
    document.querySelector(`[data-drop-id="${CSS.escape(heldTarget)}"]`)?.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  }, [heldTarget]);

  // The held copy shows the tile as the latest state draws it.
  const active = sources.find((s) => s.face.dragId === activeId)?.face ?? null;

  let destinationHint: string | null = null;
  if (stations.length === 0) destinationHint = 'No destinations yet — add one on Setup.';
  else if (shown.length === 0) destinationHint = 'That destination no longer exists — showing all destinations instead.';

  return (
    <DndContext
      sensors={sensors}
      collisionDetection={collisionDetection}
      accessibility={{ announcements, screenReaderInstructions }}
      onDragStart={onDragStart}
      onDragEnd={onDragEnd}
      onDragCancel={onDragCancel}
    >
      <div className="matrix-board">
        <section className="matrix-board__section">
          <h2>Sources</h2>
          {sources.length === 0 ? (
            <p className="empty-hint">No sources yet — add one on Setup.</p>
          ) : (
            <MatrixGrid count={sources.length} labelHeight={SOURCE_LABEL_HEIGHT}>
              {sources.map(({ face, site }) => (
                <SourceTile key={face.dragId} face={face} hold={keyboardHold(face.dragId)}>
                  {site !== undefined ? (
                    <ReturnDropZone site={site} state={state} highlighted={heldTarget === returnDropId(site.id)} />
                  ) : undefined}
                </SourceTile>
              ))}
            </MatrixGrid>
          )}
        </section>
        <section className="matrix-board__section">
          <h2>Destinations</h2>
          {destinationHint !== null ? (
            <p className="empty-hint">{destinationHint}</p>
          ) : (
            <MatrixGrid count={destinations.length} labelHeight={DESTINATION_LABEL_HEIGHT}>
              {destinations.map((face) => (
                <DestinationTile key={face.dropId} face={face} state={state} highlighted={heldTarget === face.dropId} />
              ))}
            </MatrixGrid>
          )}
        </section>
      </div>
      <div className="visually-hidden" role="status" aria-live="assertive" aria-atomic="true">
        {spoken}
      </div>
      <DragOverlay dropAnimation={null}>
        {active !== null && (
          <div className="matrix-tile matrix-tile--source matrix-tile--dragging" style={{ borderColor: STATUS_COLORS[active.status] }}>
            <SourceTileBody face={active} />
          </div>
        )}
      </DragOverlay>
    </DndContext>
  );
}

function DestinationTabs({ state }: { state: MatrixState }) {
  const filter = useShell((s) => s.destinationFilter);
  if (state.stations.length === 0) return null;
  const tab = (id: string | null, label: string) => (
    <button
      key={id ?? ''}
      type="button"
      role="tab"
      aria-selected={filter === id}
      className={filter === id ? 'destination-tabs__tab destination-tabs__tab--active' : 'destination-tabs__tab'}
      onClick={() => setShell({ destinationFilter: id })}
    >
      {label}
    </button>
  );
  return (
    <div className="destination-tabs" role="tablist" aria-label="Destination">
      {tab(null, 'All Destinations')}
      {[...state.stations].sort(byIndex).map((s) => tab(s.id, s.name))}
    </div>
  );
}

function PresetPanel({ state }: { state: MatrixState }) {
  const [name, setName] = useState('');
  const [applying, setApplying] = useState<string | null>(null);
  const routes = collectPresetRoutes(state);
  const canSave = name.trim() !== '' && routes.actions.length > 0;
  const presets = sortPresets(state.presets);

  const save = async (ev: FormEvent) => {
    ev.preventDefault();
    if (!canSave) return;
    const preset = { id: `preset-${Date.now()}`, name: name.trim(), ...routes };
    await runAction(() => api.createPreset(preset));
    setName('');
  };
  const apply = async (id: string) => {
    setApplying(id);
    await runAction(() => api.executePreset(id));
    setApplying(null);
  };

  return (
    <div className="preset-panel">
      <form className="preset-panel__save" onSubmit={save}>
        <input
          type="text"
          placeholder="Save current routing as…"
          value={name}
          onChange={(ev) => setName(ev.target.value)}
        />
        <button type="submit" className="button--primary" disabled={!canSave}>
          Save preset
        </button>
      </form>
      <div className="preset-panel__list">
        {presets.length === 0 && <span className="empty-hint">No presets saved yet.</span>}
        {presets.map((p) => (
          <span key={p.id} className="preset-panel__chip">
            <button
              type="button"
              className="preset-panel__apply"
              title={presetTooltip(p)}
              disabled={applying !== null}
              onClick={() => void apply(p.id)}
            >
              {applying === p.id ? 'Applying…' : `▶ ${p.name}`}
            </button>
            <button
              type="button"
              className="preset-panel__delete"
              aria-label={`Delete preset ${p.name}`}
              disabled={applying !== null}
              onClick={() => void runAction(() => api.deletePreset(p.id))}
            >
              ×
            </button>
          </span>
        ))}
      </div>
    </div>
  );
}

// The routing desk: presets, the destination filter and the matrix board.
export function OperateView({ state }: { state: MatrixState }) {
  return (
    <div className="operate-view">
      <div className="operate-view__panels">
        <PresetPanel state={state} />
      </div>
      <DestinationTabs state={state} />
      <MatrixBoard state={state} />
    </div>
  );
}
