// A stand-in for the shell's bridge in component tests: records every call and answers
// from a table of handlers (a handler that throws gives a rejected command).
import type * as Bridge from "../bridge";

type Handler = (args: any) => unknown;

export const bridge = {
  calls: [] as Array<[string, any]>,
  answers: {} as Record<string, Handler>,
  label: "launcher",
  listeners: new Map<string, Set<(ev: { event: string; payload: unknown }) => void>>(),
};

export function resetBridge(answers: Record<string, Handler> = {}): void {
  bridge.calls.length = 0;
  bridge.answers = answers;
  bridge.label = "launcher";
}

/** Sends an event to every listener of the page, as the shell does. */
export function emit(event: string, payload: unknown = null): void {
  for (const fn of [...(bridge.listeners.get(event) ?? [])]) fn({ event, payload });
}

export const named = (cmd: string) => bridge.calls.filter(([c]) => c === cmd);

export function mockBridge(real: typeof Bridge): typeof Bridge {
  const invoke = (cmd: string, args: object = {}) => {
    bridge.calls.push([cmd, args]);
    const answer = bridge.answers[cmd];
    if (!answer) return Promise.resolve(null);
    try {
      return Promise.resolve(answer(args));
    } catch (e) {
      return Promise.reject(e);
    }
  };
  const listen = (event: string, handler: (ev: { event: string; payload: unknown }) => void) => {
    let set = bridge.listeners.get(event);
    if (!set) bridge.listeners.set(event, (set = new Set()));
    const fn = (ev: { event: string; payload: unknown }) => handler(ev);
    set.add(fn);
    return Promise.resolve(() => {
      set.delete(fn);
    });
  };
  return {
    ...real,
    invoke: invoke as typeof real.invoke,
    listen: listen as typeof real.listen,
    currentWindowLabel: () => bridge.label,
  };
}

export const DAY = 24 * 60 * 60 * 1000;

export interface FakeProject {
  id: string;
  name: string;
  path: string;
  status: "active" | "archived";
  createdAt: number;
  lastOpenedAt: number | null;
  missing: boolean;
  accent: number;
  group: string;
}

export function project(id: string, fields: Partial<FakeProject> = {}): FakeProject {
  return {
    id,
    name: id,
    path: `/home/ada/${id}`,
    status: "active",
    createdAt: 0,
    lastOpenedAt: Date.now(),
    missing: false,
    accent: 0,
    group: "",
    ...fields,
  };
}

/** The registry commands over an in-memory list, answering whole lists as the back end does. */
export function registry(initial: FakeProject[]) {
  let list = initial.map((p) => ({ ...p }));
  const copy = () => list.map((p) => ({ ...p }));
  const find = (id: string) => list.find((p) => p.id === id);
  return {
    get list() {
      return list;
    },
    answers: {
      list_projects: copy,
      set_project_group: ({ id, group }: { id: string; group: string }) => {
        const p = find(id);
        if (p) p.group = group.trim().slice(0, 40);
        return copy();
      },
      rename_project_group: ({ from, to }: { from: string; to: string }) => {
        for (const p of list) if (p.group === from) p.group = to.trim().slice(0, 40);
        return copy();
      },
      rename_project: ({ id, name }: { id: string; name: string }) => {
        const p = find(id);
        if (p && name.trim()) p.name = name.trim();
        return copy();
      },
      set_project_status: ({ id, status }: { id: string; status: "active" | "archived" }) => {
        const p = find(id);
        if (p) p.status = status;
        return copy();
      },
      forget_project: ({ id }: { id: string }) => {
        list = list.filter((p) => p.id !== id);
        return copy();
      },
      open_project: ({ id }: { id: string }) => {
        const p = find(id);
        if (!p) throw `projet inconnu : ${id}`;
        return { focusedElsewhere: false, project: { ...p } };
      },
      project_icon: () => ({ src: null, custom: false }),
    } as Record<string, Handler>,
  };
}
