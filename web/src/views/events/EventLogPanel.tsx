import { useEffect, useState } from 'react';
import { api } from '../../api';
import { EVENTS_INTERVAL_MS } from '../../settings';
import type { EventEntry } from '../../records';

// Local date and time, or the text as sent when it is not a date.
export function eventTime(timestamp: string): string {
  const date = new Date(timestamp);
  return Number.isNaN(date.getTime()) ? timestamp : date.toLocaleString();
}

// The events to show, newest first.
export function visibleEvents(events: EventEntry[], filter?: (message: string) => boolean): EventEntry[] {
  const kept = filter ? events.filter((e) => filter(e.message)) : events;
  return [...kept].reverse();
}

// The operator-visible event log, fetched while the panel is shown.
export function EventLogPanel({ filter }: { filter?: (message: string) => boolean }) {
  const [events, setEvents] = useState<EventEntry[]>([]);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let open = true;
    const fetchEvents = () => {
      api.getEvents().then(
        (list) => {
          if (!open) return;
          setEvents(list);
          setError(null);
        },
        (failure: unknown) => {
          if (!open) return;
          setError(failure instanceof Error ? failure.message : String(failure));
        },
      );
    };
    fetchEvents();
    const timer = window.setInterval(fetchEvents, EVENTS_INTERVAL_MS);
    return () => {
      open = false;
      window.clearInterval(timer);
    };
  }, []);

  const shown = visibleEvents(events, filter);
  return (
    <section className="event-log-panel">
      <h2>Event log</h2>
      {error !== null && <p className="settings-page__error">{error}</p>}
      {shown.length === 0 && error === null ? (
        <p className="event-log-panel__empty">No events recorded yet this session.</p>
      ) : (
        <ul className="event-log-panel__list">
          {shown.map((e, i) => (
            <li key={`${shown.length - i}`} className="event-log-panel__entry">
              <span className="event-log-panel__time">{eventTime(e.timestamp)}</span>
              <span className="event-log-panel__message">{e.message}</span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
