// Addresses the page links to (opened in a new tab; nothing is loaded from them).
export const DOWNLOAD_PAGE_URL = 'https://talq.example/vantorelle/downloads';
export const DOCS_URL = 'https://talq.example/vantorelle/docs';

export const RECONNECT_DELAY_MS = 1000;
// How often the state is fetched while the live connection is down.
export const STATE_POLL_INTERVAL_MS = 2000;
export const PEPLINK_NAMES_INTERVAL_MS = 15_000;
export const PEPLINK_STATUS_INTERVAL_MS = 5000;
// How long the reachability probe waits for a client's web page, per scheme.
export const CLIENT_PROBE_TIMEOUT_MS = 1500;
export const EVENTS_INTERVAL_MS = 5000;
export const THUMBNAIL_INTERVAL_MS = 5000;
export const NDI_SOURCES_INTERVAL_MS = 5000;
