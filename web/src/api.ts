// Every call the dashboard makes to the gateway's JSON API. A failed call
// rejects with an ApiRequestError reading "{status} {text}", where the text is
// the reply's JSON `error` member when it has one, else the reason phrase.
import type {
  AddDestinationRequest,
  AddSourceRequest,
  Destination,
  EventEntry,
  ExternalIpResponse,
  FeedSource,
  IngestStatus,
  InterfaceEntry,
  MatrixState,
  PeplinkStatus,
  Preset,
  Protocol,
  RouteRequest,
  SetCredentialsRequest,
  SetDestinationPortsRequest,
  SetDeviceSubnetRequest,
  SetGatewayRequest,
  SetSrtConfigRequest,
  Source,
  UpdateCheckResponse,
  VersionInfo,
} from './records';

export class ApiRequestError extends Error {
  readonly status: number;
  constructor(status: number, text: string) {
    super(`${status} ${text}`);
    this.name = 'ApiRequestError';
    this.status = status;
  }
}

interface RequestOptions {
  method?: string;
  body?: BodyInit;
  headers?: Record<string, string>;
}

async function errorText(res: Response): Promise<string> {
  try {
    const body: unknown = JSON.parse(await res.text());
    if (body !== null && typeof body === 'object' && typeof (body as { error?: unknown }).error === 'string') {
      return (body as { error: string }).error;
    }
  } catch {
    // Not JSON: the reason phrase says it.
  }
  return res.statusText;
}

export async function apiRequest<T>(path: string, options: RequestOptions = {}): Promise<T> {
  const { method = 'GET', body, headers } = options;
  const sent = headers ?? (body !== undefined ? { 'content-type': 'application/json' } : undefined);
  const res = await fetch(path, { method, body, headers: sent });
  if (!res.ok) throw new ApiRequestError(res.status, await errorText(res));
  if (res.status === 204) return undefined as T;
  return (await res.json()) as T;
}

function json(method: string, value: unknown): RequestOptions {
  return { method, body: JSON.stringify(value) };
}

const seg = encodeURIComponent;

export const api = {
  getState: () => apiRequest<MatrixState>('/api/state'),
  addSite: (name: string, protocol?: Protocol, ndiSourceName?: string | null) =>
    apiRequest<Source>(
      '/api/sites',
      json('POST', { name, protocol, ndi_source_name: ndiSourceName } satisfies AddSourceRequest),
    ),
  getNdiSources: () => apiRequest<string[]>('/api/ndi/sources'),
  removeSite: (id: string) => apiRequest<void>(`/api/sites/${seg(id)}`, { method: 'DELETE' }),
  startSiteIngest: (id: string) => apiRequest<void>(`/api/sites/${seg(id)}/ingest`, { method: 'POST' }),
  stopSiteIngest: (id: string) => apiRequest<void>(`/api/sites/${seg(id)}/ingest`, { method: 'DELETE' }),
  getSiteIngestStatus: (id: string) => apiRequest<IngestStatus>(`/api/sites/${seg(id)}/ingest`),
  addStation: (
    name: string,
    host: string,
    protocol?: Protocol,
    destPort?: number | null,
    destPath?: string | null,
    ndiOutputName?: string | null,
  ) =>
    apiRequest<Destination>(
      '/api/stations',
      json('POST', {
        name,
        host,
        protocol,
        dest_port: destPort,
        dest_path: destPath,
        ndi_output_name: ndiOutputName,
      } satisfies AddDestinationRequest),
    ),
  setDestinationSource: (id: string, source: FeedSource) =>
    apiRequest<void>(`/api/stations/${seg(id)}/source`, json('POST', source)),
  removeStation: (id: string) => apiRequest<void>(`/api/stations/${seg(id)}`, { method: 'DELETE' }),
  setStationPorts: (id: string, slotBasePort: number | null, programOutPort: number | null) =>
    apiRequest<void>(
      `/api/stations/${seg(id)}/ports`,
      json('POST', {
        slot_base_port: slotBasePort,
        program_out_port: programOutPort,
      } satisfies SetDestinationPortsRequest),
    ),
  setStationSrtConfig: (id: string, latencyMs: number | null, passphrase: string | null) =>
    apiRequest<void>(
      `/api/stations/${seg(id)}/srt-config`,
      json('POST', { latency_ms: latencyMs, passphrase } satisfies SetSrtConfigRequest),
    ),
  setSiteSrtConfig: (id: string, latencyMs: number | null, passphrase: string | null) =>
    apiRequest<void>(
      `/api/sites/${seg(id)}/srt-config`,
      json('POST', { latency_ms: latencyMs, passphrase } satisfies SetSrtConfigRequest),
    ),
  setRoute: (stationId: string, slot: number, source: FeedSource) =>
    apiRequest<void>('/api/route', json('POST', { station_id: stationId, slot, source } satisfies RouteRequest)),
  setReturnRoute: (siteId: string, source: FeedSource) =>
    apiRequest<void>(`/api/sites/${seg(siteId)}/return-route`, json('POST', source)),
  createPreset: (preset: Preset) => apiRequest<unknown>('/api/presets', json('POST', preset)),
  executePreset: (id: string) => apiRequest<void>(`/api/presets/${seg(id)}/execute`, { method: 'POST' }),
  deletePreset: (id: string) => apiRequest<void>(`/api/presets/${seg(id)}`, { method: 'DELETE' }),
  getInterfaces: () => apiRequest<InterfaceEntry[]>('/api/interfaces'),
  getExternalIp: () => apiRequest<ExternalIpResponse>('/api/external-ip'),
  getEvents: () => apiRequest<EventEntry[]>('/api/events'),
  getVersion: () => apiRequest<VersionInfo>('/api/version'),
  checkForUpdate: () => apiRequest<UpdateCheckResponse>('/api/update-check'),
  setGatewayAddr: (addr: string | null) =>
    apiRequest<void>('/api/gateway', json('POST', { addr } satisfies SetGatewayRequest)),
  uploadSlateImage: (file: Blob) =>
    apiRequest<void>('/api/slate-image', {
      method: 'POST',
      body: file,
      headers: { 'content-type': file.type || 'application/octet-stream' },
    }),
  resetSlateImage: () => apiRequest<void>('/api/slate-image', { method: 'DELETE' }),
  getPeplinkStatus: () => apiRequest<PeplinkStatus>('/api/peplink/status'),
  setPeplinkCredentials: (clientId: string, clientSecret: string) =>
    apiRequest<void>(
      '/api/peplink/credentials',
      json('PUT', { client_id: clientId, client_secret: clientSecret } satisfies SetCredentialsRequest),
    ),
  setPeplinkDeviceSubnet: (deviceSn: string, cidr: string) =>
    apiRequest<void>(
      '/api/peplink/device-subnet',
      json('PUT', { device_sn: deviceSn, cidr } satisfies SetDeviceSubnetRequest),
    ),
};
