import { useMemo, useRef, useState, type FormEvent } from 'react';
import { ApiError } from '../../../shared/api/errors';
import type { TaskReminderMinutes, TrackingTarget } from '../../../shared/api/types';
import { useBusy } from '../../../shared/lib/busy';
import { useFocusRequest } from '../../../shared/lib/focus';
import { REMINDER_CHOICES, reminderPreference } from '../../../shared/lib/reminder';
import { useStore } from '../../../shared/lib/store';
import { cutText } from '../../../shared/lib/text';
import { Banner } from '../../../shared/ui/Banner';
import { Button } from '../../../shared/ui/Button';
import { Dialog } from '../../../shared/ui/Dialog';
import { Field } from '../../../shared/ui/Field';
import type { Project } from '../projects';
import type { TrackingScreenServices } from '../screen-services';
import { START_BLOCK_TEXTS, StartBlockedError } from '../tracker-service';

export const CUSTOM_TASK_MAX = 1000;

export function startFailureText(error: unknown): string {
  if (error instanceof StartBlockedError) return START_BLOCK_TEXTS[error.reason];
  if (error instanceof ApiError) {
    if (error.code === 'PROJECT_NOT_FOUND') return "This project isn't available to you any more. Reload your projects.";
    if (error.code === 'PROJECT_INACTIVE') return 'This project is inactive. Choose another project.';
  }
  return 'Something went wrong. Try again.';
}

// What the field starts with: the pre-selected task, else the current task of this
// project, else its current custom task name.
function initialText(project: Project, taskId: string | null, current: TrackingTarget | null): string {
  const byId = (id: string | null) => (id ? project.openTasks.find((t) => t.id === id)?.description : undefined);
  const chosen = byId(taskId);
  if (chosen !== undefined) return chosen;
  if (current && current.projectId === project.id) {
    if (current.taskId) return byId(current.taskId) ?? current.taskLabel;
    if (current.customTaskName) return current.customTaskName;
  }
  return '';
}

export function TaskPrompt({ services, project }: { services: TrackingScreenServices; project: Project }) {
  const { tracker } = services;
  const reminderDue = useStore(tracker.reminderDue);
  const snapshot = useStore(tracker.snapshot);
  const running = snapshot.state === 'tracking' || snapshot.state === 'offline';
  const [text, setText] = useState(() => initialText(project, tracker.prompt.get().taskId, snapshot.target));
  const current = services.reminderMinutes();
  const [reminder, setReminder] = useState<number>(current);
  const [fieldError, setFieldError] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, run] = useBusy();
  const fieldRef = useRef<HTMLInputElement>(null);
  const requestFocus = useFocusRequest();

  const matches = useMemo(() => {
    const typed = text.trim().toLowerCase();
    const exact = project.openTasks.some((t) => t.description.toLowerCase() === typed);
    if (typed === '' || exact) return project.openTasks;
    return project.openTasks.filter((t) => t.description.toLowerCase().includes(typed));
  }, [text, project]);

  const choices = REMINDER_CHOICES.some((c) => c.value === current)
    ? REMINDER_CHOICES
    : [...REMINDER_CHOICES, { value: current as TaskReminderMinutes, label: `Every ${current} minutes` }];

  const saveReminder = async () => {
    if (reminder === current) return;
    const organisation = services.configuration.config.get()?.taskReminderMinutes;
    await services.preferences
      .update({ taskReminderMinutes: reminderPreference(reminder as TaskReminderMinutes, organisation) })
      .catch(() => undefined);
  };

  const finish = () => {
    services.reminder.answer();
    tracker.closeDialog();
  };

  const keep = () => run(async () => {
    await saveReminder();
    finish();
  });

  const submit = (event: FormEvent) => {
    event.preventDefault();
    const typed = cutText(text.trim(), CUSTOM_TASK_MAX);
    if (typed === '') {
      setFieldError('Please select a task.');
      requestFocus(fieldRef);
      return;
    }
    setFieldError(null);
    setFailure(null);
    void run(
      async () => {
        const target = await resolveTarget(typed);
        await saveReminder();
        await tracker.start(target);
        finish();
      },
      (error) => {
        setFailure(startFailureText(error));
        requestFocus(fieldRef);
      },
    );
  };

  // An open task of the same description (any case) is that task; other text is
  // resolved on the server, or kept as a custom task name while it can't be reached.
  async function resolveTarget(typed: string): Promise<TrackingTarget> {
    const base = { projectId: project.id, projectName: project.name };
    const open = project.openTasks.find((t) => t.description.trim().toLowerCase() === typed.toLowerCase());
    if (open) return { ...base, taskId: open.id, customTaskName: null, taskLabel: open.description };
    try {
      const task = await services.tasks.resolve(project.id, typed);
      return { ...base, taskId: task.id, customTaskName: null, taskLabel: task.description };
    } catch (error) {
      if (error instanceof ApiError && error.code === 'NETWORK_ERROR') {
        return { ...base, taskId: null, customTaskName: typed, taskLabel: typed };
      }
      throw error;
    }
  }

  const mainLabel = busy ? 'Starting…' : running ? 'Switch task' : 'Start tracking';

  return (
    <Dialog open title="What are you working on?" onClose={() => tracker.closeDialog()}>
      <form className="qv-form" onSubmit={submit} noValidate>
        <p className="qv-prompt__project">
          Project: <strong>{project.name}</strong>{' '}
          <Button variant="link" onClick={() => tracker.openStart(project)} disabled={busy}>
            Change project
          </Button>
        </p>
        {failure ? (
          <Banner tone="error" title="Couldn't start tracking">
            {failure}
          </Banner>
        ) : null}
        <Field
          ref={fieldRef}
          label="Task"
          name="task"
          placeholder="Type a task or pick one below"
          maxLength={CUSTOM_TASK_MAX}
          autoComplete="off"
          value={text}
          onChange={(e) => {
            setText(e.target.value);
            setFieldError(null);
          }}
          error={fieldError}
          disabled={busy}
          data-autofocus
        />
        {project.openTasks.length > 0 ? (
          <div className="qv-prompt__tasks">
            <h3 id="open-tasks-heading">My open tasks</h3>
            {matches.length > 0 ? (
              <ul className="qv-task-list" aria-labelledby="open-tasks-heading">
                {matches.map((t) => (
                  <li key={t.id}>
                    <button
                      type="button"
                      className="qv-task-list__item"
                      aria-pressed={t.description === text}
                      onClick={() => {
                        setText(t.description);
                        setFieldError(null);
                      }}
                      disabled={busy}
                    >
                      {t.description}
                    </button>
                  </li>
                ))}
              </ul>
            ) : null}
          </div>
        ) : null}
        {matches.length === 0 && text.trim() !== '' ? (
          <p className="qv-muted">No open task matches. Quorvel will add this one as a new task.</p>
        ) : null}
        <div className="qv-field">
          <label htmlFor="prompt-reminder">Ask me again</label>
          <select
            id="prompt-reminder"
            className="qv-select"
            value={reminder}
            onChange={(e) => setReminder(Number(e.target.value))}
            disabled={busy}
          >
            {choices.map((c) => (
              <option key={c.value} value={c.value}>
                {c.label}
              </option>
            ))}
          </select>
        </div>
        <div className="qv-actions">
          {reminderDue && running ? (
            <Button variant="secondary" onClick={() => void keep()} disabled={busy}>
              Keep this task
            </Button>
          ) : (
            <Button variant="secondary" onClick={() => tracker.closeDialog()} disabled={busy}>
              Cancel
            </Button>
          )}
          <Button type="submit" disabled={busy} aria-busy={busy || undefined}>
            {mainLabel}
          </Button>
        </div>
      </form>
    </Dialog>
  );
}
