import { ApiError, NETWORK_ERROR_MESSAGE } from '../../shared/api/errors';
import type { PreferencesService } from '../../shared/api/preferences';
import type { TrackingConsent } from '../../shared/api/types';
import type { WebApiClient } from '../../shared/api/web-api-client';
import { Store } from '../../shared/lib/store';

export interface ConsentAnswer {
  version: string | null;
  accepted: boolean;
  acceptedAt: string | null;
}

export interface ConsentState {
  // The server's answer, for the identity in `key`.
  answer: ConsentAnswer | null;
  key: string | null;
  loading: boolean;
  failed: boolean;
}

export interface Identity {
  userId: string;
  organisationId: string;
}

export const consentKey = (identity: Identity) => `${identity.userId}:${identity.organisationId}`;

export class ConsentService {
  readonly store = new Store<ConsentState>({ answer: null, key: null, loading: false, failed: false });

  constructor(
    private readonly api: WebApiClient,
    private readonly preferences: PreferencesService,
    // The signed-in user and organisation, or null when nobody is signed in.
    private readonly identity: () => Identity | null,
  ) {}

  private currentKey(): string | null {
    const who = this.identity();
    return who ? consentKey(who) : null;
  }

  private answerFor(key: string | null): ConsentAnswer | null {
    const state = this.store.get();
    return key !== null && state.key === key ? state.answer : null;
  }

  private storedRecord(key: string | null): TrackingConsent | null {
    return key === null ? null : (this.preferences.current.consents[key] ?? null);
  }

  get given(): boolean {
    const key = this.currentKey();
    const answer = this.answerFor(key);
    if (answer) return answer.accepted && !!answer.acceptedAt;
    return this.storedRecord(key) !== null;
  }

  get record(): TrackingConsent | null {
    const key = this.currentKey();
    const answer = this.answerFor(key);
    if (answer) {
      return answer.accepted && answer.version && answer.acceptedAt
        ? { version: answer.version, acceptedAt: answer.acceptedAt }
        : null;
    }
    return this.storedRecord(key);
  }

  get pending(): boolean {
    const key = this.currentKey();
    return this.store.get().loading && this.answerFor(key) === null && this.storedRecord(key) === null;
  }

  get noticeVersion(): string | null {
    return this.answerFor(this.currentKey())?.version ?? null;
  }

  // Marks the consent as being loaded ahead of the request, so the gate waits for it
  // instead of showing the notice while nothing is known yet.
  beginLoading(): void {
    if (this.currentKey() !== null) this.store.set({ ...this.store.get(), loading: true, failed: false });
  }

  async load(): Promise<void> {
    const key = this.currentKey();
    if (key === null) return;
    this.store.set({ ...this.store.get(), loading: true, failed: false });
    try {
      const answer = await this.api.get<ConsentAnswer>(this.api.organisationPath('/me/consent'));
      if (this.currentKey() !== key) return;
      this.keep(key, answer);
    } catch (error) {
      if (this.currentKey() === key) this.store.set({ ...this.store.get(), loading: false, failed: true });
      throw error;
    }
  }

  async accept(): Promise<void> {
    let key = this.currentKey();
    if (key !== null && this.answerFor(key) === null) await this.load().catch(() => undefined);
    key = this.currentKey();
    const version = this.answerFor(key)?.version;
    if (key === null || !version) throw new ApiError(0, 'NETWORK_ERROR', NETWORK_ERROR_MESSAGE);
    try {
      const answer = await this.api.post<ConsentAnswer>(this.api.organisationPath('/me/consent'), { version });
      if (this.currentKey() === key) this.keep(key, answer);
    } catch (error) {
      if (error instanceof ApiError && error.code === 'CONSENT_VERSION_OUTDATED') {
        await this.load().catch(() => undefined);
      }
      throw error;
    }
  }

  reset(): void {
    this.store.set({ answer: null, key: null, loading: false, failed: false });
  }

  private keep(key: string, answer: ConsentAnswer): void {
    this.store.set({ answer, key, loading: false, failed: false });
    const consents = this.preferences.current.consents;
    const stored = consents[key];
    if (answer.accepted && answer.version && answer.acceptedAt) {
      if (stored && stored.version === answer.version && stored.acceptedAt === answer.acceptedAt) return;
      const next = { ...consents, [key]: { version: answer.version, acceptedAt: answer.acceptedAt } };
      this.preferences.update({ consents: next }).catch(() => undefined);
    } else if (stored) {
      const next = { ...consents };
      delete next[key];
      this.preferences.update({ consents: next }).catch(() => undefined);
    }
  }
}
