import type { Source } from '../../types';
import { EventLogPanel } from '../events/EventLogPanel';

const isPeplinkEvent = (message: string) => message.includes('Peplink');

// The Peplink devices come here; for now, the Peplink events alone.
export function PeplinkView({ sites }: { sites: Record<string, Source> }) {
  void sites;
  return (
    <div className="peplink-page">
      <EventLogPanel filter={isPeplinkEvent} />
    </div>
  );
}
