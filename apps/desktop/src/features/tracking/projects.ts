import { ApiError } from '../../shared/api/errors';
import type { WebApiClient } from '../../shared/api/web-api-client';
import { Store } from '../../shared/lib/store';

export interface OpenTask {
  id: string;
  description: string;
}

export interface Project {
  id: string;
  name: string;
  openTasks: OpenTask[];
}

export interface ProjectListState {
  list: Project[] | null;
  loading: boolean;
  error: ApiError | null;
}

// The signed-in user's projects and their open tasks.
export class ProjectListService {
  readonly store = new Store<ProjectListState>({ list: null, loading: false, error: null });
  private inFlight: Promise<Project[]> | null = null;
  private generation = 0;

  constructor(private readonly api: WebApiClient) {}

  get list(): Project[] | null {
    return this.store.get().list;
  }

  load(): Promise<Project[]> {
    if (this.inFlight) return this.inFlight;
    const generation = this.generation;
    this.store.set({ ...this.store.get(), loading: true, error: null });
    this.inFlight = (async () => {
      try {
        const answer = await this.api.get<Project[]>(this.api.organisationPath('/me/projects'));
        const list = (answer ?? []).map((p) => ({ id: p.id, name: p.name, openTasks: p.openTasks ?? [] }));
        if (generation === this.generation) this.store.set({ list, loading: false, error: null });
        return list;
      } catch (failure) {
        const error = failure instanceof ApiError ? failure : new ApiError(0, 'UNKNOWN', String(failure));
        if (generation === this.generation) this.store.set({ ...this.store.get(), loading: false, error });
        throw error;
      } finally {
        this.inFlight = null;
      }
    })();
    return this.inFlight;
  }

  async ensure(): Promise<Project[]> {
    return this.list ?? this.load();
  }

  find(id: string): Project | null {
    return this.list?.find((p) => p.id === id) ?? null;
  }

  reset(): void {
    this.generation++;
    this.inFlight = null;
    this.store.set({ list: null, loading: false, error: null });
  }
}

// Turns free text into a task of the project on the server (an existing open task
// of that description, or a new one).
export class TaskService {
  constructor(private readonly api: WebApiClient) {}

  async resolve(projectId: string, text: string): Promise<OpenTask> {
    const answer = await this.api.post<{ task: OpenTask }>(this.api.organisationPath('/me/tasks/resolve'), {
      projectId,
      text,
    });
    return answer.task;
  }
}
