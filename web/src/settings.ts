// Addresses the page links to (opened in a new tab; nothing is loaded from them).
export const DOWNLOAD_PAGE_URL = 'https://talq.example/vantorelle/downloads';
export const DOCS_URL = 'https://talq.example/vantorelle/docs';

export const RECONNECT_DELAY_MS = 1000;
export const PEPLINK_NAMES_INTERVAL_MS = 15_000;
export const EVENTS_INTERVAL_MS = 5000;
