import { useEffect, useRef, useState, type FormEvent } from 'react';
import { useStore } from '../../../shared/lib/store';
import { useFocusRequest } from '../../../shared/lib/focus';
import { Banner } from '../../../shared/ui/Banner';
import { Button } from '../../../shared/ui/Button';
import { Dialog } from '../../../shared/ui/Dialog';
import type { Project } from '../projects';
import type { TrackingScreenServices } from '../screen-services';

const NEW_TASK = '__new__';

// The project to pre-select: the given one if listed, else the only project.
function preselect(list: Project[] | null, wanted: string | null): string {
  if (!list) return wanted ?? '';
  if (wanted && list.some((p) => p.id === wanted)) return wanted;
  return list.length === 1 ? list[0]!.id : '';
}

export function StartDialog({ services }: { services: TrackingScreenServices }) {
  const { projects, tracker } = services;
  const state = useStore(projects.store);
  const wanted = tracker.prompt.get().project?.id ?? tracker.snapshot.get().target?.projectId ?? null;
  const [projectId, setProjectId] = useState(() => preselect(state.list, wanted));
  const [taskChoice, setTaskChoice] = useState('');
  const [taskError, setTaskError] = useState<string | null>(null);
  const taskRef = useRef<HTMLSelectElement>(null);
  const projectRef = useRef<HTMLSelectElement>(null);
  const requestFocus = useFocusRequest();

  useEffect(() => {
    projects
      .load()
      .then((list) => setProjectId((current) => preselect(list, current || wanted)))
      .catch(() => undefined);
  }, []);

  // A reload keeps the chosen project while it is still listed and starts the task
  // choice over.
  const reload = () => {
    setTaskChoice('');
    setTaskError(null);
    projects
      .load()
      .then((list) => setProjectId((current) => preselect(list, current || null)))
      .catch(() => undefined);
  };

  const project = state.list?.find((p) => p.id === projectId) ?? null;
  const hasTasks = (project?.openTasks.length ?? 0) > 0;

  const next = (event: FormEvent) => {
    event.preventDefault();
    if (!project) return;
    if (hasTasks && taskChoice === '') {
      setTaskError('Please select a task.');
      requestFocus(taskRef);
      return;
    }
    tracker.openPrompt(project, taskChoice === '' || taskChoice === NEW_TASK ? null : taskChoice);
  };

  return (
    <Dialog open title="Start tracking" onClose={() => tracker.closeDialog()}>
      <form className="qv-form" onSubmit={next} noValidate>
        {state.error ? (
          <Banner tone="error" title="Couldn't load your projects">
            {state.error.code === 'NETWORK_ERROR' ? "Can't reach Quorvel. Check your connection." : 'Try again.'}
          </Banner>
        ) : null}
        <div className="qv-field">
          <label htmlFor="start-project">Project</label>
          <div className="qv-select-row">
            <select
              id="start-project"
              ref={projectRef}
              className="qv-select"
              value={projectId}
              onChange={(e) => {
                setProjectId(e.target.value);
                setTaskChoice('');
                setTaskError(null);
              }}
              data-autofocus
            >
              <option value="">Choose a project</option>
              {(state.list ?? []).map((p) => (
                <option key={p.id} value={p.id}>
                  {p.name}
                </option>
              ))}
            </select>
            <Button variant="secondary" className="qv-icon-button" onClick={reload} disabled={state.loading} aria-label="Reload projects" title="Reload projects">
              <span aria-hidden="true">↻</span>
            </Button>
          </div>
        </div>
        {state.loading ? (
          <p className="qv-muted" role="status">
            Loading projects…
          </p>
        ) : null}
        {!state.loading && state.list && state.list.length === 0 ? (
          <p className="qv-muted">You have no project. Ask your admin to add you to one, then reload.</p>
        ) : null}
        {project && hasTasks ? (
          <div className={`qv-field${taskError ? ' qv-field--invalid' : ''}`}>
            <label htmlFor="start-task">Task</label>
            <select
              id="start-task"
              ref={taskRef}
              className="qv-select"
              value={taskChoice}
              aria-invalid={taskError ? true : undefined}
              aria-describedby={taskError ? 'start-task-error' : undefined}
              onChange={(e) => {
                setTaskChoice(e.target.value);
                setTaskError(null);
              }}
            >
              <option value="">Choose a task</option>
              {project.openTasks.map((t) => (
                <option key={t.id} value={t.id}>
                  {t.description}
                </option>
              ))}
              <option value={NEW_TASK}>Type a new task…</option>
            </select>
            {taskError ? (
              <p id="start-task-error" className="qv-field__error">
                {taskError}
              </p>
            ) : null}
          </div>
        ) : null}
        {project && !hasTasks ? (
          <div className="qv-note">
            <p>You don't have any task(s) in this project.</p>
            <p className="qv-muted">You can type what you're working on in the next step, or ask your admin to assign you a task.</p>
          </div>
        ) : null}
        <div className="qv-actions">
          <Button variant="secondary" onClick={() => tracker.closeDialog()}>
            Cancel
          </Button>
          <Button type="submit" disabled={!project}>
            Next
          </Button>
        </div>
      </form>
    </Dialog>
  );
}
