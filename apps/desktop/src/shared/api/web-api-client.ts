import {
  ApiError,
  TOKEN_REFRESH_CODES,
  apiErrorFromFailure,
  apiErrorFromResponse,
  isSessionEnding,
} from './errors';

export type HttpMethod = 'GET' | 'POST' | 'PATCH' | 'PUT' | 'DELETE';

export interface RequestOptions {
  token?: string | null;
  query?: Record<string, string | number | boolean | null | undefined>;
  body?: unknown;
}

// What the authenticated calls need from the session service.
export interface SessionAccess {
  validToken(): Promise<string>;
  // A fresh token; `rejected` is the one the API refused.
  refresh(rejected?: string): Promise<string>;
  endSession(code: string): Promise<void>;
  markEnrolmentRequired(): void;
  organisationId(): string | null;
}

export type FetchLike = (input: string, init: RequestInit) => Promise<Response>;

// Client of the organisation's web API: JSON envelope in, `data` out, every
// failure as an ApiError.
export class WebApiClient {
  private base: string;
  private session: SessionAccess | null = null;

  constructor(
    apiBase: string,
    private readonly fetcher: FetchLike = (input, init) => fetch(input, init),
  ) {
    this.base = apiBase.replace(/\/+$/, '');
  }

  get apiBase(): string {
    return this.base;
  }

  setApiBase(apiBase: string): void {
    this.base = apiBase.replace(/\/+$/, '');
  }

  attachSession(session: SessionAccess): void {
    this.session = session;
  }

  async request<T>(method: HttpMethod, path: string, options: RequestOptions = {}): Promise<T> {
    let url = this.base + (path.startsWith('/') ? path : `/${path}`);
    const params = new URLSearchParams();
    for (const [key, value] of Object.entries(options.query ?? {})) {
      if (value !== null && value !== undefined && value !== '') params.append(key, String(value));
    }
    const query = params.toString();
    if (query) url += `?${query}`;
    const headers: Record<string, string> = { Accept: 'application/json' };
    if (options.token) headers.Authorization = `Bearer ${options.token}`;
    const init: RequestInit = { method, headers, credentials: 'omit', cache: 'no-store' };
    if (options.body !== undefined) {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(options.body);
    }
    let response: Response;
    try {
      response = await this.fetcher(url, init);
    } catch (failure) {
      throw apiErrorFromFailure(failure);
    }
    if (!response.ok) throw await apiErrorFromResponse(response);
    try {
      if (response.status === 204) return undefined as T;
      const envelope = (await response.json()) as { data?: T };
      return envelope?.data as T;
    } catch (failure) {
      throw apiErrorFromFailure(failure instanceof Error ? new Error(failure.message) : failure);
    }
  }

  get<T>(path: string, query?: RequestOptions['query']): Promise<T> {
    return this.authenticated<T>('GET', path, { query });
  }

  post<T>(path: string, body?: unknown): Promise<T> {
    return this.authenticated<T>('POST', path, { body });
  }

  patch<T>(path: string, body?: unknown): Promise<T> {
    return this.authenticated<T>('PATCH', path, { body });
  }

  // "/organisations/{id}" + path for the signed-in organisation.
  organisationPath(path: string): string {
    const id = this.session?.organisationId() ?? null;
    if (!id) throw new ApiError(401, 'AUTH_TOKEN_MISSING', 'Not signed in');
    return `/organisations/${encodeURIComponent(id)}${path.startsWith('/') ? path : `/${path}`}`;
  }

  private async authenticated<T>(method: HttpMethod, path: string, options: RequestOptions): Promise<T> {
    const session = this.session;
    if (!session) throw new ApiError(401, 'AUTH_TOKEN_MISSING', 'Not signed in');
    const token = await session.validToken();
    try {
      return await this.request<T>(method, path, { ...options, token });
    } catch (failure) {
      const error = apiErrorFromFailure(failure);
      if (isSessionEnding(error.code)) {
        await session.endSession(error.code);
        throw error;
      }
      if (error.status === 403 && error.code === 'MFA_ENROLMENT_REQUIRED') {
        session.markEnrolmentRequired();
        throw error;
      }
      if (error.status === 401 && (TOKEN_REFRESH_CODES as readonly string[]).includes(error.code)) {
        const fresh = await session.refresh(token);
        try {
          return await this.request<T>(method, path, { ...options, token: fresh });
        } catch (again) {
          const second = apiErrorFromFailure(again);
          if (isSessionEnding(second.code)) await session.endSession(second.code);
          throw second;
        }
      }
      throw error;
    }
  }
}
