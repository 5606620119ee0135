import type { MatrixState } from '../../types';

// The configuration forms (gateway interface, slate, sources, destinations)
// come here.
export function SetupView({ state }: { state: MatrixState }) {
  return (
    <div className="doc-page">
      <h2>Setup</h2>
      <p className="empty-hint">
        {Object.keys(state.remote_sites).length} sources and {state.stations.length} destinations configured. Editing
        them from this page is not available in this version yet.
      </p>
    </div>
  );
}
