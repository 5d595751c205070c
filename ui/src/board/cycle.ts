// The task cycle of one workshop window: a new task gets a read-only framing turn, an
// approved one runs, and the agent's answer to exactly the turn the board opened is written
// into the task. Prompts go through the main conversation's `promptWhenIdle`, so a board
// prompt never merges with the user's queued text nor takes another turn's answer.
import { type PromptOptions } from "../conversation/model/controller";
import { errorText } from "../lib/errors";
import { correctionText, framingPrompt, readFraming, reportPrompt, resultOf, type Framing, type Task } from "../tasks/model";
import { quietly } from "../quietly";

export interface CycleDeps {
  projectId: string;
  conversation: { promptWhenIdle(projectId: string, text: string, options?: PromptOptions): Promise<string> };
  tasks: {
    setState(projectId: string, id: string, state: Task["state"]): Promise<unknown>;
    setFraming(projectId: string, id: string, framing: Framing): Promise<unknown>;
    setResult(projectId: string, id: string, result: string, checks: string[], notes?: string): Promise<unknown>;
    /** True when this window is the first to claim the agent's start request. */
    claimStart(offer: string): Promise<boolean>;
  };
  reload: () => void;
  reportStyle: () => string;
  /** A run that could not start: the back end's refusal, shown by the window. */
  onRunError?: (task: Task, error: unknown) => void;
}

export interface UnsavedReport {
  result: string;
  checks: string[];
  notes: string;
  error: string;
}

export interface CycleState {
  /** Tasks whose framing or correction turn the board waits for, in sending order. */
  framing: string[];
  /** The task the board runs; "busy" while set. */
  run: string | null;
  /** Reports the back end refused to store, kept for a retry. */
  unsaved: Record<string, UnsavedReport>;
  /** Tasks whose last framing answer held no framing the board could read. */
  unframed: Record<string, true>;
}

export class TaskCycle {
  private state: CycleState = { framing: [], run: null, unsaved: {}, unframed: {} };
  private listeners = new Set<() => void>();
  private alive = true;

  constructor(private deps: CycleDeps) {}

  get = (): CycleState => this.state;

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => {
      this.listeners.delete(fn);
    };
  };

  /** The window let go of the project: answers that still arrive write nothing more here. */
  dispose(): void {
    this.alive = false;
    this.listeners.clear();
  }

  private set(fields: Partial<CycleState>): void {
    this.state = { ...this.state, ...fields };
    for (const fn of [...this.listeners]) fn();
  }

  get busy(): boolean {
    return this.state.run !== null;
  }

  /** Correct is offered only while no slot holds a task and no board prompt waits. */
  get settled(): boolean {
    return this.state.run === null && this.state.framing.length === 0;
  }

  private dropFraming(id: string): void {
    const i = this.state.framing.indexOf(id);
    if (i >= 0) this.set({ framing: this.state.framing.filter((_, k) => k !== i) });
  }

  private sendFraming(task: Task, text: string, echo: string): void {
    const { projectId } = this.deps;
    const unframed = { ...this.state.unframed };
    delete unframed[task.id];
    this.set({ framing: [...this.state.framing, task.id], unframed });
    this.deps.conversation.promptWhenIdle(projectId, framingPrompt(text), { echoText: echo }).then(
      (answer) => {
        this.dropFraming(task.id);
        if (!this.alive) return;
        const framing = readFraming(answer);
        // The agent answered, but nothing in it reads as a framing: the task says so.
        if (!framing) {
          this.set({ unframed: { ...this.state.unframed, [task.id]: true } });
          return;
        }
        this.deps.tasks.setFraming(projectId, task.id, framing).then(this.deps.reload, this.deps.reload);
      },
      () => this.dropFraming(task.id),
    );
  }

  /** After the new-task dialog created a task: its framing turn, unless a run is under way. */
  frame(task: Task): void {
    if (this.busy) return;
    this.sendFraming(task, task.request, task.request);
  }

  reframe(task: Task, sentence: string): void {
    if (!this.settled) return;
    this.sendFraming(task, correctionText(task.request, sentence), sentence);
  }

  /** Runs a task; refused (false) while another runs. */
  run(task: Task): boolean {
    if (this.busy) return false;
    const { projectId } = this.deps;
    const unsaved = { ...this.state.unsaved };
    delete unsaved[task.id];
    this.set({ run: task.id, unsaved });
    // Written at once: the agent's own start of a task waits only briefly for a window to take it.
    this.deps.tasks.setState(projectId, task.id, "en_cours").then(
      () => {
        this.deps.reload();
        this.deps.conversation
          .promptWhenIdle(projectId, reportPrompt(task.request, this.deps.reportStyle()), { echoText: task.request })
          .then(
            (answer) => {
              this.set({ run: null });
              if (this.alive) this.saveReport(task.id, resultOf(answer));
            },
            () => {
              this.set({ run: null });
              if (!this.alive) return;
              this.deps.tasks.setState(projectId, task.id, "echouee").then(this.deps.reload, this.deps.reload);
            },
          );
      },
      (e) => {
        this.set({ run: null });
        if (this.alive) this.deps.onRunError?.(task, e);
      },
    );
    return true;
  }

  private saveReport(id: string, report: { result: string; checks: string[]; notes: string }): void {
    this.deps.tasks.setResult(this.deps.projectId, id, report.result, report.checks, report.notes).then(
      () => {
        const unsaved = { ...this.state.unsaved };
        delete unsaved[id];
        this.set({ unsaved });
        this.deps.reload();
      },
      (e) => this.set({ unsaved: { ...this.state.unsaved, [id]: { ...report, error: errorText(e, { peer: true }) } } }),
    );
  }

  retryReport(id: string): void {
    const kept = this.state.unsaved[id];
    if (kept) this.saveReport(id, kept);
  }

  /**
   * "tasks://start": run the task if it belongs to this window's project and is known, and if
   * this window is the first to claim the request (every window of the project hears it).
   */
  startRequested(payload: { projectId?: unknown; id?: unknown; offer?: unknown } | null, tasks: Task[]): void {
    if (!payload || payload.projectId !== this.deps.projectId || this.busy) return;
    const task = tasks.find((t) => t.id === payload.id);
    if (!task) return;
    if (typeof payload.offer !== "string") {
      this.run(task);
      return;
    }
    this.deps.tasks.claimStart(payload.offer).then((mine) => {
      if (mine === true && this.alive) this.run(task);
    }, quietly("a claim that fails is one this window did not get: another may run the task"));
  }
}
